#include "studio/variables_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "engine/engine.hpp"
#include "engine/player/player.hpp"
#include "engine/shortcuts/shortcuts.hpp"
#include "engine/variables.hpp"
#include "scripting/host/script_engine.hpp"
#include "studio/debug_session.hpp"

namespace q::studio {
namespace {

std::string shownValue(const Json& node) {
  const std::string type = node.value("type", std::string("?"));
  if (type == "table" || type == "omitted") return "...";
  const Json& v = node.contains("value") ? node["value"] : Json();
  if (v.is_string()) return type == "string" ? "\"" + v.get<std::string>() + "\"" : v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class VariablesPanel : public StudioPanel {
 public:
  explicit VariablesPanel(StudioContext& ctx) : ctx_(ctx) {
    using C = DebugSession::Command;
    // The keys act only at a break, quietly otherwise (F8 may mean more).
    auto bind = [this](const char* name, C c) {
      ctx_.shortcuts.on(name, [this, c] {
        if (session_ && session_->state() == DebugSession::State::Stopped) session_->command(c);
      }, engine::ShortcutTarget::Document, false, this);
    };
    bind("DebuggerContinue", C::Continue);
    bind("DebuggerStepOver", C::StepOver);
    bind("DebuggerStepInto", C::StepInto);
  }
  ~VariablesPanel() override { ctx_.shortcuts.offOwner(this); }

  void engineReady(engine::Engine& e) override {
    engine_ = &e;
    auto* scripts = dynamic_cast<scripting::ScriptEngine*>(e.scriptEngine());
    session_ = std::make_unique<DebugSession>(e.eventBus(), scripts, [&e] { return e.player().debuggerEnabled(); });
  }
  void engineGone() override {
    session_.reset();
    engine_ = nullptr;
  }

  void draw(ImVec2, ImVec2) override {
    if (session_ && session_->state() != DebugSession::State::Off) drawDebugger();
    drawVariables();
  }

 private:
  void drawDebugger() {
    const bool stopped = session_->state() == DebugSession::State::Stopped;
    using C = DebugSession::Command;
    ImGui::BeginDisabled(!stopped);
    if (ImGui::Button("Continue")) session_->command(C::Continue);
    ImGui::SameLine();
    if (ImGui::Button("Step Into")) session_->command(C::StepInto);
    ImGui::SameLine();
    if (ImGui::Button("Step Over")) session_->command(C::StepOver);
    ImGui::SameLine();
    if (ImGui::Button("Step Out")) session_->command(C::StepOut);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (stopped) {
      ImGui::Text("Stopped at %s:%d", session_->breakItem().c_str(), session_->breakLine() + 1);
    } else {
      ImGui::TextDisabled("Running under the debugger");
    }
    if (!stopped) return;
    if (ImGui::TreeNodeEx("Locals", ImGuiTreeNodeFlags_DefaultOpen)) {
      drawScope(session_->locals(), false);
      ImGui::TreePop();
    }
    if (ImGui::TreeNodeEx("Upvalues", ImGuiTreeNodeFlags_DefaultOpen)) {
      drawScope(session_->upvalues(), true);
      ImGui::TreePop();
    }
    if (ImGui::TreeNodeEx("Traceback", ImGuiTreeNodeFlags_DefaultOpen)) {
      const std::string& t = session_->traceback();
      ImGui::TextUnformatted(t.c_str(), t.c_str() + t.size());
      ImGui::TreePop();
    }
    ImGui::Separator();
  }

  void drawScope(const Json& scope, bool upvalues) {
    if (!scope.is_object()) return;
    for (auto it = scope.begin(); it != scope.end(); ++it) drawNode(it.key(), it.value(), "/" + it.key(), upvalues);
  }

  void drawNode(const std::string& name, const Json& node, const std::string& path, bool upvalues) {
    if (!node.is_object()) return;
    const std::string type = node.value("type", std::string("?"));
    const std::string label = name + " : " + type + "  " + shownValue(node);
    ImGui::PushID(path.c_str());
    if (type == "table" || type == "omitted") {
      const bool open = ImGui::TreeNode("##n", "%s", label.c_str());
      if (open && type == "omitted" && ImGui::IsItemToggledOpen()) session_->expand(upvalues, path);
      if (open) {
        const Json& list = node.contains("value") ? node["value"] : Json();
        if (list.is_array()) {
          for (std::size_t i = 0; i < list.size(); ++i) {
            const Json& entry = list[i];
            const std::string p = path + "/" + std::to_string(i + 1);
            if (!entry.is_object()) continue;
            const Json& key = entry.contains("key") ? entry["key"] : Json();
            const Json& value = entry.contains("value") ? entry["value"] : Json();
            if (key.is_null()) {
              drawNode(std::to_string(i + 1), value, p + "/value", upvalues);
            } else if (key.is_object() && key.value("type", std::string()) == "string") {
              drawNode(key.value("value", std::string()), value, p + "/value", upvalues);
            } else if (ImGui::TreeNode(p.c_str(), "Entry")) {
              drawNode("key", key, p + "/key", upvalues);
              drawNode("value", value, p + "/value", upvalues);
              ImGui::TreePop();
            }
          }
        }
        ImGui::TreePop();
      }
    } else {
      ImGui::BulletText("%s", label.c_str());
    }
    ImGui::PopID();
  }

  void drawVariables() {
    if (!engine_) return;
    const auto& vars = engine_->variables().getVariables();
    if (vars.empty()) {
      ImGui::TextDisabled("No variables.");
      return;
    }
    std::vector<const engine::Variable*> rows;
    rows.reserve(vars.size());
    for (const auto& [key, v] : vars) rows.push_back(&v);
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->name < b->name; });
    if (ImGui::BeginTable("##vars", 4, ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY)) {
      ImGui::TableSetupColumn("Set");
      ImGui::TableSetupColumn("Name");
      ImGui::TableSetupColumn("Type");
      ImGui::TableSetupColumn("Value");
      ImGui::TableHeadersRow();
      for (const engine::Variable* v : rows) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(v->set.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(v->name.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(v->type.c_str());
        ImGui::TableNextColumn();
        const std::string s = v->value.dump(-1, ' ', false, Json::error_handler_t::replace);
        ImGui::TextUnformatted(s.c_str());
      }
      ImGui::EndTable();
    }
  }

  StudioContext& ctx_;
  engine::Engine* engine_ = nullptr;
  std::unique_ptr<DebugSession> session_;
};

}  // namespace

std::unique_ptr<StudioPanel> makeVariablesPanel(StudioContext& ctx) { return std::make_unique<VariablesPanel>(ctx); }

}  // namespace q::studio
