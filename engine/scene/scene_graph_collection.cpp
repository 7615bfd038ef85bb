#include <algorithm>

#include "core/log.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/render/raycast.hpp"
#include "engine/render/scene.hpp"
#include "engine/render/helpers.hpp"
#include "engine/player/renderer.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

void applyMatrix(render::Object3D& o, const math::Mat4& m) {
  math::Vec3 p, s;
  math::Quat q;
  m.decompose(p, q, s);
  o.position = p;
  o.quaternion = q;
  o.scale = s;
}

bool isMeshKind(const render::Object3D& o) {
  auto t = o.type();
  return t == render::ObjectType::Mesh || t == render::ObjectType::SkinnedMesh || t == render::ObjectType::InstancedMesh;
}

bool isLightHelperKind(const std::string& kind) {
  return kind == "HemisphereLightHelper" || kind == "PointLightHelper" || kind == "SpotLightHelper" ||
         kind == "DirectionalLightHelper";
}

// The helper an object belongs to (itself or an ancestor), if any.
const render::Object3D* helperOf(render::Object3D* o) { return render::owningHelper(o); }

bool visibleUpwards(const render::Object3D* o) {
  for (; o; o = o->parent())
    if (!o->visible) return false;
  return true;
}

SgItem* ownerNode(const render::Object3D* o) {
  for (; o; o = o->parent())
    if (isLiveNode(o->userData.owner)) return static_cast<SgItem*>(o->userData.owner);
  return nullptr;
}

}  // namespace

SceneGraphCollection::SceneGraphCollection(Engine& engine)
    : engine_(engine), rootScene_(std::make_shared<render::Scene>()) {
  rootScene_->name = "RootScene";
  rootScene_->backgroundColor = math::Vec3{0, 0, 0};
}

SceneGraphCollection::~SceneGraphCollection() { destroy(); }

namespace {
bool hasCamera(SceneGraph& graph) {
  bool found = false;
  graph.forEachItem([&](SgItem& n) { found = found || n.getType() == "Camera"; });
  return found;
}
}  // namespace

// Cameras built before their graph joined the main collection (or leaving
// with it) change the editor's output options.
void SceneGraphCollection::camerasChanged(SceneGraph& graph) {
  if (this == &engine_.mainSceneGraphCollection() && hasCamera(graph)) engine_.renderer().refreshEditorOutputOptions();
}

SceneGraphCollection::Entry* SceneGraphCollection::entryOf(const SceneGraph* graph) {
  for (auto& e : graphs_)
    if (e.graph == graph) return &e;
  return nullptr;
}

SceneGraph* SceneGraphCollection::addSceneGraph(std::unique_ptr<SceneGraph> graph, bool enabled,
                                                std::optional<math::Mat4> transform) {
  SceneGraph* raw = addSceneGraph(graph.get(), enabled, transform);
  if (auto* e = entryOf(raw)) e->owned = std::move(graph);
  return raw;
}

SceneGraph* SceneGraphCollection::addSceneGraph(SceneGraph* graph, bool enabled, std::optional<math::Mat4> transform) {
  if (!graph) return nullptr;
  if (entryOf(graph)) {
    enableSceneGraph(graph, enabled);
    if (transform) setSceneGraphTransform(graph, *transform);
    return graph;
  }
  Entry e;
  e.graph = graph;
  e.container = std::make_shared<render::Group>();
  e.container->name = "SceneContainer";
  if (graph->scene()) e.container->add(graph->scene());
  graphs_.push_back(std::move(e));
  graph->setCollection(this);
  if (!edited_) edited_ = graph;
  if (!primary_) primary_ = graph;
  enableSceneGraph(graph, enabled);
  if (transform) setSceneGraphTransform(graph, *transform);
  camerasChanged(*graph);
  return graph;
}

SceneGraph* SceneGraphCollection::addSceneItem(ItemInstance* sceneItem, bool enabled, std::optional<math::Mat4> transform) {
  SceneGraph* graph = SceneGraph::ofSceneItem(sceneItem);
  if (auto* si = dynamic_cast<SceneInstance*>(sceneItem); si && !graph) graph = si->sceneGraph();
  if (!graph) {
    log::warn("No scene graph for item instance " + (sceneItem ? sceneItem->getId() : std::string("<none>")));
    return nullptr;
  }
  return addSceneGraph(graph, enabled, transform);
}

SceneGraph* SceneGraphCollection::createSceneGraph(bool enabled, model::PreparedItem* owner,
                                                   std::optional<math::Mat4> transform) {
  auto graph = std::make_unique<SceneGraph>(engine_);
  SceneGraph* raw = graph.get();
  auto scene = std::make_shared<render::Scene>();
  scene->name = owner ? owner->name : std::string("GENERATED");
  model::Block* rootBlock = nullptr;
  if (owner)
    if (auto* f = owner->field("Scenegraph"); f && !f->blocks.empty()) rootBlock = f->blocks.front().get();
  spawn(engine_.executor(), raw->createFromScene(scene, rootBlock, owner));
  return addSceneGraph(std::move(graph), enabled, transform);
}

bool SceneGraphCollection::holds(const SceneGraph* graph) const {
  return std::any_of(graphs_.begin(), graphs_.end(), [&](const Entry& e) { return e.graph == graph; });
}

void SceneGraphCollection::removeSceneGraph(SceneGraph* graph) {
  auto it = std::find_if(graphs_.begin(), graphs_.end(), [&](const Entry& e) { return e.graph == graph; });
  if (it == graphs_.end()) return;
  if (it->container) it->container->removeFromParent();
  std::erase_if(selected_, [&](SgItem* n) { return &n->sceneGraph() == graph; });
  graph->setCollection(nullptr);
  auto owned = std::move(it->owned);
  graphs_.erase(it);
  if (edited_ == graph) edited_ = nullptr;
  if (primary_ == graph) primary_ = nullptr;
  camerasChanged(*graph);
  // `owned` (if any) destroys the graph here.
}

void SceneGraphCollection::enableSceneGraph(SceneGraph* graph, bool enabled) {
  auto* e = entryOf(graph);
  if (!e) return;
  if (enabled) {
    if (e->container->parent() != rootScene_.get()) rootScene_->add(e->container);
  } else {
    e->container->removeFromParent();
  }
}

void SceneGraphCollection::setSceneGraphTransform(SceneGraph* graph, const math::Mat4& transform) {
  if (auto* e = entryOf(graph)) applyMatrix(*e->container, transform);
}

bool SceneGraphCollection::isEnabled(const SceneGraph* graph) const {
  for (const auto& e : graphs_)
    if (e.graph == graph) return e.container->parent() == rootScene_.get();
  return false;
}

SceneGraph* SceneGraphCollection::getSceneGraphByIndex(std::size_t i) const {
  return i < graphs_.size() ? graphs_[i].graph : nullptr;
}

SceneGraph* SceneGraphCollection::getSceneGraphById(const std::string& id) const {
  for (const auto& e : graphs_)
    if (e.graph->id() == id) return e.graph;
  return nullptr;
}

void SceneGraphCollection::forEachSceneGraph(const std::function<void(SceneGraph&)>& fn) const {
  std::vector<SceneGraph*> list;
  for (const auto& e : graphs_) list.push_back(e.graph);
  for (auto* g : list) fn(*g);
}

SceneGraph* SceneGraphCollection::editedSceneGraph() const {
  if (edited_) return edited_;
  return graphs_.empty() ? nullptr : graphs_.front().graph;
}

SceneGraph* SceneGraphCollection::primarySceneGraph() const {
  if (primary_) return primary_;
  return graphs_.empty() ? nullptr : graphs_.front().graph;
}

void SceneGraphCollection::sceneChanged(SceneGraph* graph) {
  auto* e = entryOf(graph);
  if (!e || !graph->scene()) return;
  if (graph->scene()->parent() == e->container.get()) return;
  e->container->clear();
  e->container->add(graph->scene());
}

void SceneGraphCollection::setPrimarySceneGraph(SceneGraph* graph) {
  for (const auto& e : graphs_)
    if (e.graph == graph) primary_ = graph;
}

std::shared_ptr<render::Scene> SceneGraphCollection::primaryScene() const {
  auto* g = primarySceneGraph();
  return g && g->scene() ? g->scene() : rootScene_;
}

ItemInstance* SceneGraphCollection::primarySceneItem() const {
  auto* g = primarySceneGraph();
  return g ? g->sceneItem() : nullptr;
}

// ---- queries

SgItem* SceneGraphCollection::findItemByName(const std::string& name) const {
  for (const auto& e : graphs_)
    if (auto* n = e.graph->findItemByName(name)) return n;
  return nullptr;
}

std::vector<SgItem*> SceneGraphCollection::findItemsByName(const std::string& name) const {
  std::vector<SgItem*> out;
  for (const auto& e : graphs_) {
    auto part = e.graph->findItemsByName(name);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<SgItem*> SceneGraphCollection::findItemsByType(const std::string& type) const {
  std::vector<SgItem*> out;
  for (const auto& e : graphs_) {
    auto part = e.graph->findItemsByType(type);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<SgItem*> SceneGraphCollection::findItemsByTag(const std::string& tag) const {
  std::vector<SgItem*> out;
  for (const auto& e : graphs_) {
    auto part = e.graph->findItemsByTag(tag);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

SgItem* SceneGraphCollection::findItemByTag(const std::string& tag) const {
  for (const auto& e : graphs_)
    if (auto* n = e.graph->findItemByTag(tag)) return n;
  return nullptr;
}

SgItem* SceneGraphCollection::findItemByTagAndType(const std::string& tag, const std::string& type) const {
  for (auto* n : findItemsByTag(tag))
    if (n->getType() == type) return n;
  return nullptr;
}

SgItem* SceneGraphCollection::findFirstItemByType(const std::string& type) const {
  for (const auto& e : graphs_)
    if (auto* n = e.graph->findFirstItemByType(type)) return n;
  return nullptr;
}

FoundNode SceneGraphCollection::findItemById(const std::string& id) const {
  for (const auto& e : graphs_)
    if (auto f = e.graph->findItemById(id); f.node) return f;
  return {};
}

FoundNode SceneGraphCollection::findItemByBlockId(const std::string& blockId) const {
  for (const auto& e : graphs_)
    if (auto f = e.graph->findItemByBlockId(blockId); f.node) return f;
  return {};
}

FoundNode SceneGraphCollection::findItemByScriptId(const std::string& scriptId) const {
  for (const auto& e : graphs_)
    if (auto f = e.graph->findItemByScriptId(scriptId); f.node) return f;
  return {};
}

SceneGraph* SceneGraphCollection::findSceneGraphByItemId(const std::string& itemId) const {
  for (const auto& e : graphs_)
    if (e.graph->item() && e.graph->item()->id == itemId) return e.graph;
  return nullptr;
}

SgItem* SceneGraphCollection::findItemByContainingObject(const render::Object3D* object) const {
  return ownerNode(object);
}

std::vector<SgItem*> SceneGraphCollection::getSelectedItems() const { return selected_; }

std::vector<SgItem*> SceneGraphCollection::findSelectedItems() const {
  std::vector<SgItem*> out;
  forEachItem([&](SgItem& n) {
    if (n.selected()) out.push_back(&n);
  });
  return out;
}

math::Box3 SceneGraphCollection::getBoundingBox() const {
  math::Box3 box;
  for (const auto& e : graphs_)
    if (isEnabled(e.graph)) box.expand(e.graph->getBoundingBox());
  return box;
}

void SceneGraphCollection::forEachItem(const std::function<void(SgItem&)>& fn, bool includePrefabs) const {
  for (const auto& e : graphs_) e.graph->forEachItem(fn, includePrefabs);
}

void SceneGraphCollection::forEachItem(const std::function<void(SgItem&, SubNode*)>& fn, bool includePrefabs,
                                       bool withSubNodes) const {
  for (const auto& e : graphs_)
    e.graph->forEachItem(
        [&](SgItem& n) {
          fn(n, nullptr);
          if (withSubNodes) n.traverseSubNodes([&](SubNode& sub) { fn(n, &sub); });
        },
        includePrefabs);
}

// ---- selection

void SceneGraphCollection::deselectAllItems() {
  auto list = selected_;
  selected_.clear();
  for (auto* n : list) n->setSelected(false);
  forEachItem([](SgItem& n) {
    n.setSelected(false);
    n.traverseSubNodes([](SubNode& s) { s.selected = false; });
  });
}

void SceneGraphCollection::addToSelectedItems(SgItem* node) {
  if (!node || std::find(selected_.begin(), selected_.end(), node) != selected_.end()) return;
  selected_.push_back(node);
  node->setSelected(true);
}

void SceneGraphCollection::removeFromSelectedItems(SgItem* node) {
  auto it = std::find(selected_.begin(), selected_.end(), node);
  if (it == selected_.end()) return;
  selected_.erase(it);
  node->setSelected(false);
}

namespace {
Task<void> waitSelectedCreated(std::vector<SgItem*> nodes) {
  for (auto* n : nodes) {
    if (!isLiveNode(n)) continue;
    try {
      co_await n->waitForCreated();
    } catch (const std::exception& e) {
      log::warn(std::string("Selected node not created: ") + e.what());
    }
  }
}
}  // namespace

Task<std::vector<SgItem*>> SceneGraphCollection::setSelectedItems(std::vector<std::string> ids) {
  deselectAllItems();
  std::vector<SgItem*> chosen;
  forEachItem([&](SgItem& n) {
    bool subHit = false;
    n.traverseSubNodes([&](SubNode& s) {
      if (std::find(ids.begin(), ids.end(), s.id) != ids.end()) {
        s.selected = true;
        subHit = true;
      }
    });
    (void)subHit;
    if (n.getType() == "Scene") return;
    if (std::find(ids.begin(), ids.end(), n.getId()) != ids.end()) chosen.push_back(&n);
  });
  co_await waitSelectedCreated(chosen);
  std::erase_if(chosen, [](SgItem* n) { return !isLiveNode(n); });
  for (auto* n : chosen) addToSelectedItems(n);
  // The transform gizmo (the player's editor camera) follows this event.
  engine_.eventBus().emit("sgitem:selectionChanged", selected_);
  co_return selected_;
}

// ---- picking

SgItem* SceneGraphCollection::pickFromHits(const std::vector<render::Object3D*>& hits) const {
  for (auto* o : hits) {
    if (!o) continue;
    const render::Object3D* helper = helperOf(o);
    if (helper && helper->userData.kind == "CameraHelper") {
      if (auto* n = ownerNode(o)) return n->getTopLevelItem();
      continue;
    }
    if (!helper && o->userData.id.empty() && !isLiveNode(o->userData.owner)) continue;
    if (!visibleUpwards(o)) continue;
    bool sky = false;
    for (const render::Object3D* a = o; a; a = a->parent())
      if (a->userData.kind == "sky") sky = true;
    if (sky) continue;
    if (helper) {
      const std::string& kind = helper->userData.kind;
      bool lightHelper = isLightHelperKind(kind) ||
                         (helper->parent() && isLightHelperKind(helper->parent()->userData.kind));
      bool particles = kind == "ParticlesHelper" || o->name == "ParticlesContainer";
      if (!lightHelper && !particles) continue;
    } else if (!isMeshKind(*o) && o->name != "ParticlesContainer") {
      continue;
    }
    if (auto* n = ownerNode(o)) return n->getTopLevelItem();
  }
  return nullptr;
}

SgItem* SceneGraphCollection::pick(const render::Camera& camera, math::Vec2 ndc) const {
  auto& cam = const_cast<render::Camera&>(camera);
  render::Raycaster raycaster;
  raycaster.setFromCamera(ndc, cam);
  raycaster.layers = camera.layers;
  raycaster.layers.disable(render::kHelperLayer);
  rootScene_->updateMatrixWorld();
  // Levels of detail show the level for the ray's origin before the cast.
  forEachItem([&](SgItem& n) { n.beforeRender(&cam); });
  auto hits = raycaster.intersectObject(*rootScene_);
  std::vector<render::Object3D*> objects;
  objects.reserve(hits.size());
  for (auto& h : hits) objects.push_back(h.object);
  return pickFromHits(objects);
}

// ---- playing

Task<void> SceneGraphCollection::play() {
  std::vector<SceneGraph*> list;
  for (auto& e : graphs_) list.push_back(e.graph);
  for (auto* g : list) co_await g->play();
}

Task<void> SceneGraphCollection::stop() {
  std::vector<SceneGraph*> list;
  for (auto& e : graphs_) list.push_back(e.graph);
  for (auto* g : list) co_await g->stop();
}

void SceneGraphCollection::pause() {
  for (auto& e : graphs_) e.graph->pause();
}
void SceneGraphCollection::resume() {
  for (auto& e : graphs_) e.graph->resume();
}
void SceneGraphCollection::update(double deltaMs) {
  for (auto& e : graphs_) e.graph->update(deltaMs);
}

void SceneGraphCollection::destroy() {
  selected_.clear();
  auto entries = std::move(graphs_);
  graphs_.clear();
  for (auto& e : entries) {
    if (e.container) e.container->removeFromParent();
    e.graph->setCollection(nullptr);
    e.graph->destroy();
    if (auto* item = e.graph->sceneItem(); item && !e.owned) item->destroy();
  }
  edited_ = primary_ = nullptr;
}

}  // namespace q::engine
