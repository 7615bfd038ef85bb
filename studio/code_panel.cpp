#include "studio/code_panel.hpp"

#include <algorithm>
#include <map>

#include "app/app.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/shortcuts/shortcuts.hpp"
#include "platform/event_bus.hpp"
#include "scripting/host/script_engine.hpp"
#include "studio/code_session.hpp"
#include "ui/code_editor/code_editor_view.hpp"
#include "ui/fields/field_widget.hpp"
#include "ui/kit.hpp"

namespace q::studio {

namespace {

constexpr double kListRefreshMs = 200;

class CodePanel final : public StudioPanel {
 public:
  explicit CodePanel(StudioContext& ctx) : ctx_(ctx) {
    ctx_.bus.on("player:beforePlay", [this](const EventArgs&) {
      if (session_) session_->flush();
    }, this);
    // Saving writes what the instances hold, so typed text goes there first.
    ctx_.bus.on("scenegraph:save", [this](const EventArgs&) {
      if (session_) session_->flush();
    }, this);
    ctx_.bus.on<engine::ScriptCodeUpdated>([this](const engine::ScriptCodeUpdated& e) {
      if (session_) session_->codeUpdated(e.id, e.code);
    }, this);
    // The editor refuses input from play until stop.
    for (const char* e : {"player:play", "debugger:play"})
      ctx_.bus.on(e, [this](const EventArgs&) { playing_ = true; }, this);
    for (const char* e : {"player:stop", "player:stopped"})
      ctx_.bus.on(e, [this](const EventArgs&) { playing_ = false; }, this);
    ctx_.bus.on("item:jumpTo", [this](const EventArgs& a) { jumpTo(a); }, this);
    if (ctx_.engine) engineReady(*ctx_.engine);
  }
  ~CodePanel() override { ctx_.bus.offAllByOwner(this); }

  void engineReady(engine::Engine& engine) override {
    session_ = std::make_unique<CodeSession>(engine, engine.undoManager(), ctx_.app.clock());
    // The margin's marks are the script engine's breakpoints (zero-based lines).
    session_->toggleBreakpointHook = [&engine](const std::string& id, int line) -> std::optional<bool> {
      auto* scripts = dynamic_cast<scripting::ScriptEngine*>(engine.scriptEngine());
      if (!scripts) return std::nullopt;
      return scripts->toggleBreakpoint(id, line);
    };
    entries_.clear();
    lastRefresh_ = -1e18;
  }
  void engineGone() override {
    session_.reset();
    entries_.clear();
  }

  void draw(ImVec2 origin, ImVec2 size) override;

 private:
  void jumpTo(const EventArgs& a);
  void openEntry(const std::string& id);
  void drawList(ImVec2 origin, ImVec2 size);
  void drawCode(ImVec2 origin, ImVec2 size);

  StudioContext& ctx_;
  std::unique_ptr<CodeSession> session_;
  ui::code::CodeEditorView view_;
  std::vector<CodeEntry> entries_;
  double lastRefresh_ = -1e18;
  float split_ = 0.8f;
  bool dragging_ = false, playing_ = false;
  std::string error_;
  std::map<std::string, std::size_t> readOnlyPick_;
};

void CodePanel::jumpTo(const EventArgs& a) {
  if (a.empty() || !session_) return;
  const Json* j = std::any_cast<Json>(&a[0]);
  if (!j || !j->is_object()) return;
  const Json& item = j->contains("item") ? (*j)["item"] : *j;
  const std::string type = item.value("type", "");
  if (type != "Script" && type != "Pixel Shader" && type != "Vertex Shader") return;
  const std::string id = item.value("_id", item.value("id", ""));
  openEntry(id);
  if (ctx_.activateWidget) ctx_.activateWidget("code");
}

void CodePanel::openEntry(const std::string& id) {
  if (!session_ || id.empty() || id == session_->openId()) return;
  // Keep the shown item's scroll with it.
  if (!session_->openId().empty()) {
    session_->viewState().scrollX = view_.scrollX;
    session_->viewState().scrollY = view_.scrollY;
  }
  std::string why;
  if (!session_->open(id, &why)) {
    log::warn(why);
    error_ = why;
    return;
  }
  error_.clear();
  view_.scrollX = session_->viewState().scrollX;
  view_.scrollY = session_->viewState().scrollY;
  ctx_.bus.emitSync("item:showInProjectView", Json{{"id", id}});
}

void CodePanel::draw(ImVec2 origin, ImVec2 size) {
  if (!session_) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8, origin.y + 8));
    ui::text("waiting", "The game is loading.", true);
    return;
  }
  session_->setPlaying(playing_ || ctx_.playing);
  session_->tick();
  const double now = ctx_.app.clock().nowMs();
  if (now - lastRefresh_ >= kListRefreshMs) {
    lastRefresh_ = now;
    entries_ = session_->loadedCodeItems();
    if (session_->openId().empty() && !entries_.empty()) openEntry(entries_.front().id);
  }

  // A 4-pixel divider between the code and the list, dragged with the mouse.
  const float divider = 4;
  const float codeW = std::floor(size.x * split_);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + codeW, origin.y));
  ImGui::InvisibleButton("##split", ImVec2(divider, std::max(1.0f, size.y)));
  if (ImGui::IsItemActive()) {
    split_ = std::clamp((ImGui::GetIO().MousePos.x - origin.x) / std::max(1.0f, size.x), 0.1f, 0.9f);
  }
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(origin.x + codeW, origin.y),
                                            ImVec2(origin.x + codeW + divider, origin.y + size.y),
                                            IM_COL32(40, 40, 48, 255));
  drawCode(origin, ImVec2(codeW, size.y));
  drawList(ImVec2(origin.x + codeW + divider, origin.y), ImVec2(size.x - codeW - divider, size.y));
}

void CodePanel::drawList(ImVec2 origin, ImVec2 size) {
  ui::PathScope scope("list");
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 6, origin.y + 4));
  ImGui::BeginChild("##loadedCode", ImVec2(std::max(1.0f, size.x - 6), std::max(1.0f, size.y - 4)), false);
  ui::text("title", "Loaded code", true);
  for (const CodeEntry& e : entries_) {
    ImGui::PushID(e.id.c_str());
    const bool open = e.id == session_->openId();
    // Unsaved items in cyan, read-only ones with a lock.
    const ImVec4 colour = e.dirty ? ImVec4(0.3f, 0.9f, 0.95f, 1) : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const std::string label = e.name + (e.readOnly ? "  [locked]" : "");
    if (ImGui::Selectable(label.c_str(), open)) openEntry(e.id);
    ui::probeLastItem(e.name, "listEntry", e.name, e.dirty ? e.type + " (unsaved)" : e.type);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ImGui::TextDisabled("%s", e.type.c_str());
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void CodePanel::drawCode(ImVec2 origin, ImVec2 size) {
  ui::PathScope scope("editor");
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 4, origin.y + 4));
  if (ui::button("Search", "Search", {ui::ButtonKind::Flat, session_->editor() != nullptr})) view_.openSearchBox();
  float top = ImGui::GetCursorScreenPos().y + 2;
  auto* editor = session_->editor();
  if (!editor) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8, top));
    ui::text("none", "No file selected", true);
    if (!error_.empty()) ui::errorText("error", error_);
    return;
  }
  if (session_->itemReadOnly()) {
    const auto& msgs = ui::fields::readOnlyMessages();
    auto it = readOnlyPick_.find(session_->openId());
    if (it == readOnlyPick_.end())
      it = readOnlyPick_.emplace(session_->openId(), static_cast<std::size_t>(std::rand()) % msgs.size()).first;
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8, top));
    ui::errorText("readOnly", msgs[it->second]);
    top = ImGui::GetCursorScreenPos().y + 2;
  }
  // A shader's compile log, when the renderer reported one.
  std::string compileLog;
  if (auto* bg = dynamic_cast<engine::BackgroundShaderInstance*>(session_->openInstance())) compileLog = bg->compileLog();
  const float logH = compileLog.empty() ? 0 : std::min(size.y * 0.3f, 120.0f);
  const float editorH = origin.y + size.y - top - logH;
  if (editorH <= 0) return;
  auto r = view_.draw("code", *editor, ImVec2(origin.x, top), ImVec2(size.x, editorH));
  // Read-only still lets one select, scroll and search, so it stays enabled.
  ui::probeLastItem("code", "codeEditor", session_->openId(), editor->text());
  if (r.toggleBreakpoint) session_->toggleBreakpoint(*r.toggleBreakpoint);
  if (r.focused && ctx_.claimKeyboardScope) ctx_.claimKeyboardScope(engine::ShortcutTarget::CodeEditor);
  if (!compileLog.empty()) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 4, top + editorH + 2));
    ImGui::BeginChild("##compileLog", ImVec2(size.x - 8, logH - 4), false);
    ui::errorText("compileLog", compileLog);
    ImGui::EndChild();
  }
}

}  // namespace

std::unique_ptr<StudioPanel> makeCodePanel(StudioContext& ctx) { return std::make_unique<CodePanel>(ctx); }

}  // namespace q::studio
