// The Lua host and the script engine through their real parts: a Lua state,
// an Engine without a game, engine calls answered by runtime libraries.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <regex>

#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/scene/sg_item.hpp"
#include "scripting/host/lua_host.hpp"
#include "scripting/host/message_codec.hpp"
#include "scripting/tests/script_env.hpp"
#include "testsupport/log_capture.hpp"

namespace q::scripting {
namespace {

using testing::ScriptEnv;

// A library of the test: answers numbers, records calls, keeps a promise.
class ProbeLib : public RuntimeLibrary {
 public:
  ProbeLib() : RuntimeLibrary("probe") {}
  Functions functions() override {
    return {
        {"double", [](CallContext& c) -> LibAnswer { return c.payload.value("x", 0.0) * 2; }},
        {"later", [this](CallContext&) -> LibAnswer { return pending; }},
        {"fail", [](CallContext&) -> LibAnswer { throw std::runtime_error("probe failed"); }},
        {"sum", [](CallContext& c) -> LibAnswer {
           double s = 0;
           for (auto& b : c.buffers) {
             for (float f : b.floats) s += f;
             if (b.type == 0)
               for (auto v : b.bytes) s += v;
           }
           return s;
         }},
        {"echo", [](CallContext& c) -> LibAnswer { return c.payload; }},
    };
  }
  Pending<Json> pending;
};

// Runs a chunk and answers what it printed ("[LUA]: " lines, prefix cut).
std::vector<std::string> printed(const q::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    auto at = l.find("[LUA]: ");
    if (at != std::string::npos) out.push_back(l.substr(at + 7));
  }
  return out;
}

TEST(ScriptHost, StartsAndLogsInitialised) {
  q::testing::LogCapture log;
  ScriptEnv env;
  EXPECT_TRUE(env.scripts->initialized());
  EXPECT_TRUE(log.contains("Scripting initialized"));
}

TEST(ScriptHost, EngineCallsAreAnsweredAndUnknownTargetsGiveNil) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->getScriptRuntime().add(std::make_unique<ProbeLib>());
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    print("double", _internal.sendMessage("probe.double", { x = 21 }))
    print("nolib", _internal.sendMessage("nosuchlib.f", {}))
    print("nofn", _internal.sendMessage("probe.nosuch", {}))
    print("fail", _internal.sendMessage("probe.fail", {}))
    local e = _internal.sendMessage("probe.echo", { list = { 1, 2, 3 }, map = { [1] = "a", [3] = "c" }, s = "x" })
    print("echo", #e.list, e.list[3], e.map["1"], e.map["3"], e.s)
  )", "bridge"));
  auto out = printed(log);
  EXPECT_NE(std::find(out.begin(), out.end(), "double\t42.0"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "nolib\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "nofn\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "fail\tnil"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "echo\t3\t3\ta\tc\tx"), out.end());
  EXPECT_TRUE(log.contains("Unknown lib: nosuchlib"));
  EXPECT_TRUE(log.contains("Unknown func nosuch in lib probe"));
  EXPECT_TRUE(log.contains("Error calling 'probe.fail' from Lua: probe failed"));
  // Finished calls leave no coroutine and no payload buffer behind.
  env.scripts->callFunc("__helloworld", Json{{"unused", 1}});
  LuaHostStats s = env.scripts->lua().script_engine_get_stats();
  EXPECT_EQ(s.threads, 0u);
  EXPECT_EQ(s.buffers, 0u);
}

TEST(ScriptHost, ALuaErrorNamesTheChunkAndLine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  EXPECT_FALSE(env.scripts->runCode("local x = 1\nlocal y = nil\nreturn y.field\n", "player.lua"));
  EXPECT_TRUE(log.contains("[LUA]: player.lua:3: attempt to index a nil value"));
  // A syntax error too.
  EXPECT_FALSE(env.scripts->runCode("local = 3", "broken.lua"));
  EXPECT_TRUE(log.contains("broken.lua:1:"));
  // An error value that is not text is shown as Lua's tostring shows it.
  EXPECT_FALSE(env.scripts->runCode("error({}, 0)", "table_error.lua"));
  EXPECT_TRUE(log.contains("[LUA]: table: 0x"));
}

TEST(ScriptHost, BufferBytesAndFloatsReachTheEngine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->getScriptRuntime().add(std::make_unique<ProbeLib>());
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    local f = _internal.createFloatArrayBuffer({ 1.5, 2.5, nil, 4 })
    local b = _internal.createBuffer(4)
    _internal.writeByte(b, 10)
    _internal.writeByte(b, 20)
    print("sum", _internal.sendMessage("probe.sum", {}, { f, b }))
    _internal.freeBuffer(f)
    _internal.freeBuffer(b)
    print("bad", pcall(_internal.freeBuffer, 12))
    print("poke", pcall(pokeByte, 999, 0, 1))
  )", "buffers"));
  auto out = printed(log);
  EXPECT_NE(std::find(out.begin(), out.end(), "sum\t38.0"), out.end()) << ::testing::PrintToString(out);
  EXPECT_TRUE(log.contains("passed argument is not an object of type buffer"));
  EXPECT_TRUE(log.contains("poke\tfalse"));
}


// Scripts that never finish, eat memory or recurse without end: each ends
// with an error naming the script and line, and the state keeps working.
TEST(ScriptHostLimits, RunawayScriptsFailCleanlyAndTheStateGoesOn) {
  struct Case {
    const char* name;
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"loop.lua", "local n = 0\nwhile true do n = n + 1 end\n", "loop.lua:2: script stopped: it ran more than"},
      {"pcall_loop.lua", "while true do pcall(function() while true do end end) end\n", "pcall_loop.lua:1: script stopped"},
      // A loop inside the script's own coroutine (made before the count hook is armed).
      {"co_loop.lua", "local f = coroutine.wrap(function()\n while true do end\nend)\nf()\n", "co_loop.lua:2: script stopped"},
      {"hog.lua", "local t = {}\nfor i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end\n",
       "hog.lua:2: not enough memory: scripts may use at most 64 MiB"},
      {"deep.lua", "local function f(n) return 1 + f(n + 1) end\nreturn f(1)\n", "deep.lua:1: stack overflow"},
      {"buffers.lua", "local b = {}\nfor i = 1, 100 do b[i] = createBuffer(16 * 1024 * 1024) end\n",
       "buffers.lua:2: createBuffer(): not enough memory for 16777216 bytes"},
  };
  ScriptEngineOptions o;
  o.limits.instructionBudget = 5'000'000;
  o.limits.memoryLimit = std::size_t(64) << 20;
  q::testing::LogCapture log;
  ScriptEnv env(o);
  for (const Case& c : cases) {
    log.clear();
    EXPECT_FALSE(env.scripts->runCode(c.code, c.name)) << c.name;
    EXPECT_TRUE(log.contains(c.expected)) << c.name << ": " << ::testing::PrintToString(log.lines());
    // The same state still runs code afterwards.
    log.clear();
    EXPECT_TRUE(env.scripts->runCode("collectgarbage() print('still here')", "after"));
    EXPECT_TRUE(log.contains("[LUA]: still here")) << c.name;
  }
}


// A class in the shape script items have: returns a table with `new`.
constexpr const char* kCounterScript = R"(
-- Methods copied into the instance: the class system (and its ban on
-- setmetatable) is not needed here.
local Counter = {}
function Counter.new(cls)
  return { count = 0, bump = Counter.bump, _getPropsJson = Counter._getPropsJson }
end
function Counter:bump(data, len)
  local msg = require("engine/_internal").fetchAndUnpack(data, len)
  self.count = self.count + (msg and msg.by or 1)
  print("count " .. self.count)
end
function Counter:_getPropsJson() return '[{"name":"speed","type":"number"}]' end
function helper(data, len) print("helper called") end
return Counter
)";

TEST(ScriptInstances, LoadCallAndDeleteThroughTheEngine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.createScript("item1", kCounterScript, 0, "Counter"));
  EXPECT_FALSE(se.createScript("item1", kCounterScript, 0, "Counter"));
  EXPECT_TRUE(log.contains("scriptitem_create(): script item exists already."));

  std::string a = se.createInstance("item1");
  std::string b = se.createInstance("item1");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_TRUE(se.methodExists(a, "bump"));
  EXPECT_FALSE(se.methodExists(a, "nothing"));
  EXPECT_TRUE(se.functionExists(a, "helper"));
  EXPECT_FALSE(se.functionExists(a, "bump"));

  // Instances are separate; each keeps its own state.
  se.callMethod(a, "bump", Json{{"by", 5}});
  se.callMethod(a, "bump");
  se.callMethod(b, "bump");
  se.callFunction(a, "helper");
  EXPECT_TRUE(log.contains("[LUA]: count 6"));
  EXPECT_EQ(log.count("[LUA]: count 1"), 1u);
  EXPECT_TRUE(log.contains("[LUA]: helper called"));

  se.deleteInstance(a);
  log.clear();
  se.callMethod(a, "bump");
  EXPECT_TRUE(log.contains("script_method_call: script not found!"));

  Json props = se.getPublicProperties(kCounterScript, "Counter", "item1");
  EXPECT_EQ(props["props"][0]["name"], "speed");
  EXPECT_TRUE(se.getPublicProperties("return 5", "Bad", "item2").contains("error"));
}

TEST(ScriptInstances, ScriptsThatDoNotMakeAClassAreRefused) {
  struct Case {
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"return 5", "LUA ERROR: Script does not return a table!"},
      {"return {}", "LUA ERROR: Script returns a table which lacks a 'new' method!"},
      {"return { new = function() return 1 end }", "LUA ERROR: Creating class instance did not return a table."},
      {"error('boom')", "LUA ERROR: Broken::item9:1: boom"},
      {"local = 1", "LUA ERROR: Broken::item9:1:"},
  };
  q::testing::LogCapture log;
  ScriptEnv env;
  for (const Case& c : cases) {
    log.clear();
    env.scripts->deleteScript("item9");
    ASSERT_TRUE(env.scripts->createScript("item9", c.code, 0, "Broken"));
    EXPECT_EQ(env.scripts->createInstance("item9"), "") << c.code;
    EXPECT_TRUE(log.contains(c.message)) << c.code << ": " << ::testing::PrintToString(log.lines());
  }
  log.clear();
  EXPECT_EQ(env.scripts->createInstance("missing"), "");
  EXPECT_TRUE(log.contains("script_load(): script item not found: missing"));
}

// An engine function that answers a promise: Lua gets a handle at once and
// `__promise` settles it as soon as the engine's promise settles.
TEST(BridgePromises, AnEnginePromiseSettlesItsLuaSide) {
  q::testing::LogCapture log;
  ScriptEnv env;
  auto probe = std::make_unique<ProbeLib>();
  ProbeLib* raw = probe.get();
  env.scripts->getScriptRuntime().add(std::move(probe));
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    settled = {}
    __promise = function(data, len)
      local msg = _internal.fetchAndUnpack(data, len)
      settled[msg._handle] = msg
    end
    handle = _internal.sendMessage("probe.later", {})
    print("handle", type(handle))
  )", "promise"));
  EXPECT_TRUE(log.contains("[LUA]: handle\tstring"));
  EXPECT_EQ(env.scripts->bridgePromiseCount(), 1u);
  raw->pending.resolve(Json{{"answer", 42}});
  env.settle();
  ASSERT_TRUE(env.scripts->runCode(R"(
    local msg = settled[handle]
    print("settled", msg.type, msg.value.answer)
  )", "check"));
  EXPECT_TRUE(log.contains("[LUA]: settled\tresolved\t42"));
  EXPECT_EQ(env.scripts->bridgePromiseCount(), 0u);
}

TEST(BridgePromises, AnAwaitWaitsForTheEnginePromise) {
  q::testing::LogCapture log;
  ScriptEnv env;
  auto probe = std::make_unique<ProbeLib>();
  ProbeLib* raw = probe.get();
  env.scripts->getScriptRuntime().add(std::move(probe));
  // A minimal promise on the handle, enough for `await`.
  ASSERT_TRUE(env.scripts->runCode(R"(
    local _internal = require("engine/_internal")
    local p = { _handle = _internal.sendMessage("probe.later", {}), status = "pending" }
    __promise = function(data, len)
      local msg = _internal.fetchAndUnpack(data, len)
      p.status = msg.type == "resolved" and "fulfilled" or "rejected"
      p.value, p.reason = msg.value, msg.error
    end
    print("before")
    local v = await(p)
    print("after", v)
  )", "await"));
  EXPECT_TRUE(log.contains("[LUA]: before"));
  EXPECT_FALSE(log.contains("[LUA]: after"));
  raw->pending.resolve(Json(7));
  env.settle();
  EXPECT_TRUE(log.contains("[LUA]: after\t7"));
}

TEST(Reset, LeavesNothingBehind) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  se.getScriptRuntime().add(std::make_unique<ProbeLib>());
  // What a fresh state has: the modules' own listeners (keys, pointer).
  se.reset();
  const std::size_t ownListeners = se.listenerCount();
  ASSERT_TRUE(se.createScript("item1", kCounterScript, 0, "Counter"));
  std::string inst = se.createInstance("item1");
  se.addEventListener("keydown", 1, false, inst);
  se.addEventListener("keyup", 2, true, "");
  se.runCode(R"(
    local _internal = require("engine/_internal")
    _internal.sendMessage("probe.later", {})
    leaked = _internal.createBuffer(16)
    await({ _handle = "never", status = "pending" })
  )", "leaky");
  se.getScriptRuntime().addSnapshot(Json::object());
  bool cancelled = false;
  se.getScriptRuntime().addAnimation(RunningAnimation{[&] { cancelled = true; }});

  se.reset();
  LuaHostStats s = se.lua().script_engine_get_stats();
  EXPECT_EQ(s.scripts, 0u);
  EXPECT_EQ(s.threads, 0u);
  EXPECT_EQ(s.buffers, 0u);
  EXPECT_EQ(s.scriptItems, 1u);  // items survive resets
  EXPECT_EQ(se.listenerCount(), ownListeners);
  EXPECT_EQ(se.bridgePromiseCount(), 0u);
  EXPECT_EQ(se.getScriptRuntime().handleCount(), 0u);
  EXPECT_EQ(se.getScriptRuntime().snapshotCount(), 0u);
  EXPECT_EQ(se.getScriptRuntime().animationCount(), 0u);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.contains("[LUA]: Lua memory: "));
  // The new state runs the kept item.
  EXPECT_FALSE(se.createInstance("item1").empty());
}

TEST(Events, OnceListenersHearOneEventPlainOnesAll) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.runCode(R"(
    local _internal = require("engine/_internal")
    heard = {}
    __event = function(data, len)
      local msg = _internal.fetchAndUnpack(data, len)
      heard[#heard + 1] = msg.listenerId .. ":" .. msg.event.key
    end
  )", "events"));
  se.addEventListener("keydown", 1, true, "");
  se.addEventListener("keydown", 2, false, "inst");
  se.pushEvent(Json{{"type", "keydown"}, {"key", "a"}});
  se.pushEvent(Json{{"type", "keydown"}, {"key", "b"}});
  se.pushEvent(Json{{"type", "keyup"}, {"key", "c"}});
  se.deleteInstance("inst");
  se.pushEvent(Json{{"type", "keydown"}, {"key", "d"}});
  ASSERT_TRUE(se.runCode("print(table.concat(heard, ','))", "show"));
  EXPECT_TRUE(log.contains("[LUA]: 1:a,2:a,2:b")) << ::testing::PrintToString(log.lines());
}


// Two injected lines before the script's own (as script items prepare them).
constexpr const char* kDebugScript =
    "local injected1 = 1\n"
    "local injected2 = 2\n"
    "local M = {}\n"                        // 0
    "function M.new(cls) return {} end\n"   // 1
    "local function inner(x)\n"             // 2
    "  local y = x * 2\n"                   // 3
    "  return y\n"                          // 4
    "end\n"                                 // 5
    "function step(data, len)\n"            // 6
    "  local list = { 10, 20 }\n"           // 7
    "  local rec = { x = 1, inner = {} }\n" // 8
    "  local v = inner(3)\n"                // 9
    "  print('v', v)\n"                     // 10
    "end\n"                                 // 11
    "return M\n";                           // 12

TEST(Debugger, StopsStepsAndCaptures) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  std::vector<Json> breaks, locals;
  env.engine->eventBus().on("debugger:break", [&](const EventArgs& a) { breaks.push_back(std::any_cast<Json>(a.at(0))); });
  env.engine->eventBus().on("player:localsGlobal", [&](const EventArgs& a) { locals.push_back(std::any_cast<Json>(a.at(0))); });
  ASSERT_TRUE(se.createScript("dbg", kDebugScript, 2, "Dbg"));
  EXPECT_TRUE(se.toggleBreakpoint("dbg", 9));
  se.debuggerEnable();
  std::string inst = se.createInstance("dbg");
  ASSERT_FALSE(inst.empty());

  se.callFunction(inst, "step");
  env.settle();
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0], (Json{{"item", "dbg"}, {"line", 9}}));
  EXPECT_TRUE(se.lua().inBreakpoint());

  se.debuggerCaptureLocals();
  env.settle();
  ASSERT_EQ(locals.size(), 1u);
  const Json& l = locals[0];
  ASSERT_TRUE(l.contains("list") && l.contains("rec")) << l.dump();
  EXPECT_EQ(l["list"]["type"], "table");
  const Json& second = l["list"]["value"].at(1);
  EXPECT_FALSE(second.contains("key"));
  EXPECT_EQ(second["value"]["type"], "number");
  EXPECT_EQ(second["value"]["value"], "20.000000");
  bool innerOmitted = false;
  for (const auto& e : l["rec"]["value"])
    if (e["key"]["value"] == "inner") innerOmitted = e["value"] == Json{{"type", "omitted"}};
  EXPECT_TRUE(innerOmitted) << l.dump();
  EXPECT_NE(se.debuggerCaptureTraceback().find("stack traceback:"), std::string::npos);

  se.debuggerStepInto();  // into inner()
  env.settle();
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_EQ(breaks[1]["line"], 3);
  se.debuggerStepOver();
  se.debuggerStepOver();  // off the last line: the caller's next line
  env.settle();
  ASSERT_EQ(breaks.size(), 4u);
  EXPECT_EQ(breaks[2]["line"], 4);
  EXPECT_EQ(breaks[3]["line"], 10);
  se.debuggerContinue();
  env.settle();
  EXPECT_TRUE(log.contains("[LUA]: v\t6"));
  EXPECT_FALSE(se.lua().inBreakpoint());

  // Not stopped: the command is refused.
  log.clear();
  se.debuggerStepOver();
  EXPECT_TRUE(log.contains("ERROR: Cannot step over. Debugger is not waiting for command!"));
  // Toggled twice: no breakpoint; the next call runs through.
  EXPECT_FALSE(se.toggleBreakpoint("dbg", 9));
  se.callFunction(inst, "step");
  env.settle();
  EXPECT_EQ(breaks.size(), 4u);
  EXPECT_EQ(log.count("[LUA]: v\t6"), 1u);
}

TEST(Debugger, StepOutStopsOnlyInTheCaller) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  std::vector<Json> breaks;
  env.engine->eventBus().on("debugger:break", [&](const EventArgs& a) { breaks.push_back(std::any_cast<Json>(a.at(0))); });
  ASSERT_TRUE(se.createScript("dbg", kDebugScript, 2, "Dbg"));
  EXPECT_TRUE(se.toggleBreakpoint("dbg", 3));  // first line of inner()
  se.debuggerEnable();
  std::string inst = se.createInstance("dbg");
  se.callFunction(inst, "step");
  env.settle();
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0]["line"], 3);
  // Not at inner's next line (4), but back in step() after the call.
  se.debuggerStepOut();
  env.settle();
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_EQ(breaks[1]["line"], 10);
  // Out of the outermost script function: runs to the end.
  se.debuggerStepOut();
  env.settle();
  EXPECT_EQ(breaks.size(), 2u);
  EXPECT_FALSE(se.lua().inBreakpoint());
  EXPECT_TRUE(log.contains("[LUA]: v\t6"));
  log.clear();
  se.debuggerStepOut();
  EXPECT_TRUE(log.contains("ERROR: Cannot step out. Debugger is not waiting for command!"));
}

TEST(Debugger, BreakpointOnALineWithoutCodeIsReported) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.createScript("gaps", "local a = 1\n\n  -- note\nreturn {}\n", 0, "Gaps"));
  struct Case { int line; bool reported; };
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{40, true}}) {
    log.clear();
    EXPECT_TRUE(se.toggleBreakpoint("gaps", c.line));
    EXPECT_EQ(log.contains("Breakpoint at Gaps:" + std::to_string(c.line + 1) +
                           " is on a line without code; the debugger will not stop there."),
              c.reported)
        << "line " << c.line << ": " << ::testing::PrintToString(log.lines());
  }
}


TEST(Handles, SameObjectSameHandleUntilTheRegistryIsReset) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptRuntime& rt = env.scripts->getScriptRuntime();
  auto material = env.loop.runTask(env.engine->loadingManager().create("handles", "Material", Json::object()));
  ASSERT_TRUE(material);
  Json h = rt.handleOf(material.get());
  EXPECT_EQ(h, rt.handleOf(material.get()));
  EXPECT_EQ(h["_isHandle"], true);
  EXPECT_EQ(h["type"], "material");
  EXPECT_EQ(h["basetype"], "item");
  EXPECT_EQ(rt.itemOf(h["id"].get<std::int64_t>()), material.get());
  // From Lua a handle comes as a number or inside an object table.
  EXPECT_EQ(rt.objectOf<engine::ItemInstance>(Json{{"_handle", h["id"]}}), material.get());
  EXPECT_EQ(rt.objectOf<engine::SgItem>(h["id"]), nullptr);  // not a node
  EXPECT_EQ(rt.objectOf<engine::ItemInstance>(Json(999)), nullptr);
  EXPECT_EQ(rt.handleOf(nullptr), Json(-1));
  int other = 0;
  EXPECT_TRUE(rt.handleOf(&other).is_null());
  EXPECT_TRUE(log.contains("Can only create object handles of SgItem or Item!"));

  rt.dispose();
  EXPECT_EQ(rt.itemOf(h["id"].get<std::int64_t>()), nullptr);
  EXPECT_EQ(rt.handleOf(material.get())["id"], 1);  // counter starts again
}


// A script's top level may ask the engine (a node by name, a log line):
// those calls are answered while it loads; waiting is refused clearly.
TEST(ScriptInstances, TopLevelEngineCallsAreAnsweredWhileLoading) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  se.getScriptRuntime().add(std::make_unique<ProbeLib>());
  ASSERT_TRUE(se.createScript("top", R"(
    local _internal = require("engine/_internal")
    local base = _internal.sendMessage("probe.double", { x = 4 })
    Console.log("loading with " .. base)
    local C = {}
    function C.new(cls) return { base = base, show = C.show } end
    function C.show(self) print("base", self.base) end
    return C
  )", 0, "Top"));
  std::string id = se.createInstance("top");
  ASSERT_FALSE(id.empty()) << ::testing::PrintToString(log.lines());
  se.callMethod(id, "show");
  EXPECT_TRUE(log.contains("[LUA]: loading with 8.0"));
  EXPECT_TRUE(log.contains("[LUA]: base\t8.0"));

  ASSERT_TRUE(se.createScript("waits", "await({ _handle = 'x', status = 'pending' })\nreturn {}", 0, "Waits"));
  EXPECT_EQ(se.createInstance("waits"), "");
  EXPECT_TRUE(log.contains("a script cannot wait for the engine while it loads"));
}


// A module's top level runs inside the caller's coroutine: its engine
// calls are answered like any other.
TEST(Modules, AnImportedModuleMayCallTheEngineAtItsTopLevel) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  se.getScriptRuntime().add(std::make_unique<ProbeLib>());
  se.importedLibPathMap()["#importer#lib/helper"] = "helperItem";
  se.importedLibsMap()["helperItem"] = R"(
    local v = require("engine/_internal").sendMessage("probe.double", { x = 5 })
    return { value = v }
  )";
  ASSERT_TRUE(se.runCode("print('imported', require('#importer#lib/helper').value)", "importer"));
  EXPECT_TRUE(log.contains("[LUA]: imported\t10.0")) << ::testing::PrintToString(log.lines());
  // An import key that names nothing loads as an empty module.
  ASSERT_TRUE(se.runCode("print('missing', require('#importer#lib/none'))", "importer"));
  EXPECT_TRUE(log.contains("Could not resolve script path '#importer#lib/none' to item Id."));
  EXPECT_TRUE(log.contains("[LUA]: missing\ttrue"));
  // A module that does not compile is an error at the require.
  se.importedLibPathMap()["#importer#lib/bad"] = "badItem";
  se.importedLibsMap()["badItem"] = "local = 1";
  EXPECT_FALSE(se.runCode("require('#importer#lib/bad')", "importer"));
  EXPECT_TRUE(log.contains("error loading module '#importer#lib/bad': lib/bad::badItem:1:"))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace q::scripting
