#include "platform/model/item_repo.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "core/buffer_pool.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/condition.hpp"

namespace q::model {
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool inList(std::string_view prop, std::initializer_list<std::string_view> list) {
  for (auto p : list)
    if (p == prop) return true;
  return false;
}

// Properties set silently: no record, no event.
bool silentProp(std::string_view p) {
  return inList(p, {"dependantFields", "conditionFields", "dependenciesInitialized", "_hidden", "_updateConditions",
                    "userData"});
}
bool noDirtyProp(std::string_view p) {
  return inList(p, {"isSelected", "isDirty", "options", "_hidden", "_updateConditions", "dependantFields",
                    "conditionFields", "separatorFields", "dependenciesInitialized", "order", "inject", "type",
                    "datatype", "minValue", "maxValue", "id", "_id", "linkableTypes", "info", "userData"});
}
bool noUndoProp(std::string_view p) {
  return inList(p, {"isSelected", "isDirty", "_hidden", "_updateConditions", "options", "dependantFields",
                    "conditionFields", "separatorFields", "dependenciesInitialized", "id", "_id", "linkableTypes",
                    "info", "userData"});
}

template <class T>
std::size_t indexOf(const std::vector<std::unique_ptr<T>>& list, const T* element) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == element) return i;
  return list.size();
}

std::string versionText(const Json& v) {
  auto num = [&](const char* k, int def) {
    return v.is_object() && v.contains(k) && v[k].is_number() ? v[k].get<std::int64_t>() : def;
  };
  return std::to_string(num("major", 0)) + "." + std::to_string(num("minor", 0)) + "." +
         std::to_string(num("revision", 1));
}

// max_speedValue -> Max Speed Value
std::string displayNameFromName(const std::string& name) {
  std::string a;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size()) {
      a += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++i])));
    } else {
      a += name[i];
    }
  }
  std::string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && std::islower(static_cast<unsigned char>(a[i - 1])) && std::isupper(static_cast<unsigned char>(a[i])))
      b += ' ';
    b += a[i];
  }
  if (!b.empty()) b[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(b[0])));
  return b;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loaded or removed elements stay alive here until clear(), so change
// records and undo steps never point at freed memory.
template <class T>
struct Graveyard {
  std::unordered_map<const T*, std::unique_ptr<T>> items;
  void keep(std::unique_ptr<T> p) {
    auto* raw = p.get();
    items[raw] = std::move(p);
  }
  std::unique_ptr<T> take(const T* raw) {
    auto it = items.find(raw);
    if (it == items.end()) return nullptr;
    auto p = std::move(it->second);
    items.erase(it);
    return p;
  }
};

}  // namespace

struct ItemRepo::Impl {
  Graveyard<Block> blocks;
  Graveyard<ScriptInstance> scripts;
  Graveyard<Connection> connections;
  Graveyard<ScriptField> scriptFields;
  Graveyard<CustomField> customFields;
  std::vector<std::unique_ptr<PreparedItem>> droppedItems;
};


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

// ------------------------------------------------------------------ loading

Task<PreparedItem*> ItemRepo::loadItem(std::string id, LoadOptions options) {
  if (auto* loaded = getLoadedItem(id)) co_return loaded;
  if (auto it = loadingItems_.find(id); it != loadingItems_.end()) {
    Pending<PreparedItem*> shared = it->second;
    co_return co_await shared.wait();
  }
  Pending<PreparedItem*> p;
  loadingItems_.emplace(id, p);
  co_return co_await loadShared(this, std::move(id), std::move(options), p);
}

Task<PreparedItem*> ItemRepo::loadShared(ItemRepo* self, std::string id, LoadOptions options,
                                         Pending<PreparedItem*> p) {
  std::string failure;
  try {
    PreparedItem* result = co_await self->doLoad(id, options);
    self->loadingItems_.erase(id);
    p.resolve(result);
    co_return result;
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  std::string message = "ItemRepo: Unable to load item " + id + ": " + failure;
  log::error(message);
  self->loadingItems_.erase(id);
  p.reject(std::make_exception_ptr(LoaderException(message)));
  throw LoaderException(message);
}

Task<PreparedItem*> ItemRepo::doLoad(std::string id, LoadOptions options) {
  auto progress = [&](const char* phase, int percent) {
    if (options.progressCallback)
      options.progressCallback(Json{{"phase", phase}, {"percent", percent}, {"bytesTotal", 0}, {"bytesLoaded", 0}});
  };
  progress("Fetching metadata", 1);
  Json answer;
  bool isPublic = usePublicApi_;
  if (!isPublic) {
    bool failed = false;
    try {
      // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
      if (options.recursive)
        answer = co_await source_.aggregateRecursive(id);
      else
        answer = co_await source_.aggregate(id);
    } catch (...) {
      failed = true;
    }
    if (failed) isPublic = true;
  }
  if (isPublic) answer = co_await source_.publicRecursive(id);
  if (answer.is_object()) answer = Json::array({answer});
  if (!answer.is_array()) throw LoaderException("the answer is not a list of items");

  Json fresh = Json::array();
  for (auto& raw : answer) {
    if (!raw.is_object()) {
      log::warn("ItemRepo: skipping an answered item that is not a record");
      continue;
    }
    if (!getLoadedItem(jsonString(raw, "_id"))) fresh.push_back(std::move(raw));
  }
  if (fresh.empty()) {
    log::warn("After loading the item, it turns out we have them all already loaded! This should not happen!");
    if (auto* loaded = getLoadedItem(id)) co_return loaded;
    throw LoaderException("the item was not answered");
  }

  // Packages bring the items inside them.
  std::vector<std::pair<std::string, Json>> packaged;
  if (packageContentLoader_) {
    for (auto& raw : fresh) {
      if (jsonString(raw, "type") != "Package") continue;
      Json content = co_await packageContentLoader_(raw);
      if (content.is_array()) packaged.emplace_back(jsonString(raw, "_id"), std::move(content));
    }
  }
  for (auto& [pkgId, content] : packaged)
    for (auto& c : content) fresh.push_back(c);

  progress("Preparing data", 100);
  addRawItems(std::move(fresh), isPublic);
  for (auto& [pkgId, content] : packaged) {
    PreparedItem* pkg = getLoadedItem(pkgId);
    bool first = true;
    for (auto& c : content) {
      PreparedItem* inner = getLoadedItem(jsonString(c, "_id"));
      if (!inner || !pkg) continue;
      if (first) {
        pkg->packageContent = inner->id;
        inner->name = pkg->name;
        inner->record["name"] = pkg->name;
        first = false;
      }
      inner->isPackaged = true;
      inner->readOnly = true;
      inner->packageItem = pkg;
    }
  }

  PreparedItem* result = getLoadedItem(id);
  if (!result) throw LoaderException("the item was not answered");
  if (!activeItem_) {
    activeItem_ = result;
    rootItemId_ = result->id;
    Pending<void> listeners = bus_.emit("itemRepo:itemLoaded", result);
    co_await listeners.wait();
  }
  co_return result;
}

std::vector<PreparedItem*> ItemRepo::addRawItems(Json items, bool isPublic) {
  std::vector<PreparedItem*> added;
  if (!items.is_array()) return added;
  for (auto& raw : items) {
    if (!raw.is_object()) continue;
    std::string id = jsonString(raw, "_id");
    if (id.empty()) {
      log::warn("ItemRepo: skipping an item without _id");
      continue;
    }
    if (getLoadedItem(id)) continue;
    auto item = std::make_unique<PreparedItem>();
    item->record = std::move(raw);
    item->id = id;
    item->name = jsonString(item->record, "name");
    item->type = jsonString(item->record, "type");
    item->packageType = jsonString(item->record, "packageType");
    item->instanceId = ids::newId();
    item->isPublic = isPublic;
    item->repo = this;
    added.push_back(item.get());
    loadedItems_.emplace(id, std::move(item));
  }
  // Links against the set and everything loaded before.
  for (auto* item : added) {
    const Json& links = item->record.contains("links") ? item->record["links"] : Json::array();
    if (!links.is_array()) continue;
    for (auto& l : links) {
      std::string to = jsonString(l, "to");
      if (!getLoadedItem(to) && !jsonFlag(l, "stopRecursion"))
        log::warn("Missing link in item '" + item->name + "' (" + item->id + ") to: " + to + " with usage " +
                  jsonString(l, "usage"));
    }
  }
  bool wasRecording = undoRecording_;
  undoRecording_ = false;
  for (auto* item : added) {
    if (item->prepared) {
      log::warn("Trying to prepare an already prepared item: " + item->text());
      continue;
    }
    PrepareContext ctx;
    ctx.findItem = [this](const std::string& id) { return getLoadedItem(id); };
    prepareContent(*item, ctx);
    item->prepared = true;
    resetLinks(*item);
    resolveReadOnly(*item);
  }
  undoRecording_ = wasRecording;

  // Items that reach themselves through links get a warning: walks over
  // links must not follow them forever.
  std::map<std::string, int, std::less<>> state;
  std::vector<std::string> path;
  std::function<bool(PreparedItem*)> visit = [&](PreparedItem* it) -> bool {
    int& s = state[it->id];
    if (s == 2) return false;
    if (s == 1) {
      std::string cycle;
      for (auto& p : path) cycle += p + " -> ";
      log::warn("ItemRepo: items link to each other in a cycle: " + cycle + it->id);
      return true;
    }
    s = 1;
    path.push_back(it->id);
    bool found = false;
    for (auto& l : it->links)
      if (l.item && !found) found = visit(l.item);
    path.pop_back();
    s = 2;
    return found;
  };
  for (auto* item : added)
    if (!state[item->id]) visit(item);
  return added;
}

void ItemRepo::resetLinks(PreparedItem& item) {
  item.links.clear();
  const Json& links = item.record.contains("links") ? item.record["links"] : Json::array();
  if (!links.is_array()) return;
  for (auto& l : links) {
    if (!l.is_object()) continue;
    PreparedLink p;
    p.to = jsonString(l, "to");
    p.usage = jsonString(l, "usage");
    p.stopRecursion = jsonFlag(l, "stopRecursion");
    p.item = p.stopRecursion ? nullptr : getLoadedItem(p.to);
    item.links.push_back(std::move(p));
  }
}

void ItemRepo::resolveReadOnly(PreparedItem& item) {
  if (item.isPackaged) {
    item.readOnly = true;
    return;
  }
  auto it = item.record.find("resultingAcl");
  if (it == item.record.end() || !it->is_array() || it->empty()) {
    item.readOnly = true;
    return;
  }
  if (jsonFlag(user_, "admin") || jsonFlag(user_, "superadmin")) {
    item.readOnly = false;
    return;
  }
  std::string userId = jsonString(user_, "_id");
  std::set<std::string> groups;
  if (user_.contains("groups") && user_["groups"].is_array())
    for (auto& g : user_["groups"]) groups.insert(g.is_string() ? g.get<std::string>() : jsonString(g, "_id"));
  bool canWrite = false;
  for (auto& entry : *it) {
    if (!entry.is_object() || !entry.contains("can") || !entry["can"].is_array()) continue;
    bool write = false;
    for (auto& c : entry["can"])
      if (c == "write") write = true;
    if (!write) continue;
    std::string u = jsonString(entry, "user"), g = jsonString(entry, "group");
    if ((u.empty() && g.empty()) || (!u.empty() && u == userId) || (!g.empty() && groups.count(g))) canWrite = true;
  }
  item.readOnly = !canWrite;
}

Task<PreparedItem*> ItemRepo::loadItemByRelativePath(std::string baseId, std::string path, LoadOptions options) {
  Json id = co_await resolveRelativePath(path, baseId);
  if (!id.is_string() || id.get_ref<const std::string&>().empty())
    throw LoaderException("ItemRepo: Could not resolve path " + path + " for item " + baseId);
  co_return co_await loadItem(id.get<std::string>(), std::move(options));
}

Task<Json> ItemRepo::resolveRelativePath(std::string path, std::string baseId) {
  if (baseId.empty()) baseId = rootItemId_;
  std::string key = baseId + "#" + path;
  if (auto it = resolvedPaths_.find(key); it != resolvedPaths_.end()) co_return it->second;
  Json answer = co_await source_.resolvePath(baseId, path, usePublicApi_);
  if (answer.is_object()) answer = answer.contains("_id") ? answer["_id"] : answer.value("id", Json());
  resolvedPaths_[key] = answer;
  co_return answer;
}

Task<PreparedItem*> ItemRepo::loadPackage(std::string url) {
  if (!packageFileLoader_) throw LoaderException("ItemRepo: no package loader is installed");
  Json items = co_await packageFileLoader_(url);
  if (!items.is_array() || items.empty()) throw LoaderException("ItemRepo: the package holds no items");
  auto added = addRawItems(items, true);
  PreparedItem* root = getLoadedItem(jsonString(items[0], "_id"));
  for (auto* item : added) {
    item->isPackaged = true;
    item->readOnly = true;
  }
  if (root && !activeItem_) {
    activeItem_ = root;
    rootItemId_ = root->id;
  }
  co_return root;
}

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

// ------------------------------------------------------------------ new content

PreparedItem* ItemRepo::createNewItemInstance(std::string_view id) {
  PreparedItem* source = getLoadedItem(id);
  if (!source) return nullptr;
  FlatForm flat = flattenContent(*source, false);
  auto copy = std::make_unique<PreparedItem>();
  copy->record = source->record;
  copy->record["attributes"] = std::move(flat.attributes);
  copy->record["userAttributes"] = std::move(flat.userAttributes);
  copy->record["links"] = std::move(flat.links);
  copy->id = source->id;
  copy->name = source->name;
  copy->type = source->type;
  copy->packageType = source->packageType;
  copy->instanceId = ids::newId();
  copy->isPublic = source->isPublic;
  copy->readOnly = source->readOnly;
  copy->isPackaged = source->isPackaged;
  copy->packageItem = source->packageItem;
  copy->repo = this;
  PrepareContext ctx;
  ctx.findItem = [this](const std::string& i) { return getLoadedItem(i); };
  prepareContent(*copy, ctx);
  copy->prepared = true;
  resetLinks(*copy);
  auto* raw = copy.get();
  extraInstances_[std::string(id)].push_back(std::move(copy));
  return raw;
}

PreparedItem* ItemRepo::createItem(const std::string& type, Json attributes) {
  auto item = std::make_unique<PreparedItem>();
  item->id = ids::newGeneratedItemId();
  item->name = "Generated " + type;
  item->type = type;
  item->record = {{"_id", item->id}, {"name", item->name}, {"type", type},
                  {"attributes", attributes.is_object() ? attributes : Json::object()}};
  item->instanceId = ids::newId();
  item->isGenerated = true;
  item->repo = this;
  PrepareContext ctx;
  ctx.findItem = [this](const std::string& i) { return getLoadedItem(i); };
  prepareContent(*item, ctx);
  item->prepared = true;
  auto* raw = item.get();
  loadedItems_.emplace(item->id, std::move(item));
  return raw;
}

std::unique_ptr<Block> ItemRepo::createNewBlock(std::shared_ptr<const TemplateEntry> templ, Block* parent,
                                                PreparedItem* item, Json subNodeId) {
  FieldInstance* field = parent ? parent->field : nullptr;
  auto b = makeBlock(std::move(templ), item ? item : (parent ? parent->item : nullptr), field);
  b->subNodeId = std::move(subNodeId);
  return b;
}

namespace {
std::vector<std::unique_ptr<Block>>* containerOf(Block& b) {
  if (b.parent) return &b.parent->blocks;
  if (b.field) return &b.field->blocks;
  return nullptr;
}
void adopt(Block& b, PreparedItem* item, FieldInstance* field) {
  b.item = item;
  b.field = field;
  for (auto& f : b.fields.fields) f.item = item;
  for (auto& c : b.blocks) {
    c->parent = &b;
    adopt(*c, item, field);
  }
}
}  // namespace

Block* ItemRepo::addBlockToParent(std::unique_ptr<Block> block, Block& parent, std::optional<std::size_t> position) {
  Block* raw = block.get();
  std::size_t at = std::min(position.value_or(parent.blocks.size()), parent.blocks.size());
  raw->parent = &parent;
  adopt(*raw, parent.item, parent.field);
  parent.blocks.insert(parent.blocks.begin() + static_cast<std::ptrdiff_t>(at), std::move(block));
  Block* p = &parent;
  spliceAdd(ListKind::blocks, &parent.blocks, parent.item, parent.id, static_cast<std::int64_t>(at), raw->id, raw,
            [this, raw] { removeBlock(*raw); },
            [this, raw, p, at] {
              if (auto b = impl_->blocks.take(raw)) addBlockToParent(std::move(b), *p, at);
            },
            true);
  return raw;
}

void ItemRepo::removeBlock(Block& block) {
  if (block.isEntry) return removeListEntry(block);
  if (block.isGraphNode && !block.parent) return removeGraphNode(block);
  auto* list = containerOf(block);
  if (!list || !block.parent) return;
  std::size_t at = indexOf(*list, &block);
  if (at == list->size()) return;
  Block* parent = block.parent;
  Block* raw = &block;
  impl_->blocks.keep(std::move((*list)[at]));
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
  spliceRemove(ListKind::blocks, list, parent->item, parent->id, static_cast<std::int64_t>(at), raw->id, raw,
               [this, raw, parent, at] {
                 if (auto b = impl_->blocks.take(raw)) addBlockToParent(std::move(b), *parent, at);
               },
               [this, raw] { removeBlock(*raw); }, true);
}

void ItemRepo::moveBlock(Block& block, Block& newParent, std::size_t index) {
  Block* oldParent = block.parent;
  if (!oldParent) return;
  for (Block* p = &newParent; p; p = p->parent)
    if (p == &block) return;  // into itself
  std::size_t from = indexOf(oldParent->blocks, &block);
  if (from == oldParent->blocks.size()) return;
  auto owned = std::move(oldParent->blocks[from]);
  oldParent->blocks.erase(oldParent->blocks.begin() + static_cast<std::ptrdiff_t>(from));
  std::size_t at = std::min(index, newParent.blocks.size());
  block.parent = &newParent;
  adopt(block, newParent.item, newParent.field);
  newParent.blocks.insert(newParent.blocks.begin() + static_cast<std::ptrdiff_t>(at), std::move(owned));
  auto rec = newRecord(ChangeType::arrayMoveToArray, block.item);
  rec->list = ListKind::blocks;
  rec->target = &oldParent->blocks;
  rec->elementId = oldParent->id;
  rec->start = static_cast<std::int64_t>(from);
  rec->length = 1;
  rec->moveTarget = &newParent.blocks;
  rec->moveIndex = static_cast<std::int64_t>(at);
  rec->moveElementId = block.id;
  rec->block = &block;
  Block* b = &block;
  Block* np = &newParent;
  record(rec, [this, b, oldParent, from] { moveBlock(*b, *oldParent, from); },
         [this, b, np, at] { moveBlock(*b, *np, at); }, true);
}

Block* ItemRepo::findBlock(std::string_view id) const {
  Block* found = nullptr;
  std::function<void(std::vector<std::unique_ptr<Block>>&)> walk = [&](std::vector<std::unique_ptr<Block>>& blocks) {
    for (auto& b : blocks) {
      if (found) return;
      if (b->id == id) {
        found = b.get();
        return;
      }
      for (auto& f : b->fields.fields) walk(f.blocks);
      walk(b->blocks);
    }
  };
  for (auto& [iid, item] : loadedItems_) {
    for (auto& f : item->fieldInstances.fields) walk(f.blocks);
    if (found) break;
  }
  return found;
}

std::unique_ptr<Block> ItemRepo::createNewListEntry(std::shared_ptr<const TemplateEntry> templ, FieldInstance& list,
                                                    PreparedItem* item) {
  if (!templ && list.fieldSpec->entryFields) {
    auto e = std::make_shared<TemplateEntry>();
    e->typeName = "Entry";
    e->displayName = list.fieldSpec->elementName;
    e->fields = list.fieldSpec->entryFields;
    templ = e;
  }
  auto b = makeBlock(std::move(templ), item ? item : list.item, &list);
  b->type = "Entry";
  b->name = "Entry";
  b->isEntry = true;
  return b;
}

Block* ItemRepo::addListEntry(FieldInstance& list, std::unique_ptr<Block> entry, std::optional<std::size_t> position) {
  Block* raw = entry.get();
  std::size_t at = std::min(position.value_or(list.blocks.size()), list.blocks.size());
  raw->parent = nullptr;
  raw->isEntry = true;
  adopt(*raw, list.item, &list);
  list.blocks.insert(list.blocks.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  FieldInstance* l = &list;
  spliceAdd(ListKind::listEntries, &list.blocks, list.item, list.block ? list.block->id : "",
            static_cast<std::int64_t>(at), raw->id, raw, [this, raw] { removeListEntry(*raw); },
            [this, raw, l, at] {
              if (auto b = impl_->blocks.take(raw)) addListEntry(*l, std::move(b), at);
            },
            true);
  return raw;
}

void ItemRepo::removeListEntry(Block& entry) {
  FieldInstance* list = entry.field;
  if (!list) return;
  std::size_t at = indexOf(list->blocks, &entry);
  if (at == list->blocks.size()) return;
  Block* raw = &entry;
  impl_->blocks.keep(std::move(list->blocks[at]));
  list->blocks.erase(list->blocks.begin() + static_cast<std::ptrdiff_t>(at));
  spliceRemove(ListKind::listEntries, &list->blocks, list->item, list->block ? list->block->id : "",
               static_cast<std::int64_t>(at), raw->id, raw,
               [this, raw, list, at] {
                 if (auto b = impl_->blocks.take(raw)) addListEntry(*list, std::move(b), at);
               },
               [this, raw] { removeListEntry(*raw); }, true);
}

std::unique_ptr<Block> ItemRepo::createNewGraphNode(std::shared_ptr<const TemplateEntry> templ, FieldInstance& graph,
                                                    double x, double y, PreparedItem* item) {
  auto b = makeBlock(std::move(templ), item ? item : graph.item, &graph);
  b->isGraphNode = true;
  b->posX = x;
  b->posY = y;
  return b;
}

Block* ItemRepo::addNodeToGraph(FieldInstance& graph, std::unique_ptr<Block> node) {
  Block* raw = node.get();
  raw->isGraphNode = true;
  raw->parent = nullptr;
  adopt(*raw, graph.item, &graph);
  std::size_t at = graph.blocks.size();
  graph.blocks.push_back(std::move(node));
  FieldInstance* g = &graph;
  spliceAdd(ListKind::graphNodes, &graph.blocks, graph.item, "", static_cast<std::int64_t>(at), raw->id, raw,
            [this, raw] { removeGraphNode(*raw); },
            [this, raw, g] {
              if (auto b = impl_->blocks.take(raw)) addNodeToGraph(*g, std::move(b));
            },
            true);
  return raw;
}

void ItemRepo::removeGraphNode(Block& node) {
  FieldInstance* graph = node.field;
  if (!graph) return;
  std::size_t at = indexOf(graph->blocks, &node);
  if (at == graph->blocks.size()) return;
  // Its connections go first, each with its own event.
  for (std::size_t c = graph->connections.size(); c-- > 0;) {
    auto& conn = *graph->connections[c];
    if (conn.srcNode == node.id || conn.destNode == node.id)
      removeGraphLink(*graph, conn.srcNode.is_string() ? conn.srcNode.get<std::string>() : "", conn.srcSlot,
                      conn.destNode.is_string() ? conn.destNode.get<std::string>() : "", conn.destSlot);
  }
  Block* raw = &node;
  impl_->blocks.keep(std::move(graph->blocks[at]));
  graph->blocks.erase(graph->blocks.begin() + static_cast<std::ptrdiff_t>(at));
  spliceRemove(ListKind::graphNodes, &graph->blocks, graph->item, "", static_cast<std::int64_t>(at), raw->id, raw,
               [this, raw, graph] {
                 if (auto b = impl_->blocks.take(raw)) addNodeToGraph(*graph, std::move(b));
               },
               [this, raw] { removeGraphNode(*raw); }, true);
}

Connection* ItemRepo::addGraphLink(FieldInstance& graph, const std::string& srcNode, const Json& srcSlot,
                                   const std::string& destNode, const Json& destSlot) {
  auto conn = std::make_unique<Connection>();
  conn->id = ids::newId();
  conn->srcNode = srcNode;
  conn->srcSlot = srcSlot;
  conn->destNode = destNode;
  conn->destSlot = destSlot;
  conn->field = &graph;
  Connection* raw = conn.get();
  std::size_t at = graph.connections.size();
  graph.connections.push_back(std::move(conn));
  auto rec = newRecord(ChangeType::arraySpliceAdd, graph.item);
  rec->list = ListKind::connections;
  rec->target = &graph.connections;
  rec->position = rec->start = static_cast<std::int64_t>(at);
  rec->length = 1;
  rec->elementsAdded = {raw->id};
  rec->connection = raw;
  FieldInstance* g = &graph;
  std::string s = srcNode, d = destNode;
  Json ss = srcSlot, ds = destSlot;
  record(rec, [this, g, s, ss, d, ds] { removeGraphLink(*g, s, ss, d, ds); },
         [this, g, s, ss, d, ds] { addGraphLink(*g, s, ss, d, ds); }, true);
  return raw;
}

bool ItemRepo::removeGraphLink(FieldInstance& graph, const std::string& srcNode, const Json& srcSlot,
                               const std::string& destNode, const Json& destSlot) {
  for (std::size_t c = 0; c < graph.connections.size(); ++c) {
    auto& conn = *graph.connections[c];
    if (conn.srcNode != srcNode || conn.srcSlot != srcSlot || conn.destNode != destNode || conn.destSlot != destSlot)
      continue;
    Connection* raw = &conn;
    impl_->connections.keep(std::move(graph.connections[c]));
    graph.connections.erase(graph.connections.begin() + static_cast<std::ptrdiff_t>(c));
    auto rec = newRecord(ChangeType::arraySpliceRemove, graph.item);
    rec->list = ListKind::connections;
    rec->target = &graph.connections;
    rec->start = static_cast<std::int64_t>(c);
    rec->length = 1;
    rec->elementsToDelete = {raw->id};
    rec->connection = raw;
    FieldInstance* g = &graph;
    record(rec,
           [this, g, raw, c] {
             if (auto p = impl_->connections.take(raw)) {
               auto at = std::min(c, g->connections.size());
               g->connections.insert(g->connections.begin() + static_cast<std::ptrdiff_t>(at), std::move(p));
               auto r = newRecord(ChangeType::arraySpliceAdd, g->item);
               r->list = ListKind::connections;
               r->target = &g->connections;
               r->position = r->start = static_cast<std::int64_t>(at);
               r->length = 1;
               r->elementsAdded = {raw->id};
               r->connection = raw;
               record(r, nullptr, nullptr, true);
             }
           },
           [this, g, s = srcNode, ss = srcSlot, d = destNode, ds = destSlot] { removeGraphLink(*g, s, ss, d, ds); },
           true);
    return true;
  }
  return false;
}

ScriptInstance* ItemRepo::createNewScript(Block& block, std::optional<std::size_t> position, PreparedItem* scriptItem) {
  auto s = std::make_unique<ScriptInstance>();
  s->id = ids::newId();
  s->block = &block;
  s->item = scriptItem;
  s->itemId = scriptItem ? Json(scriptItem->id) : Json();
  ScriptInstance* raw = s.get();
  std::size_t at = std::min(position.value_or(block.scripts.size()), block.scripts.size());
  block.scripts.insert(block.scripts.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
  Block* b = &block;
  spliceAdd(ListKind::scripts, &block.scripts, block.item, block.id, static_cast<std::int64_t>(at), raw->id, &block,
            [this, raw] { removeScript(*raw); },
            [this, raw, b, at] {
              if (auto p = impl_->scripts.take(raw)) {
                auto i = std::min(at, b->scripts.size());
                b->scripts.insert(b->scripts.begin() + static_cast<std::ptrdiff_t>(i), std::move(p));
                spliceAdd(ListKind::scripts, &b->scripts, b->item, b->id, static_cast<std::int64_t>(i), raw->id, b,
                          nullptr, nullptr, true);
              }
            },
            true);
  return raw;
}

void ItemRepo::removeScript(ScriptInstance& script) {
  Block* block = script.block;
  if (!block) return;
  std::size_t at = indexOf(block->scripts, &script);
  if (at == block->scripts.size()) return;
  ScriptInstance* raw = &script;
  impl_->scripts.keep(std::move(block->scripts[at]));
  block->scripts.erase(block->scripts.begin() + static_cast<std::ptrdiff_t>(at));
  spliceRemove(ListKind::scripts, &block->scripts, block->item, block->id, static_cast<std::int64_t>(at), raw->id,
               block,
               [this, raw, block, at] {
                 if (auto p = impl_->scripts.take(raw)) {
                   auto i = std::min(at, block->scripts.size());
                   block->scripts.insert(block->scripts.begin() + static_cast<std::ptrdiff_t>(i), std::move(p));
                   spliceAdd(ListKind::scripts, &block->scripts, block->item, block->id, static_cast<std::int64_t>(i),
                             raw->id, block, nullptr, nullptr, true);
                 }
               },
               [this, raw] { removeScript(*raw); }, true);
}

namespace {
void pairBlocks(Block& from, Block& to, std::map<std::string, std::string>& idMap, std::vector<std::pair<Block*, Block*>>* pairs) {
  idMap[from.id] = to.id;
  if (pairs) pairs->emplace_back(&from, &to);
  for (std::size_t i = 0; i < from.blocks.size() && i < to.blocks.size(); ++i)
    pairBlocks(*from.blocks[i], *to.blocks[i], idMap, pairs);
}
}  // namespace

void ItemRepo::copyScripts(Block& from, Block& to, bool deferInit) {
  std::map<std::string, std::string> idMap;
  std::vector<std::pair<Block*, Block*>> pairs;
  pairBlocks(from, to, idMap, &pairs);
  for (auto& [src, dst] : pairs) {
    for (auto& s : src->scripts) {
      ScriptInstance* copy = createNewScript(*dst, std::nullopt, s->item);
      copy->itemId = s->itemId;
      copy->deferInitCall = deferInit;
      for (auto& f : s->fields) {
        auto nf = std::make_unique<ScriptField>(*f);
        nf->id = ids::nextFieldId();
        nf->link = {};
        copy->fields.push_back(std::move(nf));
      }
    }
  }
  updateScriptFieldReferencesFromMap(idMap, to);
}

void ItemRepo::updateScriptFieldReferences(Block& from, Block& to) {
  std::map<std::string, std::string> idMap;
  pairBlocks(from, to, idMap, nullptr);
  updateScriptFieldReferencesFromMap(idMap, to);
}

void ItemRepo::updateScriptFieldReferencesFromMap(const std::map<std::string, std::string>& idMap, Block& block) {
  for (auto& s : block.scripts)
    for (auto& f : s->fields)
      if (f->value.is_string()) {
        auto it = idMap.find(f->value.get<std::string>());
        if (it != idMap.end()) f->value = it->second;
      }
  for (auto& c : block.blocks) updateScriptFieldReferencesFromMap(idMap, *c);
}

void ItemRepo::createFieldsFromDefinition(ScriptInstance& script, const Json& definitions) {
  std::set<std::string> defined;
  if (definitions.is_array())
    for (auto& d : definitions) defined.insert(jsonString(d, "name"));
  for (auto& f : script.fields)
    if (!defined.count(f->name)) {
      f->type.clear();
      f->datatype.clear();
    }
  if (!definitions.is_array()) return;
  int order = 0;
  for (auto& d : definitions) {
    std::string name = jsonString(d, "name");
    if (name.empty()) continue;
    ScriptField* f = nullptr;
    for (auto& x : script.fields)
      if (x->name == name) f = x.get();
    bool fresh = false;
    if (!f) {
      auto nf = std::make_unique<ScriptField>();
      nf->id = ids::nextFieldId();
      nf->name = name;
      f = nf.get();
      script.fields.push_back(std::move(nf));
      fresh = true;
    }
    f->order = order++;
    f->displayName = displayNameFromName(name);
    f->info = jsonString(d, "info");
    f->inject = jsonFlag(d, "inject");
    Json def = d.contains("defaultValue") ? d["defaultValue"] : Json();
    std::string type = lower(jsonString(d, "type"));
    f->type = "Attribute";
    if (type == "boolean" || type == "bool") {
      f->datatype = "Boolean";
      Json v = fresh || f->value.is_null() ? def : f->value;
      if (v.is_string())
        v = lower(v.get<std::string>()) != "false";
      else
        v = truthy(v);
      f->value = v;
    } else if (type == "number") {
      f->datatype = "Float";
      Json v = fresh || f->value.is_null() ? def : f->value;
      if (v.is_string()) {
        try {
          v = std::stod(v.get<std::string>());
        } catch (...) {
          v = 0;
        }
      }
      f->value = v.is_number() ? v : Json(0);
      std::string tp = jsonString(d, "typeparams");
      if (auto comma = tp.find(','); comma != std::string::npos) {
        try {
          f->minValue = std::stod(tp.substr(0, comma));
          f->maxValue = std::stod(tp.substr(comma + 1));
        } catch (...) {
        }
      }
    } else if (type == "string" || type == "node") {
      f->datatype = type == "string" ? "String" : "Node";
      if (fresh || f->value.is_null()) f->value = def;
    } else {
      log::warn("Unknown script field type: " + jsonString(d, "type"));
      f->datatype = "String";
      if (fresh || f->value.is_null()) f->value = def;
    }
  }
  std::stable_sort(script.fields.begin(), script.fields.end(), [](auto& a, auto& b) { return a->order < b->order; });
}

void ItemRepo::createCustomFieldInstances(PreparedItem& item, const Json& definitions) {
  std::set<std::string> defined;
  if (definitions.is_array())
    for (auto& d : definitions) defined.insert(jsonString(d, "name"));
  for (auto& f : item.customFieldInstances)
    if (!defined.count(f->name)) f->datatype.clear();
  if (!definitions.is_array()) return;
  int order = 0;
  for (auto& d : definitions) {
    std::string name = jsonString(d, "name");
    if (name.empty()) continue;
    CustomField* f = nullptr;
    for (auto& x : item.customFieldInstances)
      if (x->name == name) f = x.get();
    bool fresh = !f;
    if (!f) {
      auto nf = std::make_unique<CustomField>();
      nf->id = ids::newId();
      nf->name = name;
      f = nf.get();
      item.customFieldInstances.push_back(std::move(nf));
    }
    f->order = order++;
    f->displayName = displayNameFromName(name);
    std::string type = lower(jsonString(d, "type"));
    Json def = d.contains("defaultValue") ? d["defaultValue"] : Json();
    static const std::map<std::string, std::string> kinds = {
        {"boolean", "Boolean"}, {"bool", "Boolean"}, {"float", "Float"},   {"int", "Integer"},
        {"string", "String"},   {"vec2", "Vector2d"}, {"vec3", "Vector3d"}, {"vec4", "Vector4d"},
        {"mat3", "Mat3"},       {"mat4", "Mat4"},     {"color", "Color"}};
    if (type == "image") {
      f->type = "Link";
      f->datatype.clear();
      f->linkableTypes = Json::array({"Image"});
      continue;
    }
    auto it = kinds.find(type);
    if (it == kinds.end()) {
      log::warn("Unknown script field type: " + jsonString(d, "type"));
      f->datatype = "String";
    } else {
      f->datatype = it->second;
    }
    f->type = "Attribute";
    if (fresh || f->value.is_null()) f->value = def;
    if (f->datatype == "Integer" && f->value.is_number()) f->value = static_cast<std::int64_t>(f->value.get<double>());
    if (f->datatype == "Float" && !f->value.is_number()) f->value = 0.0;
  }
  std::stable_sort(item.customFieldInstances.begin(), item.customFieldInstances.end(),
                   [](auto& a, auto& b) { return a->order < b->order; });
}

// ------------------------------------------------------------------ changes

std::shared_ptr<ChangeRecord> ItemRepo::newRecord(ChangeType type, PreparedItem* item) {
  auto rec = std::make_shared<ChangeRecord>();
  rec->type = type;
  rec->item = item;
  if (item) rec->itemId = item->id;
  rec->createdAt = nowMs();
  return rec;
}

void ItemRepo::markDirty(PreparedItem& item) {
  if (dirtySuppressed_ || item.isDirty) return;
  item.isDirty = true;
  bus_.emitSync("itemRepo:itemBecameDirty", item.id);
}

void ItemRepo::emitFor(const ChangeRecord& rec, const ChangeRecordPtr& ptr) {
  auto emit = [&](std::string_view event) {
    auto result = bus_.emitSync(event, ptr);
    bool blockList = event == "itemRepo:blockAdded" || event == "itemRepo:blockDeleted" || event == "itemRepo:blockMoved";
    if (blockList && capture_ && result) capture_->push_back(*result);
  };
  bool graphNode = rec.block && rec.block->isGraphNode;
  switch (rec.type) {
    case ChangeType::itemFieldSetValue:
      emit("itemRepo:fieldChanged");
      if (rec.isLink) emit("itemRepo:linkChanged");
      break;
    case ChangeType::blockFieldSetValue:
      if (graphNode) {
        emit("itemRepo:graphNodeFieldChanged");
      } else {
        emit("itemRepo:fieldChanged");
        if (rec.isLink) emit("itemRepo:linkChanged");
      }
      break;
    case ChangeType::blockSetValue:
      if (graphNode) {
        emit("itemRepo:graphNodeChanged");
      } else {
        emit("itemRepo:fieldChanged");
        emit("itemRepo:linkChanged");
      }
      break;
    case ChangeType::scriptItemSetValue: emit("itemRepo:scriptItemChanged"); break;
    case ChangeType::itemScriptFieldSetValue: emit("itemRepo:scriptFieldChanged"); break;
    case ChangeType::itemCustomFieldSetValue: emit("itemRepo:customFieldChanged"); break;
    case ChangeType::connectionSetValue: emit("itemRepo:graphConnectionChanged"); break;
    case ChangeType::arrayMoveToArray: emit("itemRepo:blockMoved"); break;
    case ChangeType::arraySpliceAdd:
    case ChangeType::arraySpliceRemove: {
      bool add = rec.type == ChangeType::arraySpliceAdd;
      switch (rec.list) {
        case ListKind::blocks: emit(add ? "itemRepo:blockAdded" : "itemRepo:blockDeleted"); break;
        case ListKind::listEntries: emit(add ? "itemRepo:listEntryAdded" : "itemRepo:listEntryDeleted"); break;
        case ListKind::scripts: emit(add ? "itemRepo:scriptAdded" : "itemRepo:scriptDeleted"); break;
        case ListKind::graphNodes: emit(add ? "itemRepo:graphNodeAdded" : "itemRepo:graphNodeDeleted"); break;
        case ListKind::connections:
          emit(add ? "itemRepo:graphConnectionAdded" : "itemRepo:graphConnectionDeleted");
          break;
        case ListKind::scriptFields: emit(add ? "itemRepo:scriptFieldAdded" : "itemRepo:scriptFieldDeleted"); break;
        case ListKind::customFields: emit(add ? "itemRepo:customFieldAdded" : "itemRepo:customFieldDeleted"); break;
        case ListKind::none: break;
      }
      break;
    }
    case ChangeType::arraySetValue: break;
  }
}

void ItemRepo::record(std::shared_ptr<ChangeRecord> rec, std::function<void()> undo, std::function<void()> redo,
                      bool dirties) {
  if (silentProp(rec->prop)) return;
  if (dirties && rec->item && !noDirtyProp(rec->prop)) markDirty(*rec->item);
  ChangeRecordPtr ptr = std::move(rec);
  emitFor(*ptr, ptr);
  if (undoRecording_ && undo_ && undo && redo && !noUndoProp(ptr->prop)) {
    auto guarded = [this](std::function<void()> fn) {
      return [this, fn = std::move(fn)] {
        bool was = undoRecording_;
        undoRecording_ = false;
        fn();
        undoRecording_ = was;
      };
    };
    undo_->addStep({ptr, guarded(std::move(undo)), guarded(std::move(redo))});
  }
  bus_.emitSync("proxy:valueChange", ptr);
}

void ItemRepo::spliceAdd(ListKind kind, const void* list, PreparedItem* item, std::string elementId,
                         std::int64_t position, const std::string& addedId, Block* block, std::function<void()> undo,
                         std::function<void()> redo, bool dirties) {
  auto rec = newRecord(ChangeType::arraySpliceAdd, item);
  rec->list = kind;
  rec->target = list;
  rec->elementId = std::move(elementId);
  rec->start = rec->position = position;
  rec->length = 1;
  rec->elementsAdded = {addedId};
  rec->block = block;
  record(rec, std::move(undo), std::move(redo), dirties);
}

void ItemRepo::spliceRemove(ListKind kind, const void* list, PreparedItem* item, std::string elementId,
                            std::int64_t position, const std::string& removedId, Block* block,
                            std::function<void()> undo, std::function<void()> redo, bool dirties) {
  auto rec = newRecord(ChangeType::arraySpliceRemove, item);
  rec->list = kind;
  rec->target = list;
  rec->elementId = std::move(elementId);
  rec->start = position;
  rec->length = 1;
  rec->elementsToDelete = {removedId};
  rec->block = block;
  record(rec, std::move(undo), std::move(redo), dirties);
}

void ItemRepo::setFieldValue(FieldInstance& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  field.value = value;
  field.stored = true;
  if (field.isLink()) field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  if (field.group) {
    auto& siblings = field.group->fields;
    // A name defined twice stores one key: keep both instances in step.
    if (field.group->pattern && field.group->pattern->byName.size() != siblings.size())
      for (auto& s : siblings)
        if (&s != &field && s.name() == field.name()) {
          s.value = value;
          s.stored = true;
        }
    if (field.group->pattern)
      for (auto d : field.group->pattern->dependants[field.index]) {
        siblings[d].hiddenCache = -1;
        bus_.emitSync("field:hiddenChanged", siblings[d].idText());
      }
  }
  auto rec = newRecord(field.block ? ChangeType::blockFieldSetValue : ChangeType::itemFieldSetValue, field.item);
  rec->elementId = field.block ? field.block->id : std::string();
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name();
  rec->fieldId = field.id;
  rec->isLink = field.isLink();
  rec->field = &field;
  rec->block = field.block;
  FieldInstance* f = &field;
  record(rec, [this, f, old = std::move(old)] { setFieldValue(*f, old); },
         [this, f, v = std::move(value)] { setFieldValue(*f, v); }, true);
}

void ItemRepo::setLinkValue(FieldInstance& field, PreparedItem* target) {
  Json id = target ? Json(target->id) : Json();
  if (field.value == id) {
    field.linked = target;  // the same item in another form: no change
    return;
  }
  setFieldValue(field, std::move(id));
  field.linked = target;
}

void ItemRepo::setFieldOptions(FieldInstance& field, Json options) {
  Json old = field.options ? *field.options : Json();
  if (old == options) return;
  field.options = options;
  field.hiddenCache = -1;
  bus_.emitSync("field:hiddenChanged", field.idText());
  auto rec = newRecord(field.block ? ChangeType::blockFieldSetValue : ChangeType::itemFieldSetValue, field.item);
  rec->elementId = field.block ? field.block->id : std::string();
  rec->target = &field;
  rec->prop = "options";
  rec->value = std::move(options);
  rec->oldValue = std::move(old);
  rec->fieldName = field.name();
  rec->fieldId = field.id;
  rec->field = &field;
  rec->block = field.block;
  record(rec, nullptr, nullptr, false);
}

void ItemRepo::setBlockProperty(Block& block, BlockProp prop, Json value) {
  Json* slot = nullptr;
  Json tmp;
  switch (prop) {
    case BlockProp::name: tmp = block.name; break;
    case BlockProp::isSelected: tmp = block.isSelected; break;
    case BlockProp::isExpanded: tmp = block.isExpanded; break;
    case BlockProp::subNodeId: slot = &block.subNodeId; break;
    case BlockProp::posX: slot = &block.posX; break;
    case BlockProp::posY: slot = &block.posY; break;
  }
  Json old = slot ? *slot : tmp;
  if (old == value) return;
  switch (prop) {
    case BlockProp::name: block.name = value.is_string() ? value.get<std::string>() : value.dump(); break;
    case BlockProp::isSelected: block.isSelected = truthy(value); break;
    case BlockProp::isExpanded: block.isExpanded = truthy(value); break;
    default: *slot = value;
  }
  auto rec = newRecord(ChangeType::blockSetValue, block.item);
  rec->elementId = block.id;
  rec->target = &block;
  rec->prop = blockPropName(prop);
  rec->value = value;
  rec->oldValue = old;
  rec->block = &block;
  Block* b = &block;
  // Name, selection and expansion are not part of the stored form.
  bool dirties = prop == BlockProp::subNodeId || prop == BlockProp::posX || prop == BlockProp::posY;
  record(rec, [this, b, prop, old] { setBlockProperty(*b, prop, old); },
         [this, b, prop, value] { setBlockProperty(*b, prop, value); }, dirties);
}

void ItemRepo::setScriptItem(ScriptInstance& script, PreparedItem* scriptItem) {
  Json id = scriptItem ? Json(scriptItem->id) : Json();
  if (script.itemId == id) {
    script.item = scriptItem;
    return;
  }
  Json old = script.itemId;
  PreparedItem* oldItem = script.item;
  script.itemId = id;
  script.item = scriptItem;
  auto rec = newRecord(ChangeType::scriptItemSetValue, script.block ? script.block->item : nullptr);
  rec->elementId = script.id;
  rec->target = &script;
  rec->prop = "value";
  rec->value = id;
  rec->oldValue = old;
  rec->isLink = true;
  rec->script = &script;
  rec->block = script.block;
  ScriptInstance* s = &script;
  record(rec, [this, s, oldItem] { setScriptItem(*s, oldItem); }, [this, s, scriptItem] { setScriptItem(*s, scriptItem); },
         true);
}

void ItemRepo::setScriptFieldValue(ScriptInstance& script, ScriptField& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  field.value = value;
  if (field.isLink) field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  auto rec = newRecord(ChangeType::itemScriptFieldSetValue, script.block ? script.block->item : nullptr);
  rec->elementId = script.id;
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->fieldId = field.id;
  rec->isLink = field.isLink;
  rec->script = &script;
  rec->scriptField = &field;
  rec->block = script.block;
  ScriptInstance* s = &script;
  ScriptField* f = &field;
  record(rec, [this, s, f, old] { setScriptFieldValue(*s, *f, old); },
         [this, s, f, value] { setScriptFieldValue(*s, *f, value); }, true);
}

ScriptField* ItemRepo::addScriptField(ScriptInstance& script, std::unique_ptr<ScriptField> field) {
  ScriptField* raw = field.get();
  if (!raw->id) raw->id = ids::nextFieldId();
  std::size_t at = script.fields.size();
  script.fields.push_back(std::move(field));
  auto rec = newRecord(ChangeType::arraySpliceAdd, script.block ? script.block->item : nullptr);
  rec->list = ListKind::scriptFields;
  rec->target = &script.fields;
  rec->elementId = script.id;
  rec->start = rec->position = static_cast<std::int64_t>(at);
  rec->length = 1;
  rec->elementsAdded = {std::to_string(raw->id)};
  rec->script = &script;
  rec->scriptField = raw;
  ScriptInstance* s = &script;
  record(rec, [this, s, raw] { removeScriptField(*s, *raw); },
         [this, s, raw] {
           if (auto p = impl_->scriptFields.take(raw)) addScriptField(*s, std::move(p));
         },
         false);
  return raw;
}

void ItemRepo::removeScriptField(ScriptInstance& script, ScriptField& field) {
  std::size_t at = indexOf(script.fields, &field);
  if (at == script.fields.size()) return;
  ScriptField* raw = &field;
  impl_->scriptFields.keep(std::move(script.fields[at]));
  script.fields.erase(script.fields.begin() + static_cast<std::ptrdiff_t>(at));
  auto rec = newRecord(ChangeType::arraySpliceRemove, script.block ? script.block->item : nullptr);
  rec->list = ListKind::scriptFields;
  rec->target = &script.fields;
  rec->elementId = script.id;
  rec->start = static_cast<std::int64_t>(at);
  rec->length = 1;
  rec->elementsToDelete = {std::to_string(raw->id)};
  rec->script = &script;
  rec->scriptField = raw;
  ScriptInstance* s = &script;
  record(rec,
         [this, s, raw] {
           if (auto p = impl_->scriptFields.take(raw)) addScriptField(*s, std::move(p));
         },
         [this, s, raw] { removeScriptField(*s, *raw); }, false);
}

void ItemRepo::setCustomFieldValue(PreparedItem& item, CustomField& field, Json value) {
  if (field.value == value) return;
  Json old = std::move(field.value);
  field.value = value;
  if (field.type == "Link") field.linked = value.is_string() ? getLoadedItem(value.get_ref<const std::string&>()) : nullptr;
  auto rec = newRecord(ChangeType::itemCustomFieldSetValue, &item);
  rec->target = &field;
  rec->prop = "value";
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->isLink = field.type == "Link";
  rec->customField = &field;
  PreparedItem* it = &item;
  CustomField* f = &field;
  record(rec, [this, it, f, old] { setCustomFieldValue(*it, *f, old); },
         [this, it, f, value] { setCustomFieldValue(*it, *f, value); }, true);
}

CustomField* ItemRepo::addCustomField(PreparedItem& item, std::unique_ptr<CustomField> field) {
  CustomField* raw = field.get();
  if (raw->id.empty()) raw->id = ids::newId();
  std::size_t at = item.customFieldInstances.size();
  item.customFieldInstances.push_back(std::move(field));
  auto rec = newRecord(ChangeType::arraySpliceAdd, &item);
  rec->list = ListKind::customFields;
  rec->target = &item.customFieldInstances;
  rec->start = rec->position = static_cast<std::int64_t>(at);
  rec->length = 1;
  rec->elementsAdded = {raw->id};
  rec->customField = raw;
  PreparedItem* it = &item;
  record(rec, [this, it, raw] { removeCustomField(*it, *raw); },
         [this, it, raw] {
           if (auto p = impl_->customFields.take(raw)) addCustomField(*it, std::move(p));
         },
         false);
  return raw;
}

void ItemRepo::removeCustomField(PreparedItem& item, CustomField& field) {
  std::size_t at = indexOf(item.customFieldInstances, &field);
  if (at == item.customFieldInstances.size()) return;
  CustomField* raw = &field;
  impl_->customFields.keep(std::move(item.customFieldInstances[at]));
  item.customFieldInstances.erase(item.customFieldInstances.begin() + static_cast<std::ptrdiff_t>(at));
  auto rec = newRecord(ChangeType::arraySpliceRemove, &item);
  rec->list = ListKind::customFields;
  rec->target = &item.customFieldInstances;
  rec->start = static_cast<std::int64_t>(at);
  rec->length = 1;
  rec->elementsToDelete = {raw->id};
  rec->customField = raw;
  PreparedItem* it = &item;
  record(rec,
         [this, it, raw] {
           if (auto p = impl_->customFields.take(raw)) addCustomField(*it, std::move(p));
         },
         [this, it, raw] { removeCustomField(*it, *raw); }, false);
}

void ItemRepo::setConnectionValue(Connection& connection, const std::string& prop, Json value) {
  Json* slot = prop == "srcNode"    ? &connection.srcNode
               : prop == "srcSlot"  ? &connection.srcSlot
               : prop == "destNode" ? &connection.destNode
               : prop == "destSlot" ? &connection.destSlot
               : prop == "posX"     ? &connection.posX
               : prop == "posY"     ? &connection.posY
                                    : nullptr;
  if (!slot || *slot == value) return;
  Json old = *slot;
  *slot = value;
  auto rec = newRecord(ChangeType::connectionSetValue, connection.field ? connection.field->item : nullptr);
  rec->elementId = connection.id;
  rec->target = &connection;
  rec->prop = prop;
  rec->value = value;
  rec->oldValue = old;
  rec->connection = &connection;
  Connection* c = &connection;
  record(rec, [this, c, prop, old] { setConnectionValue(*c, prop, old); },
         [this, c, prop, value] { setConnectionValue(*c, prop, value); }, true);
}

void ItemRepo::beginCapture() { capture_.emplace(); }

Pending<void> ItemRepo::endCapture() {
  std::vector<Pending<void>> parts = capture_ ? std::move(*capture_) : std::vector<Pending<void>>{};
  capture_.reset();
  return whenAll(bus_.executor(), parts);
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

// ------------------------------------------------------------------ writing back

SaveForm ItemRepo::flattenToSave(PreparedItem& item, std::string& body) {
  try {
    return flattenForSaving(item, body);
  } catch (const std::exception& e) {
    throw LoaderException(e.what());
  }
}

void ItemRepo::setFileContent(PreparedItem& item, std::string fileName, std::string bytes) {
  pendingFiles_[item.id] = {std::move(fileName), std::move(bytes)};
  markDirty(item);
}

bool ItemRepo::existsUnsavedChanges() const {
  for (auto& [id, item] : loadedItems_)
    if (item->isDirty && !item->isGenerated) return true;
  return false;
}

Task<void> ItemRepo::saveItem(PreparedItem& item) {
  if (item.readOnly) {
    log::warn("Not saving read-only item " + item.name);
    co_return;
  }
  Pending<void> done;
  auto counter = std::make_shared<SaveCounter>();
  co_await saveOne(this, &item, done, counter, 1);
}

Task<void> ItemRepo::saveOne(ItemRepo* self, PreparedItem* item, Pending<void> done,
                             std::shared_ptr<SaveCounter> counter, int total) {
  std::string failure;
  try {
    Json oldVersion = item->record.contains("version") && item->record["version"].is_object()
                          ? item->record["version"]
                          : Json{{"major", 0}, {"minor", 0}, {"revision", 1}};
    // The two big records are written straight into the body.
    std::string body = takeLargeBuffer();  // the HTTP client hands it back once sent
    body += '{';
    SaveForm flat = self->flattenToSave(*item, body);
    Json changes = Json::object();
    changes["_id"] = item->id;
    changes["name"] = item->name;
    changes["links"] = flat.links;
    changes["version"] = oldVersion;
    for (const char* k : {"tags", "contributors", "description", "shortDescription", "categories", "license",
                          "allowConversation", "visibility"})
      if (item->record.contains(k)) changes[k] = item->record[k];
    for (auto& [k, v] : changes.items()) {
      body += ',';
      appendJsonString(body, k);
      body += ':';
      appendJson(body, v);
    }
    body += '}';
    if (auto it = self->pendingFiles_.find(item->id); it != self->pendingFiles_.end()) {
      auto file = it->second;
      co_await self->source_.uploadFile(item->id, file.first, file.second);
      self->pendingFiles_.erase(item->id);
    }
    Task<Json> sending = self->source_.updateItemText(std::move(body));
    Json answer = co_await std::move(sending);
    Json newVersion = answer.is_object() && answer.contains("version") && answer["version"].is_object()
                          ? answer["version"]
                          : oldVersion;
    if (versionText(newVersion) == versionText(oldVersion))
      log::info("Saved item " + item->name + ". New version: " + versionText(newVersion));
    else
      log::info("Saved item " + item->name + ". Version " + versionText(oldVersion) + " -> " + versionText(newVersion));
    item->record["version"] = newVersion;
    item->isDirty = false;
    // The attribute values stay in the tree, as after a load.
    item->record["links"] = std::move(flat.allLinks);
    item->links = std::move(flat.prepared);
    ++counter->done;
    self->bus_.emitSync("itemRepo:itemSaved", SaveProgress{item, counter->done, total});
    done.resolve();
    co_return;
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  log::error("Error saving item " + item->name + ": " + failure);
  done.reject(std::make_exception_ptr(RuntimeException(failure)));
  throw RuntimeException(failure);
}

Task<void> ItemRepo::save() {
  log::info("Saving changes in loaded items...");
  std::vector<PreparedItem*> dirty;
  for (auto& [id, item] : loadedItems_) {
    if (!item->isDirty || item->id.empty() || item->isGenerated) continue;
    // The platform would refuse it; its changes stay local (and dirty).
    if (item->readOnly) {
      log::warn("Not saving read-only item " + item->name);
      continue;
    }
    dirty.push_back(item.get());
  }
  if (dirty.empty()) {
    log::info("No changes detected.");
    co_return;
  }
  auto counter = std::make_shared<SaveCounter>();
  int total = static_cast<int>(dirty.size());
  std::vector<Pending<void>> parts;
  for (auto* item : dirty) {
    Pending<void> p;
    parts.push_back(p);
    // Failures are logged by saveOne and reach us through whenAll.
    q::spawn(bus_.executor(), saveOne(this, item, p, counter, total), [](std::exception_ptr) {});
  }
  Pending<void> all = whenAll(bus_.executor(), parts);
  std::string failure;
  try {
    co_await all.wait();
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  if (!failure.empty()) {
    log::error("Error saving: " + failure);
    throw RuntimeException(failure);
  }
  log::info("Saved successfully");
  bus_.emitSync("itemRepo:itemsSaved");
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
