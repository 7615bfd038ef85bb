// Loading an item for viewing or playing, packages, saving, and the
// queries on the active collection.
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/log.hpp"
#include "engine/builder.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/geometry.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/item_cache.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

std::string projectNameOf(const model::PreparedItem& item) {
  const Json& r = item.record;
  if (auto it = r.find("folderName"); it != r.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  if (auto it = r.find("folder"); it != r.end() && it->is_object()) {
    if (auto n = it->find("name"); n != it->end() && n->is_string() && !n->get<std::string>().empty())
      return n->get<std::string>();
  }
  return item.name;
}

// Reports the import half of the progress while the loading manager works.
struct ProgressPoll {
  Engine& engine;
  std::function<void(const Json&)> callback;
  TimerId timer = 0;
  ProgressPoll(Engine& e, std::function<void(const Json&)> cb) : engine(e), callback(std::move(cb)) {
    if (!callback) return;
    timer = engine.clock().setInterval(50, [this]() {
      auto [total, loaded] = engine.loadingManager().getProgressBytes();
      Json p = Json::object();
      p["phase"] = "Importing";
      p["percent"] = 50 + std::round(engine.loadingManager().getProgressPercent() / 2);
      p["bytesTotal"] = total;
      p["bytesLoaded"] = loaded;
      try {
        callback(p);
      } catch (const std::exception& e) {
        log::warn(std::string("Progress callback failed: ") + e.what());
      }
    });
  }
  ~ProgressPoll() {
    if (timer) engine.clock().clearInterval(timer);
  }
};

Task<void> cacheItem(cache::ItemCache* cache, std::string id) {
  std::optional<cache::LodLevel> lod;
  std::optional<std::string> hash;
  cache::ItemCache::Progress progress;
  co_await cache->addItemToCache(std::move(id), lod, hash, progress);
}

// Builds a scene instance's graph, then shows it in the collection.
Task<void> showGraph(SceneGraphCollection* collection, SceneGraph* graph, ItemInstance* item) {
  if (!graph->root()) co_await graph->createFromSceneItem(item);
  collection->addSceneGraph(graph, true);
}

}  // namespace

Task<void> Engine::loadItem(std::string itemId, LoadItemOptions options) {
  ProgressPoll poll(*this, options.progressCallback);
  if (!options.skipLoadingIntoItemRepo) {
    model::LoadOptions lo;
    lo.recursive = true;
    lo.withCollaboration = options.withCollaboration;
    if (options.progressCallback) {
      auto cb = options.progressCallback;
      // Loading is the first half of the progress, importing the second.
      lo.progressCallback = [cb](const Json& p) {
        Json q = p;
        if (q.is_object() && q.contains("percent") && q["percent"].is_number())
          q["percent"] = q["percent"].get<double>() / 2;
        cb(q);
      };
    }
    co_await itemRepo_->loadItem(itemId, std::move(lo));
  }
  // The item asked for; the repository's active item when it knows the id
  // under another record (a package's root).
  model::PreparedItem* item = itemRepo_->getLoadedItem(itemId);
  if (!item) item = itemRepo_->activeItem();
  if (!item) throw std::runtime_error("Item " + itemId + " is not loaded");
  loadingManager_->initFromItem(item);
  eventBus_->emit(EngineProjectName{projectNameOf(*item)});

  const std::string type = item->packageType.empty() ? item->type : item->packageType;
  if (type == "Project") {
    std::string ref = "ROOT", typeName = "Project";
    InstanceOptions io;
    Json values;
    rootInstance_ = co_await loadingManager_->load(ref, item, typeName, io, values);
    loadingManager_->setRootInstance(rootInstance_.get());
    project_ = dynamic_cast<ProjectInstance*>(rootInstance_.get());
    WaitMode mode = options.waitMode;
    if (mode == WaitMode::Custom) mode = projectWaitMode(rootInstance_.get());
    co_await wait(mode, options.timeout);
  } else if (type == "Scene" || type == "Prefab") {
    std::string ref = "ROOT", typeName = type;
    InstanceOptions io;
    Json values;
    rootInstance_ = co_await loadingManager_->load(ref, item, typeName, io, values);
    loadingManager_->setRootInstance(rootInstance_.get());
    co_await buildSceneGraph(rootInstance_.get());
    co_await wait(options.waitMode, options.timeout);
  } else if (type == "Material") {
    SphereOptions so;
    so.materialItem = item;
    so.widthSegments = 32;
    so.heightSegments = 32;
    co_await builder_->addSphere(so);
    co_await wait(options.waitMode, options.timeout);
    auto* envField = item->field("EnvironmentMap");
    bool hasEnvironment = envField && envField->linked;
    if (!hasEnvironment) {
      LightOptions a;
      a.position = {10, -10, -10};
      a.intensity = 500;
      co_await builder_->addLightsource(a);
      LightOptions b;
      b.position = {-10, 10, 10};
      b.intensity = 2000;
      co_await builder_->addLightsource(b);
    }
    builder_->setGradientBackground("#808080", "#404040");
  } else if (type == "Mesh") {
    MeshOptions mo;
    mo.meshItem = item;
    mo.castShadow = true;
    mo.receiveShadow = true;
    co_await builder_->addMesh(mo);
    co_await wait(options.waitMode, options.timeout);
    ensureLight();
    builder_->setGradientBackground("#808080", "#404040");
    math::Box3 box = getSceneBoundingBox();
    math::Vec3 size = box.size();
    float s = std::max({size.x, size.y, size.z});
    if (!(s > 0) || !std::isfinite(s)) s = 10;
    setShadowType("VSM Shadow Map");
    std::array<math::Vec3, 2> places;
    places[0] = math::Vec3{s, -s, -s};
    places[1] = math::Vec3{-s, s, s};
    for (std::size_t i = 0; i < places.size(); ++i) {
      LightOptions l;
      l.position = places[i];
      l.intensity = 50 * s * s;
      l.castShadows = true;
      l.shadowSize = 2048;
      co_await builder_->addLightsource(l);
    }
  } else if (type == "HDR Image") {
    std::string ref = "ROOT", typeName = "Image";
    InstanceOptions io;
    io.isEnvironmentMap = true;
    Json values;
    rootInstance_ = co_await loadingManager_->load(ref, item, typeName, io, values);
    loadingManager_->setRootInstance(rootInstance_.get());
    co_await wait(options.waitMode, options.timeout);
    // The picture must be decoded before it can be shown.
    const std::string imageId = rootInstance_->getId();
    Pending<void> decoded = loadingManager_->waitForFinished(imageId);
    co_await decoded.wait();
    co_await builder_->graph();
    RenderOptions shown = renderer_->getRenderOptions();
    shown.showBackground = true;
    renderer_->setRenderOptions(shown);
    SceneGraph* g = mainSceneGraphCollection_->primarySceneGraph();
    auto* image = dynamic_cast<TextureInstance*>(rootInstance_.get());
    if (image && image->texture() && g && g->scene())
      renderer_->setEnvironmentBackground(g->scene(), image->texture());  // a panorama: shown as the sky
    else
      builder_->setBackgroundFromInstance(rootInstance_.get());
  } else if (type == "Font" || type == "Audio") {
    // Their previews draw on a 2D canvas the native renderer does not have.
    log::info("No preview for items of type " + type);
  }
  centerStandardView();
}

WaitMode Engine::projectWaitMode(ItemInstance* project) const {
  auto* p = dynamic_cast<ProjectInstance*>(project);
  return p ? p->getExecutionWaitMode() : WaitMode::None;
}

Task<void> Engine::buildSceneGraph(ItemInstance* sceneItem) {
  // A Scene instance owns its (empty) graph; the graph builds its nodes from
  // the item's blocks, and is shown once its scene object exists.
  auto* si = dynamic_cast<SceneInstance*>(sceneItem);
  SceneGraph* graph = si ? si->sceneGraph() : nullptr;
  std::unique_ptr<SceneGraph> own;
  if (!graph) {
    own = std::make_unique<SceneGraph>(*this);
    graph = own.get();
  }
  if (!graph->root()) co_await graph->createFromSceneItem(sceneItem);
  if (own)
    mainSceneGraphCollection_->addSceneGraph(std::move(own), true);
  else
    mainSceneGraphCollection_->addSceneGraph(graph, true);
}

SceneGraph* Engine::createSceneGraph(ItemInstance* item) {
  auto* si = dynamic_cast<SceneInstance*>(item);
  SceneGraph* graph = si ? si->sceneGraph() : nullptr;
  if (!graph) return mainSceneGraphCollection_->createSceneGraph(true, item ? item->getItem() : nullptr);
  spawn(deps_.executor, showGraph(mainSceneGraphCollection_.get(), graph, item));
  return graph;
}

void Engine::addSceneGraph(SceneGraph* graph) {
  if (!graph) return;
  mainSceneGraphCollection_->enableSceneGraph(graph, true);
}

void Engine::setActiveSceneGraphCollection(SceneGraphCollection* collection) {
  activeSceneGraphCollection_ = collection ? collection : mainSceneGraphCollection_.get();
}

void Engine::deleteSceneGraphItem(SgItem* node) {
  if (node) node->destroyAndRemove();
}

// ---- packages

Task<void> Engine::loadPackage(std::string url, std::function<void(const Json&)> progress) {
  if (url.empty()) throw std::invalid_argument("Please submit a valid package URL.");
  model::PreparedItem* root = co_await itemRepo_->loadPackage(url);
  if (!root) throw std::runtime_error("The package has no root item: " + url);
  packageRootId_ = root->id;
}

Task<void> Engine::runPackage(std::string url, std::function<void(const Json&)> progress) {
  if (url.empty()) throw std::invalid_argument("Please submit a valid package URL.");
  co_await init();
  co_await loadPackage(url, progress);
  LoadItemOptions o;
  o.waitMode = WaitMode::Finished;
  o.skipLoadingIntoItemRepo = true;
  o.progressCallback = progress;
  co_await loadItem(packageRootId_, std::move(o));
  setupStandardView();
  PlayOptions po;
  co_await player_->play(std::move(po));
  renderer_->startRendering();
}

// ---- saving

Task<void> Engine::saveChanges() {
  try {
    std::vector<ItemInstance*> modified;
    for (ItemInstance* inst : loadingManager_->getAllItemInstances())
      if (inst && inst->isFileContentModified()) modified.push_back(inst);
    int n = 0;
    for (ItemInstance* inst : modified) {
      co_await inst->saveFileContent();
      eventBus_->emit(ItemFileContentSaved{inst->getId(), ++n, static_cast<int>(modified.size())});
    }
    co_await itemRepo_->save();
    // Saved steps cannot be undone against the stored state.
    if (undoManager_) undoManager_->clear();
  } catch (const std::exception& e) {
    log::error(std::string("Saving changes failed: ") + e.what());
  }
}

// ---- queries

SgItem* Engine::getObjectByTag(const std::string& tag) { return activeSceneGraphCollection_->findItemByTag(tag); }

SgItem* Engine::getCameraByTag(const std::string& tag) {
  return activeSceneGraphCollection_->findItemByTagAndType(tag, "Camera");
}

SgItem* Engine::getFirstCamera() { return activeSceneGraphCollection_->findFirstItemByType("Camera"); }

std::string Engine::getDownloadUrl(const std::string& itemId) {
  if (itemId.empty()) return {};
  // Cached first, so the URL's answer is already on disk when asked.
  spawn(deps_.executor, cacheItem(cache_, itemId));
  return apiClient().getDownloadUrl(itemId);
}

void Engine::startRendering(bool singleFrame) {
  if (!cameras_.empty()) {
    if (auto obj = cameras_.front()->getObject())
      if (auto cam = std::dynamic_pointer_cast<render::Camera>(obj)) renderer_->setActiveCamera(cam);
  } else if (auto cam = renderer_->editorCamera()) {
    renderer_->setActiveCamera(cam);
  }
  renderer_->startRendering(singleFrame);
}

void Engine::stopRendering() { renderer_->stopRendering(); }

int Engine::getReadyState(bool children) {
  ItemInstance* root = loadingManager_->rootInstance();
  if (!root) return static_cast<int>(ReadyState::None);
  return static_cast<int>(children ? root->aggregateState() : root->state());
}

Json Engine::getInfo() {
  Json j = Json::object();
  const FrameStats& info = renderer_->info();
  j["hasGl"] = renderer_->hasGl();
  j["drawCalls"] = info.drawCalls;
  j["triangles"] = info.triangles;
  j["points"] = info.points;
  j["lines"] = info.lines;
  j["geometries"] = info.geometries;
  j["textures"] = info.textures;
  j["programs"] = info.programs;
  j["gpuMemoryBytes"] = info.gpuMemoryBytes;
  j["fps"] = info.fps;
  return j;
}

Json Engine::generateMeshProps() {
  model::PreparedItem* item = itemRepo_->activeItem();
  if (!item || item->type != "Mesh") return Json::object();
  math::Box3 box;
  long long vertices = 0, triangles = 0;
  bool colors = false, uvs = false;
  mainSceneGraphCollection_->rootScene()->traverse([&](render::Object3D& o) {
    auto* mesh = dynamic_cast<render::Mesh*>(&o);
    if (!mesh || !mesh->geometry) return;
    const auto& g = *mesh->geometry;
    long long count = static_cast<long long>(g.vertexCount());
    vertices += count;
    triangles += g.index.empty() ? count / 3 : static_cast<long long>(g.index.size()) / 3;
    colors = colors || g.attr(render::Attrib::Color).present();
    uvs = uvs || g.attr(render::Attrib::Uv).present();
  });
  box = render::computeBoundingBox(*mainSceneGraphCollection_->rootScene());
  Json j = Json::object();
  std::string bb;
  if (!box.empty()) {
    const float v[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
    for (int i = 0; i < 6; ++i) {
      if (i) bb += ";";
      bb += Json(v[i]).dump();
    }
  }
  j["boundingBox"] = bb;
  j["vertexCount"] = vertices;
  j["triangleCount"] = triangles;
  j["colorsetCount"] = colors ? 1 : 0;
  j["texturesetCount"] = uvs ? 1 : 0;
  return j;
}

}  // namespace q::engine
