/*
 * Implements field lookup and the cached visibility test of prepared content. hidden() evaluates
 * the field's condition through SiblingScope, which answers from the field's own group, its
 * options and its owning item's repository.
 */
#include "platform/model/content.hpp"

#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"

namespace q::model {
namespace {

// A field's condition sees its siblings, its own options and the repository.
class SiblingScope final : public ConditionScope {
 public:
  explicit SiblingScope(const FieldInstance& f) : f_(f) {}
  const Json* fieldValue(std::string_view name) const override {
    const FieldInstance* s = f_.group ? f_.group->find(name) : nullptr;
    return s ? &s->value : nullptr;
  }
  bool optionsExist() const override {
    const Json& o = f_.currentOptions();
    return o.is_array() && !o.empty();
  }
  bool isRoot() const override { return f_.item && f_.item->repo && f_.item->repo->isRootItem(*f_.item); }
  bool featureEnabled(std::string_view feature) const override {
    return f_.item && f_.item->repo && f_.item->repo->featureEnabled(feature);
  }

 private:
  const FieldInstance& f_;
};

}  // namespace

bool FieldInstance::hidden() const {
  if (!fieldSpec || fieldSpec->condition.is_null()) return false;
  // hiddenCache stays -1 until the first evaluation, then holds 0 for shown and 1 for hidden. A
  // field without a group sees no siblings, so its field entries fail.
  if (hiddenCache < 0) hiddenCache = evaluateCondition(fieldSpec->condition, SiblingScope(*this)) ? 0 : 1;
  return hiddenCache == 1;
}

FieldInstance* FieldGroup::find(std::string_view name) {
  if (!pattern) return nullptr;
  auto it = pattern->byName.find(std::string(name));
  // byName maps a name to its index in the pattern. An index past the instance list gives null, as
  // does a group without a pattern.
  return it == pattern->byName.end() || it->second >= fields.size() ? nullptr : &fields[it->second];
}

const FieldInstance* FieldGroup::find(std::string_view name) const {
  return const_cast<FieldGroup*>(this)->find(name);
}

std::string PreparedItem::text() const {
  Json j = {{"_id", id}, {"name", name}, {"type", type}};
  return "PreparedItem(" + j.dump() + ")";
}

}  // namespace q::model
