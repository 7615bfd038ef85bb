// ItemRepo: new content (item instances, blocks, list entries, graph nodes,
// scripts) and fields made from script and shader definitions.
#include <algorithm>
#include <set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
using repo_detail::indexOf;
namespace {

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
}  // namespace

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

}  // namespace q::model
