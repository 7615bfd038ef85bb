#include "scripting/host/lua_host.hpp"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <random>

#include "core/json.hpp"
#include "scripting/host/message_codec.hpp"

namespace q::scripting {

namespace {

// The count hook runs every this many instructions.
constexpr int kHookPeriod = 1000;

// How long a call runs unhooked before the watchdog arms the count hook.
constexpr auto kWatchGrace = std::chrono::milliseconds(25);

// Registry key of the table of instance environments' source, and of the
// marker field that every yield to the engine carries.
constexpr const char* kEngineCall = "__engine_call";

std::random_device& entropy() {
  static std::random_device rd;
  return rd;
}

// "name::id" -> id (the item id follows the last "::").
std::string itemIdOfSource(const char* source) {
  if (!source) return {};
  std::string s = source;
  if (!s.empty() && (s[0] == '=' || s[0] == '@')) s.erase(0, 1);
  auto at = s.rfind("::");
  if (at == std::string::npos) return {};
  return s.substr(at + 2);
}

std::string sourceName(const char* source) {
  std::string s = source ? source : "";
  if (!s.empty() && (s[0] == '=' || s[0] == '@')) s.erase(0, 1);
  return s;
}

// ---- 5.3-compatible math

int mathAtan2(lua_State* L) {
  lua_pushnumber(L, std::atan2(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  return 1;
}
int mathCosh(lua_State* L) {
  lua_pushnumber(L, std::cosh(luaL_checknumber(L, 1)));
  return 1;
}
int mathSinh(lua_State* L) {
  lua_pushnumber(L, std::sinh(luaL_checknumber(L, 1)));
  return 1;
}
int mathTanh(lua_State* L) {
  lua_pushnumber(L, std::tanh(luaL_checknumber(L, 1)));
  return 1;
}
int mathFrexp(lua_State* L) {
  int e = 0;
  lua_pushnumber(L, std::frexp(luaL_checknumber(L, 1), &e));
  lua_pushinteger(L, e);
  return 2;
}
int mathLdexp(lua_State* L) {
  lua_pushnumber(L, std::ldexp(luaL_checknumber(L, 1), int(luaL_checkinteger(L, 2))));
  return 1;
}
int mathLog10(lua_State* L) {
  lua_pushnumber(L, std::log10(luaL_checknumber(L, 1)));
  return 1;
}

// ---- safe replacements

// load() of text only: precompiled chunks can crash the interpreter.
int safeLoad(lua_State* L) {
  // (chunk, chunkname, mode, env) with the mode forced to text.
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

}  // namespace

LuaHost& LuaHost::self(lua_State* L) { return **static_cast<LuaHost**>(lua_getextraspace(L)); }

LuaHost::LuaHost() = default;

LuaHost::~LuaHost() {
  script_engine_shutdown();
  if (watchdog_.joinable()) {
    {
      std::lock_guard lock(watchMutex_);
      watchQuit_ = true;
    }
    watchCv_.notify_all();
    watchdog_.join();
  }
}

void LuaHost::setOutput(LineSink out, LineSink err) {
  out_ = std::move(out);
  err_ = std::move(err);
}

void LuaHost::printOut(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lua called us: nothing may be thrown back through its frames.
    try {
      if (out_) out_(line);
    } catch (...) {
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void LuaHost::printError(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    try {
      if (err_) err_(line);
    } catch (...) {
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// ---- memory

void* LuaHost::allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* host = static_cast<LuaHost*>(ud);
  std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    host->memoryUsed_ -= old;
    return nullptr;
  }
  // Growing past the limit fails; Lua turns that into a memory error.
  if (nsize > old && host->memoryUsed_ - old + nsize > host->limits_.memoryLimit) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  host->memoryUsed_ = host->memoryUsed_ - old + nsize;
  return p;
}

// ---- hooks: instruction budget and debugger

void LuaHost::hook(lua_State* L, lua_Debug* ar) {
  LuaHost& h = self(L);
  if (ar->event == LUA_HOOKCOUNT) {
    h.instructions_ += kHookPeriod;
    if (h.instructions_ > h.limits_.instructionBudget) {
      // From now on every instruction fails, so no pcall can swallow it;
      // each repeat names the place where the budget ran out.
      lua_sethook(L, &LuaHost::hook, lua_gethookmask(L), 1);
      if (h.budgetError_.empty()) {
        lua_Debug info;
        std::string where;
        if (lua_getstack(L, 0, &info) && lua_getinfo(L, "Sl", &info) && info.currentline > 0)
          where = std::string(info.short_src) + ":" + std::to_string(info.currentline) + ": ";
        h.budgetError_ = where + "script stopped: it ran more than " + std::to_string(h.limits_.instructionBudget) +
                         " instructions without finishing (an endless loop?)";
      }
      lua_pushstring(L, h.budgetError_.c_str());
      lua_error(L);
    }
    return;
  }
  if (ar->event != LUA_HOOKLINE || !h.debugEnabled_ || h.inBreak_) return;
  // Armed with nothing that could stop: return before any lookup, so a game
  // under the debugger runs close to its normal speed.
  if (h.breakpointCount_ == 0 && h.step_ == StepMode::None && !h.resumedFromBreak_) return;
  if (!lua_getinfo(L, "S", ar)) return;
  // Runs before every line: the last source's item id is kept so that
  // consecutive lines of one chunk parse nothing.
  if (!ar->source) return;
  if (h.hookSource_ != ar->source) {
    h.hookSource_ = ar->source;
    h.hookItemId_ = itemIdOfSource(ar->source);
  }
  const std::string& itemId = h.hookItemId_;
  if (itemId.empty()) return;  // built-in modules and host chunks
  auto it = h.items_.find(itemId);
  if (it == h.items_.end()) {
    std::string name = sourceName(ar->source);
    if (h.unknownSources_.insert(name).second) h.printError("lua_line_hook: scriptitem not found: " + name);
    return;
  }
  int line = ar->currentline - 1;  // prepared code, zero-based
  // Armed, nothing pending, no breakpoint here: no need for the depth.
  if (h.step_ == StepMode::None && h.resumedFromBreak_ != L && !it->second.breakpoints.count(line)) return;
  if (h.resumedFromBreak_ == L) {
    // The stopped line fires again when its coroutine resumes.
    h.resumedFromBreak_ = nullptr;
    if (h.pendingBreak_ && h.pendingBreak_->itemId == itemId &&
        h.pendingBreak_->line == line - it->second.breakpointsOffset)
      return;
  }
  int depth = 0;
  lua_Debug level;
  while (lua_getstack(L, depth, &level)) ++depth;
  bool stop = it->second.breakpoints.count(line) > 0 || h.step_ == StepMode::Into ||
              (h.step_ == StepMode::Over && depth <= h.stepDepth_) ||
              (h.step_ == StepMode::Out && depth < h.stepDepth_);
  if (!stop) return;
  if (!lua_isyieldable(L)) {
    // Module top level, metamethods run by C: no way to suspend here.
    h.printError("lua_line_hook: cannot stop at " + sourceName(ar->source) + ":" + std::to_string(line + 1) +
                 " (the code there cannot be suspended)");
    return;
  }
  h.step_ = StepMode::None;
  h.stepDepth_ = depth;
  h.snapshotVariables(L, ar);
  h.inBreak_ = true;
  h.breakThread_ = L;
  h.pendingBreak_ = result::Breakpoint{itemId, line - it->second.breakpointsOffset, 0};
  lua_yield(L, 0);
}

void LuaHost::applyHook(lua_State* co) {
  // Lines are hooked only when one could stop: Lua calling the hook before
  // every line would double the cost of an armed game with no breakpoint.
  const bool lines = linesWanted();
  int mask = LUA_MASKCOUNT | (lines ? LUA_MASKLINE : 0);
  lua_sethook(co, &LuaHost::hook, mask, kHookPeriod);
}

// coroutine.create / coroutine.wrap: a new thread copies the hook of the
// one that creates it, which is none inside a watched call; the watchdog
// only reaches the call's own coroutine, so scripts' coroutines are
// counted from the start.
int LuaHost::hookedCoroutine(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, 1);
  lua_State* co = lua_tothread(L, -1);
  if (!co && lua_iscfunction(L, -1) && lua_getupvalue(L, -1, 1)) {
    co = lua_tothread(L, -1);  // wrap keeps its thread as the first upvalue
    lua_pop(L, 1);
  }
  if (co) self(L).applyHook(co);
  return 1;
}

void LuaHost::watchStart(lua_State* co) {
  lua_sethook(co, nullptr, 0, 0);
  watchingOnThisThread_ = true;
  bool wake = false;
  {
    std::lock_guard lock(watchMutex_);
    watched_ = co;
    ++watchGeneration_;
    watchStarted_ = std::chrono::steady_clock::now();
    wake = watchIdle_;
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watchdogLoop(); });
  }
  if (wake) watchCv_.notify_one();
}

void LuaHost::watchStop() {
  std::lock_guard lock(watchMutex_);
  watched_ = nullptr;
  ++watchGeneration_;
  watchingOnThisThread_ = false;
}

void LuaHost::watchdogLoop() {
  std::unique_lock lock(watchMutex_);
  std::uint64_t armed = 0;  // the generation already given its hook
  while (!watchQuit_) {
    if (!watched_ || watchGeneration_ == armed) {
      watchIdle_ = true;
      watchCv_.wait(lock);
      watchIdle_ = false;
      continue;
    }
    auto deadline = watchStarted_ + kWatchGrace;
    if (std::chrono::steady_clock::now() < deadline) {
      watchCv_.wait_until(lock, deadline);
      continue;  // the call may have ended or another begun: look again
    }
    // The same call, still running: lua_sethook is the one call Lua allows
    // from outside the running thread.
    lua_sethook(watched_, &LuaHost::hook, LUA_MASKCOUNT, kHookPeriod);
    armed = watchGeneration_;
  }
}

// ---- module searcher

int LuaHost::searcher(lua_State* L) {
  LuaHost& h = self(L);
  const char* name = luaL_checkstring(L, 1);
  // C++ objects end before any Lua error is raised (it unwinds by longjmp).
  char failure[512] = {0};
  int found = 0;
  {
    std::optional<ModuleSource> source;
    try {
      if (h.provider_) source = h.provider_(name);
    } catch (const std::exception& e) {
      std::snprintf(failure, sizeof failure, "%s", e.what());
    }
    if (!failure[0] && source) {
      std::string chunk = "=" + source->chunkName;
      if (luaL_loadbufferx(L, source->code.data(), source->code.size(), chunk.c_str(), "t") != LUA_OK) {
        std::snprintf(failure, sizeof failure, "%s", lua_tostring(L, -1) ? lua_tostring(L, -1) : "error");
        lua_pop(L, 1);
      } else {
        lua_pushstring(L, source->chunkName.c_str());
        found = 2;
      }
    }
  }
  if (failure[0]) return luaL_error(L, "error loading module '%s': %s", name, failure);
  if (found) return found;
  lua_pushfstring(L, "module not found: '%s'", name);
  return 1;
}

// ---- state

void LuaHost::openLibraries() {
  lua_State* L = L_;
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_LOADLIBNAME, luaopen_package, 1);
  luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 1);
  luaL_requiref(L, LUA_DBLIBNAME, luaopen_debug, 0);  // not global: only a safe part is kept
  lua_settop(L, 0);

  lua_getglobal(L, "coroutine");
  for (const char* name : {"create", "wrap"}) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, &LuaHost::hookedCoroutine, 1);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);

  // os: time and date only; nothing that reaches files, processes or the environment.
  lua_getglobal(L, "os");
  for (const char* name : {"execute", "remove", "rename", "exit", "getenv", "tmpname", "setlocale"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);

  // debug: only what reads; sethook, getregistry, setmetatable... would undo the limits.
  luaL_requiref(L, LUA_DBLIBNAME, luaopen_debug, 0);
  lua_newtable(L);
  for (const char* name : {"traceback", "getinfo"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, "debug");
  lua_pop(L, 1);

  // Files and C modules are out of reach: no dofile, loadfile, loadlib, C searchers.
  for (const char* name : {"dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "load");
  lua_pushcclosure(L, safeLoad, 1);
  lua_setglobal(L, "load");

  lua_getglobal(L, "package");
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  // Our searcher first; the preload searcher stays; the file searchers go.
  lua_newtable(L);
  lua_pushcfunction(L, &LuaHost::searcher);
  lua_rawseti(L, -2, 1);
  lua_getfield(L, -2, "searchers");
  lua_rawgeti(L, -1, 1);  // preload
  lua_rawseti(L, -3, 2);
  lua_pop(L, 1);
  lua_setfield(L, -2, "searchers");
  lua_pop(L, 1);

  // require in Lua: a module's top level runs as a Lua call, so it may make
  // engine calls (and the debugger may stop there) like any other code.
  static const char* kRequire = R"lua(
    local loaded, searchers = package.loaded, package.searchers
    local type, error, concat = type, error, table.concat
    return function(name)
      if type(name) ~= "string" then
        error("bad argument #1 to 'require' (string expected, got " .. type(name) .. ")", 2)
      end
      local m = loaded[name]
      if m ~= nil then return m end
      local messages = {}
      for i = 1, #searchers do
        local loader, extra = searchers[i](name)
        if type(loader) == "function" then
          local value = loader(name, extra)
          if value ~= nil then
            loaded[name] = value
          elseif loaded[name] == nil then
            loaded[name] = true
          end
          return loaded[name], extra
        elseif type(loader) == "string" then
          messages[#messages + 1] = "\n\t" .. loader
        end
      end
      error("module '" .. name .. "' not found:" .. concat(messages), 2)
    end
  )lua";
  if (luaL_loadbufferx(L, kRequire, std::strlen(kRequire), "=[require]", "t") == LUA_OK) {
    lua_call(L, 0, 1);
    lua_setglobal(L, "require");
  } else {
    lua_error(L);
  }

  lua_getglobal(L, "math");
  const luaL_Reg compat[] = {{"atan2", mathAtan2}, {"cosh", mathCosh},   {"sinh", mathSinh},   {"tanh", mathTanh},
                             {"frexp", mathFrexp}, {"ldexp", mathLdexp}, {"log10", mathLog10}, {nullptr, nullptr}};
  luaL_setfuncs(L, compat, 0);
  lua_pop(L, 1);
}

namespace {

BufferPtr checkPtr(lua_State* L, int idx) { return BufferPtr(luaL_checkinteger(L, idx)); }

int hostPrint(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&b, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  lua_getfield(L, LUA_REGISTRYINDEX, "__q_print");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
  return 0;
}

int methodContinue(lua_State* L, int, lua_KContext) { return lua_gettop(L); }

// Coroutine body of a function call: (table, name, args...) ->
// table[name](args...), able to yield.
int fieldTrampoline(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_gettable(L, 1);
  if (lua_isnil(L, -1)) return luaL_error(L, "attempt to call a nil value (function '%s')", lua_tostring(L, 2));
  lua_replace(L, 1);
  lua_remove(L, 2);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, methodContinue);
  return lua_gettop(L);
}

// Coroutine body of a method call: (object, name, payload...) ->
// object[name](object, payload...), able to yield.
int methodTrampoline(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_gettable(L, 1);
  if (!lua_isfunction(L, -1)) return luaL_error(L, "method '%s' not found", lua_tostring(L, 2));
  lua_replace(L, 2);
  lua_pushvalue(L, 2);
  lua_insert(L, 1);
  lua_remove(L, 3);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, methodContinue);
  return lua_gettop(L);
}

}  // namespace

void LuaHost::installHostFunctions() {
  lua_State* L = L_;
  auto reg = [&](const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setglobal(L, name);
  };
  // Output of print goes to the standard-output sink line by line.
  lua_pushcfunction(L, [](lua_State* L) -> int {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    self(L).printOut(std::string_view(s ? s : "", len));
    return 0;
  });
  lua_setfield(L, LUA_REGISTRYINDEX, "__q_print");
  reg("print", hostPrint);
  reg("createBuffer", [](lua_State* L) -> int {
    lua_Integer size = luaL_checkinteger(L, 1);
    LuaHost& h = self(L);
    if (size < 0) return luaL_error(L, "createBuffer(): invalid size %I", size);
    // Buffers live outside the state's allocator but count against its limit.
    if (std::size_t(size) > h.limits_.memoryLimit || h.bufferBytes_ + std::size_t(size) > h.limits_.memoryLimit)
      return luaL_error(L, "createBuffer(): not enough memory for %I bytes: scripts may use at most %d MiB", size,
                        int(h.limits_.memoryLimit >> 20));
    BufferPtr ptr = 0;
    try {
      ptr = h.buffer_create(std::size_t(size));
    } catch (const std::bad_alloc&) {
      ptr = 0;
    }
    if (!ptr) return luaL_error(L, "createBuffer(): not enough memory for %I bytes", size);
    lua_pushinteger(L, ptr);
    return 1;
  });
  reg("freeBuffer", [](lua_State* L) -> int {
    self(L).buffer_free(checkPtr(L, 1));
    return 0;
  });
  reg("pokeByte", [](lua_State* L) -> int {
    auto bytes = self(L).buffer_bytes(checkPtr(L, 1));
    lua_Integer i = luaL_checkinteger(L, 2);
    if (i < 0 || std::size_t(i) >= bytes.size())
      return luaL_error(L, "pokeByte(): index %I is outside the buffer of %d bytes", i, int(bytes.size()));
    bytes[std::size_t(i)] = std::uint8_t(luaL_checkinteger(L, 3) & 0xff);
    return 0;
  });
  reg("pokeFloat", [](lua_State* L) -> int {
    auto bytes = self(L).buffer_bytes(checkPtr(L, 1));
    lua_Integer i = luaL_checkinteger(L, 2);
    if (i < 0 || (std::size_t(i) + 1) * 4 > bytes.size())
      return luaL_error(L, "pokeFloat(): index %I is outside the buffer of %d bytes", i, int(bytes.size()));
    float f = float(luaL_checknumber(L, 3));
    std::memcpy(bytes.data() + std::size_t(i) * 4, &f, 4);
    return 0;
  });
  reg("peekString", [](lua_State* L) -> int {
    auto bytes = self(L).buffer_bytes(checkPtr(L, 1));
    lua_Integer off = luaL_checkinteger(L, 2), len = luaL_checkinteger(L, 3);
    if (off < 0 || len < 0 || std::size_t(off) + std::size_t(len) > bytes.size())
      return luaL_error(L, "peekString(): %I bytes at %I are outside the buffer of %d bytes", len, off,
                        int(bytes.size()));
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()) + off, std::size_t(len));
    return 1;
  });
  // Counts for the reset statistics (the registry itself stays out of reach).
  reg("__hostStats", [](lua_State* L) -> int {
    LuaHostStats st = self(L).script_engine_get_stats();
    lua_Integer registry = 0;
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      lua_pop(L, 1);
      ++registry;
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, registry);
    lua_setfield(L, -2, "registry");
    lua_pushinteger(L, lua_Integer(st.threads));
    lua_setfield(L, -2, "threads");
    lua_pushinteger(L, lua_Integer(st.scripts));
    lua_setfield(L, -2, "scripts");
    lua_pushinteger(L, lua_Integer(st.buffers));
    lua_setfield(L, -2, "buffers");
    lua_pushinteger(L, lua_Integer(st.memoryBytes));
    lua_setfield(L, -2, "memory");
    return 1;
  });
  reg("__isInBreakpoint", [](lua_State* L) -> int {
    lua_pushboolean(L, self(L).inBreak_);
    return 1;
  });
  // The bridge's encoder, in C for speed; engine/_internal builds on it.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_newtable(L);
  lua_pushcfunction(L, luaPackMessage);
  lua_setfield(L, -2, "pack");
  lua_pushcfunction(L, luaUnpackMessage);
  lua_setfield(L, -2, "unpack");
  lua_setfield(L, -2, "engine/_hostcodec");
  lua_pop(L, 2);
}

int LuaHost::script_engine_init(std::string_view globalCode) {
  if (L_) script_engine_shutdown();
  memoryUsed_ = 0;
  L_ = lua_newstate(&LuaHost::allocate, this);
  if (!L_) return 1;
  *static_cast<LuaHost**>(lua_getextraspace(L_)) = this;
  lua_atpanic(L_, [](lua_State* L) -> int {
    std::fprintf(stderr, "Lua panic: %s\n", lua_tostring(L, -1));
    return 0;
  });
  instructions_ = 0;
  // Opening the libraries runs outside the budget's hook, under protection.
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    LuaHost& h = self(L);
    h.openLibraries();
    h.installHostFunctions();
    return 0;
  });
  if (lua_pcall(L_, 0, 0, 0) != LUA_OK) {
    printError(std::string("LUA ERROR: ") + lua_tostring(L_, -1));
    lua_close(L_);
    L_ = nullptr;
    return 1;
  }
  applyHook(L_);
  if (!globalCode.empty()) {
    if (auto error = runChunk(globalCode, "#init")) printError("LUA ERROR: " + *error);
  }
  return 0;
}

void LuaHost::script_engine_shutdown() {
  instances_.clear();
  threads_.clear();
  inBreak_ = false;
  breakThread_ = nullptr;
  breakThreadRef_ = 0;
  pendingBreak_.reset();
  resumedFromBreak_ = nullptr;
  step_ = StepMode::None;
  stepDepth_ = -1;
  debugEnabled_ = false;
  if (L_) {
    lua_close(L_);
    L_ = nullptr;
  }
  buffers_.clear();
  bufferBytes_ = 0;
  memoryUsed_ = 0;
}

void LuaHost::script_engine_clear() {
  if (!L_) return;
  for (auto& [id, inst] : instances_) {
    luaL_unref(L_, LUA_REGISTRYINDEX, inst.envRef);
    luaL_unref(L_, LUA_REGISTRYINDEX, inst.objectRef);
  }
  instances_.clear();
  for (auto& [ref, t] : threads_) luaL_unref(L_, LUA_REGISTRYINDEX, ref);
  threads_.clear();
  inBreak_ = false;
  pendingBreak_.reset();
}

void LuaHost::script_engine_clear_imports() {
  if (!L_) return;
  // Imported scripts are the loaded modules named by an import key.
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "loaded");
  std::vector<std::string> drop;
  lua_pushnil(L_);
  while (lua_next(L_, -2) != 0) {
    lua_pop(L_, 1);
    if (lua_type(L_, -1) == LUA_TSTRING) {
      const char* k = lua_tostring(L_, -1);
      if (k[0] == '#') drop.emplace_back(k);
    }
  }
  for (const auto& k : drop) {
    lua_pushnil(L_);
    lua_setfield(L_, -2, k.c_str());
  }
  lua_pop(L_, 2);
}

LuaHostStats LuaHost::script_engine_get_stats() const {
  LuaHostStats s;
  s.scripts = instances_.size();
  s.scriptItems = items_.size();
  s.threads = threads_.size();
  s.buffers = buffers_.size();
  s.memoryBytes = memoryUsed_;
  if (L_) {
    lua_pushglobaltable(L_);
    lua_pushnil(L_);
    while (lua_next(L_, -2) != 0) {
      if (lua_type(L_, -2) == LUA_TSTRING && lua_type(L_, -1) == LUA_TFUNCTION) {
        const char* k = lua_tostring(L_, -2);
        if (k[0] == '_' && k[1] == '_') ++s.eventHooks;
      }
      lua_pop(L_, 1);
    }
    lua_pop(L_, 1);
  }
  return s;
}

CallResult LuaHost::script_run_chunk(std::string_view code, const std::string& chunkName) {
  if (!L_) return result::Error{"no Lua state"};
  std::string chunk = "=" + chunkName;
  if (luaL_loadbufferx(L_, code.data(), code.size(), chunk.c_str(), "t") != LUA_OK) {
    std::string e = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "error";
    lua_pop(L_, 1);
    return result::Error{e};
  }
  int ref = newThread("");
  lua_xmove(L_, threads_[ref].co, 1);
  return start(ref, 0);
}

std::optional<std::string> LuaHost::runChunk(std::string_view code, const std::string& chunkName) {
  CallResult r = script_run_chunk(code, chunkName);
  if (auto* e = std::get_if<result::Error>(&r)) return e->msg;
  // An engine call nobody answers: drop the coroutine.
  int ref = std::visit(
      [](auto& v) -> int {
        if constexpr (requires { v.threadRef; }) {
          return v.threadRef;
        } else {
          return 0;
        }
      },
      r);
  if (ref) dropThread(ref);
  return std::nullopt;
}

// ---- threads

int LuaHost::newThread(const std::string& scriptId) {
  lua_State* co = lua_newthread(L_);
  int ref = luaL_ref(L_, LUA_REGISTRYINDEX);
  applyHook(co);
  threads_[ref] = Thread{co, scriptId};
  return ref;
}

void LuaHost::dropThread(int threadRef) {
  auto it = threads_.find(threadRef);
  if (it == threads_.end()) return;
  if (breakThreadRef_ == threadRef) breakThreadRef_ = 0;
  threads_.erase(it);
  if (L_) luaL_unref(L_, LUA_REGISTRYINDEX, threadRef);
}

int LuaHost::pushPayload(lua_State* co, BufferPtr ptr, std::size_t size) {
  if (!ptr) return 0;
  lua_pushinteger(co, ptr);
  lua_pushinteger(co, lua_Integer(size));
  return 2;
}

CallResult LuaHost::start(int threadRef, int nargs) {
  instructions_ = 0;
  budgetError_.clear();
  if (auto it = threads_.find(threadRef); it != threads_.end()) applyHook(it->second.co);
  return resume(threadRef, nargs);
}

std::string LuaHost::errorText(lua_State* co, int status) {
  std::string msg;
  if (status == LUA_ERRMEM) {
    msg = "not enough memory: scripts may use at most " + std::to_string(limits_.memoryLimit >> 20) + " MiB";
    // Where it happened, from the dead coroutine's stack.
    lua_Debug ar;
    for (int level = 0; lua_getstack(co, level, &ar); ++level) {
      if (lua_getinfo(co, "Sl", &ar) && ar.currentline > 0) {
        msg = std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": " + msg;
        break;
      }
    }
    return msg;
  }
  if (lua_type(co, -1) == LUA_TSTRING || lua_type(co, -1) == LUA_TNUMBER) {
    msg = lua_tostring(co, -1);
  } else {
    // A dead coroutine runs nothing more: its __tostring runs on the main thread.
    std::string type = luaL_typename(co, -1);
    lua_pushcfunction(L_, [](lua_State* L) -> int {
      luaL_tolstring(L, 1, nullptr);
      return 1;
    });
    lua_pushvalue(co, -1);
    lua_xmove(co, L_, 1);
    if (lua_pcall(L_, 1, 1, 0) == LUA_OK && lua_type(L_, -1) == LUA_TSTRING) {
      msg = lua_tostring(L_, -1);
    } else {
      msg = "(error object is a " + type + " value)";
    }
    lua_pop(L_, 1);
  }
  // The coroutine's stack still shows where it failed.
  if (lua_checkstack(L_, 2)) {
    luaL_traceback(L_, co, nullptr, 0);
    std::size_t n = 0;
    const char* tb = lua_tolstring(L_, -1, &n);
    if (tb && n > std::strlen("stack traceback:")) msg += "\n" + std::string(tb, n);
    lua_pop(L_, 1);
  }
  return msg;
}

CallResult LuaHost::resume(int threadRef, int nargs) {
  auto it = threads_.find(threadRef);
  if (it == threads_.end()) return result::Error{"resume: unknown coroutine " + std::to_string(threadRef)};
  lua_State* co = it->second.co;
  std::string scriptId = it->second.scriptId;
  int nres = 0;
  // Unhooked under the watchdog, unless the debugger needs its line hook
  // (armed with no breakpoint and no step it does not) or this resume runs
  // inside another watched call.
  bool watch = !linesWanted() && !watchingOnThisThread_;
  if (watch)
    watchStart(co);
  else
    applyHook(co);
  int status = lua_resume(co, nullptr, nargs, &nres);
  if (watch) watchStop();
  if (status == LUA_OK) {
    dropThread(threadRef);
    return std::monostate{};
  }
  if (status != LUA_YIELD) {
    std::string msg = errorText(co, status);
    dropThread(threadRef);
    return result::Error{std::move(msg)};
  }
  if (nres == 0 && pendingBreak_ && inBreak_) {
    result::Breakpoint b = *pendingBreak_;
    b.threadRef = threadRef;
    breakThreadRef_ = threadRef;
    return b;
  }
  // A yield to the engine: marker, then the values of its kind.
  int base = lua_gettop(co) - nres + 1;
  bool marked = false;
  std::string kind;
  if (nres >= 1 && lua_istable(co, base)) {
    lua_getfield(co, base, kEngineCall);
    marked = lua_toboolean(co, -1);
    lua_pop(co, 1);
    lua_getfield(co, base, "kind");
    if (lua_type(co, -1) == LUA_TSTRING) kind = lua_tostring(co, -1);
    lua_pop(co, 1);
  }
  auto text = [&](int i) -> std::string {
    if (i > nres || lua_type(co, base + i - 1) != LUA_TSTRING) return {};
    std::size_t n = 0;
    const char* s = lua_tolstring(co, base + i - 1, &n);
    return std::string(s, n);
  };
  if (!marked) {
    lua_pop(co, nres);
    dropThread(threadRef);
    return result::Error{"attempt to yield from outside a coroutine"};
  }
  CallResult out;
  if (kind.empty() || kind == "call") {
    result::Call c;
    c.function = text(2);
    if (nres >= 3 && lua_type(co, base + 2) == LUA_TSTRING) c.payload = text(3);
    for (int i = 4; i + 2 <= nres; i += 3) {
      BufferRef b;
      b.ptr = BufferPtr(lua_tointeger(co, base + i - 1));
      b.length = std::size_t(std::max<lua_Integer>(0, lua_tointeger(co, base + i)));
      b.type = int(lua_tointeger(co, base + i + 1));
      c.buffers.push_back(b);
    }
    c.scriptId = scriptId;
    c.threadRef = threadRef;
    out = std::move(c);
  } else if (kind == "promise") {
    result::Promise p;
    p.handle = text(2);
    p.threadRef = threadRef;
    if (nres >= 3 && lua_isthread(co, base + 2)) {
      lua_State* exec = lua_tothread(co, base + 2);
      lua_pushvalue(co, base + 2);
      lua_xmove(co, L_, 1);
      int ref = luaL_ref(L_, LUA_REGISTRYINDEX);
      threads_[ref] = Thread{exec, scriptId};
      p.promiseThreadRef = ref;
    }
    out = std::move(p);
  } else if (kind == "promiseDone") {
    out = result::PromiseDone{text(2), threadRef};
  } else if (kind == "await") {
    out = result::Await{text(2), threadRef};
  } else {
    lua_pop(co, nres);
    dropThread(threadRef);
    return result::Error{"unknown engine yield '" + kind + "'"};
  }
  lua_pop(co, nres);
  return out;
}

CallResult LuaHost::script_engine_callfunc(const std::string& name, BufferPtr ptr, std::size_t size, bool flag) {
  if (!L_) return result::Error{"no Lua state"};
  if (flag) {
    lua_pushglobaltable(L_);
    lua_pushstring(L_, name.c_str());
    lua_rawget(L_, -2);
    lua_remove(L_, -2);
    bool isFn = lua_isfunction(L_, -1);
    lua_pop(L_, 1);
    if (!isFn) {
      printError("LUA ERROR: Hook function not found: " + name);
      return std::monostate{};
    }
  }
  int ref = newThread("");
  lua_State* co = threads_[ref].co;
  // Looked up inside the coroutine: an index metamethod that fails is its error.
  lua_pushcfunction(co, fieldTrampoline);
  lua_pushglobaltable(co);
  lua_pushstring(co, name.c_str());
  int n = pushPayload(co, ptr, size);
  return start(ref, n + 2);
}

CallResult LuaHost::script_engine_resume(int threadRef, BufferPtr ptr, std::size_t size) {
  auto it = threads_.find(threadRef);
  if (it == threads_.end()) return result::Error{"resume: unknown coroutine " + std::to_string(threadRef)};
  int n = pushPayload(it->second.co, ptr, size);
  return start(threadRef, n);
}

// ---- script items

int LuaHost::scriptitem_create(const std::string& itemId, std::string code, int breakpointsOffset, std::string name) {
  if (items_.count(itemId)) {
    printError("scriptitem_create(): script item exists already.");
    return 1;
  }
  items_[itemId] = Item{std::move(code), breakpointsOffset, std::move(name), {}};
  return 0;
}

int LuaHost::scriptitem_update(const std::string& itemId, std::string code, int breakpointsOffset) {
  auto it = items_.find(itemId);
  if (it == items_.end()) {
    printError("scriptitem_update(): script item not found.");
    return 1;
  }
  // Breakpoints are kept in the editor's numbering, shifted by the offset.
  std::set<int> moved;
  for (int line : it->second.breakpoints) moved.insert(line - it->second.breakpointsOffset + breakpointsOffset);
  it->second.code = std::move(code);
  it->second.breakpointsOffset = breakpointsOffset;
  it->second.breakpoints = std::move(moved);
  recountBreakpoints();
  return 0;
}

void LuaHost::scriptitem_delete(const std::string& itemId) {
  items_.erase(itemId);
  recountBreakpoints();
}
void LuaHost::scriptitem_delete_all() {
  items_.clear();
  breakpointCount_ = 0;
}

void LuaHost::recountBreakpoints() {
  breakpointCount_ = 0;
  for (const auto& [id, item] : items_) breakpointCount_ += item.breakpoints.size();
  if (!L_) return;
  applyHook(L_);
  for (auto& [ref, t] : threads_) applyHook(t.co);
}

namespace {

// Blank lines, comment-only lines and lines past the end never fire the line
// hook, so a breakpoint there would silently never stop.
bool lineHasCode(std::string_view code, int line) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) {
    auto nl = code.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  auto end = code.find('\n', start);
  std::string_view text = code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return false;
  return text.substr(first, 2) != "--";
}

}  // namespace

void LuaHost::scriptitem_set_breakpoint(const std::string& itemId, int line) {
  auto it = items_.find(itemId);
  if (it == items_.end()) return;
  int prepared = line + it->second.breakpointsOffset;
  // Kept anyway: the editor's toggle state must match the host's set.
  it->second.breakpoints.insert(prepared);
  recountBreakpoints();
  if (line < 0 || !lineHasCode(it->second.code, prepared))
    printError("Breakpoint at " + it->second.name + ":" + std::to_string(line + 1) +
               " is on a line without code; the debugger will not stop there.");
}

void LuaHost::scriptitem_clear_breakpoint(const std::string& itemId, int line) {
  auto it = items_.find(itemId);
  if (it == items_.end()) return;
  it->second.breakpoints.erase(line + it->second.breakpointsOffset);
  recountBreakpoints();
}

// ---- instances

std::string LuaHost::script_create() {
  static thread_local std::mt19937_64 rng(entropy()());
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int group : {8, 4, 4, 4, 12}) {
    if (!id.empty()) id.push_back('-');
    for (int i = 0; i < group; ++i) id.push_back(hex[rng() & 15]);
  }
  return id;
}

bool LuaHost::loadInstanceChunk(const Item& item, const std::string& itemId, int envIndex, std::string& error) {
  std::string chunk = "=" + item.name + "::" + itemId;
  if (luaL_loadbufferx(L_, item.code.data(), item.code.size(), chunk.c_str(), "t") != LUA_OK) {
    error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "error";
    lua_pop(L_, 1);
    return false;
  }
  lua_pushvalue(L_, envIndex);
  lua_setupvalue(L_, -2, 1);  // _ENV
  return true;
}

namespace {

// A fresh environment whose misses fall through to the globals.
void pushEnvironment(lua_State* L) {
  lua_newtable(L);
  lua_newtable(L);
  lua_pushglobaltable(L);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
}

}  // namespace

// Runs the function under its arguments on top of the main stack in a
// coroutine of its own, answering engine calls at once through the
// synchronous answerer (loading a script cannot wait for promises); leaves
// one result, or the error text, in their place.
bool LuaHost::callToEnd(int nargs) {
  int ref = newThread("");
  lua_State* co = threads_[ref].co;
  lua_xmove(L_, co, nargs + 1);
  instructions_ = 0;
  budgetError_.clear();
  int nres = 0;
  int status = lua_resume(co, nullptr, nargs, &nres);
  while (status == LUA_YIELD) {
    bool isCall = false;
    result::Call call;
    int base = lua_gettop(co) - nres + 1;
    if (nres >= 2 && lua_istable(co, base)) {
      lua_getfield(co, base, kEngineCall);
      lua_getfield(co, base, "kind");
      isCall = lua_toboolean(co, -2) && lua_isnil(co, -1) && !pendingBreak_;
      lua_pop(co, 2);
      if (isCall) {
        call.function = lua_tostring(co, base + 1) ? lua_tostring(co, base + 1) : "";
        if (nres >= 3 && lua_type(co, base + 2) == LUA_TSTRING) {
          std::size_t n = 0;
          const char* p = lua_tolstring(co, base + 2, &n);
          call.payload = std::string(p, n);
        }
      }
    }
    lua_pop(co, nres);
    if (!isCall || !syncCall_) {
      dropThread(ref);
      lua_pushliteral(L_, "a script cannot wait for the engine while it loads (no promise, await or stop at its top level)");
      return false;
    }
    std::optional<std::string> answer = syncCall_(call);
    int nargsBack = 0;
    BufferPtr buf = 0;
    if (answer) {
      buf = buffer_from(*answer);
      nargsBack = pushPayload(co, buf, answer->size());
    }
    status = lua_resume(co, nullptr, nargsBack, &nres);
    if (buf) buffer_free(buf);
  }
  if (status != LUA_OK) {
    std::string msg = errorText(co, status);
    dropThread(ref);
    lua_pushstring(L_, msg.c_str());
    return false;
  }
  if (nres == 0) lua_pushnil(co), nres = 1;
  lua_pop(co, nres - 1);
  lua_xmove(co, L_, 1);
  dropThread(ref);
  return true;
}

int LuaHost::script_load(const std::string& instanceId, const std::string& itemId) {
  if (!L_) return 1;
  auto it = items_.find(itemId);
  if (it == items_.end()) {
    printError("script_load(): script item not found: " + itemId);
    return 1;
  }
  instructions_ = 0;
  budgetError_.clear();
  applyHook(L_);
  int top = lua_gettop(L_);
  pushEnvironment(L_);
  int env = lua_gettop(L_);
  std::string error;
  if (!loadInstanceChunk(it->second, itemId, env, error)) {
    printError("LUA ERROR: " + error);
    lua_settop(L_, top);
    return 1;
  }
  if (!callToEnd(0)) {
    printError(std::string("LUA ERROR: ") + lua_tostring(L_, -1));
    lua_settop(L_, top);
    return 1;
  }
  if (!lua_istable(L_, -1)) {
    printError("LUA ERROR: Script does not return a table!");
    lua_settop(L_, top);
    return 1;
  }
  lua_getfield(L_, -1, "new");
  if (!lua_isfunction(L_, -1)) {
    printError("LUA ERROR: Script returns a table which lacks a 'new' method!");
    lua_settop(L_, top);
    return 1;
  }
  lua_pushvalue(L_, -2);  // class:new()
  if (!callToEnd(1)) {
    printError(std::string("LUA ERROR: ") + lua_tostring(L_, -1));
    lua_settop(L_, top);
    return 1;
  }
  if (!lua_istable(L_, -1)) {
    printError("LUA ERROR: Creating class instance did not return a table.");
    lua_settop(L_, top);
    return 1;
  }
  int objectRef = luaL_ref(L_, LUA_REGISTRYINDEX);
  lua_pushvalue(L_, env);
  int envRef = luaL_ref(L_, LUA_REGISTRYINDEX);
  lua_settop(L_, top);
  auto old = instances_.find(instanceId);
  if (old != instances_.end()) {
    luaL_unref(L_, LUA_REGISTRYINDEX, old->second.envRef);
    luaL_unref(L_, LUA_REGISTRYINDEX, old->second.objectRef);
  }
  instances_[instanceId] = Instance{envRef, objectRef};
  return 0;
}

void LuaHost::script_delete(const std::string& instanceId) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end()) return;
  if (L_) {
    luaL_unref(L_, LUA_REGISTRYINDEX, it->second.envRef);
    luaL_unref(L_, LUA_REGISTRYINDEX, it->second.objectRef);
  }
  instances_.erase(it);
}

bool LuaHost::script_function_exists(const std::string& instanceId, const std::string& name) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end() || !L_) return false;
  lua_rawgeti(L_, LUA_REGISTRYINDEX, it->second.envRef);
  lua_pushstring(L_, name.c_str());
  lua_rawget(L_, -2);
  bool yes = lua_isfunction(L_, -1);
  lua_pop(L_, 2);
  return yes;
}

bool LuaHost::script_method_exists(const std::string& instanceId, const std::string& name) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end() || !L_) return false;
  lua_rawgeti(L_, LUA_REGISTRYINDEX, it->second.objectRef);
  // The class system's index may run Lua: keep it protected.
  lua_pushcfunction(L_, [](lua_State* L) -> int {
    lua_gettable(L, 1);
    return 1;
  });
  lua_pushvalue(L_, -2);
  lua_pushstring(L_, name.c_str());
  instructions_ = 0;
  budgetError_.clear();
  applyHook(L_);
  bool yes = lua_pcall(L_, 2, 1, 0) == LUA_OK && lua_isfunction(L_, -1);
  lua_pop(L_, 2);
  return yes;
}

CallResult LuaHost::script_function_call(const std::string& instanceId, const std::string& name, BufferPtr ptr,
                                         std::size_t size) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end() || !L_) return result::Error{"script_function_call: script not found!"};
  int ref = newThread(instanceId);
  lua_State* co = threads_[ref].co;
  lua_pushcfunction(co, fieldTrampoline);
  lua_rawgeti(co, LUA_REGISTRYINDEX, it->second.envRef);
  lua_pushstring(co, name.c_str());
  int n = pushPayload(co, ptr, size);
  return start(ref, n + 2);
}

CallResult LuaHost::script_function_call_with_object(const std::string& instanceId, const std::string& name,
                                                     BufferPtr ptr, std::size_t size) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end() || !L_) return result::Error{"script_function_call_with_object: script not found!"};
  int ref = newThread(instanceId);
  lua_State* co = threads_[ref].co;
  lua_pushcfunction(co, fieldTrampoline);
  lua_rawgeti(co, LUA_REGISTRYINDEX, it->second.envRef);
  lua_pushstring(co, name.c_str());
  lua_rawgeti(co, LUA_REGISTRYINDEX, it->second.objectRef);
  int n = pushPayload(co, ptr, size);
  return start(ref, n + 3);
}

CallResult LuaHost::script_method_call(const std::string& instanceId, const std::string& name, BufferPtr ptr,
                                       std::size_t size) {
  auto it = instances_.find(instanceId);
  if (it == instances_.end() || !L_) {
    printError("script_method_call: script not found!");
    return std::monostate{};
  }
  int ref = newThread(instanceId);
  lua_State* co = threads_[ref].co;
  // Looked up inside the coroutine: a class index that fails is its error.
  lua_pushcfunction(co, methodTrampoline);
  lua_rawgeti(co, LUA_REGISTRYINDEX, it->second.objectRef);
  lua_pushstring(co, name.c_str());
  int n = pushPayload(co, ptr, size);
  return start(ref, n + 2);
}

std::optional<std::string> LuaHost::script_get_props(const std::string& code, const std::string& name,
                                                     const std::string& itemId) {
  if (!L_) return std::nullopt;
  instructions_ = 0;
  budgetError_.clear();
  applyHook(L_);
  int top = lua_gettop(L_);
  Json answer;
  pushEnvironment(L_);
  int env = lua_gettop(L_);
  Item scratch{code, 0, name, {}};
  std::string error;
  auto fail = [&](std::string text) {
    lua_settop(L_, top);
    Json e;
    e["error"] = std::move(text);
    return e.dump();
  };
  if (!loadInstanceChunk(scratch, itemId, env, error)) return fail(error);
  if (!callToEnd(0)) return fail(lua_tostring(L_, -1));
  if (!lua_istable(L_, -1)) return fail("Script does not return a table!");
  lua_getfield(L_, -1, "new");
  if (!lua_isfunction(L_, -1)) return fail("Script returns a table which lacks a 'new' method!");
  lua_pushvalue(L_, -2);
  if (!callToEnd(1)) return fail(lua_tostring(L_, -1));
  if (!lua_istable(L_, -1)) return fail("Creating class instance did not return a table.");
  lua_getfield(L_, -1, "_getPropsJson");
  if (!lua_isfunction(L_, -1)) {
    lua_settop(L_, top);
    return std::nullopt;
  }
  lua_pushvalue(L_, -2);
  if (!callToEnd(1)) return fail(lua_tostring(L_, -1));
  std::string text = lua_type(L_, -1) == LUA_TSTRING ? lua_tostring(L_, -1) : "";
  lua_settop(L_, top);
  auto parsed = parseJson(text);
  if (!parsed) return fail("_getPropsJson() did not answer JSON");
  answer["props"] = std::move(*parsed);
  return answer.dump();
}

// ---- buffers

BufferPtr LuaHost::buffer_create(std::size_t size) {
  Buffer b;
  b.size = size;
  b.storage.reset(new float[(size + 3) / 4 + 1]());
  BufferPtr ptr = nextBuffer_++;
  bufferBytes_ += size;
  buffers_.emplace(ptr, std::move(b));
  return ptr;
}

void LuaHost::buffer_free(BufferPtr ptr) {
  auto it = buffers_.find(ptr);
  if (it == buffers_.end()) {
    printError("Attempted to free unknown buffer pointer");
    return;
  }
  bufferBytes_ -= it->second.size;
  buffers_.erase(it);
}

std::span<std::uint8_t> LuaHost::buffer_bytes(BufferPtr ptr) {
  auto it = buffers_.find(ptr);
  if (it == buffers_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(it->second.storage.get()), it->second.size};
}

std::span<float> LuaHost::buffer_floats(BufferPtr ptr, std::size_t count) {
  auto it = buffers_.find(ptr);
  if (it == buffers_.end() || count * 4 > it->second.size) return {};
  return {it->second.storage.get(), count};
}

BufferPtr LuaHost::buffer_from(std::string_view bytes) {
  BufferPtr p = buffer_create(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer_bytes(p).data(), bytes.data(), bytes.size());
  return p;
}

// ---- debugger

void LuaHost::debugger_enable() {
  debugEnabled_ = true;
  if (!L_) return;
  std::lock_guard lock(watchMutex_);  // the watchdog may be setting a hook
  applyHook(L_);
  for (auto& [ref, t] : threads_) applyHook(t.co);
}

void LuaHost::debugger_disable() {
  debugEnabled_ = false;
  if (!L_) return;
  std::lock_guard lock(watchMutex_);
  applyHook(L_);
  for (auto& [ref, t] : threads_) applyHook(t.co);
}

CallResult LuaHost::resumeFromBreak(const char* verb) {
  if (!inBreak_ || !breakThreadRef_) {
    printError(std::string("ERROR: Cannot ") + verb + ". Debugger is not waiting for command!");
    return std::monostate{};
  }
  inBreak_ = false;
  lua_pushnil(L_);
  lua_setfield(L_, LUA_REGISTRYINDEX, "__q_break_vars");
  // Without line hooks the stopped line never fires again to clear this.
  const bool lines = breakpointCount_ > 0 || step_ != StepMode::None;
  resumedFromBreak_ = lines ? breakThread_ : nullptr;
  int ref = breakThreadRef_;
  breakThreadRef_ = 0;
  breakThread_ = nullptr;
  CallResult r = start(ref, 0);
  return r;
}

CallResult LuaHost::debugger_continue() {
  if (inBreak_) step_ = StepMode::None;
  return resumeFromBreak("continue");
}

CallResult LuaHost::debugger_step_over() {
  if (inBreak_) step_ = StepMode::Over;  // stepDepth_ holds the depth of the stop
  return resumeFromBreak("step over");
}

CallResult LuaHost::debugger_step_into() {
  if (inBreak_) step_ = StepMode::Into;
  return resumeFromBreak("step into");
}

CallResult LuaHost::debugger_step_out() {
  if (inBreak_) step_ = StepMode::Out;  // a shallower depth than the stop's
  return resumeFromBreak("step out");
}

namespace {

std::string valueText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "[nil]";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%f", double(lua_tonumber(L, idx)));
      return buf;
    }
    case LUA_TSTRING: return lua_tostring(L, idx);
    case LUA_TFUNCTION: return "[function]";
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: return "[userdata]";
    case LUA_TTHREAD: return "[thread]";
    default: return "[unknown]";
  }
}

std::string typeText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TNUMBER: return "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: return "userdata";
    case LUA_TTHREAD: return "thread";
    default: return "unknown";
  }
}

bool isSequence(lua_State* L, int idx, std::size_t& n) {
  std::size_t count = 0;
  lua_Integer maxKey = 0;
  bool ints = true;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    ++count;
    if (ints && lua_isinteger(L, -1) && lua_tointeger(L, -1) >= 1) {
      maxKey = std::max(maxKey, lua_tointeger(L, -1));
    } else {
      ints = false;
    }
  }
  n = count;
  return ints && std::size_t(maxKey) == count;
}

// The record of the value at idx (reading only, no metamethods).
Json capture(lua_State* L, int idx, int depth) {
  idx = lua_absindex(L, idx);
  Json rec;
  if (lua_type(L, idx) != LUA_TTABLE) {
    rec["type"] = typeText(L, idx);
    rec["value"] = valueText(L, idx);
    return rec;
  }
  if (depth <= 0 || !lua_checkstack(L, 4)) {
    rec["type"] = "omitted";
    return rec;
  }
  rec["type"] = "table";
  Json entries = Json::array();
  std::size_t n = 0;
  if (isSequence(L, idx, n)) {
    for (std::size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, idx, lua_Integer(i));
      entries.push_back(Json{{"value", capture(L, -1, depth - 1)}});
      lua_pop(L, 1);
    }
  } else {
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      Json e;
      e["key"] = capture(L, -2, depth - 1);
      e["value"] = capture(L, -1, depth - 1);
      entries.push_back(std::move(e));
      lua_pop(L, 1);
    }
  }
  rec["value"] = std::move(entries);
  return rec;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Pushes the key or value of the n-th entry (1-based, in capture order) of
// the table at idx; false when there is none.
bool pushEntryPart(lua_State* L, int idx, std::size_t position, bool key) {
  idx = lua_absindex(L, idx);
  std::size_t n = 0;
  if (isSequence(L, idx, n)) {
    if (key || position < 1 || position > n) return false;
    lua_rawgeti(L, idx, lua_Integer(position));
    return true;
  }
  std::size_t i = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (++i == position) {
      if (key) {
        lua_pop(L, 1);  // leave the key
      } else {
        lua_remove(L, -2);  // leave the value
      }
      return true;
    }
    lua_pop(L, 1);
  }
  return false;
}

}  // namespace

// At a stop, before the yield: once suspended from a hook, the stack shows
// the function one instruction back, where the newest locals are not yet
// in scope. Registry: {locals = {names = {...}, values = {...}, n}, upvals = ...}.
void LuaHost::snapshotVariables(lua_State* L, lua_Debug* ar) {
  if (!lua_checkstack(L, 8)) return;
  lua_newtable(L);
  for (int kind = 0; kind < 2; ++kind) {
    lua_newtable(L);  // names
    lua_newtable(L);  // values
    int n = 0;
    if (kind == 0) {
      for (int i = 1;; ++i) {
        const char* name = lua_getlocal(L, ar, i);
        if (!name) break;
        if (name[0] == '(') {
          lua_pop(L, 1);
          continue;
        }
        ++n;
        lua_rawseti(L, -2, n);
        lua_pushstring(L, name);
        lua_rawseti(L, -3, n);
      }
    } else if (lua_getinfo(L, "f", ar)) {
      int fn = lua_gettop(L);
      for (int i = 1;; ++i) {
        const char* name = lua_getupvalue(L, fn, i);
        if (!name) break;
        ++n;
        lua_rawseti(L, fn - 1, n);
        lua_pushstring(L, *name ? name : "?");
        lua_rawseti(L, fn - 2, n);
      }
      lua_pop(L, 1);
    }
    lua_newtable(L);
    lua_insert(L, -3);
    lua_setfield(L, -3, "values");
    lua_setfield(L, -2, "names");
    lua_pushinteger(L, n);
    lua_setfield(L, -2, "n");
    lua_setfield(L, -2, kind == 0 ? "locals" : "upvals");
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "__q_break_vars");
}

std::string LuaHost::captureVars(const std::string& path, int level, bool upvalues) {
  Json out = Json::object();
  if (!inBreak_ || !L_) return out.dump();
  lua_State* T = L_;
  int top = lua_gettop(T);
  lua_getfield(T, LUA_REGISTRYINDEX, "__q_break_vars");
  if (!lua_istable(T, -1)) {
    lua_settop(T, top);
    return out.dump();
  }
  lua_getfield(T, -1, upvalues ? "upvals" : "locals");
  int vars = lua_gettop(T);
  lua_getfield(T, vars, "names");
  lua_getfield(T, vars, "values");
  int names = vars + 1, values = vars + 2;
  lua_getfield(T, vars, "n");
  int n = int(lua_tointeger(T, -1));
  lua_pop(T, 1);
  std::vector<std::string> parts = splitPath(path);
  int depth = level + int(parts.size());
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(T, names, i);
    std::string name = lua_tostring(T, -1) ? lua_tostring(T, -1) : "?";
    lua_pop(T, 1);
    int base = lua_gettop(T);
    lua_rawgeti(T, values, i);
    if (parts.empty()) {
      out[name] = capture(T, -1, depth);
    } else if (parts[0] == name) {
      int d = depth;
      std::string last = parts[0];
      bool found = true;
      for (std::size_t p = 1; p + 1 < parts.size(); p += 2) {
        std::size_t pos = std::strtoul(parts[p].c_str(), nullptr, 10);
        if (!lua_istable(T, -1) || !pushEntryPart(T, -1, pos, parts[p + 1] == "key")) {
          found = false;
          break;
        }
        --d;
        last = parts[p + 1];
      }
      if (found) out[last] = capture(T, -1, d);
    }
    lua_settop(T, base);
  }
  lua_settop(T, top);
  return out.dump();
}

std::string LuaHost::debugger_capture_locals(const std::string& path, int level) {
  return captureVars(path, level, false);
}

std::string LuaHost::debugger_capture_upvals(const std::string& path, int level) {
  return captureVars(path, level, true);
}

std::string LuaHost::debugger_capture_traceback() {
  if (!inBreak_ || !breakThread_ || !L_) return {};
  luaL_traceback(L_, breakThread_, nullptr, 0);
  std::string tb = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
  lua_pop(L_, 1);
  return tb;
}

}  // namespace q::scripting
