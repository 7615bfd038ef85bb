#include "scripting/host/script_runtime.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/sg_item.hpp"
#include "scripting/host/script_engine.hpp"

namespace q::scripting {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Task<void> settleFrom(Task<Json> task, Pending<Json> done) {
  try {
    Json v = co_await std::move(task);
    done.resolve(std::move(v));
  } catch (...) {
    done.reject(std::current_exception());
  }
}

}  // namespace

// ---- LibAnswer, CallContext, RuntimeLibrary

Pending<Json> LibAnswer::promise(Executor ex) {
  if (!promise_) {
    Pending<Json> p;
    if (task_) {
      spawn(ex, settleFrom(std::move(*task_), p));
      task_.reset();
    } else {
      p.resolve(value_);
    }
    promise_ = p;
  }
  return *promise_;
}

engine::Engine& CallContext::engine() const { return *runtime.engine(); }
engine::LoadingManager& CallContext::loadingManager() const { return runtime.engine()->loadingManager(); }
model::ItemRepo& CallContext::itemRepo() const { return runtime.engine()->itemRepo(); }
ScriptEngine& CallContext::scriptEngine() const { return *runtime.scriptEngine(); }

RuntimeLibrary::~RuntimeLibrary() = default;

engine::Engine& RuntimeLibrary::engine() const { return *runtime_->engine(); }
engine::LoadingManager& RuntimeLibrary::loadingManager() const { return runtime_->engine()->loadingManager(); }
model::ItemRepo& RuntimeLibrary::itemRepo() const { return runtime_->engine()->itemRepo(); }

void RuntimeLibrary::keepInstance(std::string referenceId, std::shared_ptr<engine::ItemInstance> instance) {
  if (instance) kept_.emplace_back(std::move(referenceId), std::move(instance));
}

void RuntimeLibrary::dispose() {
  auto kept = std::move(kept_);
  kept_.clear();
  for (auto& [ref, instance] : kept) {
    if (runtime_) runtime_->forget(instance.get());
    if (runtime_ && runtime_->engine()) runtime_->engine()->loadingManager().unload(ref, instance.get());
  }
}

Json RuntimeLibrary::toEngineOptions(const Json& options) const {
  if (!options.is_object()) return options;
  Json out = Json::object();
  for (const auto& [key, value] : options.items()) {
    std::string k = key;
    if (!k.empty() && std::islower(static_cast<unsigned char>(k[0]))) k[0] = char(std::toupper(k[0]));
    // A Lua object (item or scene node) stands for the engine object's id.
    if (value.is_object() && (value.contains("_handle") || value.value("_isHandle", false)) && runtime_) {
      std::int64_t h = ScriptRuntime::handleFrom(value);
      if (auto* node = runtime_->nodeOf(h)) {
        out[k] = node->getId();
        continue;
      }
      if (auto* item = runtime_->itemOf(h)) {
        out[k] = item->getId();
        continue;
      }
    }
    out[k] = value;
  }
  return out;
}

// ---- ScriptRuntime

ScriptRuntime::ScriptRuntime(engine::Engine* engine, ScriptEngine* scriptEngine)
    : engine_(engine), scriptEngine_(scriptEngine) {}

ScriptRuntime::~ScriptRuntime() = default;

void ScriptRuntime::add(std::unique_ptr<RuntimeLibrary> library) {
  if (!library) return;
  if (this->library(library->name())) {
    log::error("Runtime library '" + library->name() + "' is registered twice; the second is ignored");
    return;
  }
  library->runtime_ = this;
  RuntimeLibrary* raw = library.get();
  fnStore_[raw] = raw->functions();
  std::vector<NameTable<LibFn>::Entry> entries;
  for (auto& [name, fn] : fnStore_[raw]) entries.emplace_back(name, fn);
  fnTables_[raw] = std::make_unique<NameTable<LibFn>>(std::move(entries));
  libraries_.push_back(std::move(library));
  buildTable();
}

void ScriptRuntime::buildTable() {
  std::vector<NameTable<RuntimeLibrary*>::Entry> entries;
  for (auto& lib : libraries_) entries.emplace_back(lib->name(), lib.get());
  libTable_ = std::make_unique<NameTable<RuntimeLibrary*>>(std::move(entries));
}

RuntimeLibrary* ScriptRuntime::library(std::string_view name) const {
  if (!libTable_) return nullptr;
  auto* found = libTable_->find(name);
  return found ? *found : nullptr;
}

std::vector<std::string> ScriptRuntime::libraryNames() const {
  std::vector<std::string> names;
  if (libTable_)
    for (const auto& [name, lib] : *libTable_) names.emplace_back(name);
  return names;
}

LibAnswer ScriptRuntime::dispatch(std::string_view target, const Json& payload, std::span<MessageBuffer> buffers,
                                  const std::string& scriptId) {
  auto dot = target.find('.');
  std::string_view libName = target.substr(0, dot);
  std::string_view fnName = dot == std::string_view::npos ? std::string_view() : target.substr(dot + 1);
  RuntimeLibrary* lib = library(libName);
  if (!lib) {
    log::error("Unknown lib: " + std::string(libName));
    return {};
  }
  const LibFn* fn = fnTables_[lib]->find(fnName);
  if (!fn) {
    log::error("Unknown func " + std::string(fnName) + " in lib " + std::string(libName));
    return {};
  }
  std::string targetText(target);
  CallContext ctx{payload, buffers, scriptId, targetText, *this};
  try {
    return (*fn)(ctx);
  } catch (const std::exception& e) {
    log::error("Error calling '" + targetText + "' from Lua: " + e.what());
    return {};
  }
}

// ---- handles

void ScriptRuntime::cannotHandle() { log::error("Can only create object handles of SgItem or Item!"); }

Json ScriptRuntime::handleOf(engine::SgItem* node) {
  if (!node) return -1;
  std::int64_t h = 0;
  auto it = handles_.find(node);
  if (it != handles_.end()) {
    // A node made where a gone one lived is another object.
    auto e = objects_.find(it->second);
    if (e != objects_.end() && e->second.life && !*e->second.life) {
      forget(node);
      it = handles_.end();
    }
  }
  if (it != handles_.end()) {
    h = it->second;
  } else {
    h = nextHandle_++;
    handles_[node] = h;
    objects_[h] = Entry{node, node->life()};
    byObjectId_["sg:" + node->getId()] = h;
  }
  Json j;
  j["_isHandle"] = true;
  j["id"] = h;
  j["type"] = "sg" + lower(node->getType());
  j["basetype"] = "sceneobject";
  j["nodeId"] = node->getId();
  return j;
}

Json ScriptRuntime::handleOf(engine::ItemInstance* item) {
  if (!item) return -1;
  std::int64_t h = 0;
  auto it = handles_.find(item);
  if (it != handles_.end()) {
    h = it->second;
  } else {
    h = nextHandle_++;
    handles_[item] = h;
    objects_[h] = Entry{item, nullptr};
    byObjectId_["item:" + item->getId()] = h;
  }
  Json j;
  j["_isHandle"] = true;
  j["id"] = h;
  j["type"] = lower(item->getType());
  j["basetype"] = "item";
  return j;
}

std::int64_t ScriptRuntime::handleNumber(const void* object) const {
  auto it = handles_.find(object);
  return it == handles_.end() ? 0 : it->second;
}

engine::SgItem* ScriptRuntime::nodeOf(std::int64_t handle) const {
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  if (it->second.life && !*it->second.life) return nullptr;  // the node is gone
  auto* node = std::get_if<engine::SgItem*>(&it->second.object);
  return node ? *node : nullptr;
}

engine::ItemInstance* ScriptRuntime::itemOf(std::int64_t handle) const {
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  auto* item = std::get_if<engine::ItemInstance*>(&it->second.object);
  return item ? *item : nullptr;
}

std::int64_t ScriptRuntime::handleFrom(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return std::int64_t(value.get<double>());
  if (value.is_object()) {
    for (const char* key : {"_handle", "id"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_number()) return handleFrom(*it);
    }
  }
  return 0;
}

void ScriptRuntime::forget(const void* object) {
  auto it = handles_.find(object);
  if (it == handles_.end()) return;
  objects_.erase(it->second);
  for (auto b = byObjectId_.begin(); b != byObjectId_.end();)
    b = b->second == it->second ? byObjectId_.erase(b) : std::next(b);
  handles_.erase(it);
}

// ---- snapshots and animations

int ScriptRuntime::addSnapshot(Json snapshot) {
  int id = nextSnapshot_++;
  snapshots_[id] = std::move(snapshot);
  return id;
}
const Json* ScriptRuntime::snapshot(int id) const {
  auto it = snapshots_.find(id);
  return it == snapshots_.end() ? nullptr : &it->second;
}
void ScriptRuntime::removeSnapshot(int id) { snapshots_.erase(id); }
int ScriptRuntime::addAnimation(RunningAnimation animation) {
  int id = nextAnimation_++;
  animations_[id] = std::move(animation);
  return id;
}
void ScriptRuntime::removeAnimation(int id) { animations_.erase(id); }

void ScriptRuntime::dispose() {
  handles_.clear();
  objects_.clear();
  byObjectId_.clear();
  nextHandle_ = 1;
  snapshots_.clear();
  nextSnapshot_ = 1;
  auto animations = std::move(animations_);
  animations_.clear();
  nextAnimation_ = 1;
  for (auto& [id, a] : animations) {
    try {
      if (a.cancel) a.cancel();
    } catch (const std::exception& e) {
      log::error(std::string("Cancelling a script animation failed: ") + e.what());
    }
  }
  for (auto& lib : libraries_) {
    try {
      lib->dispose();
    } catch (const std::exception& e) {
      log::error("Disposing runtime library '" + lib->name() + "' failed: " + e.what());
    }
  }
}

}  // namespace q::scripting
