// An engine with its script engine started and no game, for the scripting
// benchmarks (its client never reaches a service).
#pragma once
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"

namespace q::bench {

struct ScriptBenchEngine {
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  WorkerPool workers{1};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  scripting::ScriptEngine* scripts = nullptr;

  ScriptBenchEngine() {
    log::setLevel(log::Level::Warn);
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine = std::make_unique<engine::Engine>(
        engine::EngineDeps{loop.executor(), clock, *session, workers, std::filesystem::temp_directory_path()});
    scripts = scripting::ScriptEngine::install(*engine);
    loop.runTask(scripts->init());
  }
};

// One iteration: the global Lua function `name` doing `count` operations.
inline void runLuaLoop(benchmark::State& state, scripting::ScriptEngine& scripts, const char* name, int count) {
  for (auto _ : state) scripts.callFunc(name, Json(count));
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace q::bench
