#include "engine/engine.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/builder.hpp"
#include "engine/controllers.hpp"
#include "engine/engine_events.hpp"
#include "engine/loaders/async_loader.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/profiler.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/storage.hpp"
#include "engine/undo/edit_operations.hpp"
#include "engine/variables.hpp"
#include "platform/api_client.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"

namespace q::engine {

Engine* Engine::current_ = nullptr;

Engine* Engine::instance() { return current_; }

// The engine as the ApiClient's call profiler sees it: cleared when the
// engine goes, so a request still in flight then records nothing.
struct Engine::ApiProfilerLink {
  Engine* engine = nullptr;
};

namespace {

// The ApiClient's call profiler: each request is one logged call.
class ApiCallProfiler final : public q::Profiler {
 public:
  using Link = std::shared_ptr<Engine::ApiProfilerLink>;
  explicit ApiCallProfiler(Link link) : link_(std::move(link)) {}
  std::unique_ptr<ProfilerHandle> start(const std::string& category, const std::string& name) override {
    struct Handle final : ProfilerHandle {
      Link link;
      std::string name;
      double t0;
      Handle(Link l, std::string n, double t) : link(std::move(l)), name(std::move(n)), t0(t) {}
      void done() override {
        if (Engine* e = link->engine) e->profiler().addCall(name, e->clock().nowMs() - t0);
      }
    };
    double t0 = link_->engine ? link_->engine->clock().nowMs() : 0;
    return std::make_unique<Handle>(link_, category + "/" + name, t0);
  }

 private:
  Link link_;
};

}  // namespace

Engine::Engine(EngineDeps deps, EngineOptions options) : deps_(std::move(deps)) {
  profiler_ = std::make_unique<Profiler>(*this);
  if (options.apiProfilerEnabled) {
    apiProfilerLink_ = std::make_shared<ApiProfilerLink>(ApiProfilerLink{this});
    deps_.session.api().setProfiler(std::make_shared<ApiCallProfiler>(apiProfilerLink_));
  }
  eventBus_ = &deps_.session.api().eventBus();
  options_ = std::move(options);
  itemRepo_ = &deps_.session.itemRepo();
  cache_ = &deps_.session.itemCache();
  loaderPool_ = std::make_unique<loaders::LoaderPool>(deps_.workers);
  renderer_ = std::make_unique<Renderer>(*this);
  if (options_.background) renderer_->backgroundOverrideColor = *options_.background;
  loadingManager_ = std::make_unique<LoadingManager>(*this, options_.debugMode, options_.gpuRamQuota);
  undoManager_ = dynamic_cast<undo::UndoManager*>(itemRepo_->getUndoManager());
  if (!undoManager_ && !itemRepo_->getUndoManager()) {
    ownUndoManager_ = std::make_unique<undo::UndoManager>(*itemRepo_, *eventBus_, deps_.clock);
    undoManager_ = ownUndoManager_.get();
    itemRepo_->setUndoManager(undoManager_);
  }
  editorMode_ = options_.editorMode;
  renderer_->alwaysRender = editorMode_;
  mainSceneGraphCollection_ = std::make_unique<SceneGraphCollection>(*this);
  activeSceneGraphCollection_ = mainSceneGraphCollection_.get();
  builder_ = std::make_unique<SceneBuilder>(*this, *mainSceneGraphCollection_);
  player_ = std::make_unique<Player>(*this, *mainSceneGraphCollection_);
  variables_ = std::make_unique<Variables>(*this);
  controllers_ = std::make_unique<Controllers>(*this);
  defaultLodMode_ = options_.defaultLodMode;
  autoUpdateCameraOnContentUpdate_ = !options_.noAutoSetCamera;
  subscribe();
  editOperations_ = std::make_unique<undo::EditOperations>(*this);
  if (current_) log::warn("There is already a global engine set, so we're apparently creating multiple engines!");
  current_ = this;
}

Engine::~Engine() {
  lifetime_.reset();
  unsubscribe();
  if (apiProfilerLink_) {
    apiProfilerLink_->engine = nullptr;
    deps_.session.api().setProfiler(nullptr);
  }
  // Nodes and instances unregister their listeners while they go.
  mainSceneGraphCollection_.reset();
  loadingManager_.reset();
  editOperations_.reset();
  // Its steps point into the tree the session keeps: no step may outlive us.
  if (ownUndoManager_) {
    if (itemRepo_->getUndoManager() == ownUndoManager_.get()) itemRepo_->setUndoManager(nullptr);
    ownUndoManager_.reset();
  }
  if (current_ == this) current_ = nullptr;
}

ApiClient& Engine::apiClient() const { return deps_.session.api(); }

// ---- listeners

std::string Engine::addUpdateListener(const std::string& id, UpdateListener fn) {
  std::string key = ids::newUuid();
  updateListeners_.emplace(key, ListenerEntry{id, std::move(fn)});
  updateListenersById_[id].push_back(key);
  return key;
}

void Engine::removeUpdateListener(const std::string& key) {
  auto it = updateListeners_.find(key);
  if (it == updateListeners_.end()) {
    log::warn("Update listener not found for key " + key + ". Could not remove it from list.");
    return;
  }
  auto byId = updateListenersById_.find(it->second.id);
  if (byId != updateListenersById_.end()) {
    std::erase(byId->second, key);
    if (byId->second.empty()) updateListenersById_.erase(byId);
  }
  updateListeners_.erase(it);
}

std::string Engine::addCustomFieldListener(const std::string& id, CustomFieldListener fn) {
  std::string key = ids::newUuid();
  customFieldListeners_.emplace(key, CustomListenerEntry{id, std::move(fn)});
  customFieldListenersById_[id].push_back(key);
  return key;
}

void Engine::removeCustomFieldListener(const std::string& key) {
  auto it = customFieldListeners_.find(key);
  if (it == customFieldListeners_.end()) {
    log::warn("Custom field listener not found for key " + key + ". Could not remove it from list.");
    return;
  }
  auto byId = customFieldListenersById_.find(it->second.id);
  if (byId != customFieldListenersById_.end()) {
    std::erase(byId->second, key);
    if (byId->second.empty()) customFieldListenersById_.erase(byId);
  }
  customFieldListeners_.erase(it);
}

void Engine::callUpdateListeners(const std::string& id, const std::string& field, const Json& value,
                                 const std::string& type, const Json& oldValue) {
  auto byId = updateListenersById_.find(id);
  if (byId == updateListenersById_.end()) return;
  // A listener may add or remove listeners (a node rebuilding itself).
  std::vector<std::string> keys = byId->second;
  for (const auto& key : keys) {
    auto it = updateListeners_.find(key);
    if (it == updateListeners_.end()) continue;
    auto fn = it->second.fn;
    try {
      fn(field, value, type, oldValue);
    } catch (const std::exception& e) {
      log::error("Error in update listener of " + id + ": " + e.what());
    }
  }
}

// ---- scripts registered by item instances

void Engine::addScript(const std::string& itemId, ItemInstance* script) {
  scripts_[itemId].push_back(script);
  eventBus_->emit(EngineScriptsChanged{});
}

void Engine::removeScript(const std::string& itemId, ItemInstance* script) {
  auto it = scripts_.find(itemId);
  if (it == scripts_.end()) return;
  std::erase(it->second, script);
  if (it->second.empty()) scripts_.erase(it);
  eventBus_->emit(EngineScriptsChanged{});
}

std::vector<ItemInstance*> Engine::getScripts() const {
  std::vector<ItemInstance*> out;
  for (const auto& [id, list] : scripts_)
    if (!list.empty()) out.push_back(list.front());
  return out;
}

ItemInstance* Engine::getScript(const std::string& itemId) const {
  auto it = scripts_.find(itemId);
  return it == scripts_.end() || it->second.empty() ? nullptr : it->second.front();
}

}  // namespace q::engine
