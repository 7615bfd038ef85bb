#include "ui/dock/dock_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/kit.hpp"

namespace q::ui::dock {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

ImVec2 vec(float x, float y) { return ImVec2(x, y); }

bool begin(const std::string& name, const DockRect& r, ImGuiWindowFlags flags, float alpha) {
  ImGui::SetNextWindowPos(vec(r.x, r.y));
  ImGui::SetNextWindowSize(vec(std::max(r.w, 1.0f), std::max(r.h, 1.0f)));
  ImGui::SetNextWindowBgAlpha(alpha);
  const bool open = ImGui::Begin(name.c_str(), nullptr, flags);
  // ImGui files a new window that never comes to the front behind all
  // others, under the page that hosts the dock: put it in front of that
  // once, when it appears.
  if (ImGui::IsWindowAppearing()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  return open;
}

float tabWidth(const DockWidget& w) {
  return std::max(kTabMinWidth, ImGui::CalcTextSize(w.getTitle().c_str()).x + 2 * kTabPadX);
}

// Dashed rectangle outline: dash 5, gap 3.
void dashedRect(ImDrawList* dl, const DockRect& r, ImU32 color) {
  auto line = [&](ImVec2 a, ImVec2 b) {
    float len = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
    if (len <= 0) return;
    ImVec2 d((b.x - a.x) / len, (b.y - a.y) / len);
    for (float t = 0; t < len; t += 8) {
      float e = std::min(t + 5, len);
      dl->AddLine(vec(a.x + d.x * t, a.y + d.y * t), vec(a.x + d.x * e, a.y + d.y * e), color, 1);
    }
  };
  line(vec(r.x, r.y), vec(r.x + r.w, r.y));
  line(vec(r.x + r.w, r.y), vec(r.x + r.w, r.y + r.h));
  line(vec(r.x + r.w, r.y + r.h), vec(r.x, r.y + r.h));
  line(vec(r.x, r.y + r.h), vec(r.x, r.y));
}

void drawTabStrip(DockContainer& c, DockPanel& p, float alpha) {
  const DockRect& r = p.rect();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(vec(r.x, r.y), vec(r.x + r.w, r.y + kTabStripHeight),
                    ImGui::GetColorU32(ImGuiCol_TitleBg, alpha));
  const ImGuiIO& io = ImGui::GetIO();
  float x = r.x;
  const float fsLeft = r.x + r.w - kTabStripHeight;
  // Copy: a click may reorder the panel's list.
  std::vector<DockWidget*> tabs = p.widgets();
  // Tabs that do not fit shrink together down to their minimum width; those
  // that still do not fit go into a menu at the strip's end.
  std::vector<float> widths;
  float natural = 0;
  for (DockWidget* w : tabs) natural += widths.emplace_back(tabWidth(*w));
  float room = std::max(0.0f, fsLeft - x);
  if (natural > room) {
    const float scale = room / natural;
    for (float& tw : widths) tw = std::max(kTabMinWidth, std::floor(tw * scale));
  }
  std::size_t fitting = 0;
  float used = 0;
  while (fitting < tabs.size() && used + widths[fitting] <= room) used += widths[fitting++];
  if (fitting < tabs.size()) {
    // Keep room for the menu button.
    while (fitting > 0 && used + kTabStripHeight > room) used -= widths[--fitting];
  }
  for (std::size_t i = 0; i < fitting; ++i) {
    DockWidget* w = tabs[i];
    const float tw = widths[i];
    ImGui::SetCursorScreenPos(vec(x, r.y));
    PathScope tab("tab");
    ImGui::InvisibleButton(w->getName().c_str(), vec(tw, kTabStripHeight));
    const bool hovered = ImGui::IsItemHovered();
    ImU32 bg = ImGui::GetColorU32(w->isActive() ? ImGuiCol_TabActive : hovered ? ImGuiCol_TabHovered : ImGuiCol_Tab,
                                  alpha);
    dl->AddRectFilled(vec(x, r.y), vec(x + tw, r.y + kTabStripHeight), bg);
    if (w->isActive()) dl->AddLine(vec(x, r.y + kTabStripHeight - 1), vec(x + tw, r.y + kTabStripHeight - 1), primaryColor(), 2);
    ImGui::PushClipRect(vec(x, r.y), vec(x + tw, r.y + kTabStripHeight), true);
    dl->AddText(vec(x + kTabPadX, r.y + kTabPadY), ImGui::GetColorU32(ImGuiCol_Text), w->getTitle().c_str());
    ImGui::PopClipRect();
    probeLastItem(w->getName(), "tab", w->getTitle(), w->isActive() ? "active" : "");
    if (ImGui::IsItemActivated()) w->activate();
    if (ImGui::IsItemActive() && !c.dragging() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 6.0f))
      c.startDragging(*w);
    x += tw;
  }
  if (fitting < tabs.size()) {
    ImGui::SetCursorScreenPos(vec(x, r.y));
    PathScope more("moreTabs");
    const std::string key = tabs.front()->getName();
    ImGui::InvisibleButton(key.c_str(), vec(kTabStripHeight, kTabStripHeight));
    dl->AddText(vec(x + 8, r.y + kTabPadY), ImGui::GetColorU32(ImGuiCol_Text), "...");
    probeLastItem(key, "button", "More tabs", std::to_string(tabs.size() - fitting));
    if (ImGui::IsItemClicked()) ImGui::OpenPopup("hiddenTabs");
    if (ImGui::BeginPopup("hiddenTabs")) {
      {
        PathScope menu(key);
        for (std::size_t i = fitting; i < tabs.size(); ++i) {
          if (ImGui::Selectable(tabs[i]->getTitle().c_str(), tabs[i]->isActive())) tabs[i]->activate();
          probeLastItem(tabs[i]->getName(), "menuItem", tabs[i]->getTitle());
        }
      }
      ImGui::EndPopup();
    }
  }
  // The full-screen toggle, at half opacity.
  ImGui::SetCursorScreenPos(vec(fsLeft, r.y));
  PathScope fs("fullscreen");
  const std::string key = p.widgets().empty() ? p.id() : p.widgets().front()->getName();
  ImGui::InvisibleButton(key.c_str(), vec(kTabStripHeight, kTabStripHeight));
  const bool fsHovered = ImGui::IsItemHovered();
  ImU32 col = ImGui::GetColorU32(ImGuiCol_Text, fsHovered ? 1.0f : 0.5f);
  const float m = 8;
  dl->AddRect(vec(fsLeft + m, r.y + m), vec(fsLeft + kTabStripHeight - m, r.y + kTabStripHeight - m), col, 0, 0, 1.5f);
  probeLastItem(key, "button", p.isFullscreen() ? "Exit full screen" : "Full screen", p.isFullscreen() ? "on" : "off");
  (void)io;
  if (ImGui::IsItemClicked()) {
    if (p.isFullscreen())
      c.endFullscreen();
    else
      c.startFullscreen(p);
  }
}

void drawSplitters(DockContainer& c) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, vec(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, vec(0, 0));
  for (const SplitterRef& s : c.splitters()) {
    const std::string name = "##dock_split_" + s.panel->id() + "_" + std::to_string(s.index);
    if (begin(name, s.rect, kPanelFlags | ImGuiWindowFlags_NoBackground, 0)) {
      ImGui::SetCursorScreenPos(vec(s.rect.x, s.rect.y));
      ImGui::InvisibleButton("splitter", vec(std::max(s.rect.w, 1.0f), std::max(s.rect.h, 1.0f)));
      const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
      if (hot) ImGui::SetMouseCursor(s.vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
      ImGui::GetWindowDrawList()->AddRectFilled(vec(s.rect.x, s.rect.y), vec(s.rect.x + s.rect.w, s.rect.y + s.rect.h),
                                                hot ? primaryColor(0.8f) : ImGui::GetColorU32(ImGuiCol_TitleBg, 1.0f));
      {
        const std::string& first = s.panel->subPanels()[s.index].panel->widgets().empty()
                                       ? s.panel->id()
                                       : s.panel->subPanels()[s.index].panel->widgets().front()->getName();
        PathScope scope("splitter");
        probeLastItem(first, "splitter", positionName(s.panel->subPanels()[s.index].position));
      }
      if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
        ImVec2 m = ImGui::GetIO().MousePos;
        c.dragSplitter(s, m.x, m.y);
      }
    }
    ImGui::End();
  }
  ImGui::PopStyleVar(2);
}

void drawOverlay(DockContainer& c) {
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const DockRect& r = c.rect();
  dl->AddRectFilled(vec(r.x, r.y), vec(r.x + r.w, r.y + r.h), IM_COL32(0, 20, 40, 128));
  for (const DockRect& o : c.overlayOutlines()) dashedRect(dl, o, IM_COL32(128, 128, 128, 255));
  if (const Hotspot* h = c.activeHotspot())
    dl->AddRect(vec(h->rect.x, h->rect.y), vec(h->rect.x + h->rect.w, h->rect.y + h->rect.h), IM_COL32_WHITE, 0, 0, 2);
  if (DockWidget* w = c.draggingWidget()) {
    ImVec2 m = ImGui::GetIO().MousePos;
    float tw = tabWidth(*w);
    dl->AddRectFilled(vec(m.x, m.y), vec(m.x + tw, m.y + kTabStripHeight), ImGui::GetColorU32(ImGuiCol_TabActive));
    dl->AddText(vec(m.x + kTabPadX, m.y + kTabPadY), ImGui::GetColorU32(ImGuiCol_Text), w->getTitle().c_str());
  }
}

}  // namespace

void draw(DockContainer& c, ImVec2 origin, ImVec2 size, const DrawOptions& options) {
  c.setRect({origin.x, origin.y, size.x, size.y});
  PathScope dock("Dock");
  const ImGuiIO& io = ImGui::GetIO();

  // Held for the frame: a widget's content may restore another layout,
  // which takes these panels out of the tree.
  std::vector<std::shared_ptr<DockPanel>> shown;
  if (DockPanel* fs = c.fullscreenPanel())
    shown.push_back(fs->shared_from_this());
  else
    for (DockPanel* p : c.panels())
      if (!p->isHidden()) shown.push_back(p->shared_from_this());

  // Panels are square and borderless; tab strips and splitters also unpadded.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  for (const auto& held : shown) {
    DockPanel* p = held.get();
    const DockRect& r = p->rect();
    if (r.w <= 0 || r.h <= 0) continue;
    const bool hovered = r.contains(io.MousePos.x, io.MousePos.y);
    const float alpha = hovered ? options.alphaHover : options.alpha;
    DockRect strip{r.x, r.y, r.w, std::min(kTabStripHeight, r.h)};
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, vec(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, vec(1, 1));
    if (begin("##dock_tabs_" + p->id(), strip, kPanelFlags | ImGuiWindowFlags_NoScrollbar, alpha))
      drawTabStrip(c, *p, alpha);
    ImGui::End();
    ImGui::PopStyleVar(2);

    DockWidget* w = p->activeWidget();
    if (!w || r.h <= kTabStripHeight) continue;
    const DockRect content = w->contentRect();
    ImGuiWindowFlags flags = kPanelFlags;
    // The 3D view below takes the pointer through such a panel.
    if (w->noPointerEvents()) flags |= ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground;
    if (begin("##dock_content_" + p->id(), content, flags, alpha)) {
      PathScope scope(w->getName());
      w->draw(content);
    }
    ImGui::End();
  }
  ImGui::PopStyleVar(2);
  if (!c.fullscreenPanel()) drawSplitters(c);

  if (c.dragging()) {
    const DockRect& r = c.rect();
    if (ImGui::IsKeyPressed(ImGuiKey_Escape) || !r.contains(io.MousePos.x, io.MousePos.y)) {
      c.cancelDragging();
    } else {
      c.dragOver(io.MousePos.x, io.MousePos.y);
      if (!io.MouseDown[0])
        c.stopDragging();
      else
        drawOverlay(c);
    }
  }
}

}  // namespace q::ui::dock
