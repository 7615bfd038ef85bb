/*
 * Keeps one loading entry per item id: `list_` holds them in order, `byId_` finds them and
 * `typeById_` remembers the type each was registered with, while each entry holds a shared
 * instance with its reference ids plus private instances keyed by reference id. A load runs
 * through `doLoad`, which resolves packages, reuses or constructs the instance, awaits its
 * `create` and spawns its `load` on the executor. Instances report back through
 * `item:stateChanged` events and through `setProgress` and `setObjectReady`, and each state change
 * releases finished waiters and schedules a debounced readiness check on the root instance's
 * aggregate state. After `initFromItem` starts the loops, a 50 ms loop raises detail within the
 * GPU quota once everything is ready and a 1 s loop destroys entries that have been unused longer
 * than the grace period. `dispose` and the destructor both stop the loops and unsubscribe;
 * `dispose` destroys the instances, while the destructor only abandons them.
 */
#include "engine/loading/loading_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <stdexcept>
#include "core/log.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/player/renderer.hpp"
#include "platform/client_events.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

// Used by the debug log lines and by `report`; a value outside the enum gives "UNKNOWN".
const char* loadingStateName(LoadingState state) {
  switch (state) {
    case LoadingState::NONE: return "NONE";
    case LoadingState::CREATED: return "CREATED";
    case LoadingState::LOADING: return "LOADING";
    case LoadingState::LOADED: return "LOADED";
    case LoadingState::IMPORTING: return "IMPORTING";
    case LoadingState::DONE: return "DONE";
  }
  return "UNKNOWN";
}

namespace {

// Rounds to a whole number through printf ("%.0f"), so 12.6 gives "13"; `report` also uses it for
// byte counts.
std::string formatMs(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

// Prints three decimals, so 2.5004 seconds gives "2.500".
std::string formatSeconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// Splits a "|" list into its parts: "Image|Composition" gives {"Image", "Composition"}, a string
// without a bar gives itself alone, and empty parts are kept ("A||B" gives "A", "", "B").
std::vector<std::string> splitCandidates(const std::string& type) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto bar = type.find('|', start);
    out.push_back(type.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

// The quota is stored in bytes (512 MiB gives 536870912). Every subscription is registered with
// `this` as owner, so `offAllByOwner(this)` removes all of them at once.
LoadingManager::LoadingManager(Engine& engine, bool debugMode, double gpuRamQuotaMiB)
    : engine_(engine), debugMode_(debugMode), gpuRamQuota_(gpuRamQuotaMiB * 1024 * 1024) {
  // This is the base time for "Seconds to ready" and for the report's total time; `initFromItem`
  // and `reset` set it again.
  startTime_ = engine_.clock().nowMs();
  auto& bus = engine_.eventBus();
  // Every state change of any instance is routed here: it releases waiters, refreshes the entry
  // and may set the entry to DONE.
  bus.on<ItemStateChanged>([this](const ItemStateChanged& e) { onStateChanged(e.item); }, this);
  // New content only affects readiness, so only the debounced check is scheduled.
  bus.on<ItemContentUpdated>([this](const ItemContentUpdated&) { scheduleReadinessCheck(); }, this);
  // A rename updates the cached name used by the name sort and the report. An empty new name is
  // ignored, but listeners are still told as long as the entry exists.
  bus.on<ItemRename>(
      [this](const ItemRename& e) {
        auto* en = entry(e.id);
        if (!en) return;
        if (en->item && !e.newName.empty()) en->item->name = e.newName;
        updated();
      },
      this);
}

LoadingManager::~LoadingManager() {
  // The engine is dropping its pointer to us: instances must not call back.
  stopLoops();
  engine_.eventBus().offAllByOwner(this);
  disposed_ = true;
  // Instances are abandoned rather than destroyed: they become Destroyed without emitting anything
  // and never call the engine again, even if their loads are still running.
  for (auto& e : list_)
    for (auto* inst : instancesOf(*e)) inst->abandon();
  // Pending waiters are resolved so that coroutines awaiting a finish do not hang; they resume
  // without a Finished instance.
  for (auto& [id, waiters] : finishedWaiters_)
    for (auto& w : waiters) w.resolve();
}

// The event carries nothing, so listeners must read the manager's state again.
void LoadingManager::updated() { engine_.eventBus().emit("loadingManager:updated"); }

// ---- entries

LoadingEntry* LoadingManager::entry(const std::string& id) const {
  // The returned pointer stays valid only while `byId_` and `list_` still hold the entry;
  // `removeItem` drops both references.
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second.get();
}

// Calling this twice for one id is harmless: the existing entry keeps its progress and only takes
// the item if it had none.
LoadingEntry* LoadingManager::addItem(model::PreparedItem* item) {
  if (!item || item->id.empty()) throw std::runtime_error("LoadingManager: Cannot add item without an Id!");
  if (auto* e = entry(item->id)) {
    if (!e->item) e->item = item;
    return e;
  }
  auto e = std::make_shared<LoadingEntry>();
  e->id = item->id;
  e->item = item;
  // The record's `filesize` becomes `bytesTotal`, with negative values clamped to 0. A missing or
  // non-numeric value, or a record that is not an object, leaves the default.
  auto fs = item->record.is_object() ? item->record.find("filesize") : item->record.end();
  if (item->record.is_object() && fs != item->record.end() && fs->is_number())
    e->bytesTotal = std::max(0.0, fs->get<double>());
  e->state = LoadingState::NONE;
  list_.push_back(e);
  byId_.emplace(e->id, e);
  // The registered type is kept apart from the item, and `getItemsOfType`, `report` and the debug
  // lines read it from here.
  typeById_[e->id] = item->type;
  return e.get();
}

// Removes only the bookkeeping, never the instances; `discard` and `cleanupStep` destroy them
// first. A root being removed is cleared so that `checkReadiness` does not walk a freed instance.
void LoadingManager::removeItem(const std::string& id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    log::warn("LoadingManager: Tried to remove item " + id + " but it is not in map.");
    return;
  }
  auto e = it->second;
  if (e->itemInstance.get() == root_) root_ = nullptr;
  for (auto& [ref, inst] : e->itemPrivateInstances)
    if (inst.get() == root_) root_ = nullptr;
  // The local `e` keeps the entry alive until the end of this function, even after both containers
  // have dropped it.
  std::erase(list_, e);
  byId_.erase(it);
  typeById_.erase(id);
}

// Destroys every instance of the entry, logging each failure so that one throwing `destroy`
// neither skips the others nor prevents the removal.
void LoadingManager::discard(const std::string& id) {
  auto* e = entry(id);
  if (!e) return;
  for (auto* inst : instancesOf(*e)) {
    try {
      inst->destroy();
    } catch (const std::exception& ex) {
      log::error("LoadingManager: Error while destroying item instance of " + id + ": " + ex.what());
    }
  }
  removeItem(id);
  updated();
}

// Lists the shared instance first, then the private ones; null slots are skipped.
std::vector<ItemInstance*> LoadingManager::instancesOf(const LoadingEntry& e) const {
  std::vector<ItemInstance*> out;
  if (e.itemInstance) out.push_back(e.itemInstance.get());
  for (const auto& [ref, inst] : e.itemPrivateInstances)
    if (inst) out.push_back(inst.get());
  return out;
}

// ---- loading

Task<std::shared_ptr<ItemInstance>> LoadingManager::load(std::string referenceId, model::PreparedItem* item,
                                                         std::string type, InstanceOptions options, Json fieldValues) {
  // Forwards to `doLoad`, which receives the manager as an explicit pointer and takes ownership of
  // all its arguments.
  return doLoad(this, std::move(referenceId), item, std::move(type), options, std::move(fieldValues));
}

// Runs the background `load`. A failure is logged and turns the instance into Error instead of
// escaping the spawned task, and that state change releases its waiters.
Task<void> LoadingManager::runLoad(LoadingManager* self, std::shared_ptr<ItemInstance> instance,
                                   InstanceOptions options) {
  try {
    co_await instance->load(options);
  } catch (const std::exception& e) {
    log::error(e.what());
    log::error("Error loading " + instance->getType() + " " + instance->getId());
    if (!instance->destroyed()) instance->setState(ReadyState::Error);
  }
  (void)self;
}

Task<std::shared_ptr<ItemInstance>> LoadingManager::doLoad(LoadingManager* self, std::string referenceId,
                                                           model::PreparedItem* item, std::string type,
                                                           InstanceOptions options, Json fieldValues) {
  // Both the reference id and a complete item are required before anything is registered.
  if (referenceId.empty())
    throw std::runtime_error("LoadingManager: Cannot request a resource from loading manager without a valid reference ID");
  if (!item || item->id.empty()) throw std::runtime_error("Item is null or incomplete!");
  Engine& engine = self->engine_;
  auto& repo = engine.itemRepo();

  // 1. A package stands for its content.
  if (item->type == "Package") {
    // A Package loads its content item when `packageContent` (an id string, or an object with
    // `_id`) names an item the repo already has loaded; otherwise the package itself is loaded.
    std::string contentId;
    if (item->packageContent.is_string()) contentId = item->packageContent.get<std::string>();
    if (item->packageContent.is_object()) contentId = jsonString(item->packageContent, "_id");
    if (auto* content = contentId.empty() ? nullptr : repo.getLoadedItem(contentId)) item = content;
  }

  // 2. A private copy, or the shared instance when there is one.
  if (options.recreate) {
    // Each reference id may hold at most one private instance per item; a repeated request returns
    // the existing one.
    if (auto* e = self->entry(item->id)) {
      auto it = e->itemPrivateInstances.find(referenceId);
      if (it != e->itemPrivateInstances.end() && it->second) {
        log::warn("For this reference ID we already have an item instance. Cannot have two!");
        co_return it->second;
      }
    }
    // The private instance gets its own item copy from the repo. If the repo returns null, the
    // original item is used and the instance is stored under its id.
    model::PreparedItem* copy = repo.createNewItemInstance(item->id);
    if (copy) item = copy;
  } else if (auto* e = self->entry(item->id); e && e->itemInstance && e->itemInstance->state() != ReadyState::None) {
    // The shared instance is reused only when it has left None. One still at None is replaced by
    // the steps below, which log a warning in step 6.
    std::shared_ptr<ItemInstance> shared = e->itemInstance;
    e->references.insert(referenceId);
    // Recording the reference and clearing `unusedSince` keeps `cleanupStep` from destroying an
    // instance that is in use again.
    e->unusedSince.reset();
    // No wait is needed when the instance is already Finished or Error; otherwise the waiter
    // resumes on Finished, Error or Destroyed.
    if (options.waitUntilFinished && shared->state() != ReadyState::Finished && shared->state() != ReadyState::Error) {
      auto waiting = self->waitForFinished(shared->getId());
      co_await waiting.wait();
    }
    co_return shared;
  }

  // 3. Register, pick the type.
  LoadingEntry* e = self->addItem(item);
  // Without "|" the given type is used as it is. With "|", the first candidate equal to the item's
  // type or to its table type name wins: "Image|Composition" with an "HDR Image" item picks
  // "Image".
  std::string typeName = type;
  if (type.find('|') != std::string::npos) {
    const std::string mapped = typeNameForItemType(item->type);
    typeName.clear();
    for (const auto& c : splitCandidates(type))
      if (c == item->type || (!mapped.empty() && c == mapped)) {
        typeName = c;
        break;
      }
    if (typeName.empty()) throw std::runtime_error("Fitting item type not found!");
  }

  // 4. Construct.
  const LodMode lodMode = options.lodMode.value_or(engine.defaultLodMode());
  std::shared_ptr<ItemInstance> instance = makeItemInstance(typeName, engine, item, lodMode);
  // The first instance constructed since `reset` (or since the root was removed) becomes the root
  // whose aggregate state decides readiness.
  if (!self->root_) self->root_ = instance.get();

  // 5. Defaults and given values.
  instance->setFieldInstanceDefaults();
  if (fieldValues.is_object()) instance->setFieldAndLinkValues(fieldValues);

  // 6. Store.
  e = self->entry(item->id);
  if (!e) e = self->addItem(item);
  // A private instance is keyed by reference id. A shared one replaces any earlier shared instance
  // and takes the reference.
  if (options.recreate) {
    e->itemPrivateInstances[referenceId] = instance;
  } else {
    if (e->itemInstance) log::warn("Setting item instance reference although one is set already!");
    e->itemInstance = instance;
    e->references.insert(referenceId);
    e->unusedSince.reset();
  }
  // Only NONE advances to CREATED, so progress already reported for the entry is not set back.
  if (e->state == LoadingState::NONE) e->state = LoadingState::CREATED;
  // Compositions are editor output options.
  if (instance->getType() == "Composition") engine.renderer().refreshEditorOutputOptions();
  // Listeners see the new entry before the possibly slow `create` runs.
  self->updated();

  // 7. Create.
  const double started = engine.clock().nowMs();
  try {
    co_await instance->create(options);
  } catch (...) {
    // A failed create marks the instance Error, which releases its waiters, and rethrows to the
    // caller. The entry and instance stay registered until they are unloaded or discarded.
    if (!instance->destroyed()) instance->setState(ReadyState::Error);
    throw;
  }
  if (self->debugMode_) {
    const double took = engine.clock().nowMs() - started;
    if (took > 10)
      log::info("Creating " + instance->getType() + " " + instance->getName() + " took too long: " + formatMs(took) + "ms");
    else
      log::info("Creating " + instance->getType() + " " + instance->getName() + " took: " + formatMs(took) + "ms");
  }

  // 8. Load in the background.
  spawn(engine.executor(), runLoad(self, instance, options));

  // 9. Wait when asked.
  if (options.waitUntilFinished && instance->state() != ReadyState::Finished && instance->state() != ReadyState::Error &&
      !instance->destroyed()) {
    // Only the load spawned just above can finish the instance. The wait ends on Finished, Error
    // or Destroyed, or when the manager is disposed or destroyed.
    auto waiting = self->waitForFinished(instance->getId());
    co_await waiting.wait();
  }
  // The instance is returned whatever state it ended in, including Error after waiting.
  co_return instance;
}

namespace {

Task<std::shared_ptr<ItemInstance>> loadFixed(LoadingManager* lm, std::string ref, model::PreparedItem* item,
                                              std::string type, InstanceOptions o) {
  // Null values, so step 5 of `doLoad` sets no fields.
  Json values;
  auto task = lm->load(std::move(ref), item, std::move(type), o, std::move(values));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace

Task<std::shared_ptr<ItemInstance>> LoadingManager::loadTyped(std::string ref, model::PreparedItem* item,
                                                              std::string type, InstanceOptions o) {
  // The type may be a single name or a "|" list; `doLoad` resolves the list.
  return loadFixed(this, std::move(ref), item, std::move(type), o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadImage(std::string ref, model::PreparedItem* item,
                                                              InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Image", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadMesh(std::string ref, model::PreparedItem* item,
                                                             InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Mesh", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadMaterial(std::string ref, model::PreparedItem* item,
                                                                 InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Material", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadScene(std::string ref, model::PreparedItem* item,
                                                              InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Scene", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadPrefab(std::string ref, model::PreparedItem* item,
                                                               InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Prefab", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadProject(std::string ref, model::PreparedItem* item,
                                                                InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Project", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadScript(std::string ref, model::PreparedItem* item,
                                                               InstanceOptions o) {
  return loadFixed(this, std::move(ref), item, "Script", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadSceneOrPrefab(std::string ref, model::PreparedItem* item,
                                                                      InstanceOptions o) {
  // Either type may match; the item's own type decides which one is used.
  return loadFixed(this, std::move(ref), item, "Scene|Prefab", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadImageOrComposition(std::string ref, model::PreparedItem* item,
                                                                           InstanceOptions o) {
  // Both of the mixed image variants request rendering to a texture.
  o.renderToTexture = true;
  return loadFixed(this, std::move(ref), item, "Image|Composition", o);
}
Task<std::shared_ptr<ItemInstance>> LoadingManager::loadImageCompositionOrVideo(std::string ref,
                                                                                model::PreparedItem* item,
                                                                                InstanceOptions o) {
  o.renderToTexture = true;
  return loadFixed(this, std::move(ref), item, "Image|Composition|Video", o);
}

namespace {

Task<std::shared_ptr<ItemInstance>> loadByIdTask(LoadingManager* lm, Engine* engine, std::string ref,
                                                 std::string itemId, InstanceOptions o) {
  // A missing or unreadable item gives a null result instead of an exception. An item whose type
  // has no table name throws "Item type not known".
  model::PreparedItem* item = nullptr;
  try {
    auto loading = engine->itemRepo().loadItem(itemId);
    item = co_await std::move(loading);
  } catch (const std::exception& e) {
    // An item that does not exist (or cannot be read) gives none.
    log::warn("LoadingManager: could not load item " + itemId + ": " + e.what());
  }
  if (!item) co_return nullptr;
  // Maps the item type to the table name, for example "HDR Image" to "Image".
  std::string type = typeNameForItemType(item->type);
  if (type.empty()) throw std::runtime_error("Item type not known: " + item->type);
  Json values;
  auto task = lm->load(std::move(ref), item, std::move(type), o, std::move(values));
  auto result = co_await std::move(task);
  co_return result;
}

Task<std::shared_ptr<ItemInstance>> createTask(LoadingManager* lm, Engine* engine, std::string ref,
                                               std::string typeName, Json fieldValues) {
  // The item type of a table type name: "Image" items, "Pixel Shader" items ...
  static const std::map<std::string, std::string, std::less<>> kItemType = {
      {"AudioCollection", "Audio Collection"},   {"BackgroundShader", "Background Shader"},
      {"MaterialCollection", "Material Collection"}, {"MeshCollection", "Mesh Collection"},
      {"PixelShader", "Pixel Shader"},           {"VertexShader", "Vertex Shader"},
      {"VariableSet", "Variable Set"},           {"GaussianSplats", "Gaussian Splats"},
  };
  // Table names with spaces in their item type are translated; any other name is used as it is, so
  // "PixelShader" becomes "Pixel Shader" while "Mesh" stays "Mesh".
  auto mapped = kItemType.find(typeName);
  const std::string itemType = mapped == kItemType.end() ? typeName : mapped->second;
  // Prepared items among the values are links, set once the instance exists.
  Json attributes = Json::object();
  // String values that name a loaded item are links: they are left out of the new item's
  // attributes and applied later by `setFieldAndLinkValues`, because the complete `fieldValues`
  // reaches `load`.
  if (fieldValues.is_object())
    for (const auto& [k, v] : fieldValues.items())
      if (!v.is_string() || !engine->itemRepo().getLoadedItem(v.get<std::string>())) attributes[k] = v;
  model::PreparedItem* item = engine->itemRepo().createItem(itemType, attributes);
  // The repo returns null for an item type it cannot create.
  if (!item) throw std::runtime_error("Item type not known: " + typeName);
  InstanceOptions o;
  // `create` always waits for the new instance to finish (or fail) before returning it.
  o.waitUntilFinished = true;
  auto task = lm->load(std::move(ref), item, std::move(typeName), o, std::move(fieldValues));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace

Task<std::shared_ptr<ItemInstance>> LoadingManager::loadById(std::string referenceId, std::string itemId,
                                                             InstanceOptions options) {
  // Resolves the item through the repo first, so the result may be null.
  return loadByIdTask(this, &engine_, std::move(referenceId), std::move(itemId), options);
}

Task<std::shared_ptr<ItemInstance>> LoadingManager::create(std::string referenceId, std::string typeName,
                                                           Json fieldValues) {
  // Makes a new item of the named type and loads it with the given values.
  return createTask(this, &engine_, std::move(referenceId), std::move(typeName), std::move(fieldValues));
}

// ---- lookups

std::shared_ptr<ItemInstance> LoadingManager::get(const std::string& itemId, const std::string& referenceId) {
  // Adds the reference only when one is given, and returns only the shared instance, never a
  // private one.
  auto* e = entry(itemId);
  if (!e || !e->itemInstance) return nullptr;
  if (!referenceId.empty()) {
    e->references.insert(referenceId);
    e->unusedSince.reset();
  }
  return e->itemInstance;
}

// Adds no reference, so the caller does not keep the instance from being cleaned up.
ItemInstance* LoadingManager::getWeakItemInstance(const std::string& itemId) const {
  auto* e = entry(itemId);
  return e ? e->itemInstance.get() : nullptr;
}

// Returns null both when nothing is loaded and when the shared instance is of another type.
ItemInstance* LoadingManager::getItemInstance(const std::string& itemId, const std::string& type) const {
  auto* inst = getWeakItemInstance(itemId);
  return inst && inst->getType() == type ? inst : nullptr;
}

// Only shared instances are listed, in `list_` order.
std::vector<ItemInstance*> LoadingManager::getAllItemInstances() const {
  std::vector<ItemInstance*> out;
  for (const auto& e : list_)
    if (e->itemInstance) out.push_back(e->itemInstance.get());
  return out;
}

std::vector<ItemInstance*> LoadingManager::getItemInstancesOfType(const std::string& type) const {
  std::vector<ItemInstance*> out;
  for (auto* inst : getAllItemInstances())
    if (inst->getType() == type) out.push_back(inst);
  return out;
}

std::vector<model::PreparedItem*> LoadingManager::getItems() const {
  std::vector<model::PreparedItem*> out;
  for (const auto& e : list_)
    if (e->item) out.push_back(e->item);
  return out;
}

// Compares against the type recorded at registration, not the item's current type.
std::vector<model::PreparedItem*> LoadingManager::getItemsOfType(const std::string& type) const {
  std::vector<model::PreparedItem*> out;
  for (const auto& e : list_) {
    auto t = typeById_.find(e->id);
    if (e->item && t != typeById_.end() && t->second == type) out.push_back(e->item);
  }
  return out;
}

bool LoadingManager::isItemLoaded(const std::string& id) const {
  auto* e = entry(id);
  return e && e->itemInstance != nullptr;
}

// A shared instance only loses the reference and is left for `cleanupStep` after the grace period.
// A private instance registered under this reference is destroyed and removed at once. Any other
// pairing is logged and changes nothing.
void LoadingManager::unload(const std::string& referenceId, ItemInstance* instance) {
  if (!instance || disposed_) return;
  const std::string id = instance->getId();
  auto* e = entry(id);
  if (!e) {
    log::warn("LoadingManager: Object with ID " + referenceId + " tried to remove reference from item " + id +
              " but does not have one.");
    return;
  }
  if (e->itemInstance.get() == instance && e->references.count(referenceId)) {
    e->references.erase(referenceId);
  } else if (auto it = e->itemPrivateInstances.find(referenceId);
             it != e->itemPrivateInstances.end() && it->second.get() == instance) {
    std::shared_ptr<ItemInstance> priv = it->second;
    e->itemPrivateInstances.erase(it);
    if (priv.get() == root_) root_ = nullptr;
    try {
      priv->destroy();
    } catch (const std::exception& ex) {
      log::error("LoadingManager: Error while destroying private item instance of " + id + ": " + ex.what());
    }
    // A Composition is one of the editor output options, so the renderer re-reads them after one
    // goes away.
    if (priv->getType() == "Composition") engine_.renderer().refreshEditorOutputOptions();
  } else {
    log::warn("LoadingManager: Object with ID " + referenceId + " tried to remove reference from item " + id +
              " but does not have one.");
    return;
  }
  // The grace period starts only once neither references nor private instances remain.
  if (e->references.empty() && e->itemPrivateInstances.empty()) e->unusedSince = engine_.clock().nowMs();
  updated();
}

// ---- the dependency tree

void LoadingManager::initFromItem(model::PreparedItem* root) {
  // Registers the root and every reachable linked item, sorts the list by name, restarts the
  // timing and starts the loops.
  if (!root) return;
  std::set<std::string> seen;
  registerTree(root, seen);
  // The stable sort keeps registration order among equal names; entries without an item sort under
  // "".
  std::stable_sort(list_.begin(), list_.end(), [](const auto& a, const auto& b) {
    return (a->item ? a->item->name : std::string()) < (b->item ? b->item->name : std::string());
  });
  startTime_ = engine_.clock().nowMs();
  startLoops();
  updated();
}

void LoadingManager::registerTree(model::PreparedItem* item, std::set<std::string>& seen) {
  // The `seen` set of ids ends cycles and stops shared items from being registered twice.
  if (!item || item->id.empty() || !seen.insert(item->id).second) return;
  addItem(item);
  registerFields(item->fieldInstances, seen, 0);
}

void LoadingManager::registerFields(model::FieldGroup& group, std::set<std::string>& seen, int depth) {
  // Stops descending past 256 nested groups.
  if (depth > 256) return;
  for (auto& f : group.fields) {
    if (!f.fieldSpec) continue;
    if (f.isLink()) {
      // Links whose field rule is "ignore" are skipped together with everything reachable only
      // through them.
      if (f.linked && f.fieldSpec->loadingManagerRule != "ignore") registerTree(f.linked, seen);
      continue;
    }
    // Walks nested blocks, skipping null and opaque ones, and registers each block's fields, its
    // script items and its child blocks.
    std::function<void(std::vector<std::unique_ptr<model::Block>>&, int)> walk =
        [&](std::vector<std::unique_ptr<model::Block>>& blocks, int d) {
          for (auto& b : blocks) {
            if (!b || b->opaque) continue;
            registerFields(b->fields, seen, d + 1);
            for (auto& s : b->scripts)
              if (s && s->item) registerTree(s->item, seen);
            walk(b->blocks, d + 1);
          }
        };
    walk(f.blocks, depth);
  }
}

// ---- progress

double LoadingManager::usageOf(const LoadingEntry& e) const {
  // While a raise is in flight, the projected usage of the next level counts instead of the actual
  // usage.
  return e.projectedGpuRamUsage > 0 ? e.projectedGpuRamUsage : e.gpuRamUsage;
}

// Sums the GPU usage of all instances (logging and skipping any that throws) and marks the entry
// ready only when each instance is.
void LoadingManager::refreshEntry(LoadingEntry& e) {
  double usage = 0;
  bool ready = true;
  for (auto* inst : instancesOf(e)) {
    try {
      usage += inst->getGpuMemUsage();
    } catch (const std::exception& ex) {
      log::warn(std::string("GPU usage of ") + e.id + ": " + ex.what());
    }
    ready = ready && inst->isReadyForUse();
  }
  e.gpuRamUsage = usage;
  e.readyForUse = ready;
  // The projection is dropped once the actual usage reaches it: with a projection of 8 MB, a
  // measured 8.2 MB clears it.
  if (e.projectedGpuRamUsage > 0 && usage >= e.projectedGpuRamUsage) e.projectedGpuRamUsage = 0;
}

// Refreshes the entry, then sets the state and updates the percentage, bytes and timestamps that
// belong to that state.
void LoadingManager::setProgress(const std::string& id, LoadingState state, double percent) {
  auto* e = entry(id);
  if (!e) {
    log::warn("Trying to set progress on unknown item!");
    return;
  }
  refreshEntry(*e);
  const double now = engine_.clock().nowMs();
  e->state = state;
  switch (state) {
    case LoadingState::NONE:
      e->progressPercent = 0;
      break;
    case LoadingState::CREATED:
      break;
    case LoadingState::LOADING:
      // Out-of-range values are clamped before the bytes are derived: with 2000 bytes in total, 25
      // gives 500 and 150 gives 2000.
      e->progressPercent = std::clamp(percent, 0.0, 100.0);
      e->bytesLoaded = e->bytesTotal * e->progressPercent / 100;
      // A zero timestamp means "not yet", so only the first LOADING or LOADED report starts the
      // clock.
      if (e->startedLoading == 0) e->startedLoading = now;
      break;
    case LoadingState::LOADED:
      e->progressPercent = 100;
      e->bytesLoaded = e->bytesTotal;
      if (e->startedLoading == 0) e->startedLoading = now;
      e->finishedLoading = now;
      // With loading starting at 1000 ms and LOADED reported at 1600 ms, the loading time is 600
      // ms.
      e->loadingTimeMs = e->finishedLoading - e->startedLoading;
      break;
    case LoadingState::IMPORTING:
      e->progressPercent = 100;
      e->bytesLoaded = e->bytesTotal;
      // Every IMPORTING report restarts the import clock.
      e->startedImporting = now;
      break;
    case LoadingState::DONE:
      e->progressPercent = 100;
      e->bytesLoaded = e->bytesTotal;
      // A DONE report without a prior IMPORTING report gives an import time of 0.
      if (e->startedImporting == 0) e->startedImporting = now;
      e->finishedImporting = now;
      e->importTimeMs = e->finishedImporting - e->startedImporting;
      break;
  }
  if (debugMode_) {
    log::info((e->item ? e->item->name : e->id) + "(" + typeById_[id] + "): " + loadingStateName(state) +
              " - Remaining: " + std::to_string(getItemCountToLoad()));
  }
  updated();
}

void LoadingManager::setUrl(const std::string& id, std::string url) {
  if (auto* e = entry(id)) e->url = std::move(url);
}

void LoadingManager::setObjectUrl(const std::string& id, std::string objectUrl) {
  if (auto* e = entry(id)) e->objectUrl = std::move(objectUrl);
}

// Returns the first entry with that url, or "" when there is none; an empty url never matches.
std::string LoadingManager::getIdByUrl(const std::string& url) const {
  for (const auto& e : list_)
    if (!url.empty() && e->url == url) return e->id;
  return {};
}

std::string LoadingManager::getIdByObjectUrl(const std::string& objectUrl) const {
  for (const auto& e : list_)
    if (!objectUrl.empty() && e->objectUrl == objectUrl) return e->id;
  return {};
}

// Applies only to the shared instance. With more levels left, the entry waits for `lodStep`;
// otherwise the instance finishes at once.
void LoadingManager::setObjectReady(const std::string& id) {
  auto* e = entry(id);
  if (!e || !e->itemInstance) return;
  refreshEntry(*e);
  if (e->itemInstance->hasMoreLodLevels())
    e->readyForLodIncrease = true;
  else
    e->itemInstance->markFinished();
}

void LoadingManager::updateInfo(const std::string& id) {
  if (auto* e = entry(id)) refreshEntry(*e);
}

// A plain mean over the entries, regardless of their size: one entry at 100 and one at 0 give 50.
double LoadingManager::getProgressPercent() const {
  if (list_.empty()) return 0;
  double sum = 0;
  for (const auto& e : list_) sum += e->progressPercent;
  return sum / static_cast<double>(list_.size());
}

// Returns {total, loaded}, in bytes.
std::pair<double, double> LoadingManager::getProgressBytes() const {
  double total = 0, loaded = 0;
  for (const auto& e : list_) {
    total += e->bytesTotal;
    loaded += e->bytesLoaded;
  }
  return {total, loaded};
}

// Counts every entry that has not reached DONE, including ones that have failed.
int LoadingManager::getItemCountToLoad() const {
  int n = 0;
  for (const auto& e : list_)
    if (e->state != LoadingState::DONE) ++n;
  return n;
}

// Negative when the measured usage exceeds the quota.
double LoadingManager::getGpuRamQuotaLeft() const { return gpuRamQuota_ - getTotalGpuRamUsage(); }

// Counts measured usage only; `lodStep` counts projected usage where it has one.
double LoadingManager::getTotalGpuRamUsage() const {
  double sum = 0;
  for (const auto& e : list_) sum += e->gpuRamUsage;
  return sum;
}

double LoadingManager::getTotalFilesize() const {
  double sum = 0;
  for (const auto& e : list_) sum += e->bytesTotal;
  return sum;
}

// ---- readiness

Pending<void> LoadingManager::waitForFinished(const std::string& itemId) {
  // Resolves at once only for an instance that is already Finished. Anything else is queued until
  // `onStateChanged` sees Finished, Error or Destroyed for that id, or the manager goes away, so
  // callers check for Error first, as `doLoad` does.
  Pending<void> p;
  auto* e = entry(itemId);
  if (e && e->itemInstance && e->itemInstance->state() == ReadyState::Finished) {
    p.resolve();
    return p;
  }
  finishedWaiters_[itemId].push_back(p);
  return p;
}

void LoadingManager::onStateChanged(ItemInstance* instance) {
  if (disposed_ || !instance) return;
  const ReadyState s = instance->state();
  // Failed or destroyed instances release their waiters too: they will never finish.
  if (s == ReadyState::Finished || s == ReadyState::Error || s == ReadyState::Destroyed) {
    auto it = finishedWaiters_.find(instance->getId());
    if (it != finishedWaiters_.end()) {
      // The list is taken out and erased before resolving, so a waiter that queues a new wait
      // starts a fresh list.
      auto waiters = std::move(it->second);
      finishedWaiters_.erase(it);
      for (auto& w : waiters) w.resolve();
    }
  }
  if (auto* e = entry(instance->getId())) {
    refreshEntry(*e);
    // Only the shared instance moves the entry to DONE; a private instance finishing does not.
    if (s == ReadyState::Finished && e->state != LoadingState::DONE && e->itemInstance.get() == instance)
      setProgress(e->id, LoadingState::DONE, 100);
  }
  scheduleReadinessCheck();
}

// Each call restarts a 10 ms timer, so a burst of events results in one check.
void LoadingManager::scheduleReadinessCheck() {
  if (disposed_) return;
  auto& clock = engine_.clock();
  if (readinessTimer_) clock.clearTimeout(readinessTimer_);
  readinessTimer_ = clock.setTimeout(10, [this] {
    readinessTimer_ = 0;
    checkReadiness();
  });
}

// Logs the root's tree in debug mode and then compares its aggregate state with Alive and
// Finished.
void LoadingManager::checkReadiness() {
  if (!root_) return;
  if (debugMode_) {
    log::info("Loading manager debug output");
    std::vector<std::string> lines;
    root_->debugTree(lines);
    for (const auto& l : lines) log::info(l);
  }
  const ReadyState s = root_->aggregateState();
  const double now = engine_.clock().nowMs();
  // Runs at most once until `reset`: with a start at 1000 ms and readiness at 3500 ms, it logs
  // 2.500 seconds.
  auto markReady = [&] {
    if (allReady_) return;
    allReady_ = true;
    secondsToReady_ = (now - startTime_) / 1000;
    log::info("[TIMING] Seconds to ready: " + formatSeconds(*secondsToReady_));
    engine_.eventBus().emit("loadingManager:readyForUse");
  };
  // Alive means ready for use. Finished means both ready and finished, so a tree that jumps
  // straight to Finished still emits both events, in that order.
  if (s == ReadyState::Alive) markReady();
  if (s == ReadyState::Finished) {
    markReady();
    if (!allFinished_) {
      allFinished_ = true;
      secondsToFinished_ = (now - startTime_) / 1000;
      log::info("[TIMING] Seconds to finished: " + formatSeconds(*secondsToFinished_));
      engine_.eventBus().emit("loadingManager:finishedForUse");
    }
  }
}

// ---- background loops

void LoadingManager::startLoops() {
  // Calling this again while the loops run does nothing.
  if (lodTimer_) return;
  auto& clock = engine_.clock();
  lodTimer_ = clock.setInterval(50, [this] { lodStep(); });
  cleanupTimer_ = clock.setInterval(1000, [this] { cleanupStep(); });
}

void LoadingManager::stopLoops() {
  auto& clock = engine_.clock();
  if (lodTimer_) clock.clearInterval(lodTimer_);
  if (cleanupTimer_) clock.clearInterval(cleanupTimer_);
  if (readinessTimer_) clock.clearTimeout(readinessTimer_);
  // Zero marks each timer as unset for the checks here and in `startLoops`.
  lodTimer_ = cleanupTimer_ = readinessTimer_ = 0;
}

namespace {

// A failed raise finishes the instance at its current level, so it stops waiting for detail it
// will not get.
Task<void> raiseLevel(std::shared_ptr<ItemInstance> instance) {
  try {
    co_await instance->increaseLodLevel();
  } catch (const std::exception& e) {
    log::error("Error raising the level of detail of " + instance->getId() + ": " + e.what());
    instance->markFinished();
  }
}

}  // namespace

void LoadingManager::lodStep() {
  // Detail is raised only after the whole tree is ready. The budget is the quota minus the sum of
  // actual or projected usage.
  if (!allReady_) return;
  double used = 0;
  for (const auto& e : list_) used += usageOf(*e);
  double left = gpuRamQuota_ - used;
  // A copy: finishing an instance may change the list through its events.
  auto entries = list_;
  for (const auto& e : entries) {
    if (!e->readyForLodIncrease) continue;
    // The flag is cleared before the attempt; `setObjectReady` sets it again once the raised level
    // reports ready.
    e->readyForLodIncrease = false;
    auto inst = e->itemInstance;
    if (!inst) continue;
    try {
      // With no budget left, the instance finishes at its current level.
      if (left <= 0) {
        inst->markFinished();
        continue;
      }
      const double next = inst->getNextLodLevelGpuMemUsage();
      // With a 100 MB quota and 90 MB in use, 10 MB is left: a next level of 6 MB is raised
      // (leaving 4), and a later entry needing 5 MB is finished instead.
      if (next <= left) {
        left -= next;
        e->projectedGpuRamUsage = next;
        spawn(engine_.executor(), raiseLevel(inst));
      } else {
        inst->markFinished();
      }
    } catch (const std::exception& ex) {
      log::error(std::string("LoadingManager: level of detail step failed for ") + e->id + ": " + ex.what());
    }
  }
}

void LoadingManager::cleanupStep() {
  const double now = engine_.clock().nowMs();
  bool removed = false, compositionGone = false;
  auto entries = list_;
  for (const auto& e : entries) {
    // Only shared instances without references or private instances, and with a recorded unused
    // time, are candidates.
    if (!e->itemInstance || !e->references.empty() || !e->itemPrivateInstances.empty() || !e->unusedSince) continue;
    // The instance must have been unused for strictly longer than the grace period.
    if (now - *e->unusedSince <= deletionGracePeriodMs_) continue;
    auto inst = e->itemInstance;
    try {
      inst->destroy();
    } catch (const std::exception& ex) {
      log::error("LoadingManager: Error while destroying item instance of " + e->id + ": " + ex.what());
    }
    removeItem(e->id);
    removed = true;
    compositionGone = compositionGone || inst->getType() == "Composition";
  }
  // The renderer refreshes its output options once, however many compositions went.
  if (compositionGone) engine_.renderer().refreshEditorOutputOptions();
  if (removed) updated();
}

void LoadingManager::setDeletionGracePeriod(double ms) {
  // Rejects negative values and NaN, since a NaN comparison is false.
  if (!(ms >= 0)) throw std::runtime_error("LoadingManager: The deletion grace period must be at least 0");
  deletionGracePeriodMs_ = ms;
}

// ---- play, report, end

namespace {

// Runs the instances one after another; a failure is logged and the next one still runs.
Task<void> forEachInstance(std::vector<std::shared_ptr<ItemInstance>> instances, bool play) {
  for (auto& inst : instances) {
    try {
      if (play)
        co_await inst->play();
      else
        co_await inst->stop();
    } catch (const std::exception& e) {
      log::error(std::string(play ? "Error playing " : "Error stopping ") + inst->getId() + ": " + e.what());
    }
  }
}

}  // namespace

Task<void> LoadingManager::play() {
  std::vector<std::shared_ptr<ItemInstance>> all;
  // Only shared instances are played or stopped; private ones are left alone.
  for (const auto& e : list_)
    if (e->itemInstance) all.push_back(e->itemInstance);
  return forEachInstance(std::move(all), true);
}

Task<void> LoadingManager::stop() {
  std::vector<std::shared_ptr<ItemInstance>> all;
  for (const auto& e : list_)
    if (e->itemInstance) all.push_back(e->itemInstance);
  return forEachInstance(std::move(all), false);
}

std::vector<std::string> LoadingManager::report() const {
  std::vector<std::string> lines;
  const std::string rule(36, '-');
  lines.push_back("Loading manager report:");
  lines.push_back(rule);
  double accumulated = 0;
  for (const auto& e : list_) {
    const double ms = e->loadingTimeMs + e->importTimeMs;
    accumulated += ms;
    auto t = typeById_.find(e->id);
    lines.push_back((e->item ? e->item->name : e->id) + " (" + (t == typeById_.end() ? std::string() : t->second) +
                    ") of size " + formatMs(e->bytesTotal) + ": " + loadingStateName(e->state) +
                    " (time: " + formatMs(ms) + "ms)");
  }
  char mib[64];
  // The total is rounded down to two decimals of MiB: 3.456 MiB prints "3.45".
  std::snprintf(mib, sizeof mib, "%.2f", std::floor(getTotalFilesize() / (1024.0 * 1024.0) * 100) / 100);
  lines.push_back("Items in list           : " + std::to_string(list_.size()));
  lines.push_back("Items remaining to load : " + std::to_string(getItemCountToLoad()));
  lines.push_back(std::string("Total filesize          : ") + mib + " MiB");
  lines.push_back("Accumulated time        : " + formatMs(accumulated) + " ms");
  lines.push_back("Total time              : " + formatMs(engine_.clock().nowMs() - startTime_) + " ms");
  lines.push_back(rule);
  return lines;
}

void LoadingManager::done() {
  // Writes the report to the info log.
  for (const auto& l : report()) log::info(l);
}

void LoadingManager::reset() {
  // Clears the bookkeeping without destroying instances, resolving waiters or unsubscribing; a
  // later `initFromItem` registers and starts again.
  stopLoops();
  list_.clear();
  byId_.clear();
  typeById_.clear();
  root_ = nullptr;
  allReady_ = allFinished_ = false;
  secondsToReady_.reset();
  secondsToFinished_.reset();
  startTime_ = engine_.clock().nowMs();
}

void LoadingManager::dispose() {
  // Returns at once when already disposed.
  if (disposed_) return;
  stopLoops();
  engine_.eventBus().offAllByOwner(this);
  disposed_ = true;
  // The entries are moved out and the maps cleared before any destroy runs, so nothing can look
  // them up while they are being torn down.
  auto entries = std::move(list_);
  list_.clear();
  byId_.clear();
  typeById_.clear();
  root_ = nullptr;
  for (auto& e : entries) {
    for (auto* inst : instancesOf(*e)) {
      try {
        // Unlike the destructor, this destroys the instances, skipping any that are already
        // Destroyed and logging any that throws.
        if (!inst->destroyed()) inst->destroy();
      } catch (const std::exception& ex) {
        log::error("LoadingManager: Error while destroying item instance of " + e->id + ": " + ex.what());
      }
    }
  }
  // Released waiters resume without a Finished instance; the map is emptied afterwards.
  for (auto& [id, waiters] : finishedWaiters_)
    for (auto& w : waiters) w.resolve();
  finishedWaiters_.clear();
}

}  // namespace q::engine
