// The core libraries through a real ScriptEngine on an Engine without a
// game: events pushed by the engine, listener ownership, storage files,
// variables and controllers held by the engine.
#include <gtest/gtest.h>
#include <lua.hpp>

#include "engine/controllers.hpp"
#include "engine/storage.hpp"
#include "engine/variables.hpp"
#include "platform/event_bus.hpp"
#include "scripting/tests/script_env.hpp"
#include "testsupport/log_capture.hpp"

namespace q::scripting {
namespace {

using testing::ScriptEnv;

// A global of the Lua state as a number (0 when absent).
double global(ScriptEnv& env, const char* name) {
  lua_State* L = env.scripts->lua().state();
  lua_getglobal(L, name);
  double v = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return v;
}

// Runs a chunk that uses assert() to its end; fails the test with the
// chunk's error (an error after an engine call only shows inside Lua).
void run(ScriptEnv& env, const std::string& code) {
  const std::string wrapped = "CHUNK_ERROR = nil\nlocal ok, err = pcall(function()\n" + code +
                              "\nend)\nCHUNK_ERROR = ok and '' or tostring(err)";
  env.scripts->runCode(wrapped, "corelib_test");
  env.settle();
  lua_State* L = env.scripts->lua().state();
  lua_getglobal(L, "CHUNK_ERROR");
  const char* err = lua_tostring(L, -1);
  std::string error = err ? err : "the chunk did not run to its end";
  lua_pop(L, 1);
  EXPECT_EQ(error, "") << code;
}

Json key(const std::string& type, const std::string& code) {
  return Json{{"type", type}, {"code", code}, {"key", code}, {"repeat", false}};
}

TEST(CoreEvents, OnceListenerGetsOneEventPlainListenerEvery) {
  q::testing::LogCapture log;
  ScriptEnv env;
  run(env, R"(
    local events = require("engine/events")
    PLAIN, ONCE, LAST = 0, 0, 0
    events.on("custom", function(e) PLAIN = PLAIN + 1 LAST = e.n end)
    events.once("custom", function() ONCE = ONCE + 1 end)
  )");
  for (int n = 1; n <= 3; ++n) env.scripts->pushEvent(Json{{"type", "custom"}, {"n", n}});
  env.settle();
  EXPECT_EQ(global(env, "PLAIN"), 3);
  EXPECT_EQ(global(env, "ONCE"), 1);
  EXPECT_EQ(global(env, "LAST"), 3);
}

TEST(CoreEvents, KeysFollowKeydownAndKeyup) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->reset();  // __init: the keys module listens from here on
  run(env, R"(
    local events = require("engine/events")
    DOWNS = 0
    events.once("keydown", function() DOWNS = DOWNS + 1 end)
  )");
  env.scripts->pushEvent(key("keydown", "KeyA"));
  env.scripts->pushEvent(key("keydown", "ShiftLeft"));
  env.settle();
  run(env, R"(
    local keys = require("engine/keys")
    assert(keys.isPressed(keys.A), "A is down")
    assert(keys.areAllPressed({ keys.A, keys.ShiftLeft }))
    assert(not keys.isPressed(keys.B))
  )");
  // A script dropping its keydown listeners leaves the keys module's.
  run(env, R"(require("engine/events").off("keyup"))");
  env.scripts->pushEvent(key("keyup", "KeyA"));
  env.settle();
  run(env, R"(
    local keys = require("engine/keys")
    assert(not keys.isPressed(keys.A), "A is up again")
    assert(keys.isOnePressed({ keys.A, keys.ShiftLeft }))
  )");
  EXPECT_EQ(global(env, "DOWNS"), 1);
}

TEST(CoreEvents, PointerStateFollowsPointerEvents) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.scripts->reset();
  env.scripts->pushEvent(Json{{"type", "pointerdown"}, {"x", 10}, {"y", 20}, {"button", 0}});
  env.scripts->pushEvent(Json{{"type", "pointermove"}, {"x", 15}, {"y", 25}, {"movementX", 5}, {"movementY", 5}});
  env.settle();
  run(env, R"(
    local pointer = require("engine/pointer")
    local s = pointer.getState()
    assert(s.x == 15 and s.y == 25, "position")
    assert(pointer.isButtonPressed(0))
    assert(not pointer.isButtonPressed(2))
  )");
  env.scripts->pushEvent(Json{{"type", "pointerup"}, {"x", 15}, {"y", 25}, {"button", 0}});
  env.settle();
  run(env, R"(assert(not require("engine/pointer").isButtonPressed(0)))");
}

TEST(CoreEvents, InstanceListenersGoWithTheInstanceGlobalOnesStay) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.createScript("listener-item", R"(
    local S = Class.new(Behaviour)
    function S:init()
      require("engine/events").on("ping", function() _G.FROM_INSTANCE = (_G.FROM_INSTANCE or 0) + 1 end)
    end
    return S
  )", 0, "Listener"));
  std::string instance = se.createInstance("listener-item");
  ASSERT_FALSE(instance.empty());
  se.callMethod(instance, "_init");
  run(env, R"(
    require("engine/events").on("ping", function() FROM_HOOK = (FROM_HOOK or 0) + 1 end)
  )");
  se.pushEvent(Json{{"type", "ping"}});
  env.settle();
  se.deleteInstance(instance);
  se.pushEvent(Json{{"type", "ping"}});
  env.settle();
  EXPECT_EQ(global(env, "FROM_INSTANCE"), 1);
  EXPECT_EQ(global(env, "FROM_HOOK"), 2);
}

// A script that attaches itself to a made-up node (no scene here), so that
// the frame hooks reach it.
std::string selfAttaching(const std::string& name, const std::string& body) {
  return "local S = Class.new(Behaviour)\n"
         "function S:__new() Behaviour.__new(self) self:_attach('node-" + name + "', {}, '" + name + "', '" +
         name + "') end\n" + body + "\nreturn S\n";
}

TEST(CoreBehaviours, AnInitAwaitingSleepLetsOtherBehavioursUpdate) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.createScript("sleeper", selfAttaching("Sleeper", R"(
    function S:init()
      await(require("engine/system").sleep(40))
      _G.SLEEPER_AWAKE = 1
    end
    function S:update() _G.SLEEPER_UPDATES = (_G.SLEEPER_UPDATES or 0) + 1 end
  )"), 0, "Sleeper"));
  ASSERT_TRUE(se.createScript("runner", selfAttaching("Runner", R"(
    function S:update(dt) _G.RUNNER_UPDATES = (_G.RUNNER_UPDATES or 0) + 1 _G.LAST_DT = dt end
  )"), 0, "Runner"));
  std::string sleeper = se.createInstance("sleeper"), runner = se.createInstance("runner");
  ASSERT_FALSE(sleeper.empty());
  ASSERT_FALSE(runner.empty());
  se.callMethod(sleeper, "_init");
  se.callMethod(runner, "_init");
  engine::UpdateData frame;
  frame.deltaGameTime = 16;
  frame.deltaGameTimeSmooth = 16;
  for (int i = 0; i < 3; ++i) se.callUpdateHooks(frame);
  EXPECT_EQ(global(env, "RUNNER_UPDATES"), 3);
  EXPECT_EQ(global(env, "LAST_DT"), 16);
  EXPECT_EQ(global(env, "SLEEPER_UPDATES"), 0);  // not initialised while its init waits
  ASSERT_TRUE(env.pumpUntil([&] { return global(env, "SLEEPER_AWAKE") == 1; }));
  se.callUpdateHooks(frame);
  EXPECT_EQ(global(env, "SLEEPER_UPDATES"), 1);
  EXPECT_EQ(global(env, "RUNNER_UPDATES"), 4);
}

TEST(CoreTick, TickRunsPromiseCallbacksThenAdvancesInterpolations) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  run(env, R"(
    local System = require("engine/system")
    VALUES, DONE, CALLBACK_AT = {}, 0, -1
    System.interpolate(0, 10, 2, function(v) VALUES[#VALUES + 1] = v end, function() DONE = DONE + 1 end)
    local resolveLater
    local p = Promise.new(function(resolve) resolveLater = resolve end)
    p:next(function() CALLBACK_AT = #VALUES end)
    resolveLater("now")
  )");
  for (int i = 0; i < 6; ++i) se.tick(500);
  env.settle();
  run(env, R"(
    assert(CALLBACK_AT == 0, "the queue runs before the interpolations of the first tick")
    assert(#VALUES == 4, "four ticks of half a second: " .. #VALUES)
    assert(VALUES[1] == 2.5 and VALUES[4] == 10)
    assert(DONE == 1)
  )");
}

TEST(CoreReset, NothingOfTheOldStateIsCounted) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  ASSERT_TRUE(se.createScript("kept", selfAttaching("Kept", ""), 0, "Kept"));
  ASSERT_FALSE(se.createInstance("kept").empty());
  run(env, R"(
    require("engine/events").on("custom", function() end)
    Promise.new(function() end)
    assert(require("engine/behaviour")._debugStats().behaviours == 1)
  )");
  se.reset();
  log.clear();
  se.callFunc("__printResetStats");
  EXPECT_TRUE(log.contains("behaviours: 0"));
  EXPECT_TRUE(log.contains("listeners: 0"));
  EXPECT_TRUE(log.contains("promises: 0"));
  // The library's own listeners are back, so keys work in the new state.
  se.pushEvent(key("keydown", "KeyK"));
  env.settle();
  run(env, R"(assert(require("engine/keys").isPressed("KeyK")))");
}

TEST(CoreEvents, OffDropsOnlyTheCallingScriptsListeners) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  auto listener = [](const std::string& counter) {
    return "local S = Class.new(Behaviour)\n"
           "function S:init() require('engine/events').on('ping', function() _G." + counter + " = (_G." + counter +
           " or 0) + 1 end) end\n"
           "function S:stopListening() require('engine/events').off('ping') end\n"
           "return S\n";
  };
  ASSERT_TRUE(se.createScript("listener-a", listener("A"), 0, "A"));
  ASSERT_TRUE(se.createScript("listener-b", listener("B"), 0, "B"));
  std::string a = se.createInstance("listener-a"), b = se.createInstance("listener-b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  se.callMethod(a, "_init");
  se.callMethod(b, "_init");
  se.pushEvent(Json{{"type", "ping"}});
  env.settle();
  se.callMethod(a, "stopListening");
  se.pushEvent(Json{{"type", "ping"}});
  env.settle();
  EXPECT_EQ(global(env, "A"), 1);
  EXPECT_EQ(global(env, "B"), 2);
}

// Line numbers in comments are the zero-based editor lines breakpoints use.
constexpr const char* kCoroutineScript =
    "local S = {}\n"                                        // 0
    "function S.new() return {} end\n"                      // 1
    "function run(data, len)\n"                             // 2
    "  local co = coroutine.wrap(function()\n"              // 3
    "    _G.BEFORE = true\n"                                // 4
    "    _G.AFTER = true\n"                                 // 5
    "    return 'inner done'\n"                             // 6
    "  end)\n"                                              // 7
    "  _G.RESULT = co()\n"                                  // 8
    "end\n"                                                 // 9
    "return S\n";                                           // 10

TEST(CoreCoroutines, ADebuggerStopInsideAScriptCoroutineReachesTheEngine) {
  q::testing::LogCapture log;
  ScriptEnv env;
  ScriptEngine& se = *env.scripts;
  std::vector<Json> breaks;
  env.engine->eventBus().on("debugger:break", [&](const EventArgs& a) { breaks.push_back(std::any_cast<Json>(a.at(0))); });
  ASSERT_TRUE(se.createScript("co-item", kCoroutineScript, 0, "Co"));
  se.toggleBreakpoint("co-item", 5);
  se.debuggerEnable();
  std::string inst = se.createInstance("co-item");
  ASSERT_FALSE(inst.empty());
  se.callFunction(inst, "run");
  env.settle();
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0], (Json{{"item", "co-item"}, {"line", 5}}));
  run(env, "assert(_G.BEFORE == true and _G.AFTER == nil)");
  se.debuggerContinue();
  env.settle();
  run(env, "assert(_G.AFTER == true and _G.RESULT == 'inner done', tostring(_G.RESULT))");
  se.debuggerDisable();
}

TEST(CoreStorage, ValuesLandInTheGamesNamespaceOnDisk) {
  q::testing::LogCapture log;
  ScriptEnv env;
  run(env, R"(
    local storage = require("engine/storage")
    storage.set("best", { score = 12, name = "Ada" })
  )");
  ASSERT_NE(env.engine->storage(), nullptr);
  EXPECT_EQ(env.engine->storage()->databaseName(), "item_");
  // A second store on the same file, as after a restart, reads it back.
  engine::ScriptStorage reopened(env.dir.path() / "script-storage.sqlite", "item_");
  auto value = reopened.get("best");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["score"], 12);
  EXPECT_EQ((*value)["name"], "Ada");
  engine::ScriptStorage otherGame(env.dir.path() / "script-storage.sqlite", "item_other");
  EXPECT_FALSE(otherGame.get("best").has_value());
}

TEST(CoreVariables, ScriptsReadWriteAddAndResetEngineVariables) {
  q::testing::LogCapture log;
  ScriptEnv env;
  env.engine->variables().registerSet(
      "game", {{"points", "Integer", 5}, {"speed", "Float", 1.5}, {"title", "String", "start"}});
  env.engine->variables().play();
  run(env, R"(
    CHANGES = 0
    require("engine/events").on("variableChanged", function(e)
      CHANGES = CHANGES + 1
      LAST_CHANGE = e.set .. "#" .. e.name .. "=" .. tostring(e.value)
    end)
  )");
  run(env, R"(
    local variables = require("engine/variables")
    assert(variables.get("game", "points") == 5)
    assert(variables.add("game", "points", 3) == 8)
    variables.set("game", "points", "many")
    local set = variables.game
    assert(set.points == 0, "an unparsable number becomes 0, not " .. tostring(set.points))
    set.speed = 2.25
    assert(set:get("speed") == 2.25)
    assert(variables:getSet("game"):add("speed", 1) == 3.25)
    assert(variables.add("game", "title", 1) == nil)
    assert(variables.reset("game", "points") == 5)
    assert(variables.get("game", "missing") == nil)
  )");
  env.settle();
  EXPECT_EQ(env.engine->variables().get("game#speed"), 3.25);
  EXPECT_EQ(global(env, "CHANGES"), 5);  // add, set, set, add, reset; the refused add changes nothing
  lua_State* L = env.scripts->lua().state();
  lua_getglobal(L, "LAST_CHANGE");
  EXPECT_STREQ(lua_tostring(L, -1), "game#points=5");
  lua_pop(L, 1);
  EXPECT_TRUE(log.contains("Variable game#title cannot be added to. It has type String"));
  EXPECT_TRUE(log.contains("Variable not found: game#missing"));
}

TEST(CoreInput, ControllersAndThePointerLockOutsidePlay) {
  q::testing::LogCapture log;
  ScriptEnv env;
  engine::ControllerSnapshot pad;
  pad.index = 0;
  pad.id = "Test Pad";
  pad.axes = {0.5, -1};
  pad.buttons = {engine::ControllerButton{true, true, 1}};
  pad.mapping = "standard";
  env.engine->controllers().connected(pad);
  run(env, R"(
    local controllers = require("engine/controllers")
    assert(controllers.getCount() == 1)
    assert(controllers.getList()[1] == "Test Pad")
    local info = controllers.getInfo("Test Pad")
    assert(info.connected and info.mapping == "standard" and info.axes[2] == -1 and info.buttons[1].pressed)
    assert(controllers.getInfo("nope") == nil)
    local pointer = require("engine/pointer")
    assert(pointer.lock() == false)
    assert(pointer.isLocked() == false)
  )");
  EXPECT_TRUE(log.contains("Pointer lock is only available while the game plays"));
}

TEST(CoreBridge, BadPayloadsAreLoggedAndAnswerNil) {
  q::testing::LogCapture log;
  ScriptEnv env;
  run(env, R"(
    local internal = require("engine/_internal")
    assert(internal.sendMessage("events.on", { eventtype = 5, id = "x" }) == nil)
    assert(internal.sendMessage("storage.get", { key = {} }) == nil)
    assert(internal.sendMessage("system.sleep", { ms = "soon" }) == nil)
    assert(internal.sendMessage("variables.add", { set = "a", name = "b", change = "many" }) == nil)
  )");
  EXPECT_TRUE(log.contains("'eventtype' must be a text"));
  EXPECT_TRUE(log.contains("'key' must be a text"));
  EXPECT_TRUE(log.contains("'ms' must be a finite number"));
}

}  // namespace
}  // namespace q::scripting
