/*
 * Turns item-repository change records into changes of the nodes in the engine's active scene
 * graph collection, and turns selection and click events into selection changes on the main
 * collection. Adding blocks and selecting may need awaited node work, so those two handlers spawn
 * a coroutine on the engine's executor and return a Pending that resolves when it ends. The other
 * handlers act at once and return early when a node they need is missing.
 */
#include "engine/scene/scene_events.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "engine/engine_events.hpp"
#include "engine/player/player.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo_events.hpp"

namespace q::engine {

// blockId is null when the click hit no node.
Json EngineRaycastResult::toJson() const {
  Json out = Json::object();
  out["blockId"] = node ? Json(node->getId()) : Json();
  out["shiftKey"] = shiftKey;
  return out;
}

namespace {

// Where a new block's node goes among its parent's children: after the
// nodes of the blocks before it (blocks without a node type have no node).
std::size_t childIndexFor(SgItem& parent, const model::Block& block) {
  const auto* pb = parent.block();
  if (!pb) return parent.getChildren().size();
  // Example: parent blocks A, B, C, D with nodes for A and C only; for D this counts A and C and
  // returns 2. For a block not in the list, every block that has a node is counted.
  std::size_t at = 0;
  for (const auto& b : pb->blocks) {
    if (b.get() == &block) break;
    for (const auto& c : parent.getChildren())
      if (c->block() == b.get()) {
        ++at;
        break;
      }
  }
  return at;
}

// Blocks are created one after another, so each index is computed after the nodes of the earlier
// ones exist. The loop stops once the parent node is gone. A failing block is logged and skipped,
// and done is resolved in every case.
Task<void> createAdded(SceneGraph* graph, SgItem* parent, std::shared_ptr<bool> parentLife,
                       std::vector<model::Block*> blocks, Pending<void> done) {
  for (auto* b : blocks) {
    if (!*parentLife) break;
    try {
      std::size_t index = childIndexFor(*parent, *b);
      co_await graph->createElement(b->type, nullptr, parent, b, index);
    } catch (const std::exception& e) {
      log::error("Error creating the node of block " + b->id + ": " + e.what());
    }
  }
  done.resolve();
}

Task<void> selectIds(SceneGraphCollection* collection, std::vector<std::string> ids, Pending<void> done) {
  try {
    co_await collection->setSelectedItems(std::move(ids));
  } catch (const std::exception& e) {
    log::error(std::string("Error selecting nodes: ") + e.what());
  }
  done.resolve();
}

}  // namespace

Pending<void> SceneEvents::blockAdded(Engine& engine, const model::ChangeRecord& r) {
  auto& collection = engine.activeSceneGraphCollection();
  auto found = collection.findItemByBlockId(r.elementId);
  if (!found.node) return Pending<void>::resolved();
  std::vector<model::Block*> blocks;
  // A record that names one block of the blocks list is used directly. Otherwise the added ids are
  // looked up among the parent block's blocks.
  if (r.block && r.list == model::ListKind::blocks) blocks.push_back(r.block);
  auto* parentBlock = found.node->block();
  if (blocks.empty() && parentBlock)
    for (const auto& id : r.elementsAdded)
      for (auto& b : parentBlock->blocks)
        if (b->id == id) blocks.push_back(b.get());
  // Only blocks of the scene tree itself (not list entries of a field).
  std::erase_if(blocks, [&](model::Block* b) { return !b || b->parent != parentBlock || b->isEntry; });
  if (blocks.empty()) return Pending<void>::resolved();
  Pending<void> done;
  // The parent's life flag goes along so the coroutine can stop if that node is destroyed first.
  spawn(engine.executor(),
        createAdded(found.sceneGraph, found.node, found.node->life(), std::move(blocks), done));
  return done;
}

void SceneEvents::blockMoved(Engine& engine, const model::ChangeRecord& r) {
  // Only moves within block lists change nodes. r.elementId names the old parent, r.moveElementId
  // the moved block, and r.block's parent the new parent.
  if (r.list != model::ListKind::blocks) return;
  auto& collection = engine.activeSceneGraphCollection();
  auto moved = collection.findItemByBlockId(r.moveElementId);
  auto from = collection.findItemByBlockId(r.elementId);
  const model::Block* newParentBlock = r.block ? r.block->parent : nullptr;
  auto to = collection.findItemByBlockId(newParentBlock ? newParentBlock->id : std::string());
  if (!moved.node || !from.node || !to.node) {
    // Blocks outside any live scene (another item's tree) have no nodes at all.
    if (moved.node || from.node || to.node) log::warn("One of the nodes of the move event has not been found!");
    return;
  }
  // The moved node must still sit under the old parent; otherwise the move is warned about and
  // ignored.
  if (moved.node->getParent() != from.node) {
    log::warn("One of the nodes of the move event has not been found!");
    return;
  }
  // Counted over the blocks before the moved one, so its own node never counts.
  std::size_t index = r.block ? childIndexFor(*to.node, *r.block) : to.node->getChildren().size();
  to.node->add(moved.node, index);
}

void SceneEvents::blockDeleted(Engine& engine, const model::ChangeRecord& r) {
  if (r.list != model::ListKind::blocks) return;
  auto& collection = engine.activeSceneGraphCollection();
  auto parent = collection.findItemByBlockId(r.elementId);
  if (!parent.node) return;
  // Each id is matched against the parent's direct children only. An unknown id is warned about
  // and the remaining ids are still deleted.
  for (const auto& id : r.elementsToDelete) {
    SgItem* child = nullptr;
    for (const auto& c : parent.node->getChildren())
      if (c->getId() == id) child = c.get();
    if (!child) {
      log::warn("Could not delete scenegraph item id " + id + " from parent " + r.elementId);
      continue;
    }
    child->destroyAndRemove();
  }
}

void SceneEvents::scriptAdded(Engine& engine, const model::ChangeRecord& r) {
  auto found = engine.activeSceneGraphCollection().findItemByBlockId(r.elementId);
  if (!found.node || !found.node->block()) return;
  // A record carrying the script attaches it directly. Otherwise each added id is matched against
  // the scripts of the node's block.
  if (r.script) {
    found.node->addScript(r.script);
    return;
  }
  for (const auto& id : r.elementsAdded)
    for (auto& s : found.node->block()->scripts)
      if (s->id == id) found.node->addScript(s.get());
}

void SceneEvents::scriptDeleted(Engine& engine, const model::ChangeRecord& r) {
  auto found = engine.activeSceneGraphCollection().findItemByBlockId(r.elementId);
  if (!found.node) return;
  // Ids with no attached script are skipped without a warning.
  for (const auto& id : r.elementsToDelete)
    if (auto* s = found.node->findScript(id)) found.node->removeScript(s);
}

void SceneEvents::scriptItemChanged(Engine& engine, const model::ChangeRecord& r) {
  auto found = engine.activeSceneGraphCollection().findItemByScriptId(r.elementId);
  if (!found.node || !found.script) return;
  // The script object follows its new Script item: dropped and attached again.
  found.node->removeScript(found.script);
  found.node->addScript(found.script);
  engine.eventBus().emit("scriptInstance:recreated", found.node, found.script);
}

Pending<void> SceneEvents::selected(Engine& engine, const std::vector<std::string>& blockIds) {
  // Selection changes are ignored while the player is playing, here and in raycastResult.
  if (engine.player().playing()) return Pending<void>::resolved();
  auto& collection = engine.mainSceneGraphCollection();
  // Clearing needs no await, so it happens now and the change event is emitted at once.
  if (blockIds.empty()) {
    collection.deselectAllItems();
    engine.eventBus().emit("sgitem:selectionChanged", collection.getSelectedItems());
    return Pending<void>::resolved();
  }
  Pending<void> done;
  spawn(engine.executor(), selectIds(&collection, blockIds, done));
  return done;
}

void SceneEvents::raycastResult(Engine& engine, SgItem* hit, bool shiftKey) {
  if (engine.player().playing()) return;
  std::vector<std::string> ids;
  for (auto* n : engine.mainSceneGraphCollection().getSelectedItems()) ids.push_back(n->getId());
  // Example with selection [a, b]: a click on c gives [c], a shift-click on c gives [a, b, c], a
  // shift-click on b gives [a], and a click on empty space gives [].
  if (!hit) {
    if (shiftKey) return;  // Shift on empty space keeps the selection
    ids.clear();
  } else if (shiftKey) {
    auto it = std::find(ids.begin(), ids.end(), hit->getId());
    if (it == ids.end()) ids.push_back(hit->getId());
    else ids.erase(it);
  } else {
    ids = {hit->getId()};
  }
  // Nothing is selected here: the SgItemSelected event reaches selected() through the listener
  // that subscribe registers.
  engine.eventBus().emit(SgItemSelected{ids});
}

void SceneEvents::subscribe() {
  auto& bus = engine_.eventBus();
  // The listeners capture the engine pointer rather than this, and name the engine as their owner.
  Engine* e = &engine_;
  bus.on<model::ItemRepoBlockAdded>(
      [e](const model::ItemRepoBlockAdded& ev) -> ListenerResult {
        if (!ev.record) return std::nullopt;
        auto p = blockAdded(*e, *ev.record);
        // A settled Pending means the handler has already finished, so the bus is given nothing to
        // wait on.
        if (p.settled()) return std::nullopt;
        return p;
      },
      e);
  bus.on<model::ItemRepoBlockMoved>(
      [e](const model::ItemRepoBlockMoved& ev) {
        if (ev.record) blockMoved(*e, *ev.record);
      },
      e);
  bus.on<model::ItemRepoBlockDeleted>(
      [e](const model::ItemRepoBlockDeleted& ev) {
        if (ev.record) blockDeleted(*e, *ev.record);
      },
      e);
  bus.on<SgItemSelected>(
      [e](const SgItemSelected& ev) -> ListenerResult {
        auto p = selected(*e, ev.blockIds);
        if (p.settled()) return std::nullopt;
        return p;
      },
      e);
  bus.on<model::ItemRepoScriptAdded>(
      [e](const model::ItemRepoScriptAdded& ev) {
        if (ev.record) scriptAdded(*e, *ev.record);
      },
      e);
  bus.on<model::ItemRepoScriptDeleted>(
      [e](const model::ItemRepoScriptDeleted& ev) {
        if (ev.record) scriptDeleted(*e, *ev.record);
      },
      e);
  bus.on<model::ItemRepoScriptItemChanged>(
      [e](const model::ItemRepoScriptItemChanged& ev) {
        if (ev.record) scriptItemChanged(*e, *ev.record);
      },
      e);
  bus.on<EngineRaycastResult>([e](const EngineRaycastResult& ev) { raycastResult(*e, ev.node, ev.shiftKey); }, e);
}

}  // namespace q::engine
