// ScriptEngine: the engine's scripting subsystem. Owns the Lua host and the
// script runtime, runs every call into Lua through the call-result loop
// (engine calls answered, bridge promises both ways, awaits, errors,
// debugger stops), delivers events to script listeners and drives the
// per-frame hooks for the player. Registered on the Engine as its
// ScriptHost (ScriptEngine::install).
//
// Script items and their instances per node (templates, imports, runners)
// belong to the script-items layer, which plugs in as a ScriptItems
// delegate for the player's start/stop.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "engine/subsystems.hpp"
#include "scripting/host/lua_host.hpp"
#include "scripting/host/script_runtime.hpp"

namespace q::engine {
class Engine;
}

namespace q::scripting {

class ScriptEngine;

// The script-items layer: instances for the nodes' scripts, started and
// stopped with play.
class ScriptItems {
 public:
  virtual ~ScriptItems() = default;
  virtual bool startScripts(const std::vector<engine::SgItem*>& nodes, std::string& error) = 0;
  virtual void stopScripts() = 0;
  virtual void pauseScripts() {}
  virtual void resumeScripts() {}
  // Instance id -> whether its node and all ancestors are active.
  virtual Json activeScripts() { return Json::object(); }
  virtual bool wantsGui() const { return false; }
  // After the Lua state was made anew.
  virtual void afterReset() {}
};
// Defined by the script-items layer in items/registration.cpp; the host's
// stand-in answers null.
std::unique_ptr<ScriptItems> makeScriptItems(ScriptEngine& scriptEngine);

struct ScriptEngineOptions {
  LuaHostLimits limits;
};

// Everything a script can reach about the frame: times in ms.
struct ScriptRuntimeData {
  double time = 0, deltaTime = 0, gameTime = 0, deltaGameTime = 0, deltaGameTimeSmooth = 0;
};

class ScriptEngine : public engine::ScriptHost {
 public:
  explicit ScriptEngine(engine::Engine& engine, ScriptEngineOptions options = {});
  ~ScriptEngine() override;

  // Makes a ScriptEngine and registers it on the engine; answers it.
  static ScriptEngine* install(engine::Engine& engine, ScriptEngineOptions options = {});

  // ---- ScriptHost
  Task<void> init() override;
  void reset() override;
  void tick(double deltaMs) override;
  void updateActiveScripts() override;
  void callUpdateHooks(const engine::UpdateData& data) override;
  void callRenderHooks() override;
  void callRenderGuiHooks() override;
  bool wantsGui() const override;
  void pushEvent(const Json& event) override;
  bool startScripts(const std::vector<engine::SgItem*>& nodes, std::string& error) override;
  void stopScripts() override;
  void pauseScripts() override;
  void resumeScripts() override;
  void destroy() override;

  bool initialized() const { return initialized_; }
  Task<void> waitForLua();  // checks every 100 ms
  void setItems(std::unique_ptr<ScriptItems> items) { items_ = std::move(items); }
  ScriptItems* items() const { return items_.get(); }

  // ---- script items and instances
  bool createScript(const std::string& itemId, std::string code, int breakpointsOffset, std::string name);
  bool updateScript(const std::string& itemId, std::string code, int breakpointsOffset);
  void deleteScript(const std::string& itemId);
  bool hasScript(const std::string& itemId) const { return lua_.hasScriptItem(itemId); }
  // {props: [...]} or {error: text}; null when the script has no scan.
  Json getPublicProperties(const std::string& code, const std::string& name, const std::string& itemId);
  // A new instance of the script item; "" when it failed to load (printed).
  std::string createInstance(const std::string& itemId);
  void deleteInstance(const std::string& instanceId);
  bool functionExists(const std::string& instanceId, const std::string& name);
  bool methodExists(const std::string& instanceId, const std::string& name);

  // ---- calls into Lua (payload encoded with MessagePack; none: no arguments)
  void callFunc(const std::string& name, const std::optional<Json>& payload = std::nullopt, bool flag = false);
  void callFunction(const std::string& instanceId, const std::string& name,
                    const std::optional<Json>& payload = std::nullopt);
  void callFunctionWithObject(const std::string& instanceId, const std::string& name,
                              const std::optional<Json>& payload = std::nullopt);
  void callMethod(const std::string& instanceId, const std::string& name,
                  const std::optional<Json>& payload = std::nullopt);
  void updateActiveScripts(const Json& activeByInstance);

  // ---- events to scripts
  void addEventListener(const std::string& type, int listenerId, bool isOnce, const std::string& scriptId);
  void removeEventListener(const std::string& type, const std::string& scriptId);
  std::size_t listenerCount() const;

  // ---- messages
  LibAnswer message(std::string_view target, const Json& payload, std::span<MessageBuffer> buffers,
                    const std::string& scriptId);
  static std::string packMessage(const Json& value);
  static Json unpackMessage(std::string_view bytes);
  std::size_t bridgePromiseCount() const { return promises_.size(); }

  // ---- error locations: "{name}:{line}" of prepared code to the script's line
  std::string correctScriptLocs(const std::string& text) const;
  std::map<std::string, int>& scriptLocOffsets() { return scriptLocOffsets_; }
  int moduleTemplateCodeLineOffset = 0;

  // ---- imports (filled by the script-items layer)
  // key "#{importerItemId}#{path}" -> imported script item id
  std::map<std::string, std::string>& importedLibPathMap() { return importedLibPathMap_; }
  // imported script item id -> prepared code
  std::map<std::string, std::string>& importedLibsMap() { return importedLibsMap_; }
  std::map<std::string, Pending<void>>& importedLibsPromises() { return importedLibsPromises_; }

  // ---- debugger
  bool toggleBreakpoint(const std::string& itemId, int line);
  std::optional<std::map<int, bool>> getBreakpoints(const std::string& itemId) const;
  void debuggerEnable();
  void debuggerDisable();
  void debuggerContinue();
  void debuggerStepOver();
  void debuggerStepInto();
  void debuggerStepOut();
  void debuggerCaptureLocals(const std::string& path = "", int level = 1);
  void debuggerCaptureUpvals(const std::string& path = "", int level = 1);
  std::string debuggerCaptureTraceback();

  ScriptRuntime& getScriptRuntime() { return *runtime_; }
  ScriptRuntimeData& getScriptRuntimeData() { return runtimeData_; }
  LuaHost& lua() { return lua_; }
  engine::Engine& engine() const { return engine_; }

  // The source of a built-in module ("engine/class"), or null.
  const std::string* builtInModule(const std::string& name);

  // Runs a chunk of Lua in a coroutine of its own through the call-result
  // loop (engine calls are answered); false when it raised (logged).
  bool runCode(const std::string& code, const std::string& chunkName);

 private:
  bool resetState();
  void handleResult(CallResult result);
  void runLoop(CallResult result);
  // Dispatches one engine call; the encoded answer, or nothing on failure.
  std::optional<std::string> answerCall(const result::Call& call);
  std::optional<ModuleSource> requireModule(const std::string& name);
  std::optional<std::string> globalCode();
  std::string newPromiseHandle();
  void timedCall(const std::string& label, const std::string& errorPrefix, const std::optional<Json>& payload,
                 const std::function<CallResult(BufferPtr, std::size_t)>& call);

  struct Listener {
    bool isOnce = false;
    std::string scriptId;
  };

  engine::Engine& engine_;
  ScriptEngineOptions options_;
  LuaHost lua_;
  std::unique_ptr<ScriptRuntime> runtime_;
  std::unique_ptr<ScriptItems> items_;
  bool initialized_ = false;
  bool destroyed_ = false;
  ScriptRuntimeData runtimeData_;

  std::map<std::string, std::map<int, Listener>> eventListeners_;
  std::map<std::string, std::map<int, bool>> breakpointsMap_;
  std::map<std::string, Pending<void>> importedLibsPromises_;
  std::map<std::string, std::string> importedLibPathMap_;
  std::map<std::string, std::string> importedLibsMap_;
  std::unordered_map<std::string, std::unordered_map<std::string, bool>> funcExistsMap_;
  std::map<std::string, int> scriptLocOffsets_;
  std::map<std::string, Pending<Json>> promises_;
  std::unordered_map<std::string, std::string> libs_;
  std::optional<std::string> globalCode_;
  std::uint64_t generation_ = 0;  // bridge promises of an older state are ignored
  std::uint64_t nextPromise_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace q::scripting
