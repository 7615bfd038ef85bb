#include "studio/debug_session.hpp"

#include <any>

#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "scripting/host/script_engine.hpp"

namespace q::studio {
namespace {

// Scope values arrive whole ({name: {type, value}}) or for one path; a
// pathed answer replaces the node at that path ("/{name}/{n}/value"...).
Json* nodeAt(Json& root, const std::string& path) {
  Json* node = &root;
  std::size_t pos = 1;
  bool top = true;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    if (top) {
      if (!node->is_object() || !node->contains(part)) return nullptr;
      node = &(*node)[part];
      top = false;
    } else if (part == "key" || part == "value") {
      if (!node->is_object() || !node->contains(part)) return nullptr;
      node = &(*node)[part];
    } else {
      // An entry number (from 1) of a table's list.
      Json* list = node->is_object() && node->contains("value") ? &(*node)["value"] : nullptr;
      int n = 0;
      try {
        n = std::stoi(part);
      } catch (...) {
        return nullptr;
      }
      if (!list || !list->is_array() || n < 1 || n > static_cast<int>(list->size())) return nullptr;
      node = &(*list)[static_cast<std::size_t>(n - 1)];
    }
    pos = next + 1;
  }
  return node;
}

}  // namespace

const char* debugCommandName(DebugSession::Command c) {
  switch (c) {
    case DebugSession::Command::Continue: return "continue";
    case DebugSession::Command::StepInto: return "step into";
    case DebugSession::Command::StepOver: return "step over";
    case DebugSession::Command::StepOut: return "step out";
  }
  return "";
}

DebugSession::DebugSession(EventBus& bus, scripting::ScriptEngine* scripts, std::function<bool()> debuggerPlay)
    : bus_(bus), scripts_(scripts) {
  // Sent after the player resets the script engine and before the scripts
  // start, so the first line of a script can already stop.
  bus_.on("player:started", [this, debuggerPlay](const EventArgs&) { started(debuggerPlay && debuggerPlay()); }, this);
  bus_.on("debugger:break", [this](const EventArgs& a) {
    const Json* where = a.empty() ? nullptr : std::any_cast<Json>(&a[0]);
    onBreak(where ? *where : Json::object());
  }, this);
  bus_.on("player:stopped", [this](const EventArgs&) { stopped(); }, this);
  bus_.on("player:localsGlobal", [this](const EventArgs& a) {
    if (const Json* v = a.empty() ? nullptr : std::any_cast<Json>(&a[0])) locals_ = *v;
  }, this);
  bus_.on("player:upvalsGlobal", [this](const EventArgs& a) {
    if (const Json* v = a.empty() ? nullptr : std::any_cast<Json>(&a[0])) upvals_ = *v;
  }, this);
}

DebugSession::~DebugSession() {
  bus_.offAllByOwner(this);
  if (state_ != State::Off && scripts_) scripts_->debuggerDisable();
}

void DebugSession::started(bool debuggerPlay) {
  if (!debuggerPlay) return;
  if (scripts_) scripts_->debuggerEnable();
  state_ = State::Running;
}

void DebugSession::stopped() {
  if (state_ == State::Off) return;
  endBreak();
  if (scripts_) scripts_->debuggerDisable();
  state_ = State::Off;
}

void DebugSession::onBreak(const Json& where) {
  if (state_ == State::Off) return;
  state_ = State::Stopped;
  item_ = where.value("item", std::string());
  line_ = where.value("line", -1);
  if (!scripts_) return;
  traceback_ = scripts_->correctScriptLocs(scripts_->debuggerCaptureTraceback());
  // Answered at once on this bus as player:localsGlobal / player:upvalsGlobal.
  scripts_->debuggerCaptureLocals();
  scripts_->debuggerCaptureUpvals();
}

void DebugSession::endBreak() {
  item_.clear();
  line_ = -1;
  locals_ = Json::object();
  upvals_ = Json::object();
  traceback_.clear();
}

bool DebugSession::command(Command c) {
  if (state_ == State::Off) {
    log::warn(std::string("The game is not playing under the debugger; cannot ") + debugCommandName(c) + ".");
    return false;
  }
  if (state_ != State::Stopped || !scripts_) {
    log::warn(std::string("The debugger is not stopped at a breakpoint; cannot ") + debugCommandName(c) + ".");
    return false;
  }
  endBreak();
  state_ = State::Running;
  // A step may stop again at once: the break handler then sets Stopped.
  switch (c) {
    case Command::Continue: scripts_->debuggerContinue(); break;
    case Command::StepInto: scripts_->debuggerStepInto(); break;
    case Command::StepOver: scripts_->debuggerStepOver(); break;
    case Command::StepOut: scripts_->debuggerStepOut(); break;
  }
  return true;
}

void DebugSession::expand(bool upvalues, const std::string& path) {
  if (state_ != State::Stopped || !scripts_) return;
  const char* event = upvalues ? "player:upvalsPathed" : "player:localsPathed";
  // The answer comes through the bus on a later turn of the loop.
  bus_.once(event, [this, upvalues, path](const EventArgs& a) {
    if (state_ != State::Stopped) return;
    const Json* v = a.empty() ? nullptr : std::any_cast<Json>(&a[0]);
    if (!v || !v->is_object()) {
      log::error("Object is not a table. Don't know what to do!");
      return;
    }
    // The answer holds the node under its own path's last name.
    Json& scope = upvalues ? upvals_ : locals_;
    Json* target = nodeAt(scope, path);
    const std::string last = path.substr(path.rfind('/') + 1);
    const Json* found = nullptr;
    if (v->contains(last)) found = &(*v)[last];
    else if (v->contains("value")) found = v;
    if (target && found) *target = *found;
  }, this);
  if (upvalues) {
    scripts_->debuggerCaptureUpvals(path);
  } else {
    scripts_->debuggerCaptureLocals(path);
  }
}

}  // namespace q::studio
