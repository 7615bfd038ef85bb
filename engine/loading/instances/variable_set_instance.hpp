// Variable Set items: the `Variables` list as entry id -> {name, type,
// value}. Names stay unique within a set: a clash (an entry added, a name
// field losing focus) renames the entry to the first free "{base} (n)".
#pragma once
#include <map>
#include <string>

#include "engine/loading/item_instance.hpp"

namespace q::engine {

struct SetVariable {
  std::string name;
  std::string type;  // "Boolean", "Integer", "String", "Float"
  Json value;
};

class VariableSetInstance : public ItemInstance {
 public:
  // Lets go of the bus while the engine still exists.
  void releaseForAbandon() override;
  VariableSetInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~VariableSetInstance() override;
  std::string getType() const override { return "VariableSet"; }
  Task<void> load(InstanceOptions options) override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;

  const std::map<std::string, SetVariable>& variables() const { return variables_; }
  void rebuild();
  // Renames entries whose names clash with an earlier entry; true when one was renamed.
  bool makeNamesUnique(const std::string& onlyEntryId = {});
  // "Name (2)" -> "Name"
  static std::string baseName(const std::string& name);

 private:
  std::map<std::string, SetVariable> variables_;
  std::uint64_t blurListener_ = 0;
};

}  // namespace q::engine
