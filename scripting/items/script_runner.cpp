#include "scripting/items/script_runner.hpp"

#include <stdexcept>

#include "scripting/items/game_scripts.hpp"

namespace q::scripting {

void SerialLock::run(std::function<void()> step) {
  queue_.push_back(std::move(step));
  if (busy_) return;
  busy_ = true;
  // Steps queued by a running step run after it, in order; a failing step
  // does not stop the ones behind it.
  std::exception_ptr first;
  while (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    try {
      next();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  busy_ = false;
  if (first) std::rethrow_exception(first);
}

ScriptRunner::ScriptRunner(GameScripts* scripts) : scripts_(scripts) {
  if (!scripts_) throw std::invalid_argument("ScriptRunner(): engine argument is null or undefined");
}

ScriptRunner::~ScriptRunner() = default;

void ScriptRunner::loadCode(const ScriptItemRef& item) {
  item_ = item;
  scriptId_ = scripts_->createInstance(*this);
}

void ScriptRunner::setNode(const std::string& nodeId) {
  nodeId_ = nodeId;
  setInjectedFields({{"node", InjectedField{"String", nodeId}}});
}

void ScriptRunner::setInjectedFields(const std::vector<std::pair<std::string, InjectedField>>& fields) {
  for (const auto& [name, field] : fields) {
    bool present = false;
    for (const auto& [have, _] : injected_) present |= have == name;
    if (!present) injected_.emplace_back(name, field);
  }
}

void ScriptRunner::requireId() const {
  if (scriptId_.empty()) throw std::logic_error("ScriptRunner has no scriptId yet");
}

bool ScriptRunner::existsFunction(const std::string& name, bool asFunction) {
  requireId();
  ScriptEngine& se = scripts_->scriptEngine();
  return asFunction ? se.functionExists(scriptId_, name) : se.methodExists(scriptId_, name);
}

void ScriptRunner::callFuncIfExists(const std::string& name, const std::optional<Json>& payload, bool asFunction) {
  if (existsFunction(name, asFunction)) callFunction(name, payload, asFunction);
}

void ScriptRunner::callFunction(const std::string& name, const std::optional<Json>& payload, bool asFunction) {
  requireId();
  if (!enabled_ && name != "_init") return;
  ScriptEngine& se = scripts_->scriptEngine();
  if (asFunction)
    se.callFunction(scriptId_, name, payload);
  else
    se.callMethod(scriptId_, name, payload);
}

void ScriptRunner::setEnabled(bool enabled) {
  enableLock_.run([this, enabled] {
    if (destroyed_ || scriptId_.empty()) {
      enabled_ = enabled;
      return;
    }
    if (!enabled) {
      if (enabled_) callFuncIfExists("_ondisable");
      enabled_ = false;
    } else {
      const bool was = enabled_;
      enabled_ = true;
      if (!was) callFuncIfExists("_onenable");
    }
  });
}

void ScriptRunner::destroy() {
  if (destroyed_ || scriptId_.empty()) {
    destroyed_ = true;
    return;
  }
  // `_ondestroy` runs even for a disabled runner: it is the instance's end.
  if (existsFunction("_ondestroy")) scripts_->scriptEngine().callMethod(scriptId_, "_ondestroy");
  destroyLock_.run([this] {
    if (destroyed_) return;
    destroyed_ = true;
    scripts_->deleteInstance(scriptId_);
  });
}

}  // namespace q::scripting
