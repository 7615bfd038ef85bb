// The ItemRepo's life, queries and walks; loading and saving are in
// item_repo_load.cpp, new content in item_repo_blocks.cpp, changes and their
// records, events and undo steps in item_repo_edit.cpp.
#include "platform/model/item_repo.hpp"

#include <set>

#include "core/log.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
namespace {

void eachLinkField(PreparedItem& item, const std::function<void(FieldInstance&)>& fn) {
  std::function<void(FieldGroup&)> group = [&](FieldGroup& g) {
    for (auto& f : g.fields) {
      if (f.isLink()) fn(f);
      for (auto& b : f.blocks) {
        group(b->fields);
        forEachBlock(b->blocks, [&](Block& c) { group(c.fields); });
      }
    }
  };
  group(item.fieldInstances);
  group(item.userFieldInstances);
}
void eachScript(PreparedItem& item, const std::function<void(ScriptInstance&)>& fn) {
  for (auto& f : item.fieldInstances.fields)
    forEachBlock(f.blocks, [&](Block& b) {
      for (auto& s : b.scripts) fn(*s);
    });
}

}  // namespace

const char* blockPropName(BlockProp prop) {
  switch (prop) {
    case BlockProp::name: return "name";
    case BlockProp::isSelected: return "isSelected";
    case BlockProp::isExpanded: return "isExpanded";
    case BlockProp::subNodeId: return "subNodeId";
    case BlockProp::posX: return "posX";
    case BlockProp::posY: return "posY";
  }
  return "";
}

const char* changeTypeName(ChangeType type) {
  switch (type) {
    case ChangeType::itemFieldSetValue: return "itemFieldSetValue";
    case ChangeType::blockSetValue: return "blockSetValue";
    case ChangeType::blockFieldSetValue: return "blockFieldSetValue";
    case ChangeType::scriptItemSetValue: return "scriptItemSetValue";
    case ChangeType::itemScriptFieldSetValue: return "itemScriptFieldSetValue";
    case ChangeType::itemCustomFieldSetValue: return "itemCustomFieldSetValue";
    case ChangeType::connectionSetValue: return "connectionSetValue";
    case ChangeType::arraySetValue: return "arraySetValue";
    case ChangeType::arraySpliceRemove: return "arraySpliceRemove";
    case ChangeType::arraySpliceAdd: return "arraySpliceAdd";
    case ChangeType::arrayMoveToArray: return "arrayMoveToArray";
  }
  return "";
}

ItemRepo::ItemRepo(ItemSource& source, EventBus& bus)
    : source_(source), bus_(bus), impl_(std::make_unique<Impl>()) {}

ItemRepo::~ItemRepo() { clear(); }

// ------------------------------------------------------------------ queries

PreparedItem* ItemRepo::getLoadedItem(std::string_view id) const {
  if (id.empty()) return nullptr;
  auto it = loadedItems_.find(id);
  return it == loadedItems_.end() ? nullptr : it->second.get();
}

std::vector<PreparedItem*> ItemRepo::getLoadedItems() const {
  std::vector<PreparedItem*> out;
  for (auto& [id, item] : loadedItems_) out.push_back(item.get());
  return out;
}

std::vector<PreparedItem*> ItemRepo::getItemInstances(std::string_view id) const {
  std::vector<PreparedItem*> out;
  if (auto* item = getLoadedItem(id)) out.push_back(item);
  if (auto it = extraInstances_.find(id); it != extraInstances_.end())
    for (auto& i : it->second) out.push_back(i.get());
  return out;
}

bool ItemRepo::isItemKnown(std::string_view id) const {
  return getLoadedItem(id) || loadingItems_.count(id) > 0;
}

void ItemRepo::invalidateId(std::string_view id) {
  auto it = loadedItems_.find(id);
  if (it == loadedItems_.end()) return;
  // Kept alive: other items' fields may still point at it.
  impl_->droppedItems.push_back(std::move(it->second));
  loadedItems_.erase(it);
}

// ------------------------------------------------------------------ walks

Task<void> ItemRepo::traverseItems(std::function<void(PreparedItem&)> callback, PreparedItem* start) {
  if (!start) start = activeItem_;
  if (!start) co_return;
  std::set<std::string> seen;
  std::vector<PreparedItem*> stack{start};
  while (!stack.empty()) {
    PreparedItem* item = stack.back();
    stack.pop_back();
    if (!seen.insert(item->id).second) continue;
    callback(*item);
    for (auto& l : item->links) {
      if (l.stopRecursion || l.to.empty() || seen.count(l.to)) continue;
      PreparedItem* target = l.item ? l.item : getLoadedItem(l.to);
      if (!target) {
        try {
          LoadOptions o;
          std::string to = l.to;
          target = co_await loadItem(std::move(to), std::move(o));
        } catch (...) {
          target = nullptr;
        }
        if (!target) {
          log::warn("Could not load additional item " + l.to + " so cannot traverse it. Probably dead link!");
          continue;
        }
        l.item = target;
      }
      stack.push_back(target);
    }
  }
}

void ItemRepo::traverseBlocks(const std::function<void(Block&)>& callback, std::vector<std::unique_ptr<Block>>& blocks) {
  forEachBlock(blocks, callback);
}

void ItemRepo::traverseFieldInstances(const std::function<void(FieldInstance&)>& callback, FieldGroup& fields) {
  for (auto& f : fields.fields) {
    callback(f);
    for (auto& b : f.blocks) {
      traverseFieldInstances(callback, b->fields);
      forEachBlock(b->blocks, [&](Block& c) {
        for (auto& cf : c.fields.fields) callback(cf);
      });
    }
  }
}

Task<void> ItemRepo::replaceLink(std::string oldId, std::string newId) {
  if (!getLoadedItem(oldId)) co_return;
  PreparedItem* target = nullptr;
  try {
    LoadOptions o;
    target = co_await loadItem(newId, std::move(o));
  } catch (...) {
    target = nullptr;
  }
  if (!target) {
    log::warn("Aborting link update: Could not load item " + newId);
    co_return;
  }
  std::vector<PreparedItem*> items;
  std::function<void(PreparedItem&)> collect = [&](PreparedItem& i) { items.push_back(&i); };
  co_await traverseItems(std::move(collect));
  for (auto* item : items) {
    eachLinkField(*item, [&](FieldInstance& f) {
      if (f.value == oldId) setLinkValue(f, target);
    });
    // Custom link fields are link fields too.
    for (auto& cf : item->customFieldInstances)
      if (cf->type == "Link" && cf->value == oldId) setCustomFieldValue(*item, *cf, newId);
    eachScript(*item, [&](ScriptInstance& s) {
      if (s.itemId == oldId) setScriptItem(s, target);
    });
    for (auto& l : item->links)
      if (l.to == oldId) {
        l.to = newId;
        l.item = target;
      }
  }
}

Task<void> ItemRepo::forceUpdateLink(std::string id) {
  std::vector<PreparedItem*> items;
  std::function<void(PreparedItem&)> collect = [&](PreparedItem& i) { items.push_back(&i); };
  co_await traverseItems(std::move(collect));
  invalidateId(id);
  PreparedItem* fresh = nullptr;
  try {
    LoadOptions o;
    fresh = co_await loadItem(id, std::move(o));
  } catch (...) {
    fresh = nullptr;
  }
  if (!fresh) {
    log::warn("Aborting link update: Could not load item " + id);
    co_return;
  }
  for (auto* item : items) {
    if (item->id == id) continue;
    eachLinkField(*item, [&](FieldInstance& f) {
      if (f.value == id) {
        setFieldValue(f, nullptr);
        setLinkValue(f, fresh);
      }
    });
    for (auto& cf : item->customFieldInstances)
      if (cf->type == "Link" && cf->value == id) {
        setCustomFieldValue(*item, *cf, nullptr);
        setCustomFieldValue(*item, *cf, id);
      }
    eachScript(*item, [&](ScriptInstance& s) {
      if (s.itemId == id) {
        setScriptItem(s, nullptr);
        setScriptItem(s, fresh);
      }
    });
    for (auto& l : item->links)
      if (l.to == id) l.item = fresh;
  }
}

void ItemRepo::clear() {
  loadingItems_.clear();
  activeItem_ = nullptr;
  rootItemId_.clear();
  resolvedPaths_.clear();
  pendingFiles_.clear();
  impl_ = std::make_unique<Impl>();
  extraInstances_.clear();
  loadedItems_.clear();
}

}  // namespace q::model
