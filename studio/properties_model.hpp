// The inspector's logic, with no ImGui: the item stack (the edited item and
// what it links to, as tabs), the active item selector's history, and
// editing several selected blocks at once: which fields they share, the
// value they have in common, and how a write reaches each block.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/model/content.hpp"

namespace q::studio {

struct StackEntry {
  model::PreparedItem* item = nullptr;
  int depth = 0;
};

// The edited item first, then the items its link fields reach (depth + 1),
// following list entries at the same depth and, in tree fields, only the
// selected blocks. An item is taken when it has an attribute, link, list or
// tree field; links are followed up to depth 4 from a Scene, else 3. Each
// item appears once.
std::vector<StackEntry> buildItemStack(model::PreparedItem* edited, const std::vector<model::Block*>& selectedBlocks);

// Back and forward over the edited items.
class ItemHistory {
 public:
  // The edited item changed to `id`.
  void visit(const std::string& id);
  const std::string& current() const { return current_; }
  bool canBack() const { return !back_.empty(); }
  bool canForward() const { return !forward_.empty(); }
  // The id to edit next ("" when none).
  std::string back();
  std::string forward();
  // Drops ids that are no longer listed.
  template <class Known>
  void filter(Known known) {
    std::erase_if(back_, [&](const std::string& id) { return !known(id); });
    std::erase_if(forward_, [&](const std::string& id) { return !known(id); });
  }
  const std::vector<std::string>& backList() const { return back_; }
  const std::vector<std::string>& forwardList() const { return forward_; }

 private:
  std::string current_;
  std::vector<std::string> back_, forward_;
};

// The value several blocks share: the value itself when all are equal;
// for objects, per key of the first the common value of that key (null
// where they differ); else null. `mixed` when anything differed.
struct CommonValue {
  Json value;
  bool mixed = false;
};
CommonValue commonValue(const std::vector<const Json*>& values);
// A write of `next` onto one block's `current` value: objects merge (null
// keeps the block's own value, nested objects merge the same way, lists are
// replaced whole); anything else replaces.
Json mergeWrite(const Json& current, const Json& next);

// One row of the shared fields of several blocks.
struct SharedField {
  std::string name;         // "SharedFields_Gen" for the generated group
  std::string displayName;  // "Shared Fields" for the generated group
  bool separator = false;
  bool generated = false;
  std::vector<model::FieldInstance*> fields;  // one per block (empty for the generated separator)
};
std::vector<SharedField> sharedFields(const std::vector<model::Block*>& blocks);

}  // namespace q::studio
