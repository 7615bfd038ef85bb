#include "studio/log_panel.hpp"

#include <imgui.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "studio/log_store.hpp"

namespace q::studio {
namespace {

ImVec4 levelColor(log::Level level) {
  switch (level) {
    case log::Level::Error: return {1.f, 0.42f, 0.42f, 1.f};
    case log::Level::Warn: return {1.f, 0.82f, 0.35f, 1.f};
    case log::Level::Debug: return {0.6f, 0.6f, 0.6f, 1.f};
    default: return {0.9f, 0.9f, 0.9f, 1.f};
  }
}

class LogPanel : public StudioPanel {
 public:
  explicit LogPanel(StudioContext& ctx) : ctx_(ctx) {
    // Lines arrive from any thread under the logger's lock: queue them and
    // move them into the store on the UI thread.
    sink_ = log::addSink([this](log::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (pending_.size() < LogStore::kDefaultCapacity) pending_.emplace_back(level, std::string(text));
    });
    ctx_.bus.on("logger:clear", [this](const EventArgs&) { clear(); }, this);
  }
  ~LogPanel() override {
    log::removeSink(sink_);
    ctx_.bus.offAllByOwner(this);
  }

  void draw(ImVec2, ImVec2 size) override {
    drain();
    store_.setLineHeight(ImGui::GetTextLineHeightWithSpacing());
    drawToolbar();
    ImGui::BeginChild("##logRows", ImVec2(size.x > 0 ? 0.f : 1.f, 0.f), false,
                      ImGuiWindowFlags_HorizontalScrollbar);
    const float scrollY = ImGui::GetScrollY();
    const bool atBottom = scrollY >= ImGui::GetScrollMaxY() - 1.f;
    const float top = ImGui::GetCursorPosY();
    const float viewH = ImGui::GetWindowHeight();
    // Only the rows inside the view are drawn; the rest is empty height.
    const std::size_t first = store_.rowAt(scrollY);
    std::size_t r = first;
    for (; r < store_.rowCount() && store_.rowTop(r) < scrollY + viewH; ++r) {
      ImGui::SetCursorPosY(top + store_.rowTop(r));
      drawRow(r);
    }
    ImGui::SetCursorPosY(top + store_.totalHeight());
    ImGui::Dummy(ImVec2(1.f, 0.f));
    if (follow_ && atBottom && grew_) ImGui::SetScrollHereY(1.f);
    grew_ = false;
    ImGui::EndChild();
  }

 private:
  void drain() {
    std::vector<std::pair<log::Level, std::string>> got;
    {
      std::lock_guard lock(mutex_);
      got.swap(pending_);
    }
    for (auto& [level, text] : got) store_.add(level, text);
    if (!got.empty()) grew_ = true;
  }

  void clear() {
    {
      std::lock_guard lock(mutex_);
      pending_.clear();
    }
    store_.clear();
  }

  void drawToolbar() {
    LogFilter f = store_.filter();
    bool changed = false;
    static const char* names[4] = {"Debug", "Info", "Warnings", "Errors"};
    for (int i = 0; i < 4; ++i) {
      changed |= ImGui::Checkbox(names[i], &f.levels[i]);
      ImGui::SameLine();
    }
    changed |= ImGui::Checkbox("[LUA] only", &f.luaOnly);
    ImGui::SameLine();
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", f.text.c_str());
    ImGui::SetNextItemWidth(160.f);
    if (ImGui::InputTextWithHint("##logFilter", "Filter", buf, sizeof buf)) {
      f.text = buf;
      changed = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("Clear")) ctx_.bus.emitSync("logger:clear");
    ImGui::SameLine();
    if (ImGui::Button("Copy")) ImGui::SetClipboardText(store_.copyText().c_str());
    ImGui::SameLine();
    ImGui::Checkbox("Follow", &follow_);
    ImGui::SameLine();
    ImGui::TextDisabled("%zu / %zu", store_.rowCount(), store_.size());
    if (changed) store_.setFilter(std::move(f));
  }

  void drawRow(std::size_t r) {
    const LogEntry& e = store_.row(r);
    ImGui::PushID(static_cast<int>(r));
    ImGui::PushStyleColor(ImGuiCol_Text, levelColor(e.level));
    if (e.inspect) {
      const char* arrow = e.expanded ? "v " : "> ";
      const std::string line = arrow + LogStore::summary(e);
      if (ImGui::Selectable(line.c_str(), false)) store_.toggleExpanded(r);
      if (e.expanded) {
        const std::string body = LogStore::expandedText(e);
        ImGui::Indent();
        ImGui::TextUnformatted(body.c_str(), body.c_str() + body.size());
        ImGui::Unindent();
      }
    } else {
      ImGui::TextUnformatted(e.text.c_str(), e.text.c_str() + e.text.size());
    }
    ImGui::PopStyleColor();
    ImGui::PopID();
  }

  StudioContext& ctx_;
  LogStore store_;
  int sink_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> pending_;
  bool follow_ = true;
  bool grew_ = false;
};

}  // namespace

std::unique_ptr<StudioPanel> makeLogPanel(StudioContext& ctx) { return std::make_unique<LogPanel>(ctx); }

}  // namespace q::studio
