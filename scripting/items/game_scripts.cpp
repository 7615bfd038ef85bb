#include "scripting/items/game_scripts.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"

namespace q::scripting {
namespace {

std::string what(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

Json sortedProps(Json props) {
  if (!props.is_array()) return Json::array();
  std::stable_sort(props.begin(), props.end(), [](const Json& a, const Json& b) {
    auto order = [](const Json& p) { return p.is_object() && p.contains("order") && p["order"].is_number() ? p["order"].get<double>() : 0.0; };
    return order(a) < order(b);
  });
  return props;
}

}  // namespace

GameScripts::GameScripts(ScriptEngine& scriptEngine) : se_(scriptEngine) {
  se_.moduleTemplateCodeLineOffset = templateLineOffset();
  listen();
}

GameScripts::~GameScripts() {
  *alive_ = false;
  EventBus& bus = engine().eventBus();
  for (const auto& [event, id] : subscriptions_) bus.off(event, id, this);
}

engine::Engine& GameScripts::engine() const { return se_.engine(); }

// ------------------------------------------------------------ script items

std::optional<GameScripts::ScriptSource> GameScripts::sourceOf(const std::string& itemId) const {
  auto* code = dynamic_cast<engine::CodeInstance*>(engine().getScript(itemId));
  if (!code) return std::nullopt;
  return ScriptSource{itemId, code->getName(), code->getCode()};
}

std::vector<SetterField> GameScripts::settersOf(const Json& props) const {
  std::vector<SetterField> out;
  bool hasNode = false;
  for (const auto& p : props) {
    if (!p.is_object()) continue;
    SetterField f{jsonString(p, "name"), jsonString(p, "type")};
    if (f.name.empty()) continue;
    hasNode |= f.name == "node";
    out.push_back(std::move(f));
  }
  // The node is always injected, whatever the class declares.
  if (!hasNode) out.insert(out.begin(), SetterField{"node", "node"});
  return out;
}

Json GameScripts::publicProperties(const std::string& itemId) const {
  auto it = props_.find(itemId);
  return it == props_.end() ? Json::array() : it->second;
}

void GameScripts::refreshImportedCode(const std::string& key) {
  auto inst = importInstances_.find(key);
  auto id = se_.importedLibPathMap().find(key);
  if (inst == importInstances_.end() || id == se_.importedLibPathMap().end()) return;
  if (auto* code = dynamic_cast<engine::CodeInstance*>(inst->second.get()))
    se_.importedLibsMap()[id->second] = prepareScriptCode(code->getCode(), id->second).code;
}

void GameScripts::spawnMissingImports(const std::string& code, const std::string& importerId) {
  for (const auto& path : findImports(code)) {
    const std::string key = importKey(importerId, path);
    if (se_.importedLibsPromises().count(key)) {
      refreshImportedCode(key);
      continue;
    }
    Pending<void> done;
    se_.importedLibsPromises().emplace(key, done);
    inFlight_.push_back(done);
    spawn(engine().executor(), loadImport(this, alive_, key, importerId, path, done));
  }
}

Task<void> GameScripts::loadImports(std::string code, std::string importerItemId) {
  std::vector<Pending<void>> waits;
  for (const auto& path : findImports(code)) {
    const std::string key = importKey(importerItemId, path);
    auto it = se_.importedLibsPromises().find(key);
    if (it != se_.importedLibsPromises().end()) {
      refreshImportedCode(key);
      waits.push_back(it->second);
      continue;
    }
    Pending<void> done;
    se_.importedLibsPromises().emplace(key, done);
    inFlight_.push_back(done);
    waits.push_back(done);
    spawn(engine().executor(), loadImport(this, alive_, key, importerItemId, path, done));
  }
  for (auto& w : waits) co_await w.wait();
}

// One import: the item at the path, loaded as a script, prepared under its
// own id. Its own imports are started but not awaited, so imports that
// import each other never wait on one another.
Task<void> GameScripts::loadImport(GameScripts* self, std::shared_ptr<bool> alive, std::string key,
                                   std::string importerId, std::string path, Pending<void> done) {
  try {
    engine::Engine& eng = self->engine();
    auto find = eng.itemRepo().loadItemByRelativePath(importerId, path);
    model::PreparedItem* item = co_await std::move(find);
    if (!*alive) {
      done.resolve();
      co_return;
    }
    if (!item) throw std::runtime_error("no item at that path");
    if (item->type != "Script") throw std::runtime_error("the item at that path is a " + item->type);
    std::string ref = "import:" + key;
    auto load = eng.loadingManager().loadScript(ref, item);
    std::shared_ptr<engine::ItemInstance> inst = co_await std::move(load);
    if (!*alive) {
      done.resolve();
      co_return;
    }
    auto* code = dynamic_cast<engine::CodeInstance*>(inst.get());
    if (!code) throw std::runtime_error("it did not load as a script");
    // A shared instance may still be reading its file.
    for (int i = 0; i < 500 && !code->loaded() && *alive; ++i) co_await eng.clock().sleep(10);
    if (!*alive) {
      done.resolve();
      co_return;
    }
    self->importInstances_[key] = inst;
    self->se_.importedLibPathMap()[key] = item->id;
    self->se_.importedLibsMap()[item->id] = prepareScriptCode(code->getCode(), item->id).code;
    self->spawnMissingImports(code->getCode(), item->id);
  } catch (const std::exception& e) {
    log::warn("Could not load the import '" + path + "' of script " + importerId + ": " + e.what());
  }
  done.resolve();
}

Json GameScripts::getPublicProperties(const std::string& code, const std::string& name, const std::string& itemId) {
  if (code.empty()) return Json::array();  // not loaded yet: nothing to read
  spawnMissingImports(code, itemId);
  PreparedCode prepared = prepareScriptCode(code, itemId);
  se_.scriptLocOffsets()[name] = prepared.locOffset;
  Json result = se_.getPublicProperties(prepared.code, name, itemId);
  // Taken whether the class answers the list itself or {props: [...]}.
  if (result.is_object() && result.contains("props") && result["props"].is_object() &&
      result["props"].contains("props"))
    result["props"] = Json(result["props"]["props"]);
  if (!result.is_object() || result.contains("error") || !result.contains("props") || !result["props"].is_array()) {
    std::string why = result.is_object() && result.contains("error") ? jsonString(result, "error") : "no properties";
    log::warn("Script '" + name + "' compilation failed: " + se_.correctScriptLocs(why));
    return Json::array();
  }
  Json props = sortedProps(result["props"]);
  log::info("Script '" + name + "' compilation successful. Props found: " + std::to_string(props.size()));
  return props;
}

void GameScripts::applyFields(const std::string& itemId, const Json& props) {
  Json defs = Json::array();
  for (const auto& p : props) {
    if (!p.is_object()) continue;
    defs.push_back({{"name", jsonString(p, "name")},
                    {"type", jsonString(p, "type")},
                    {"defaultValue", p.contains("defaultValue") ? p["defaultValue"] : Json()},
                    {"info", jsonString(p, "info")}});
  }
  model::ItemRepo& repo = engine().itemRepo();
  std::vector<model::ScriptInstance*> records;
  for (model::PreparedItem* item : repo.getLoadedItems())
    for (auto& f : item->fieldInstances.fields)
      model::forEachBlock(f.blocks, [&](model::Block& b) {
        for (auto& s : b.scripts)
          if (s && ((s->item && s->item->id == itemId) || s->itemId == Json(itemId))) records.push_back(s.get());
      });
  for (auto* s : records) repo.createFieldsFromDefinition(*s, defs);
}

bool GameScripts::prepareAndRegister(const ScriptSource& source, bool create) {
  Json props = getPublicProperties(source.code, source.name, source.id);
  props_[source.id] = props;
  applyFields(source.id, props);
  PreparedCode prepared = prepareScriptCode(source.code, source.id, settersOf(props));
  if (create) {
    if (!se_.createScript(source.id, prepared.code, prepared.breakpointsOffset, source.name)) {
      log::error("Could not create script: " + source.id);
      return false;
    }
  } else if (!se_.updateScript(source.id, prepared.code, prepared.breakpointsOffset)) {
    log::error("Could not update script: " + source.id);
    return false;
  }
  registered_.insert(source.id);
  se_.scriptLocOffsets()[source.name] = prepared.locOffset;
  return true;
}

Task<bool> GameScripts::createScript(std::string itemId) {
  co_await se_.waitForLua();
  auto source = sourceOf(itemId);
  if (!source) co_return false;
  co_await loadImports(source->code, itemId);
  // The code may have changed while the imports loaded.
  source = sourceOf(itemId);
  if (!source) co_return false;
  co_return prepareAndRegister(*source, !se_.hasScript(itemId));
}

bool GameScripts::updateScript(const std::string& itemId) {
  auto source = sourceOf(itemId);
  if (!source) return false;
  return prepareAndRegister(*source, false);
}

void GameScripts::deleteScript(const std::string& itemId) {
  if (!se_.initialized()) return;
  std::string name;
  if (auto source = sourceOf(itemId)) name = source->name;
  se_.deleteScript(itemId);
  registered_.erase(itemId);
  props_.erase(itemId);
  if (!name.empty()) se_.scriptLocOffsets().erase(name);
}

Task<void> GameScripts::registerScript(GameScripts* self, std::shared_ptr<bool> alive, std::string itemId) {
  try {
    auto task = self->createScript(itemId);
    co_await std::move(task);
  } catch (const std::exception& e) {
    if (*alive) log::error("Could not create script: " + itemId + ": " + e.what());
  }
  if (*alive) self->registering_.erase(itemId);
}

Task<void> GameScripts::rescanScript(GameScripts* self, std::shared_ptr<bool> alive, std::string itemId,
                                     std::string code) {
  try {
    auto imports = self->loadImports(code, itemId);
    co_await std::move(imports);
    if (!*alive) co_return;
    auto source = self->sourceOf(itemId);
    if (!source) co_return;
    Json props = self->getPublicProperties(source->code, source->name, itemId);
    self->props_[itemId] = props;
    self->applyFields(itemId, props);
  } catch (const std::exception& e) {
    if (*alive) log::error("Could not read the properties of script " + itemId + ": " + e.what());
  }
}

bool GameScripts::usedByRecords(const std::string& itemId) const {
  bool used = false;
  for (model::PreparedItem* item : engine().itemRepo().getLoadedItems())
    for (auto& f : item->fieldInstances.fields)
      model::forEachBlock(f.blocks, [&](model::Block& b) {
        for (auto& s : b.scripts)
          used = used || (s && ((s->item && s->item->id == itemId) || s->itemId == Json(itemId)));
      });
  return used;
}

void GameScripts::ensureRegistered(const std::string& itemId) {
  if (registered_.count(itemId) || registering_.count(itemId) || !sourceOf(itemId)) return;
  registering_.insert(itemId);
  Pending<void> done;
  inFlight_.push_back(done);
  spawn(engine().executor(), registerScript(this, alive_, itemId), [done](std::exception_ptr) mutable { done.resolve(); });
}

void GameScripts::scriptsChanged() {
  std::set<std::string> present;
  for (engine::ItemInstance* inst : engine().getScripts()) {
    const std::string id = inst->getId();
    present.insert(id);
    // Scripts only imported by others are modules, not behaviours.
    if (usedByRecords(id)) ensureRegistered(id);
  }
  std::vector<std::string> gone;
  for (const auto& id : registered_)
    if (!present.count(id)) gone.push_back(id);
  for (const auto& id : gone) deleteScript(id);
}

Task<void> GameScripts::whenIdle() {
  // Waiting may start more (imports of imports): wait until none is left.
  while (true) {
    std::vector<Pending<void>> open;
    for (auto& p : inFlight_)
      if (!p.settled()) open.push_back(p);
    inFlight_ = open;
    if (open.empty()) co_return;
    for (auto& p : open) co_await p.wait();
  }
}

// ------------------------------------------------------------- instances

std::string GameScripts::createInstance(ScriptRunner& runner) {
  const std::string itemId = runner.getScriptItemId();
  if (!se_.hasScript(itemId)) throw std::runtime_error("Script not found: " + itemId);
  const std::string id = se_.createInstance(itemId);
  if (id.empty()) throw std::runtime_error("Could not load script");
  runners_[id] = &runner;
  for (const auto& [name, field] : runner.getInjectedFields()) {
    if (field.value.is_null()) continue;
    Json payload = field.value;
    if (name == "node" && field.type == "String")
      payload = {{"scriptName", runner.getScriptItemName()}, {"value", field.value}, {"scriptId", id}};
    const std::string setter = "__set_object_" + name;
    try {
      if (se_.functionExists(id, setter)) se_.callFunctionWithObject(id, setter, payload);
    } catch (const std::exception& e) {
      log::error("Could not inject the field '" + name + "' into script " + runner.getScriptItemName() + ": " +
                 e.what());
    }
  }
  return id;
}

void GameScripts::deleteInstance(const std::string& instanceId) {
  if (se_.functionExists(instanceId, "__dispose_behaviour"))
    se_.callFunctionWithObject(instanceId, "__dispose_behaviour");
  se_.deleteInstance(instanceId);
  runners_.erase(instanceId);
}

ScriptRunner* GameScripts::runnerOf(const std::string& instanceId) const {
  auto it = runners_.find(instanceId);
  return it == runners_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------ script map

const ScriptEntry* GameScripts::entry(const std::string& scriptRecordId) const {
  auto it = entries_.find(scriptRecordId);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::vector<const ScriptEntry*> GameScripts::entries() const {
  std::vector<const ScriptEntry*> out;
  for (const auto& [id, e] : entries_) out.push_back(e.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->order < b->order; });
  return out;
}

bool GameScripts::addScript(engine::SgItem& node, model::ScriptInstance& script, bool duringBuild) {
  if (entries_.count(script.id)) {
    log::error("Trying to add script to player which is already active!");
    return false;
  }
  // An empty script slot (no Script item linked yet) runs nothing.
  if (!script.item && script.itemId.is_null()) return true;
  const std::string itemId =
      script.item ? script.item->id : (script.itemId.is_string() ? script.itemId.get<std::string>() : std::string());
  auto source = sourceOf(itemId);
  if (!source) {
    log::error("Script missing from item script");
    return false;
  }
  if (source->code.empty()) return true;
  // A script item first met while playing is registered now.
  if (!se_.hasScript(itemId) && !prepareAndRegister(*source, true)) return false;

  auto e = std::make_unique<ScriptEntry>();
  e->id = script.id;
  e->name = source->name;
  e->itemId = itemId;
  e->code = source->code;
  e->parentItem = &node;
  e->nodeLife = node.life();
  e->meta = &script;
  e->order = nextOrder_++;
  e->runner = std::make_unique<ScriptRunner>(this);
  e->runner->setNode(node.getId());
  std::vector<std::pair<std::string, InjectedField>> fields;
  for (const auto& f : script.fields)
    if (f) fields.emplace_back(f->name, InjectedField{f->datatype, f->value});
  e->runner->setInjectedFields(fields);
  try {
    e->runner->loadCode({itemId, source->name, source->code});
  } catch (const std::exception& x) {
    log::error(std::string(x.what()) + " (" + source->name + " on " + node.getDisplayName() + ")");
    return false;
  }
  e->scriptId = e->runner->getScriptId();
  if (!duringBuild && !script.deferInitCall) {
    e->runner->callFunction("_init");
    e->initialized = true;
  } else if (!duringBuild) {
    // A copy's scripts start together once the whole copy is there: the
    // repository announces them one after another in one go.
    deferred_.push_back(script.id);
    if (deferred_.size() == 1) spawn(engine().executor(), initDeferred(this, alive_));
  }
  ScriptEntry& stored = *e;
  entries_[script.id] = std::move(e);
  engine().eventBus().emit(PlayerScriptEntryAdded{stored.id, stored.name, stored.scriptId, node.getId(), itemId});
  return true;
}

Task<void> GameScripts::initDeferred(GameScripts* self, std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  std::vector<std::string> ids = std::move(self->deferred_);
  self->deferred_.clear();
  for (const auto& id : ids) self->initializeScript(id);
}

void GameScripts::initializeScript(const std::string& scriptRecordId) {
  auto it = entries_.find(scriptRecordId);
  if (it == entries_.end() || it->second->initialized) return;
  ScriptEntry& e = *it->second;
  e.initialized = true;
  e.runner->callFunction("_init");
  if (e.meta) e.meta->deferInitCall = false;
}

void GameScripts::destroyEntry(ScriptEntry& entry) {
  try {
    entry.runner->destroy();
  } catch (const std::exception& e) {
    log::error(std::string("Error removing script: ") + e.what());
  }
}

void GameScripts::removeScript(const std::string& scriptRecordId) {
  auto it = entries_.find(scriptRecordId);
  if (it == entries_.end()) {
    log::warn("Trying to remove script from player which is not known!");
    return;
  }
  std::unique_ptr<ScriptEntry> e = std::move(it->second);
  entries_.erase(it);
  destroyEntry(*e);
}

void GameScripts::setScriptEnabled(const std::string& scriptRecordId, bool enabled) {
  auto it = entries_.find(scriptRecordId);
  if (it == entries_.end()) {
    log::warn("Trying to enable/disable a script from player which is not known!");
    return;
  }
  it->second->runner->setEnabled(enabled);
}

void GameScripts::removeEntriesOfBlock(const model::Block& block) {
  for (const auto& s : block.scripts)
    if (s && entries_.count(s->id)) removeScript(s->id);
  for (const auto& child : block.blocks)
    if (child) removeEntriesOfBlock(*child);
}

void GameScripts::sceneActivated(const std::string& graphId) {
  engine::SceneGraph* graph = engine().mainSceneGraphCollection().getSceneGraphById(graphId);
  if (!graph) return;
  std::vector<std::pair<engine::SgItem*, model::ScriptInstance*>> scripts;
  graph->forEachItem([&scripts](engine::SgItem& node) {
    for (model::ScriptInstance* s : node.getScripts())
      if (s) scripts.emplace_back(&node, s);
  });
  for (auto& [node, script] : scripts)
    if (!entries_.count(script->id)) addScript(*node, *script);
}

void GameScripts::sceneDeactivated(const std::string& graphId) {
  // The graph is gone by now: its nodes' entries are those whose node died.
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_) {
    const bool alive = e->nodeLife && *e->nodeLife && e->parentItem;
    if (!alive || e->parentItem->sceneGraph().id() == graphId) ids.push_back(id);
  }
  for (const auto& id : ids) removeScript(id);
}

void GameScripts::nodeActiveChanged(const std::string& blockId, bool active) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : entries_)
    if (e->meta && e->meta->block && e->meta->block->id == blockId) ids.push_back(id);
  for (const auto& id : ids) setScriptEnabled(id, active);
}

bool GameScripts::startScripts(const std::vector<engine::SgItem*>& nodes, std::string& error) {
  if (!entries_.empty()) stopScripts();
  playing_ = true;
  // Every script item of the nodes starts on its latest code and fields.
  std::set<std::string> prepared;
  for (engine::SgItem* node : nodes)
    for (model::ScriptInstance* s : node->getScripts()) {
      if (!s || !s->item || !prepared.insert(s->item->id).second) continue;
      if (auto source = sourceOf(s->item->id)) prepareAndRegister(*source, !se_.hasScript(s->item->id));
    }
  for (engine::SgItem* node : nodes) {
    const std::vector<model::ScriptInstance*> scripts = node->getScripts();
    for (model::ScriptInstance* s : scripts) {
      if (!s || addScript(*node, *s, true)) continue;
      error = "the script map could not be built";
      stopScripts();
      return false;
    }
  }
  // Every instance exists before any `_init` runs.
  for (const ScriptEntry* e : entries()) initializeScript(e->id);
  return true;
}

void GameScripts::stopScripts() {
  deferred_.clear();
  std::vector<const ScriptEntry*> all = entries();
  for (const ScriptEntry* e : all) destroyEntry(*const_cast<ScriptEntry*>(e));
  entries_.clear();
  playing_ = false;
}

void GameScripts::pauseScripts() {
  for (const ScriptEntry* e : entries())
    if (e->initialized && e->runner->enabled()) e->runner->callFuncIfExists("onpause");
}

void GameScripts::resumeScripts() {
  for (const ScriptEntry* e : entries())
    if (e->initialized && e->runner->enabled()) e->runner->callFuncIfExists("onresume");
}

Json GameScripts::activeScripts() {
  Json out = Json::object();
  for (const auto& [id, e] : entries_) {
    const bool alive = e->nodeLife && *e->nodeLife && e->parentItem;
    out[e->scriptId] = alive && e->parentItem->isActive() && e->parentItem->allAncestorsAreActive();
  }
  return out;
}

bool GameScripts::wantsGui() const {
  for (const auto& [id, e] : entries_)
    if (e->initialized && e->runner->enabled() && se_.methodExists(e->scriptId, "rendergui")) return true;
  return false;
}

void GameScripts::afterReset() {
  // The Lua state is new: whatever instances remained are gone with it.
  runners_.clear();
  entries_.clear();
}

// -------------------------------------------------------------- listening

void GameScripts::listen() {
  EventBus& bus = engine().eventBus();
  auto keep = [this](std::string_view event, ListenerId id) { subscriptions_.emplace_back(std::string(event), id); };
  keep(engine::EngineScriptsChanged::name,
       bus.on<engine::EngineScriptsChanged>([this](const engine::EngineScriptsChanged&) { scriptsChanged(); }, this));
  keep(engine::ScriptCodeUpdated::name, bus.on<engine::ScriptCodeUpdated>(
                                            [this](const engine::ScriptCodeUpdated& e) {
                                              spawn(engine().executor(), rescanScript(this, alive_, e.id, e.code));
                                            },
                                            this));
  keep(model::ItemRepoScriptAdded::name, bus.on<model::ItemRepoScriptAdded>(
                                             [this](const model::ItemRepoScriptAdded& e) {
                                               if (!e.record || !e.record->script) return;
                                               if (!playing_) {
                                                 if (e.record->script->item) ensureRegistered(e.record->script->item->id);
                                                 return;
                                               }
                                               auto found = engine().activeSceneGraphCollection().findItemByBlockId(
                                                   e.record->elementId);
                                               if (found.node) addScript(*found.node, *e.record->script);
                                             },
                                             this));
  keep(model::ItemRepoScriptDeleted::name, bus.on<model::ItemRepoScriptDeleted>(
                                               [this](const model::ItemRepoScriptDeleted& e) {
                                                 if (!playing_ || !e.record) return;
                                                 for (const auto& id : e.record->elementsToDelete)
                                                   if (entries_.count(id)) removeScript(id);
                                               },
                                               this));
  keep(model::ItemRepoScriptItemChanged::name,
       bus.on<model::ItemRepoScriptItemChanged>(
           [this](const model::ItemRepoScriptItemChanged& e) {
             if (!e.record || !e.record->script) return;
             if (!playing_) {
               if (e.record->script->item) ensureRegistered(e.record->script->item->id);
               return;
             }
             model::ScriptInstance& script = *e.record->script;
             if (entries_.count(script.id)) removeScript(script.id);
             auto found = engine().activeSceneGraphCollection().findItemByScriptId(script.id);
             if (found.node) addScript(*found.node, script);
           },
           this));
  keep(model::ItemRepoBlockDeleted::name, bus.on<model::ItemRepoBlockDeleted>(
                                              [this](const model::ItemRepoBlockDeleted& e) {
                                                if (playing_ && e.record && e.record->block)
                                                  removeEntriesOfBlock(*e.record->block);
                                              },
                                              this));
  keep("project:sceneActivated", bus.on("project:sceneActivated", [this](const EventArgs& a) {
         if (auto id = eventArg<std::string>(a, 0); id && playing_) sceneActivated(*id);
       }, this));
  keep("project:sceneDeactivated", bus.on("project:sceneDeactivated", [this](const EventArgs& a) {
         if (auto id = eventArg<std::string>(a, 0); id && playing_) sceneDeactivated(*id);
       }, this));
  keep(model::ItemRepoFieldChanged::name,
       bus.on<model::ItemRepoFieldChanged>(
           [this](const model::ItemRepoFieldChanged& e) {
             if (!playing_ || !e.record || !e.record->block || e.record->fieldName != "Active") return;
             nodeActiveChanged(e.record->block->id, model::truthy(e.record->value));
           },
           this));
}

}  // namespace q::scripting
