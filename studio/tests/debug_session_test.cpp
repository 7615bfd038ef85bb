#include "studio/debug_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::studio {
namespace {

// A real engine without a game and its real script engine.
struct Env {
  Env() {
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine = std::make_unique<engine::Engine>(engine::EngineDeps{loop.executor(), clock, *session, workers, dir.path()});
    scripts = scripting::ScriptEngine::install(*engine);
    loop.runTask(scripts->init());
  }
  void settle() {
    for (int i = 0; i < 100 && loop.poll() > 0; ++i) {
    }
  }
  q::testing::ScratchDir dir{"panels"};
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  WorkerPool workers{1};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  scripting::ScriptEngine* scripts = nullptr;
};

constexpr const char* kScript =
    "local M = {}\n"                              // 0
    "function M.new(cls) return {} end\n"         // 1
    "local function twice(x)\n"                   // 2
    "  return x * 2\n"                            // 3
    "end\n"                                       // 4
    "function step()\n"                           // 5
    "  local rec = { name = 'a', deep = { 1 } }\n"  // 6
    "  local v = twice(3)\n"                      // 7
    "  print('v', v)\n"                           // 8
    "end\n"                                       // 9
    "return M\n";

TEST(DebugSession, BreaksStepsShowsScopesAndEndsWithTheGame) {
  q::testing::LogCapture log;
  Env env;
  bool debuggerPlay = true;
  DebugSession dbg(env.engine->eventBus(), env.scripts, [&] { return debuggerPlay; });
  using C = DebugSession::Command;

  // Before a debug play nothing is armed and commands explain why.
  EXPECT_FALSE(dbg.command(C::Continue));
  EXPECT_TRUE(log.contains("not playing under the debugger"));

  env.engine->eventBus().emitSync("player:started");
  EXPECT_EQ(dbg.state(), DebugSession::State::Running);
  EXPECT_FALSE(dbg.command(C::StepOver));  // running, no break
  EXPECT_TRUE(log.contains("not stopped at a breakpoint"));

  ASSERT_TRUE(env.scripts->createScript("dbg", kScript, 0, "Dbg"));
  ASSERT_TRUE(env.scripts->toggleBreakpoint("dbg", 7));
  const std::string inst = env.scripts->createInstance("dbg");
  ASSERT_FALSE(inst.empty());
  env.scripts->callFunction(inst, "step");
  env.settle();
  ASSERT_EQ(dbg.state(), DebugSession::State::Stopped);
  EXPECT_EQ(dbg.breakItem(), "dbg");
  EXPECT_EQ(dbg.breakLine(), 7);
  EXPECT_NE(dbg.traceback().find("stack traceback:"), std::string::npos);
  ASSERT_TRUE(dbg.locals().contains("rec")) << dbg.locals().dump();
  EXPECT_EQ(dbg.locals()["rec"]["type"], "table");

  // An omitted nested table is fetched by its path and replaces the node.
  const Json& entries = dbg.locals()["rec"]["value"];
  std::string deepPath;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]["key"]["value"] == "deep") deepPath = "/rec/" + std::to_string(i + 1) + "/value";
  }
  ASSERT_FALSE(deepPath.empty()) << entries.dump();
  dbg.expand(false, deepPath);
  env.settle();
  EXPECT_FALSE(log.contains("timed out"));

  // Step into the call: a new stop, the old views gone until it captures.
  EXPECT_TRUE(dbg.command(C::StepInto));
  env.settle();
  ASSERT_EQ(dbg.state(), DebugSession::State::Stopped);
  EXPECT_EQ(dbg.breakLine(), 3);
  // Step out of twice(): the next stop is back in step(), after the call.
  EXPECT_TRUE(dbg.command(C::StepOut));
  env.settle();
  ASSERT_EQ(dbg.state(), DebugSession::State::Stopped);
  EXPECT_EQ(dbg.breakLine(), 8);
  EXPECT_TRUE(dbg.command(C::Continue));
  env.settle();
  EXPECT_EQ(dbg.state(), DebugSession::State::Running);
  EXPECT_TRUE(log.contains("[LUA]: v\t6"));

  // The game stops: the session ends; a later command says so.
  env.engine->eventBus().emitSync("player:stopped");
  EXPECT_EQ(dbg.state(), DebugSession::State::Off);
  EXPECT_FALSE(env.scripts->lua().debugger_enabled());
  EXPECT_FALSE(dbg.command(C::StepInto));

  // A plain play does not arm the debugger: the breakpoint does not stop.
  debuggerPlay = false;
  env.engine->eventBus().emitSync("player:started");
  env.scripts->callFunction(inst, "step");
  env.settle();
  EXPECT_EQ(dbg.state(), DebugSession::State::Off);
  EXPECT_EQ(log.count("[LUA]: v\t6"), 2u);
}

}  // namespace
}  // namespace q::studio
