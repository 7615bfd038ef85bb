#include "engine/engine.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/builder.hpp"
#include "engine/controllers.hpp"
#include "engine/loaders/async_loader.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/profiler.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/storage.hpp"
#include "engine/variables.hpp"
#include "platform/api_client.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"

namespace q::engine {

namespace {
Engine* gInstance = nullptr;
}

Engine* Engine::instance() { return gInstance; }

Engine::Engine(EngineDeps deps, EngineOptions options) : deps_(std::move(deps)) {
  profiler_ = std::make_unique<Profiler>(*this);
  eventBus_ = &deps_.session.api().eventBus();
  options_ = std::move(options);
  itemRepo_ = &deps_.session.itemRepo();
  cache_ = &deps_.session.itemCache();
  loaderPool_ = std::make_unique<loaders::LoaderPool>(deps_.workers);
  renderer_ = std::make_unique<Renderer>(*this);
  loadingManager_ = std::make_unique<LoadingManager>(*this, options_.debugMode, options_.gpuRamQuota);
  undoManager_ = itemRepo_->getUndoManager();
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
  if (gInstance) log::warn("There is already a global engine set, so we're apparently creating multiple engines!");
  gInstance = this;
}

Engine::~Engine() {
  unsubscribe();
  // Nodes and instances unregister their listeners while they go.
  mainSceneGraphCollection_.reset();
  loadingManager_.reset();
  if (gInstance == this) gInstance = nullptr;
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

namespace {

std::string fieldTypeOf(const model::ChangeRecord& rec) {
  if (rec.field && rec.field->fieldSpec) return rec.field->datatype();
  if (rec.customField) return rec.customField->datatype;
  return {};
}

}  // namespace

void Engine::subscribe() {
  auto& bus = *eventBus_;
  auto keep = [this](std::string_view name, ListenerId id) { subscriptions_.emplace_back(std::string(name), id); };
  auto listChanged = [this](const model::ItemRepoChange& e) {
    if (!e.record) return;
    const auto& r = *e.record;
    callUpdateListeners(r.itemId, r.fieldName, r.value, fieldTypeOf(r), r.oldValue);
  };
  keep(model::ItemRepoListEntryAdded::name,
       bus.on<model::ItemRepoListEntryAdded>([listChanged](const model::ItemRepoListEntryAdded& e) { listChanged(e); }, this));
  keep(model::ItemRepoListEntryDeleted::name,
       bus.on<model::ItemRepoListEntryDeleted>([listChanged](const model::ItemRepoListEntryDeleted& e) { listChanged(e); }, this));
  keep(model::ItemRepoFieldChanged::name, bus.on<model::ItemRepoFieldChanged>(
                                              [this](const model::ItemRepoFieldChanged& e) {
                                                if (!e.record || e.record->prop != "value") return;
                                                const auto& r = *e.record;
                                                const std::string type = fieldTypeOf(r);
                                                if (!r.elementId.empty() && updateListenersById_.count(r.elementId))
                                                  callUpdateListeners(r.elementId, r.fieldName, r.value, type, r.oldValue);
                                                else
                                                  callUpdateListeners(r.itemId, r.fieldName, r.value, type, r.oldValue);
                                              },
                                              this));
  auto custom = [this](const model::ChangeRecord& r, CustomFieldChangeKind kind) {
    auto byId = customFieldListenersById_.find(r.itemId);
    if (byId == customFieldListenersById_.end()) return;
    std::vector<std::string> keys = byId->second;
    const std::string name = r.customField ? r.customField->name : r.fieldName;
    for (const auto& key : keys) {
      auto it = customFieldListeners_.find(key);
      if (it == customFieldListeners_.end()) continue;
      auto fn = it->second.fn;
      try {
        fn(name, kind, r.value, fieldTypeOf(r), r.oldValue);
      } catch (const std::exception& e) {
        log::error("Error in custom field listener of " + r.itemId + ": " + e.what());
      }
    }
  };
  keep(model::ItemRepoCustomFieldChanged::name,
       bus.on<model::ItemRepoCustomFieldChanged>(
           [custom](const model::ItemRepoCustomFieldChanged& e) {
             if (e.record && e.record->prop == "value") custom(*e.record, CustomFieldChangeKind::Change);
           },
           this));
  keep(model::ItemRepoCustomFieldAdded::name, bus.on<model::ItemRepoCustomFieldAdded>(
                                                  [custom](const model::ItemRepoCustomFieldAdded& e) {
                                                    if (e.record) custom(*e.record, CustomFieldChangeKind::Add);
                                                  },
                                                  this));
  keep(model::ItemRepoCustomFieldDeleted::name,
       bus.on<model::ItemRepoCustomFieldDeleted>(
           [custom](const model::ItemRepoCustomFieldDeleted& e) {
             if (e.record) custom(*e.record, CustomFieldChangeKind::Delete);
           },
           this));
  // The scene-graph events (blocks added, moved, deleted; scripts; selection;
  // picking; drops; renderer loading; transforms) join here with the scene
  // graph and the player.
}

void Engine::unsubscribe() {
  if (eventBus_) eventBus_->offAllByOwner(this);
  subscriptions_.clear();
}

// ---- scripts registered by item instances

void Engine::addScript(const std::string& itemId, ItemInstance* script) {
  scripts_[itemId].push_back(script);
  eventBus_->emit("engine:scriptsChanged");
}

void Engine::removeScript(const std::string& itemId, ItemInstance* script) {
  auto it = scripts_.find(itemId);
  if (it == scripts_.end()) return;
  std::erase(it->second, script);
  if (it->second.empty()) scripts_.erase(it);
  eventBus_->emit("engine:scriptsChanged");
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
