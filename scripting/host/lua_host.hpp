// LuaHost: the one Lua state of an engine and the small layer around it.
// The engine talks to Lua only through these operations. Every call into
// Lua runs in a coroutine of its own, so any Lua code, however deep, can
// suspend at an engine call; the host answers each call with a CallResult
// that says why the coroutine stopped (finished, engine call, promise,
// await, error, breakpoint) and keeps suspended coroutines referenced in
// the registry until they are resumed to their end.
//
// Payloads travel in pooled buffers. Lua sees a buffer as an opaque integer
// ("pointer") and reaches its bytes only through the bounds-checked host
// functions, so a script can never touch memory outside a live buffer.
//
// Safety for scripts from any game: only the safe standard libraries are
// opened (no io, no process or file functions of os, no C modules, no
// bytecode loading), each call into Lua has an instruction budget, and the
// state has a memory limit. Breaking either is an ordinary Lua error.
#pragma once
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace q::scripting {

// A pool buffer as Lua names it; 0 is no buffer.
using BufferPtr = std::int64_t;

enum class BufferType { Bytes = 0, Floats = 1 };

// A buffer handed out of Lua with an engine call: `length` counts elements
// (bytes or 4-byte floats).
struct BufferRef {
  BufferPtr ptr = 0;
  std::size_t length = 0;
  int type = 0;  // 0 bytes, 1 floats; anything else is refused by the engine
};

namespace result {
struct Call {
  std::string function;                 // "lib.func"
  std::optional<std::string> payload;   // MessagePack
  std::vector<BufferRef> buffers;
  std::string scriptId;                 // instance id, "" for a global hook
  int threadRef = 0;
};
struct Promise {
  std::string handle;
  int promiseThreadRef = 0;  // runs the executor
  int threadRef = 0;
};
struct PromiseDone {
  std::string handle;
  int threadRef = 0;
};
struct Await {
  std::string handle;
  int threadRef = 0;
};
struct Error {
  std::string msg;
};
struct Breakpoint {
  std::string itemId;
  int line = 0;  // zero-based, in the script's own numbering
  int threadRef = 0;
};
}  // namespace result

// Nothing (std::monostate) when the Lua code finished.
using CallResult = std::variant<std::monostate, result::Call, result::Promise, result::PromiseDone, result::Await,
                                result::Error, result::Breakpoint>;

// What the engine answers for a module name: the source and the name it is
// compiled under; nullopt when there is none.
struct ModuleSource {
  std::string code;
  std::string chunkName;
};
using ModuleProvider = std::function<std::optional<ModuleSource>(const std::string& name)>;

struct LuaHostLimits {
  // Instructions one call into Lua may run before it is stopped with an
  // error (resumes of a suspended coroutine get a fresh budget).
  std::uint64_t instructionBudget = 200'000'000;
  // Bytes the whole state may hold.
  std::size_t memoryLimit = std::size_t(512) << 20;
};

struct LuaHostStats {
  std::size_t scripts = 0;      // instances
  std::size_t scriptItems = 0;
  std::size_t threads = 0;      // suspended coroutines held
  std::size_t eventHooks = 0;   // global functions named __*
  std::size_t buffers = 0;      // pool buffers in use
  std::size_t memoryBytes = 0;
};

class LuaHost {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  LuaHost();
  ~LuaHost();
  LuaHost(const LuaHost&) = delete;
  LuaHost& operator=(const LuaHost&) = delete;

  // Standard output (print) and error output, one call per line.
  void setOutput(LineSink out, LineSink err);
  void setModuleProvider(ModuleProvider provider) { provider_ = std::move(provider); }
  // Answers an engine call at once (while a script loads); the encoded
  // answer or nothing.
  using SyncCall = std::function<std::optional<std::string>(const result::Call& call)>;
  void setSyncCall(SyncCall fn) { syncCall_ = std::move(fn); }
  void setLimits(const LuaHostLimits& limits) { limits_ = limits; }
  const LuaHostLimits& limits() const { return limits_; }

  // ---- state
  int script_engine_init(std::string_view globalCode);
  void script_engine_shutdown();
  bool initialized() const { return L_ != nullptr; }
  CallResult script_engine_callfunc(const std::string& name, BufferPtr ptr, std::size_t size, bool flag = false);
  CallResult script_engine_resume(int threadRef, BufferPtr ptr = 0, std::size_t size = 0);
  LuaHostStats script_engine_get_stats() const;
  void script_engine_clear_imports();  // unloads modules that are imported scripts
  void script_engine_clear();          // instances and suspended coroutines

  // ---- script items
  // 0 on success; the failure text is printed on the error output.
  int scriptitem_create(const std::string& itemId, std::string code, int breakpointsOffset, std::string name);
  int scriptitem_update(const std::string& itemId, std::string code, int breakpointsOffset);
  void scriptitem_delete(const std::string& itemId);
  void scriptitem_delete_all();
  void scriptitem_set_breakpoint(const std::string& itemId, int line);
  void scriptitem_clear_breakpoint(const std::string& itemId, int line);
  bool hasScriptItem(const std::string& itemId) const { return items_.count(itemId) > 0; }

  // ---- script instances
  std::string script_create();
  int script_load(const std::string& instanceId, const std::string& itemId);
  void script_delete(const std::string& instanceId);
  bool script_function_exists(const std::string& instanceId, const std::string& name);
  bool script_method_exists(const std::string& instanceId, const std::string& name);
  CallResult script_function_call(const std::string& instanceId, const std::string& name, BufferPtr ptr,
                                  std::size_t size);
  CallResult script_function_call_with_object(const std::string& instanceId, const std::string& name, BufferPtr ptr,
                                              std::size_t size);
  CallResult script_method_call(const std::string& instanceId, const std::string& name, BufferPtr ptr,
                                std::size_t size);
  std::optional<std::string> script_get_props(const std::string& code, const std::string& name,
                                              const std::string& itemId);

  // ---- buffers (element type decides nothing here; sizes are bytes)
  BufferPtr buffer_create(std::size_t size);
  void buffer_free(BufferPtr ptr);
  // The bytes of a live buffer; an empty span for an unknown one.
  std::span<std::uint8_t> buffer_bytes(BufferPtr ptr);
  // Floats over the same memory; `count` elements, checked against the size.
  std::span<float> buffer_floats(BufferPtr ptr, std::size_t count);
  BufferPtr buffer_from(std::string_view bytes);  // a new buffer holding these bytes

  // ---- debugger
  void debugger_enable();
  void debugger_disable();
  bool debugger_enabled() const { return debugEnabled_; }
  // Resume after a break: continue, or stop at the next line at the same or
  // a shallower depth (over), at any depth (into) or only once the stopped
  // function has returned (out).
  // Each answers what the resumed coroutine did next; when no stop is in
  // force it prints the host's error line and answers nothing.
  CallResult debugger_continue();
  CallResult debugger_step_over();
  CallResult debugger_step_into();
  CallResult debugger_step_out();
  bool inBreakpoint() const { return inBreak_; }
  // The thread stopped at the last break (0 when none).
  int breakThreadRef() const { return breakThreadRef_; }
  // JSON texts: locals / upvalues of the function at `level` of the broken
  // thread, expanded along `path` (dot-separated keys into tables).
  std::string debugger_capture_locals(const std::string& path, int level);
  std::string debugger_capture_upvals(const std::string& path, int level);
  std::string debugger_capture_traceback();

  // Compiles a chunk and starts it in a coroutine of its own, like a hook.
  CallResult script_run_chunk(std::string_view code, const std::string& chunkName);
  // For tests and diagnostics: run a chunk to its end (engine calls are
  // not answered); the error text or nullopt.
  std::optional<std::string> runChunk(std::string_view code, const std::string& chunkName);
  lua_State* state() const { return L_; }
  std::size_t memoryInUse() const { return memoryUsed_; }

 private:
  struct Item {
    std::string code;
    int breakpointsOffset = 0;
    std::string name;
    std::set<int> breakpoints;  // zero-based lines of the prepared code
  };
  struct Instance {
    int envRef = 0;
    int objectRef = 0;
  };
  struct Thread {
    lua_State* co = nullptr;
    std::string scriptId;
  };
  struct Buffer {
    std::unique_ptr<float[]> storage;  // float-aligned
    std::size_t size = 0;              // bytes
  };

  static void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
  static void hook(lua_State* L, lua_Debug* ar);
  static int searcher(lua_State* L);
  static LuaHost& self(lua_State* L);

  void openLibraries();
  void installHostFunctions();
  int newThread(const std::string& scriptId);  // pushes nothing; answers the ref
  CallResult start(int threadRef, int nargs);
  CallResult resume(int threadRef, int nargs);
  void dropThread(int threadRef);
  int pushPayload(lua_State* co, BufferPtr ptr, std::size_t size);
  void applyHook(lua_State* co);
  // Whether the debugger could stop now (a breakpoint exists or a step is
  // pending): only then do calls need the line hook.
  bool linesWanted() const { return debugEnabled_ && (breakpointCount_ > 0 || step_ != StepMode::None); }
  static int hookedCoroutine(lua_State* L);
  void watchStart(lua_State* co);
  void watchStop();
  void watchdogLoop();
  std::string errorText(lua_State* co, int status);
  void printError(std::string_view text);
  void printOut(std::string_view text);
  bool loadInstanceChunk(const Item& item, const std::string& itemId, int envIndex, std::string& error);
  void snapshotVariables(lua_State* L, lua_Debug* ar);
  std::string captureVars(const std::string& path, int level, bool upvalues);
  CallResult resumeFromBreak(const char* verb);
  bool callToEnd(int nargs);

  lua_State* L_ = nullptr;
  LuaHostLimits limits_;
  std::size_t memoryUsed_ = 0;
  std::uint64_t instructions_ = 0;
  std::string budgetError_;  // the first budget error of the running call

  // Watchdog: calls run without a hook (a hook slows every instruction);
  // a call still running after the grace time gets the count hook armed
  // from this thread. It touches the state only through lua_sethook, and
  // only while the call it was armed for is running (same generation).
  std::thread watchdog_;
  std::mutex watchMutex_;
  std::condition_variable watchCv_;
  lua_State* watched_ = nullptr;  // guarded by watchMutex_
  std::uint64_t watchGeneration_ = 0;
  bool watchQuit_ = false;
  bool watchIdle_ = false;
  std::chrono::steady_clock::time_point watchStarted_;
  bool watchingOnThisThread_ = false;  // only read and written by the Lua thread
  LineSink out_, err_;
  ModuleProvider provider_;
  SyncCall syncCall_;

  std::map<std::string, Item> items_;
  std::unordered_map<std::string, Instance> instances_;
  std::unordered_map<int, Thread> threads_;
  std::unordered_map<BufferPtr, Buffer> buffers_;
  BufferPtr nextBuffer_ = 1;
  std::size_t bufferBytes_ = 0;

  // debugger
  bool debugEnabled_ = false;
  bool inBreak_ = false;
  enum class StepMode { None, Over, Into, Out } step_ = StepMode::None;
  int stepDepth_ = -1;
  std::string hookSource_, hookItemId_;  // the line hook's last source and its item
  std::size_t breakpointCount_ = 0;      // over all items
  void recountBreakpoints();
  int breakThreadRef_ = 0;
  lua_State* breakThread_ = nullptr;
  std::optional<result::Breakpoint> pendingBreak_;
  lua_State* resumedFromBreak_ = nullptr;  // the line hook fires again for the stopped line
  std::set<std::string> unknownSources_;
};

}  // namespace q::scripting
