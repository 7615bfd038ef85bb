#include "scripting/host/script_engine.hpp"

#include <cctype>
#include <stdexcept>

#include "core/asset_table.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/player/player.hpp"
#include "engine/profiler.hpp"
#include "platform/event_bus.hpp"
#include "scripting/host/message_codec.hpp"
#include "scripting/items/script_template.hpp"

namespace q::scripting {

namespace {

constexpr const char* kPrefix = "[LUA]: ";

std::string what(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

ScriptEngine::ScriptEngine(engine::Engine& engine, ScriptEngineOptions options)
    : engine_(engine), options_(options), runtime_(std::make_unique<ScriptRuntime>(&engine, this)) {
  lua_.setLimits(options_.limits);
  lua_.setOutput([this](std::string_view line) { log::info(kPrefix + correctScriptLocs(std::string(line))); },
                 [this](std::string_view line) { log::error(kPrefix + correctScriptLocs(std::string(line))); });
  lua_.setModuleProvider([this](const std::string& name) { return requireModule(name); });
  lua_.setSyncCall([this](const result::Call& call) { return answerCall(call); });
  registerHostLibraries(*runtime_);
  registerCoreLibraries(*runtime_);
  registerSceneLibraries(*runtime_);
  registerItemLibraries(*runtime_);
  items_ = makeScriptItems(*this);
}

ScriptEngine::~ScriptEngine() {
  // Without an explicit destroy (the engine's shutdown), the engine may be
  // half gone already: close the state, but ask nothing of the engine.
  if (!destroyed_) {
    destroyed_ = true;
    items_.reset();
    if (lua_.initialized()) lua_.script_engine_shutdown();
  }
}

ScriptEngine* ScriptEngine::install(engine::Engine& engine, ScriptEngineOptions options) {
  auto owned = std::make_unique<ScriptEngine>(engine, options);
  ScriptEngine* raw = owned.get();
  engine.setScriptHost(std::move(owned));
  return raw;
}

// ---- start and reset

std::optional<std::string> ScriptEngine::globalCode() {
  if (!globalCode_) {
    auto asset = AssetTable::embedded().find("/lua/global_init.lua");
    if (!asset) return std::nullopt;
    globalCode_ = std::move(asset->data);
  }
  return globalCode_;
}

bool ScriptEngine::resetState() {
  lua_.script_engine_shutdown();
  auto code = globalCode();
  if (!code) log::error("The global init code is missing from the asset table");
  return lua_.script_engine_init(code ? *code : std::string()) == 0;
}

Task<void> ScriptEngine::init() {
  if (initialized_ || destroyed_) co_return;
  if (!resetState()) throw std::runtime_error("Script engine could not create a state!");
  initialized_ = true;
  log::info("Scripting initialized");
}

Task<void> ScriptEngine::waitForLua() {
  while (!initialized_ && !destroyed_) co_await engine_.clock().sleep(100);
}

void ScriptEngine::reset() {
  if (destroyed_) return;
  eventListeners_.clear();
  if (!resetState()) {
    log::error("Script engine could not create a state!");
    return;
  }
  initialized_ = true;
  try {
    runtime_->dispose();
  } catch (const std::exception& e) {
    log::error(std::string("Error disposing the script runtime: ") + e.what());
  }
  promises_.clear();
  ++generation_;
  funcExistsMap_.clear();
  callFunc("__clearEvents");
  callFunc("__clearBehaviours");
  callFunc("__init");
  callFunc("__testmemory");
  if (items_) items_->afterReset();
}

void ScriptEngine::destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  ++generation_;
  if (items_) items_.reset();
  promises_.clear();
  eventListeners_.clear();
  try {
    runtime_->dispose();
  } catch (const std::exception& e) {
    log::error(std::string("Error disposing the script runtime: ") + e.what());
  }
  if (lua_.initialized()) lua_.script_engine_shutdown();
  initialized_ = false;
}

// ---- modules

const std::string* ScriptEngine::builtInModule(const std::string& name) {
  auto it = libs_.find(name);
  if (it != libs_.end()) return &it->second;
  if (name.rfind("engine/", 0) != 0 && name != "engine") return nullptr;
  // Names map to files; nothing may climb out of the module folder.
  if (name.find("..") != std::string::npos) return nullptr;
  auto asset = AssetTable::embedded().find("/lua/" + name + ".lua");
  if (!asset) return nullptr;
  return &libs_.emplace(name, std::move(asset->data)).first->second;
}

std::optional<ModuleSource> ScriptEngine::requireModule(const std::string& name) {
  try {
    if (const std::string* src = builtInModule(name)) return ModuleSource{*src, "#" + name};
    if (name.empty() || name[0] != '#') return std::nullopt;
    auto path = importedLibPathMap_.find(name);
    if (path == importedLibPathMap_.end()) {
      log::error("Could not resolve script path '" + name + "' to item Id.");
      return ModuleSource{"", name};
    }
    auto code = importedLibsMap_.find(path->second);
    if (code == importedLibsMap_.end()) {
      log::error("Script with Id '" + path->second + "' for module '" + name +
                 "' not found. Maybe it failed to load previously!");
      return ModuleSource{"", name};
    }
    // "#{importer}#{path}" -> "{path}::{importedItemId}"
    std::string importPath = name.substr(name.find('#', 1) + 1);
    return ModuleSource{code->second, importPath + "::" + path->second};
  } catch (const std::exception& e) {
    log::error(std::string("Error in JS_requireModule: ") + e.what());
    return ModuleSource{"", name};
  }
}

// ---- script items and instances

bool ScriptEngine::createScript(const std::string& itemId, std::string code, int breakpointsOffset,
                                std::string name) {
  bool ok = lua_.scriptitem_create(itemId, std::move(code), breakpointsOffset, std::move(name)) == 0;
  // Breakpoints outlive the items: set again what the editor had.
  auto bp = breakpointsMap_.find(itemId);
  if (ok && bp != breakpointsMap_.end())
    for (auto [line, on] : bp->second)
      if (on) lua_.scriptitem_set_breakpoint(itemId, line);
  return ok;
}

bool ScriptEngine::updateScript(const std::string& itemId, std::string code, int breakpointsOffset) {
  return lua_.scriptitem_update(itemId, std::move(code), breakpointsOffset) == 0;
}

void ScriptEngine::deleteScript(const std::string& itemId) { lua_.scriptitem_delete(itemId); }

Json ScriptEngine::getPublicProperties(const std::string& code, const std::string& name, const std::string& itemId) {
  auto text = lua_.script_get_props(code, name, itemId);
  if (!text) return nullptr;
  auto parsed = parseJson(*text);
  return parsed ? *parsed : Json(nullptr);
}

std::string ScriptEngine::createInstance(const std::string& itemId) {
  std::string id = lua_.script_create();
  if (lua_.script_load(id, itemId) != 0) return {};
  return id;
}

void ScriptEngine::deleteInstance(const std::string& instanceId) {
  lua_.script_delete(instanceId);
  funcExistsMap_.erase(instanceId);
  // Listeners the instance registered go with it.
  for (auto it = eventListeners_.begin(); it != eventListeners_.end();) {
    for (auto l = it->second.begin(); l != it->second.end();)
      l = l->second.scriptId == instanceId ? it->second.erase(l) : std::next(l);
    it = it->second.empty() ? eventListeners_.erase(it) : std::next(it);
  }
}

bool ScriptEngine::functionExists(const std::string& instanceId, const std::string& name) {
  auto& cache = funcExistsMap_[instanceId];
  auto it = cache.find("f:" + name);
  if (it != cache.end()) return it->second;
  bool yes = lua_.script_function_exists(instanceId, name);
  cache["f:" + name] = yes;
  return yes;
}

bool ScriptEngine::methodExists(const std::string& instanceId, const std::string& name) {
  auto& cache = funcExistsMap_[instanceId];
  auto it = cache.find("m:" + name);
  if (it != cache.end()) return it->second;
  bool yes = lua_.script_method_exists(instanceId, name);
  cache["m:" + name] = yes;
  return yes;
}

// ---- calls into Lua

void ScriptEngine::timedCall(const std::string& label, const std::string& errorPrefix,
                             const std::optional<Json>& payload,
                             const std::function<CallResult(BufferPtr, std::size_t)>& call) {
  if (!lua_.initialized()) return;
  BufferPtr buffer = 0;
  std::size_t size = 0;
  engine::ProfilerTask task = engine_.profiler().start("LUA", label);
  try {
    if (payload) {
      std::string bytes = scripting::packMessage(*payload);
      size = bytes.size();
      buffer = lua_.buffer_from(bytes);
    }
    handleResult(call(buffer, size));
  } catch (const std::exception& e) {
    log::error(errorPrefix + e.what());
  }
  if (buffer) lua_.buffer_free(buffer);
  task.done();
}

void ScriptEngine::callFunc(const std::string& name, const std::optional<Json>& payload, bool flag) {
  timedCall("LUA hook:" + name, "ScriptEngine call hook '" + name + "'. Error: ", payload,
            [&](BufferPtr p, std::size_t n) { return lua_.script_engine_callfunc(name, p, n, flag); });
}

void ScriptEngine::callFunction(const std::string& instanceId, const std::string& name,
                                const std::optional<Json>& payload) {
  timedCall("LUA func:" + name, "ScriptEngine call function '" + name + "' on script '" + instanceId + "'. Error: ",
            payload, [&](BufferPtr p, std::size_t n) { return lua_.script_function_call(instanceId, name, p, n); });
}

void ScriptEngine::callFunctionWithObject(const std::string& instanceId, const std::string& name,
                                          const std::optional<Json>& payload) {
  timedCall("LUA func+obj:" + name,
            "ScriptEngine call function '" + name + "' on script '" + instanceId + "' with object. Error: ", payload,
            [&](BufferPtr p, std::size_t n) { return lua_.script_function_call_with_object(instanceId, name, p, n); });
}

void ScriptEngine::callMethod(const std::string& instanceId, const std::string& name,
                              const std::optional<Json>& payload) {
  timedCall("LUA method:" + name, "ScriptEngine call method '" + name + "' on script '" + instanceId + "'. Error: ",
            payload, [&](BufferPtr p, std::size_t n) { return lua_.script_method_call(instanceId, name, p, n); });
}

bool ScriptEngine::runCode(const std::string& code, const std::string& chunkName) {
  if (!lua_.initialized()) return false;
  CallResult r = lua_.script_run_chunk(code, chunkName);
  bool failed = std::holds_alternative<result::Error>(r);
  handleResult(std::move(r));
  return !failed;
}

// ---- the call-result loop

std::string ScriptEngine::newPromiseHandle() {
  return "engine-promise-" + std::to_string(generation_) + "-" + std::to_string(nextPromise_++);
}

void ScriptEngine::handleResult(CallResult result) {
  try {
    runLoop(std::move(result));
  } catch (const std::exception& e) {
    log::error(std::string("Error in handleResult: ") + e.what());
  }
}

std::optional<std::string> ScriptEngine::answerCall(const result::Call& call) {
  Json answer;
  try {
    Json payload = call.payload ? scripting::unpackMessage(*call.payload) : Json();
    std::vector<MessageBuffer> buffers;
    for (const BufferRef& b : call.buffers) {
      MessageBuffer mb;
      mb.type = b.type;
      if (b.type == 0) {
        auto bytes = lua_.buffer_bytes(b.ptr);
        mb.bytes = bytes.subspan(0, std::min(bytes.size(), b.length));
      } else if (b.type == 1) {
        mb.floats = lua_.buffer_floats(b.ptr, b.length);
        mb.bytes = lua_.buffer_bytes(b.ptr);
      } else {
        log::error("Unsupported buffer type for sendMessage(): " + std::to_string(b.type));
      }
      buffers.push_back(mb);
    }
    engine::ProfilerTask task = engine_.profiler().start("LUA", call.function);
    LibAnswer a = message(call.function, payload, buffers, call.scriptId);
    task.done();
    if (a.isPromise()) {
      std::string handle = newPromiseHandle();
      Pending<Json> p = a.promise(engine_.executor());
      promises_[handle] = p;
      std::uint64_t gen = generation_;
      std::weak_ptr<int> alive = alive_;
      p.then(engine_.executor(), [this, handle, gen, alive](const Pending<Json>& done) {
        if (alive.expired() || gen != generation_ || destroyed_) return;
        Json msg;
        msg["_handle"] = handle;
        if (done.fulfilled()) {
          msg["type"] = "resolved";
          msg["value"] = done.get();
        } else {
          msg["type"] = "rejected";
          msg["error"] = what(done.error());
          log::warn("Engine promise " + handle + " rejected: " + msg["error"].get<std::string>());
        }
        promises_.erase(handle);
        callFunc("__promise", msg);
      });
      answer = handle;
    } else {
      answer = std::move(a.value());
    }
    return scripting::packMessage(answer);
  } catch (const std::exception& e) {
    log::error("Error calling '" + call.function + "' from Lua: " + e.what());
    return std::nullopt;
  }
}

void ScriptEngine::runLoop(CallResult result) {
  for (;;) {
    if (std::holds_alternative<std::monostate>(result)) return;

    if (auto* call = std::get_if<result::Call>(&result)) {
      std::optional<std::string> answer = answerCall(*call);
      BufferPtr buffer = answer ? lua_.buffer_from(*answer) : 0;
      int ref = call->threadRef;
      result = lua_.script_engine_resume(ref, buffer, answer ? answer->size() : 0);
      if (buffer) lua_.buffer_free(buffer);
      continue;
    }

    if (auto* p = std::get_if<result::Promise>(&result)) {
      promises_[p->handle] = Pending<Json>();
      int creator = p->threadRef;
      if (p->promiseThreadRef) {
        try {
          CallResult first = lua_.script_engine_resume(p->promiseThreadRef);
          if (auto* err = std::get_if<result::Error>(&first)) {
            log::error("Awaiting lua promise executor errored: " + correctScriptLocs(err->msg));
          } else {
            runLoop(std::move(first));
          }
        } catch (const std::exception& e) {
          log::error(std::string("Awaiting lua promise executor errored: ") + e.what());
        }
      }
      result = lua_.script_engine_resume(creator);
      continue;
    }

    if (auto* done = std::get_if<result::PromiseDone>(&result)) {
      auto it = promises_.find(done->handle);
      if (it == promises_.end()) {
        log::warn("Got promise result but promise could not be found: " + done->handle);
      } else {
        Pending<Json> settled = it->second;
        settled.resolve(nullptr);
      }
      result = lua_.script_engine_resume(done->threadRef);
      continue;
    }

    if (auto* aw = std::get_if<result::Await>(&result)) {
      auto it = promises_.find(aw->handle);
      if (it == promises_.end()) {
        log::warn("Promise to await not found: " + aw->handle);
        result = lua_.script_engine_resume(aw->threadRef);
        continue;
      }
      if (it->second.settled()) {
        result = lua_.script_engine_resume(aw->threadRef);
        continue;
      }
      int ref = aw->threadRef;
      std::uint64_t gen = generation_;
      std::weak_ptr<int> alive = alive_;
      it->second.then(engine_.executor(), [this, ref, gen, alive](const Pending<Json>&) {
        if (alive.expired() || gen != generation_ || destroyed_) return;
        handleResult(lua_.script_engine_resume(ref));
      });
      return;
    }

    if (auto* err = std::get_if<result::Error>(&result)) {
      log::error(kPrefix + correctScriptLocs(err->msg));
      return;
    }

    if (auto* bp = std::get_if<result::Breakpoint>(&result)) {
      engine_.player().pause(true, engine::PauseKind::DEBUGGER);
      Json msg;
      msg["item"] = bp->itemId;
      msg["line"] = bp->line;
      engine_.eventBus().emit("debugger:break", msg);
      return;
    }
    return;
  }
}

// ---- messages

LibAnswer ScriptEngine::message(std::string_view target, const Json& payload, std::span<MessageBuffer> buffers,
                                const std::string& scriptId) {
  return runtime_->dispatch(target, payload, buffers, scriptId);
}

std::string ScriptEngine::packMessage(const Json& value) { return scripting::packMessage(value); }
Json ScriptEngine::unpackMessage(std::string_view bytes) { return scripting::unpackMessage(bytes); }

// ---- frame hooks

void ScriptEngine::tick(double deltaMs) { callFunc("__tick", Json(deltaMs)); }

void ScriptEngine::updateActiveScripts() {
  if (items_) updateActiveScripts(items_->activeScripts());
}

void ScriptEngine::updateActiveScripts(const Json& activeByInstance) {
  callFunc("__setActiveBehaviours", activeByInstance);
}

void ScriptEngine::callUpdateHooks(const engine::UpdateData& d) {
  runtimeData_ = ScriptRuntimeData{d.time, d.deltaTime, d.gameTime, d.deltaGameTime, d.deltaGameTimeSmooth};
  Json msg;
  msg["timing"] = {{"time", d.time},
                   {"deltaTime", d.deltaTime},
                   {"gameTime", d.gameTime},
                   {"deltaGameTime", d.deltaGameTime},
                   {"deltaGameTimeSmooth", d.deltaGameTimeSmooth}};
  msg["renderer"] = {{"width", d.width}, {"height", d.height}};
  callFunc("__update", msg);
}

void ScriptEngine::callRenderHooks() { callFunc("__render"); }
void ScriptEngine::callRenderGuiHooks() { callFunc("__rendergui"); }
bool ScriptEngine::wantsGui() const { return items_ && items_->wantsGui(); }

bool ScriptEngine::startScripts(const std::vector<engine::SgItem*>& nodes, std::string& error) {
  if (!items_) return true;  // no script-items layer: nothing to start
  return items_->startScripts(nodes, error);
}
void ScriptEngine::stopScripts() {
  if (items_) items_->stopScripts();
}
void ScriptEngine::pauseScripts() {
  if (items_) items_->pauseScripts();
}
void ScriptEngine::resumeScripts() {
  if (items_) items_->resumeScripts();
}

// ---- events

void ScriptEngine::pushEvent(const Json& event) {
  if (!event.is_object()) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  auto it = eventListeners_.find(type->get<std::string>());
  if (it == eventListeners_.end()) return;
  // A listener may add or remove listeners: work on a copy.
  auto listeners = it->second;
  std::string key = type->get<std::string>();
  for (const auto& [id, l] : listeners) {
    Json msg;
    msg["event"] = event;
    msg["listenerId"] = id;
    callFunc("__event", msg);
    if (l.isOnce) {
      auto now = eventListeners_.find(key);
      if (now != eventListeners_.end()) {
        now->second.erase(id);
        if (now->second.empty()) eventListeners_.erase(now);
      }
    }
  }
}

void ScriptEngine::addEventListener(const std::string& type, int listenerId, bool isOnce, const std::string& scriptId) {
  eventListeners_[type][listenerId] = Listener{isOnce, scriptId};
}

void ScriptEngine::removeEventListener(const std::string& type, const std::string& scriptId) {
  auto it = eventListeners_.find(type);
  if (it == eventListeners_.end()) return;
  for (auto l = it->second.begin(); l != it->second.end();)
    l = l->second.scriptId == scriptId ? it->second.erase(l) : std::next(l);
  if (it->second.empty()) eventListeners_.erase(it);
}

std::size_t ScriptEngine::listenerCount() const {
  std::size_t n = 0;
  for (const auto& [type, ls] : eventListeners_) n += ls.size();
  return n;
}

// ---- error locations

std::string ScriptEngine::correctScriptLocs(const std::string& text) const {
  // Lua names script chunks "{name}::{itemId}"; the script items layer
  // knows that form and the offsets.
  return scripting::correctScriptLocs(text, scriptLocOffsets_);
}

// ---- debugger

bool ScriptEngine::toggleBreakpoint(const std::string& itemId, int line) {
  bool& on = breakpointsMap_[itemId][line];
  on = !on;
  if (on) {
    lua_.scriptitem_set_breakpoint(itemId, line);
  } else {
    lua_.scriptitem_clear_breakpoint(itemId, line);
  }
  return on;
}

std::optional<std::map<int, bool>> ScriptEngine::getBreakpoints(const std::string& itemId) const {
  auto it = breakpointsMap_.find(itemId);
  if (it == breakpointsMap_.end()) return std::nullopt;
  return it->second;
}

void ScriptEngine::debuggerEnable() { lua_.debugger_enable(); }
void ScriptEngine::debuggerDisable() { lua_.debugger_disable(); }

void ScriptEngine::debuggerContinue() {
  engine::ProfilerTask task = engine_.profiler().start("LUA", "LUA debugger continue");
  try {
    if (lua_.inBreakpoint()) engine_.player().resume(true, engine::PauseKind::DEBUGGER);
    handleResult(lua_.debugger_continue());
  } catch (const std::exception& e) {
    log::error(std::string("ScriptEngine debugger continue error: ") + e.what());
  }
  task.done();
}

void ScriptEngine::debuggerStepOver() {
  engine::ProfilerTask task = engine_.profiler().start("LUA", "LUA debugger step over");
  try {
    if (lua_.inBreakpoint()) engine_.player().resume(true, engine::PauseKind::DEBUGGER);
    handleResult(lua_.debugger_step_over());
  } catch (const std::exception& e) {
    log::error(std::string("ScriptEngine debugger continue error: ") + e.what());
  }
  task.done();
}

void ScriptEngine::debuggerStepInto() {
  engine::ProfilerTask task = engine_.profiler().start("LUA", "LUA debugger step into");
  try {
    if (lua_.inBreakpoint()) engine_.player().resume(true, engine::PauseKind::DEBUGGER);
    handleResult(lua_.debugger_step_into());
  } catch (const std::exception& e) {
    log::error(std::string("ScriptEngine debugger step into error: ") + e.what());
  }
  task.done();
}

void ScriptEngine::debuggerStepOut() {
  engine::ProfilerTask task = engine_.profiler().start("LUA", "LUA debugger step out");
  try {
    if (lua_.inBreakpoint()) engine_.player().resume(true, engine::PauseKind::DEBUGGER);
    handleResult(lua_.debugger_step_out());
  } catch (const std::exception& e) {
    log::error(std::string("ScriptEngine debugger step out error: ") + e.what());
  }
  task.done();
}

void ScriptEngine::debuggerCaptureLocals(const std::string& path, int level) {
  auto parsed = parseJson(lua_.debugger_capture_locals(path, level));
  engine_.eventBus().emit(path.empty() ? "player:localsGlobal" : "player:localsPathed",
                          parsed ? *parsed : Json::object());
}

void ScriptEngine::debuggerCaptureUpvals(const std::string& path, int level) {
  auto parsed = parseJson(lua_.debugger_capture_upvals(path, level));
  engine_.eventBus().emit(path.empty() ? "player:upvalsGlobal" : "player:upvalsPathed",
                          parsed ? *parsed : Json::object());
}

std::string ScriptEngine::debuggerCaptureTraceback() {
  try {
    return lua_.debugger_capture_traceback();
  } catch (const std::exception& e) {
    log::error(std::string("ScriptEngine debugger traceback error: ") + e.what());
    return {};
  }
}

}  // namespace q::scripting
