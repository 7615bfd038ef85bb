// ScriptRunner: the engine-side owner of one script instance on one scene
// node. It holds the values injected into the instance (the node first,
// then the script record's fields), enables and disables the instance with
// its node, calls its hooks and destroys it.
#pragma once
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace q::scripting {

class ScriptEngine;
class GameScripts;

// Runs one step at a time: a step asked for while another runs (a hook
// that disables its own node) waits until that one is done.
class SerialLock {
 public:
  void run(std::function<void()> step);
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  std::deque<std::function<void()>> queue_;
};

struct InjectedField {
  std::string type;  // the field's data type ("String", "Float", "Node", ...)
  Json value;
};

// The script item a runner runs: id, name and the code it was made with.
struct ScriptItemRef {
  std::string id, name, code;
};

class ScriptRunner {
 public:
  // Throws "ScriptRunner(): engine argument is null or undefined" without one.
  explicit ScriptRunner(GameScripts* scripts);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Creates the instance with the injected values; throws on failure
  // ("Script not found: {id}", "Could not load script").
  void loadCode(const ScriptItemRef& item);
  void setNode(const std::string& nodeId);
  // name -> {type, value}; names already present keep their value.
  void setInjectedFields(const std::vector<std::pair<std::string, InjectedField>>& fields);
  const std::vector<std::pair<std::string, InjectedField>>& getInjectedFields() const { return injected_; }

  bool existsFunction(const std::string& name, bool asFunction = false);
  // Calls only when the method (or environment function) exists.
  void callFuncIfExists(const std::string& name, const std::optional<Json>& payload = std::nullopt,
                        bool asFunction = false);
  // Nothing while disabled, except `_init`; throws "ScriptRunner has no
  // scriptId yet" before loadCode.
  void callFunction(const std::string& name, const std::optional<Json>& payload = std::nullopt,
                    bool asFunction = false);
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // `_ondestroy`, then the instance is deleted. Safe to call twice.
  void destroy();

  const std::string& getScriptId() const { return scriptId_; }
  const std::optional<ScriptItemRef>& getScript() const { return item_; }
  std::string getScriptItemId() const { return item_ ? item_->id : std::string(); }
  std::string getScriptItemName() const { return item_ ? item_->name : std::string("unknown"); }
  std::string getCode() const { return item_ ? item_->code : std::string(); }
  const std::string& nodeId() const { return nodeId_; }

 private:
  void requireId() const;

  GameScripts* scripts_;
  std::optional<ScriptItemRef> item_;
  std::string scriptId_;
  std::string nodeId_;
  std::vector<std::pair<std::string, InjectedField>> injected_;
  bool enabled_ = true;
  bool destroyed_ = false;
  SerialLock enableLock_, destroyLock_;
};

}  // namespace q::scripting
