#include "ui/toasts.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "app/notifications.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"

namespace q::ui {

void ToastView::draw(Notifications& notices, double now) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImGuiIO& io = ImGui::GetIO();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const float wrap = 380;
  float y = vp->Pos.y + vp->Size.y - 20;
  std::vector<std::uint64_t> gone;
  const auto& items = notices.items();
  int shown = 0;
  for (auto it = items.rbegin(); it != items.rend() && shown < 5; ++it, ++shown) {
    const bool negative = it->kind == "negative";
    auto [at, fresh] = shownAt_.try_emplace(it->id, now);
    const double age = now - at->second;
    if (age > (negative ? kNegativeSeconds : kInfoSeconds)) {
      gone.push_back(it->id);
      continue;
    }
    ImVec2 ts = ImGui::CalcTextSize(it->text.c_str(), nullptr, false, wrap);
    const float icon = negative ? 26 : 0;
    ImVec2 box(ts.x + 36 + icon, ts.y + 26);
    ImVec2 p(vp->Pos.x + vp->Size.x - box.x - 20, y - box.y);
    ImVec2 q(p.x + box.x, p.y + box.y);
    // Slide in over the first 150 ms.
    const float in = static_cast<float>(std::min(1.0, age / 0.15));
    p.x += (1 - in) * 40;
    q.x += (1 - in) * 40;
    const bool hovered = ImGui::IsMouseHoveringRect(p, q, false);
    const ImU32 bg = negative ? IM_COL32(0x9b, 0x1c, 0x1c, 245) : IM_COL32(0x1d, 0x3b, 0x5c, 245);
    dl->AddRectFilled(ImVec2(p.x + 2, p.y + 4), ImVec2(q.x + 2, q.y + 4), IM_COL32(0, 0, 0, 90), 8);
    dl->AddRectFilled(p, q, bg, 8);
    dl->AddRect(p, q, hovered ? IM_COL32(255, 255, 255, 120) : IM_COL32(255, 255, 255, 30), 8);
    if (negative) {
      ImVec2 c(p.x + 22, p.y + box.y / 2);
      dl->AddCircle(c, 9, IM_COL32_WHITE, 20, 1.8f);
      dl->AddLine(ImVec2(c.x, c.y - 4.5f), ImVec2(c.x, c.y + 1), IM_COL32_WHITE, 2);
      dl->AddCircleFilled(ImVec2(c.x, c.y + 4.5f), 1.3f, IM_COL32_WHITE);
    }
    dl->AddText(nullptr, 0, ImVec2(p.x + 18 + icon, p.y + 13), IM_COL32_WHITE, it->text.c_str(), nullptr, wrap);
    if (Probe* probe = kit().probe) {
      ProbeEntry e;
      e.path = "Toasts/" + std::to_string(it->id);
      e.kind = "toast";
      e.label = it->text;
      e.value = it->kind;
      e.rect = {p.x, p.y, q.x - p.x, q.y - p.y};
      probe->record(std::move(e));
    }
    // Clicks are read directly: a modal dialog would swallow a widget's.
    if (hovered && io.MouseClicked[0]) gone.push_back(it->id);
    y = p.y - 10;
  }
  for (auto id : gone) {
    notices.dismiss(id);
    shownAt_.erase(id);
  }
  // Forget the times of notices that are gone for another reason.
  for (auto it = shownAt_.begin(); it != shownAt_.end();) {
    bool present = std::any_of(items.begin(), items.end(), [&](const Notice& n) { return n.id == it->first; });
    it = present ? std::next(it) : shownAt_.erase(it);
  }
}

}  // namespace q::ui
