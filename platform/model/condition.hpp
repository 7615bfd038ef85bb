// Visibility conditions (`if` records) of field definitions. A condition is
// evaluated against the sibling fields of the field that carries it; every
// entry must hold. Evaluation never throws: an entry that cannot be
// evaluated is logged and counts as false.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace q::model {

// What a condition can see around the field it belongs to.
class ConditionScope {
 public:
  virtual ~ConditionScope() = default;
  // The value of the sibling field of this name; nullptr when there is none.
  virtual const Json* fieldValue(std::string_view name) const = 0;
  // Whether the field's own `options` list is non-empty.
  virtual bool optionsExist() const = 0;
  // Whether the owning item is the repository's root item.
  virtual bool isRoot() const = 0;
  virtual bool featureEnabled(std::string_view feature) const = 0;
};

struct ConditionField {
  std::string name;       // first path segment, without a trailing "?"
  bool optional = false;  // written with a trailing "?"
};

// Field names a condition reads, at any depth (a dotted path counts as its
// first name); each name once.
std::vector<ConditionField> conditionFields(const Json& condition);

bool evaluateCondition(const Json& condition, const ConditionScope& scope);

// JavaScript-style loose equality, the comparison conditions use.
bool looseEquals(const Json& a, const Json& b);
// JavaScript truthiness: null, false, 0, NaN and "" are falsy.
bool truthy(const Json& v);

}  // namespace q::model
