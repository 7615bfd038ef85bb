// A ScriptEngine on a real Engine without a game (as `--run-lua` has it):
// an offline client session, a real clock on the test's own loop, the Lua
// state started. Shared by the scripting parts' C++ tests.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"
#include "testsupport/scratch.hpp"

namespace q::scripting::testing {

struct ScriptEnv {
  explicit ScriptEnv(ScriptEngineOptions options = {}) {
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine = std::make_unique<engine::Engine>(engine::EngineDeps{loop.executor(), clock, *session, workers, dir.path()});
    scripts = ScriptEngine::install(*engine, options);
    loop.runTask(scripts->init());
  }
  ~ScriptEnv() {
    engine.reset();
    session.reset();
    api.reset();
  }

  // Runs the loop until the condition holds or the time is up.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runFor(std::chrono::milliseconds(5));
    }
    return true;
  }
  void settle() {
    for (int i = 0; i < 100 && loop.poll() > 0; ++i) {
    }
  }

  q::testing::ScratchDir dir{"scripting"};
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  WorkerPool workers{1};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  ScriptEngine* scripts = nullptr;
};

}  // namespace q::scripting::testing
