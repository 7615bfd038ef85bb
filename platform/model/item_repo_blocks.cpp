// ItemRepo: new content (item instances, blocks, list entries, graph nodes,
// scripts).
#include <algorithm>
#include <set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
using repo_detail::indexOf;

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
  s->item = scriptItem;
  s->itemId = scriptItem ? Json(scriptItem->id) : Json();
  return insertScript(block, std::move(s), position);
}

ScriptInstance* ItemRepo::insertScript(Block& block, std::unique_ptr<ScriptInstance> script,
                                       std::optional<std::size_t> position) {
  script->block = &block;
  ScriptInstance* raw = script.get();
  std::size_t at = std::min(position.value_or(block.scripts.size()), block.scripts.size());
  block.scripts.insert(block.scripts.begin() + static_cast<std::ptrdiff_t>(at), std::move(script));
  Block* b = &block;
  spliceAdd(ListKind::scripts, &block.scripts, block.item, block.id, static_cast<std::int64_t>(at), raw->id, &block,
            [this, raw] { removeScript(*raw); },
            [this, raw, b, at] {
              if (auto p = impl_->scripts.take(raw)) insertScript(*b, std::move(p), at);
            },
            true, {raw, nullptr, nullptr});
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

}  // namespace q::model
