// An engine on a virtual clock over a client session that talks to no
// service: enough for start-up, listeners, waits and shutdown.
#pragma once
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/scratch.hpp"

namespace q::engine::testing {

struct OfflineEngine {
  explicit OfflineEngine(EngineOptions options = {}) {
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    EngineDeps deps{loop.executor(), clock, *session, workers, dir.path()};
    engine = std::make_unique<Engine>(deps, std::move(options));
  }
  ~OfflineEngine() {
    engine.reset();
    session.reset();
    api.reset();
  }
  // Runs what is ready on the loop (timers run only when the clock advances).
  void settle() {
    for (int i = 0; i < 100 && loop.poll() > 0; ++i) {
    }
  }

  q::testing::ScratchDir dir{"engine"};
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  WorkerPool workers{2};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<Engine> engine;
};

}  // namespace q::engine::testing
