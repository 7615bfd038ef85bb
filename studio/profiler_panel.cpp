#include "studio/profiler_panel.hpp"

#include <imgui.h>

#include <chrono>

#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/profiler.hpp"
#include "platform/event_bus.hpp"
#include "studio/profiler_model.hpp"

namespace q::studio {
namespace {

double steadyMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

ImU32 toColor(std::uint32_t rgb) {
  return IM_COL32((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, 255);
}

class ProfilerPanel : public StudioPanel {
 public:
  explicit ProfilerPanel(StudioContext&) {}
  ~ProfilerPanel() override { engineGone(); }

  void engineReady(engine::Engine& e) override {
    engineGone();
    engine_ = &e;
    e.eventBus().on<engine::ProfilerUpdate>(
        [this](const engine::ProfilerUpdate& u) { model_.offer(u.recording, u.calls, steadyMs()); }, this);
    applyMode();
  }
  void engineGone() override {
    if (!engine_) return;
    engine_->eventBus().offAllByOwner(this);
    engine_ = nullptr;
  }

  void draw(ImVec2, ImVec2 size) override {
    const auto& modes = profilerModes();
    ImGui::SetNextItemWidth(100.f);
    if (ImGui::BeginCombo("Refresh", modes[static_cast<std::size_t>(model_.mode())].label)) {
      for (int i = 0; i < static_cast<int>(modes.size()); ++i) {
        if (ImGui::Selectable(modes[static_cast<std::size_t>(i)].label, i == model_.mode())) {
          model_.setMode(i);
          applyMode();
        }
      }
      ImGui::EndCombo();
    }
    ImGui::SameLine();
    bool paused = model_.paused();
    if (ImGui::Checkbox("Pause the profiler", &paused)) model_.setPaused(paused);

    ImGui::TextUnformatted("Profiler view:");
    drawBars(size.x);
    ImGui::TextUnformatted("Called engine functions:");
    if (ImGui::BeginTable("##calls", 3, ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg)) {
      ImGui::TableSetupColumn("Name");
      ImGui::TableSetupColumn("Duration");
      ImGui::TableSetupColumn("Count");
      ImGui::TableHeadersRow();
      for (const ProfilerCall& c : model_.calls()) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(c.name.c_str());
        ImGui::TableNextColumn();
        ImGui::Text("%.2f", c.duration);
        ImGui::TableNextColumn();
        ImGui::Text("%lld", static_cast<long long>(c.count));
      }
      ImGui::EndTable();
    }
  }

 private:
  // The engine records frames only while someone looks at them.
  void applyMode() {
    if (engine_) engine_->profiler().setEnabled(profilerModes()[static_cast<std::size_t>(model_.mode())].intervalMs > 0);
  }

  void drawBars(float width) {
    if (model_.bars().empty()) {
      ImGui::TextDisabled(model_.mode() == 0 ? "The profiler is off." : "No frame recorded yet.");
      return;
    }
    ImGui::Text("Total: %s ms", model_.totalText().c_str());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float rowH = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float full = std::max(width - 16.f, 50.f);
    // Each depth keeps its parent's span; a child sits after its siblings.
    std::vector<std::pair<float, float>> spans(1, {origin.x, full});  // x, width per depth
    std::vector<float> cursor(1, origin.x);
    int rows = 0;
    for (const ProfilerBar& b : model_.bars()) {
      const std::size_t d = static_cast<std::size_t>(b.depth);
      if (spans.size() <= d + 1) {
        spans.resize(d + 2);
        cursor.resize(d + 2);
      }
      const auto [px, pw] = d == 0 ? std::pair<float, float>{origin.x, full} : spans[d];
      if (d > 0 && cursor[d] < px) cursor[d] = px;
      const float x = (d == 0 ? px : cursor[d]) + static_cast<float>(b.marginPct / 100.0) * pw;
      const float w = static_cast<float>(b.widthPct / 100.0) * pw;
      const float y = origin.y + static_cast<float>(rows) * rowH;
      dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + rowH - 2), toColor(b.rgb));
      dl->PushClipRect(ImVec2(x, y), ImVec2(x + w, y + rowH), true);
      dl->AddText(ImVec2(x + 2, y), IM_COL32_WHITE, b.label.c_str());
      dl->PopClipRect();
      if (ImGui::IsMouseHoveringRect(ImVec2(x, y), ImVec2(x + w, y + rowH))) ImGui::SetTooltip("%s", b.label.c_str());
      spans[d + 1] = {x, w};
      cursor[d + 1] = x;
      cursor[d] = x + w;
      ++rows;
    }
    ImGui::Dummy(ImVec2(full, static_cast<float>(rows) * rowH));
  }

  engine::Engine* engine_ = nullptr;
  ProfilerModel model_;
};

}  // namespace

std::unique_ptr<StudioPanel> makeProfilerPanel(StudioContext& ctx) { return std::make_unique<ProfilerPanel>(ctx); }

}  // namespace q::studio
