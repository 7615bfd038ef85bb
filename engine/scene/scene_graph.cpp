/*
 * Builds and keeps the live node tree of one scene: a SceneNode root over the scene item's
 * Scenegraph block, with each child block turned into a node by its registered factory, one at a
 * time and awaited. Before building, the tree's block ids are made unique among the engine's live
 * graphs, and the graph registers itself under its scene item; destroy gives both back. Searches
 * and per-frame calls walk the tree through visitNodes, which can descend into graphs shown by
 * prefab nodes. Callers may wait for a block's node, and notifyBlockCreated wakes them.
 */
#include "engine/scene/scene_graph.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/schema.hpp"

namespace q::engine {

namespace {

// Tables of this file are never destroyed: graphs held by static objects
// may go after them.
std::unordered_map<const ItemInstance*, SceneGraph*>& sceneItemGraphs() {
  static auto* table = new std::unordered_map<const ItemInstance*, SceneGraph*>;
  return *table;
}

// Block ids in use by the live graphs of each engine: a second instance of
// the same item (a prefab shown twice) gets fresh ids for its blocks.
std::unordered_map<std::string, int>& claimedBlockIds(const Engine* engine) {
  // One use count per block id for each engine. An engine's entry is made on first use and kept.
  static auto* table = new std::unordered_map<const Engine*, std::unordered_map<std::string, int>>;
  return (*table)[engine];
}

bool isNodeField(const model::FieldInstance& f) {
  // Such a field holds another block's id as a string, which makeBlockIdsUnique rewrites after
  // renaming.
  return f.fieldSpec && f.fieldSpec->kind == model::FieldKind::Attribute && f.fieldSpec->datatype == "Node";
}

// The first block of the item's Scenegraph field. Null when there is no item, no such field or no
// block in it.
model::Block* scenegraphRoot(model::PreparedItem* item) {
  if (!item) return nullptr;
  auto* f = item->field("Scenegraph");
  if (!f || f->blocks.empty()) return nullptr;
  return f->blocks.front().get();
}

// Visits a node, its children and then, with includePrefabs, the root of the graph the node shows.
// The order is pre-order, or post-order with childrenFirst. fn returning false sets stopped, which
// ends the whole walk. Nodes deeper than 256 levels are skipped.
void visitNodes(SgItem& node, const std::function<bool(SgItem&)>& fn, bool childrenFirst, bool includePrefabs,
                bool& stopped, int depth = 0) {
  if (stopped || depth > 256) return;
  if (!childrenFirst && !fn(node)) {
    stopped = true;
    return;
  }
  for (const auto& c : node.getChildren()) {
    visitNodes(*c, fn, childrenFirst, includePrefabs, stopped, depth + 1);
    if (stopped) return;
  }
  if (includePrefabs)
    if (auto* g = node.shownGraph(); g && g->root()) {
      visitNodes(*g->root(), fn, childrenFirst, includePrefabs, stopped, depth + 1);
      if (stopped) return;
    }
  if (childrenFirst && !fn(node)) stopped = true;
}

}  // namespace

// ---- SceneGraph

SceneGraph::SceneGraph(Engine& engine) : engine_(engine), id_(ids::newUuid()) {}

SceneGraph::~SceneGraph() {
  // The graph leaves its collection before its nodes are destroyed.
  if (collection_) collection_->removeSceneGraph(this);
  destroy();
}

SceneGraph* SceneGraph::ofSceneItem(const ItemInstance* sceneItem) {
  auto it = sceneItemGraphs().find(sceneItem);
  return it == sceneItemGraphs().end() ? nullptr : it->second;
}

std::string SceneGraph::itemId() const { return item_ ? item_->id : std::string("GENERATED"); }

SceneGraphCollection* SceneGraph::topCollection() const {
  const SceneGraph* g = this;
  // Follows prefab nodes outward through at most 64 graphs to the first graph that a collection
  // holds.
  for (int guard = 0; g && guard < 64; ++guard) {
    if (g->collection_) return g->collection_;
    g = g->prefabNode_ ? &g->prefabNode_->sceneGraph() : nullptr;
  }
  return nullptr;
}

void SceneGraph::makeBlockIdsUnique() {
  if (!rootBlock_) return;
  auto& claimed = claimedBlockIds(&engine_);
  std::map<std::string, std::string> renamed;
  // The root and every non-entry block that forEachBlock reaches. List entries of fields keep
  // their ids.
  std::vector<model::Block*> blocks{rootBlock_};
  model::forEachBlock(rootBlock_->blocks, [&](model::Block& b) {
    if (!b.isEntry) blocks.push_back(&b);
  });
  std::unordered_map<std::string, int> seen;
  for (auto* b : blocks) {
    // A block is renamed when its id is empty, is used by another live graph of this engine, or
    // was already seen earlier in this tree. Example: ids r, a, b with a in use elsewhere become
    // r, x, b, with renamed[a] = x.
    if (b->id.empty() || claimed.count(b->id) || seen.count(b->id)) {
      std::string fresh = ids::newId();
      while (claimed.count(fresh) || seen.count(fresh)) fresh = ids::newId();
      if (!b->id.empty()) renamed[b->id] = fresh;
      b->id = fresh;
    }
    seen[b->id] = 1;
  }
  // Every id is claimed, renamed or not, and remembered so destroy can give the claim back.
  for (auto* b : blocks) {
    ++claimed[b->id];
    claimedIds_.push_back(b->id);
  }
  if (renamed.empty()) return;
  // References to blocks (a light's target, a vehicle's wheels) follow the new ids.
  auto rewrite = [&](model::Block& b) {
    for (auto& f : b.fields.fields) {
      if (!isNodeField(f) || !f.value.is_string()) continue;
      auto it = renamed.find(f.value.get<std::string>());
      if (it != renamed.end()) f.value = it->second;
    }
  };
  rewrite(*rootBlock_);
  model::forEachBlock(rootBlock_->blocks, rewrite);
}

Task<void> SceneGraph::createFromSceneItem(ItemInstance* sceneItem) {
  // The graph is entered in the scene item table before the first await, so ofSceneItem finds it
  // while it is still being built.
  if (root_) co_return;  // built once; the instance may ask again
  sceneItem_ = sceneItem;
  sceneItemGraphs()[sceneItem] = this;
  item_ = sceneItem ? sceneItem->getItem() : nullptr;
  // The instance's object is used when it is a render::Scene. Otherwise a new scene is named after
  // the item.
  auto scene = sceneItem ? std::dynamic_pointer_cast<render::Scene>(sceneItem->getObject()) : nullptr;
  if (!scene) {
    scene = std::make_shared<render::Scene>();
    scene->name = item_ ? item_->name : std::string("Scene");
  }
  co_await createFromScene(scene, scenegraphRoot(item_), item_);
}

Task<void> SceneGraph::createFromScene(std::shared_ptr<render::Scene> scene, model::Block* rootBlock,
                                       model::PreparedItem* owner) {
  scene_ = std::move(scene);
  if (collection_) collection_->sceneChanged(this);
  if (owner) item_ = owner;
  rootBlock_ = rootBlock;
  // Renaming edits the item's blocks, so the repository's dirty marking is switched off around it.
  if (item_ && item_->repo) {
    auto& repo = *item_->repo;
    repo.setDirtyMarkingSuppressed(true);
    makeBlockIdsUnique();
    repo.setDirtyMarkingSuppressed(false);
  } else {
    makeBlockIdsUnique();
  }
  // The root is added to the scene and linked to its prefab node before create(). A failing create
  // is only logged, so the children are still built.
  root_ = std::make_unique<SceneNode>(engine_, *this, rootBlock_, nullptr, std::nullopt);
  scene_->add(root_->getContainer());
  if (prefabNode_) root_->setParentLink(prefabNode_);
  try {
    co_await root_->create();
  } catch (const std::exception& e) {
    log::error(std::string("Error creating the scene root: ") + e.what());
  }
  // destroy() may have run during the await and reset the root.
  if (!root_) co_return;
  notifyBlockCreated(root_.get());
  co_await createElements(root_.get());
}

Task<void> SceneGraph::createElements(SgItem* node) {
  if (!node || !node->block()) co_return;
  // Collect first: creating a node may add blocks (never to this list, but be safe).
  std::vector<model::Block*> blocks;
  for (auto& b : node->block()->blocks) blocks.push_back(b.get());
  auto life = node->life();
  // Each child is created and awaited in block order. The life flag ends the loop once the node is
  // destroyed.
  for (auto* b : blocks) {
    if (!*life) co_return;
    co_await createElement(b->type, nullptr, node, b);
  }
}

Task<SgItem*> SceneGraph::createElement(std::string type, Json fieldValues, SgItem* parent, model::Block* block,
                                        std::optional<std::size_t> index) {
  // Opaque blocks get no factory, so they are warned about as unknown and skipped.
  const NodeFactory* factory = (block && block->opaque) ? nullptr : findNodeFactory(type);
  if (!factory) {
    log::warn("createSceneGraphElement(): Unknown element type: " + type);
    co_return nullptr;
  }
  if (!parent) parent = root_.get();
  if (!parent) co_return nullptr;
  engine_.makeReactive(block);
  // The factory builds the node, and adopt places it under parent at index.
  auto made = (*factory)(engine_, *this, block, parent, index);
  SgItem* node = parent->adopt(std::move(made), index);
  if (!block) {
    // A node made in code: one field per field of its type.
    try {
      // The item's template type is tried first, then the Scene templates. A template without
      // fields leaves the block as it is, and with no template only the type is set.
      std::string dataType = item_ ? item_->templateType() : std::string("Scene");
      auto templ = model::TemplateRegistry::global().getTemplate(dataType, "Scenegraph", type);
      if (!templ) templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", type);
      if (templ && templ->fields) {
        auto* b = node->block();
        b->type = type;
        b->templ = templ;
        b->fields.pattern = templ->fields;
        b->fields.fields.reserve(templ->fields->specs.size());
        std::uint32_t i = 0;
        for (const auto& def : templ->fields->specs) {
          model::FieldInstance f;
          f.fieldSpec = def.get();
          f.group = &b->fields;
          f.index = i++;
          f.id = ids::nextFieldId();
          f.block = b;
          if (def->kind == model::FieldKind::Attribute) f.value = def->defaultValue;
          b->fields.fields.push_back(std::move(f));
        }
      } else if (!templ) {
        node->block()->type = type;
      }
    } catch (const std::exception& e) {
      log::error(std::string("Couldnt set fields on the newly created scenegraph item: ") + e.what());
    }
  }
  node->configure(fieldValues);
  auto life = node->life();
  try {
    co_await node->create();
  } catch (const std::exception& e) {
    log::error("Error creating " + node->getDisplayName() + ": " + e.what());
  }
  // Any await may let the node be destroyed, so the life flag is checked after create and after
  // play; a dead node yields null.
  if (!*life) co_return nullptr;
  notifyBlockCreated(node);
  // A node added while the player is playing is started here as well.
  if (engine_.player().playing()) {
    try {
      co_await node->play();
    } catch (const std::exception& e) {
      log::error(std::string("Error playing a new node: ") + e.what());
    }
  }
  if (!*life) co_return nullptr;
  // The output picker lists the cameras of the main collection.
  if (node->getType() == "Camera" && collection_ == &engine_.mainSceneGraphCollection())
    engine_.renderer().refreshEditorOutputOptions();
  // Child blocks are built only after this node has been created and, when playing, started.
  if (node->block() && !node->block()->blocks.empty()) co_await createElements(node);
  co_return *life ? node : nullptr;
}

Task<SgItem*> SceneGraph::createBlock(std::string type, Json fieldValues, model::Block* parentBlock) {
  if (!item_ || !item_->repo) {
    log::error("Unknown type " + type + ". Cannot create!");
    co_return nullptr;
  }
  auto templ = model::TemplateRegistry::global().getTemplate(item_->templateType(), "Scenegraph", type);
  if (!templ) templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", type);
  if (!templ) {
    log::error("Unknown type " + type + ". Cannot create!");
    co_return nullptr;
  }
  // Field values given as an object specialize the template; otherwise the template is cloned.
  auto specialised = fieldValues.is_object() ? templ->specialize(fieldValues) : templ->clone();
  model::Block* parent = parentBlock ? parentBlock : rootBlock_;
  if (!parent) co_return nullptr;
  auto& repo = *item_->repo;
  auto block = repo.createNewBlock(specialised, parent, item_);
  model::Block* added = repo.addBlockToParent(std::move(block), *parent);
  // The repository's blockAdded event makes the node (the engine's scene
  // events); it is there once created, or never.
  std::string id = added->id;
  Pending<SgItem*> found;
  // found is resolved by whichever comes first, the node's creation or a 3000 ms timeout; a
  // timeout gives null and is logged below.
  waitForBlockId(id, [found](SgItem* n) mutable { found.resolve(n); });
  TimerId timer = engine_.clock().setTimeout(3000, [found]() mutable { found.resolve(nullptr); });
  SgItem* node = co_await found.wait();
  engine_.clock().clearTimeout(timer);
  if (!node) {
    log::error("Created type " + type + " but cannot find it in scenegraph!");
    co_return nullptr;
  }
  co_return node;
}

void SceneGraph::traverse(const std::function<bool(SgItem&)>& fn, SgItem* from, bool childrenFirst) {
  SgItem* start = from ? from : root_.get();
  if (!start) return;
  bool stopped = false;
  // Pre-order unless childrenFirst, and never into prefab graphs.
  visitNodes(*start, fn, childrenFirst, false, stopped);
}

void SceneGraph::forEachItem(const std::function<void(SgItem&)>& fn, bool includePrefabs) {
  if (!root_) return;
  bool stopped = false;
  visitNodes(*root_, [&](SgItem& n) {
    fn(n);
    return true;
  }, false, includePrefabs, stopped);
}

namespace {
template <class Pred>
std::vector<SgItem*> collect(SceneGraph& g, Pred pred, bool includePrefabs = true) {
  std::vector<SgItem*> out;
  g.forEachItem([&](SgItem& n) {
    if (pred(n)) out.push_back(&n);
  }, includePrefabs);
  return out;
}
template <class Pred>
SgItem* first(SceneGraph& g, Pred pred) {
  SgItem* hit = nullptr;
  if (!g.root()) return nullptr;
  bool stopped = false;
  visitNodes(*g.root(), [&](SgItem& n) {
    if (pred(n)) {
      hit = &n;
      return false;
    }
    return true;
  }, false, true, stopped);
  return hit;
}
}  // namespace

SgItem* SceneGraph::findItemByName(const std::string& name) {
  return first(*this, [&](SgItem& n) { return n.getName() == name; });
}
std::vector<SgItem*> SceneGraph::findItemsByName(const std::string& name) {
  return collect(*this, [&](SgItem& n) { return n.getName() == name; });
}
std::vector<SgItem*> SceneGraph::findItemsByType(const std::string& type) {
  return collect(*this, [&](SgItem& n) { return n.getType() == type; });
}
std::vector<SgItem*> SceneGraph::findItemsByTag(const std::string& tag) {
  return collect(*this, [&](SgItem& n) { return n.hasTag(tag); });
}
std::vector<SgItem*> SceneGraph::findItemsByTags(const std::vector<std::string>& tags) {
  return collect(*this, [&](SgItem& n) { return n.hasOneTag(tags); });
}
std::vector<SgItem*> SceneGraph::findItemsByLayer(int layer) {
  return collect(*this, [&](SgItem& n) { return n.isInLayer(layer); }, false);
}
std::vector<SgItem*> SceneGraph::findItemsByLayers(const std::vector<int>& layers) {
  return collect(*this, [&](SgItem& n) { return n.isInOneLayer(layers); }, false);
}
SgItem* SceneGraph::findItemByTag(const std::string& tag) {
  return first(*this, [&](SgItem& n) { return n.hasTag(tag); });
}
SgItem* SceneGraph::findFirstItemByType(const std::string& type) {
  return first(*this, [&](SgItem& n) { return n.getType() == type; });
}

FoundNode SceneGraph::findItemById(const std::string& id) {
  FoundNode out;
  // The lambda returns true on a match, so first stops there. out.node is the owning node even
  // when the id matched one of its sub nodes.
  first(*this, [&](SgItem& n) {
    if (n.getId() == id) {
      out.node = &n;
      out.sceneGraph = &n.sceneGraph();
      return true;
    }
    if (auto* sub = n.findSubNodeById(id)) {
      out.node = &n;
      out.sceneGraph = &n.sceneGraph();
      out.subNode = sub;
      return true;
    }
    return false;
  });
  return out;
}

FoundNode SceneGraph::findItemByBlockId(const std::string& blockId) {
  FoundNode out;
  // An empty id never matches. Node ids are compared with the block id.
  if (blockId.empty()) return out;
  out.node = first(*this, [&](SgItem& n) { return n.getId() == blockId; });
  if (out.node) out.sceneGraph = &out.node->sceneGraph();
  return out;
}

FoundNode SceneGraph::findItemByScriptId(const std::string& scriptId) {
  FoundNode out;
  first(*this, [&](SgItem& n) {
    for (auto& s : n.block()->scripts)
      if (s->id == scriptId) {
        out.node = &n;
        out.sceneGraph = &n.sceneGraph();
        out.script = s.get();
        return true;
      }
    return false;
  });
  return out;
}

SgItem* SceneGraph::findItemByContainingObject(const render::Object3D* object) {
  // The deepest node whose objects hold it: the first owner met going up.
  for (const render::Object3D* o = object; o; o = o->parent())
    if (isLiveNode(o->userData.owner)) return static_cast<SgItem*>(o->userData.owner);
  return nullptr;
}

Task<SgItem*> SceneGraph::findOrWaitForItemByBlockId(std::string id) {
  // A node that exists is returned at once, created or not, while waitForBlockId also requires it
  // to be created.
  if (auto found = findItemByBlockId(id); found.node) co_return found.node;
  Pending<SgItem*> p;
  waitForBlockId(id, [p](SgItem* n) mutable { p.resolve(n); });
  co_return co_await p.wait();
}

void SceneGraph::waitForBlockId(const std::string& id, std::function<void(SgItem*)> callback) {
  // A found and created node runs the callback now. Otherwise the callback is queued under the id
  // until notifyBlockCreated runs.
  if (auto found = findItemByBlockId(id); found.node && found.node->isCreated()) {
    callback(found.node);
    return;
  }
  waitForBlockListeners_[id].push_back(std::move(callback));
}

void SceneGraph::notifyBlockCreated(SgItem* node) {
  auto it = waitForBlockListeners_.find(node->getId());
  if (it == waitForBlockListeners_.end()) return;
  // The callbacks are moved out and their entry is erased before any of them runs, so a callback
  // that waits again for the same id is kept for a later notification. A failing callback is
  // logged and the others still run.
  auto callbacks = std::move(it->second);
  waitForBlockListeners_.erase(it);
  for (auto& cb : callbacks) {
    try {
      cb(node);
    } catch (const std::exception& e) {
      log::error(std::string("Error in a block waiter: ") + e.what());
    }
  }
  // Graphs shown inside this one (prefabs) have their own waiters.
}

math::Box3 SceneGraph::getBoundingBox() const { return root_ ? root_->getBoundingBox() : math::Box3{}; }

namespace {
Task<void> playAll(std::vector<SgItem*> nodes, bool play, std::shared_ptr<bool> life) {
  for (auto* n : nodes) {
    if (!*life) co_return;
    try {
      if (play) co_await n->play();
      else co_await n->stop();
    } catch (const std::exception& e) {
      log::error(std::string(play ? "Error playing " : "Error stopping ") + n->getDisplayName() + ": " + e.what());
    }
  }
}
}  // namespace

Task<void> SceneGraph::play() {
  std::vector<SgItem*> nodes;
  // The node list is taken before any await. playAll starts or stops the nodes one at a time and
  // ends early once the root's life flag is cleared.
  forEachItem([&](SgItem& n) { nodes.push_back(&n); });
  if (!root_) co_return;
  co_await playAll(std::move(nodes), true, root_->life());
}

Task<void> SceneGraph::stop() {
  std::vector<SgItem*> nodes;
  forEachItem([&](SgItem& n) { nodes.push_back(&n); });
  if (!root_) co_return;
  co_await playAll(std::move(nodes), false, root_->life());
}

void SceneGraph::pause() {
  // A node that throws is logged and the walk goes on, here and in resume and update.
  forEachItem([](SgItem& n) {
    try {
      n.pause();
    } catch (const std::exception& e) {
      log::error("Error pausing " + n.getDisplayName() + ": " + e.what());
    }
  });
}

void SceneGraph::resume() {
  forEachItem([](SgItem& n) {
    try {
      n.resume();
    } catch (const std::exception& e) {
      log::error("Error resuming " + n.getDisplayName() + ": " + e.what());
    }
  });
}

void SceneGraph::update(double deltaMs) {
  forEachItem([&](SgItem& n) {
    try {
      n.update(deltaMs);
    } catch (const std::exception& e) {
      log::error("Error updating " + n.getDisplayName() + ": " + e.what());
    }
  });
}

void SceneGraph::destroy() {
  if (root_) {
    // The root's nodes are destroyed, then its container is taken out of the scene, before the
    // root is released.
    root_->destroy(true, false);
    if (scene_) scene_->remove(root_->getContainer().get());
    root_.reset();
  }
  auto& claimed = claimedBlockIds(&engine_);
  // Each claim is decremented, and an id is freed when its count reaches zero.
  for (const auto& id : claimedIds_) {
    auto it = claimed.find(id);
    if (it != claimed.end() && --it->second <= 0) claimed.erase(it);
  }
  claimedIds_.clear();
  if (sceneItem_) {
    auto it = sceneItemGraphs().find(sceneItem_);
    // The table entry is removed only while it still points at this graph.
    if (it != sceneItemGraphs().end() && it->second == this) sceneItemGraphs().erase(it);
  }
  // Waiters still queued are dropped without being called.
  waitForBlockListeners_.clear();
}

}  // namespace q::engine
