// The game's variable sets at run time: typed variables keyed
// "{set}#{name}", coerced on write, announced on the EventBus and to scripts.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::engine {

class Engine;

// One entry of a variable set as the set item defines it.
struct VariableDef {
  std::string name;
  std::string type;  // "Integer", "Float", "String", "Boolean"
  Json value;
};

struct Variable {
  std::string set, name, type;
  Json value, initialValue;
  Json toJson() const;
};

class Variables {
 public:
  explicit Variables(Engine& engine) : engine_(engine) {}

  // A value of `type` made from anything: integers and floats parse with 0
  // for unparsable input, nothing becomes "", booleans follow truthiness.
  static Json coerce(const std::string& type, const Json& value);

  void registerSet(const std::string& setName, std::vector<VariableDef> defs);
  void unregisterSet(const std::string& setName);
  void renameSet(const std::string& oldName, const std::string& newName);
  bool hasSet(const std::string& setName) const { return sets_.count(setName) > 0; }

  const std::map<std::string, Variable>& getVariables() const { return variables_; }
  const Variable* find(const std::string& key) const;
  Json get(const std::string& key) const;  // null when unknown
  bool set(const std::string& key, const Json& value);
  bool add(const std::string& key, double amount);
  bool reset(const std::string& key);

  // Called with the new value after each write of that key.
  std::uint64_t watch(const std::string& key, std::function<void(const Json&)> fn);
  void unwatch(std::uint64_t id);

  void play();
  void stop();

 private:
  void rebuild();
  void changed(const Variable& v, const std::string& key);
  Engine& engine_;
  std::map<std::string, std::vector<VariableDef>> sets_;
  std::map<std::string, Variable> variables_;
  struct Watcher {
    std::string key;
    std::function<void(const Json&)> fn;
  };
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t nextWatcher_ = 1;
};

}  // namespace q::engine
