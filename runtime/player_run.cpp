#include "runtime/player_run.hpp"

#include <SDL.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/controllers.hpp"
#include "engine/audio/mixer.hpp"
#include "engine/engine.hpp"
#include "engine/physics/physics.hpp"
#include "engine/navigation/module.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/items/game_scripts.hpp"
#include "window/window_host.hpp"

namespace q::runtime {

namespace {

constexpr const char* kScriptPrefix = "[LUA]: ";

// One line, whatever the error text holds.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

int fail(const std::string& message) {
  std::cerr << "quillora-player: " << oneLine(message) << std::endl;
  return 1;
}

// Script output to stdout, the rest of the log to stderr.
class LogRouting {
 public:
  explicit LogRouting(log::Level level) {
    log::setLevel(level);
    log::setStderrEnabled(false);
    handle_ = log::addSink([this](log::Level lvl, std::string_view text) {
      std::lock_guard lock(mutex_);
      // Scripts' output to stdout; their errors, like the rest, to stderr.
      if (text.rfind(kScriptPrefix, 0) == 0 && lvl < log::Level::Warn) {
        std::cout << text << std::endl;
      } else if (text.rfind(kScriptPrefix, 0) == 0) {
        std::cerr << text << std::endl;
      } else {
        std::cerr << log::levelName(lvl) << " " << text << std::endl;
      }
    });
  }
  ~LogRouting() {
    log::removeSink(handle_);
    log::setStderrEnabled(true);
  }

 private:
  std::mutex mutex_;
  int handle_ = 0;
};

log::Level levelOf(const std::string& name) {
  if (name == "debug") return log::Level::Debug;
  if (name == "warn") return log::Level::Warn;
  if (name == "error") return log::Level::Error;
  return log::Level::Info;
}

std::filesystem::path defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "quillora-player";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "quillora-player";
  return std::filesystem::temp_directory_path() / "quillora-player";
}

// Nodes finish their render objects on the loop after the content is
// loaded; the view is placed once the scene's box stops growing (at most 2 s).
Task<void> settleNodes(engine::Engine* engine) {
  math::Box3 last = engine->getSceneBoundingBox();
  for (int i = 0; i < 40; ++i) {
    co_await engine->clock().sleep(50);
    math::Box3 now = engine->getSceneBoundingBox();
    bool same = now.empty() == last.empty() &&
                (now.empty() || (math::distance(now.min, last.min) < 1e-6f && math::distance(now.max, last.max) < 1e-6f));
    if (same && !now.empty()) co_return;
    last = now;
  }
}

// Signs in, loads the item and starts the game. The item must be a game
// or a part of one; anything else is refused before the engine sees it.
Task<void> boot(engine::Engine* engine, ApiClient* api, session::ClientSession* session, std::string itemId,
                double timeoutMs) {
  co_await session->open();
  Json me = co_await api->me(false);
  session->setUser(me);
  co_await engine->init();
  model::LoadOptions lo;
  lo.recursive = true;
  model::PreparedItem* item = co_await engine->itemRepo().loadItem(itemId, std::move(lo));
  if (!item) throw std::runtime_error("item " + itemId + " was not found");
  const std::string type = item->packageType.empty() ? item->type : item->packageType;
  if (type != "Project" && type != "Scene" && type != "Prefab")
    throw std::runtime_error("item " + itemId + " is a " + type + "; the player runs Projects, Scenes and Prefabs");
  engine::LoadItemOptions options;
  options.skipLoadingIntoItemRepo = true;
  options.waitMode = engine::WaitMode::Finished;
  options.timeout = timeoutMs;
  co_await engine->loadItem(itemId, std::move(options));
  // Scripts start on their public fields and imports.
  auto* scripts = dynamic_cast<scripting::ScriptEngine*>(engine->scriptEngine());
  if (auto* items = scripts ? dynamic_cast<scripting::GameScripts*>(scripts->items()) : nullptr) {
    auto idle = items->whenIdle();
    co_await std::move(idle);
  }
  co_await settleNodes(engine);
  engine->setupStandardView();
  engine::PlayOptions play;
  co_await engine->player().play(std::move(play));
  engine->renderer().startRendering();
}

// A package file: no service, the game comes from the file.
Task<void> bootPackage(engine::Engine* engine, session::ClientSession* session, std::string path) {
  co_await session->open();
  co_await engine->runPackage(std::move(path));
  co_await settleNodes(engine);
  engine->centerStandardView();
}

}  // namespace

int runPlayer(const PlayerOptions& o) {
  LogRouting logging(levelOf(o.logLevel));
  if (!o.runLua.empty()) return runLuaFile(o, fail);
  const bool fromPackage = !o.package.empty();
  if (fromPackage && !std::filesystem::is_regular_file(o.package)) {
    std::cerr << "quillora-player: no package file at " << o.package.string() << std::endl;
    return 1;
  }

  WindowConfig wc;
  wc.title = "Quillora Player";
  wc.width = o.width;
  wc.height = o.height;
  wc.offscreen = o.offscreen;
  wc.vsync = !o.offscreen;
  std::string error;
  auto window = WindowHost::open(wc, error);
  if (!window) {
    if (!o.offscreen && !haveDisplay()) error += " (use --offscreen to play without one)";
    return fail("cannot open the window: " + error);
  }
  if (!o.offscreen && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
    log::warn(std::string("Game controllers are unavailable: ") + SDL_GetError());

  EventLoop loop;
  RealClock clock(loop.executor());
  EventBus bus(loop.executor());
  WorkerPool workers(WorkerPool::machineThreads());
  ApiClientOptions ao;
  ao.environment = "local";
  ao.wsAutoConnect = false;
  ao.usePersistentStorage = false;
  auto api = std::make_unique<ApiClient>(loop.executor(), clock, bus, ao);
  if (!fromPackage) {
    api->setApiBaseUrl(o.apiUrl);
    if (!o.apiToken.empty())
      api->setApiToken(o.apiToken);
    else
      api->setAccessToken(o.accessToken);
  }

  const std::filesystem::path dataDir = o.dataDir.empty() ? defaultDataDir() : o.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  session::SessionOptions so;
  so.cacheDir = dataDir / "cache";
  auto session = std::make_unique<session::ClientSession>(*api, so);

  engine::EngineOptions eo;
  engine::EngineDeps deps{loop.executor(), clock, *session, workers, dataDir};
  auto engine = std::make_unique<engine::Engine>(deps, eo);
  scripting::ScriptEngine::install(*engine);
  engine->setPhysics(std::make_unique<physics::Physics>(*engine));
  auto mixer = std::make_unique<audio::Mixer>();
  mixer->onEvent = [bus = &engine->eventBus()](const std::string& event, const Json& value) {
    if (value.is_boolean()) bus->emit(event, value.get<bool>());
    else bus->emit(event, value.get<double>());
  };
  engine->setAudio(std::move(mixer));
  engine->setNavigation(std::make_unique<navigation::Navigation>());
  if (!engine->renderer().attachGl(error)) return fail("cannot draw: " + error);
  engine->renderer().setDevicePixelRatio(window->pixelScale());
  engine->renderer().setSize(o.width, o.height);

  int code = 0;
  {
    Pending<void> booted;
    auto failure = std::make_shared<std::exception_ptr>();
    Task<void> start = fromPackage ? bootPackage(engine.get(), session.get(), std::filesystem::absolute(o.package).string())
                                   : boot(engine.get(), api.get(), session.get(), o.itemId, o.timeoutSeconds * 1000);
    const std::string what = fromPackage ? "package " + o.package.string() : "item " + o.itemId + " from " + o.apiUrl;
    spawn(loop.executor(), std::move(start),
          [booted, failure](std::exception_ptr e) mutable {
            *failure = e;
            booted.resolve();
          });
    const auto limit = std::chrono::milliseconds(static_cast<long long>(o.timeoutSeconds * 1000));
    if (!loop.runUntil(booted, limit)) {
      code = fail("timed out after " + std::to_string(static_cast<long long>(o.timeoutSeconds)) + " s starting " +
                  what);
    } else if (*failure) {
      try {
        std::rethrow_exception(*failure);
      } catch (const std::exception& e) {
        code = fail("cannot run " + what + ": " + e.what());
      }
    }
  }

  if (code == 0) {
    const void* owner = engine.get();
    window->onFrame(owner, FrameStage::Update, [&](const FrameInfo&) { loop.poll(); });
    window->onEvent(owner, [&](const SDL_Event& ev) {
      if (ev.type == SDL_CONTROLLERDEVICEADDED) engine->controllers().deviceAdded(ev.cdevice.which);
      if (ev.type == SDL_CONTROLLERDEVICEREMOVED) engine->controllers().deviceRemoved(ev.cdevice.which);
      if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        engine->renderer().setSize(ev.window.data1, ev.window.data2);
    });
    // A hidden window pauses the game as a hidden page does; the player keeps
    // a user's own pause when the window comes back.
    window->onVisibilityChange(owner, [&](bool visible) {
      engine->eventBus().emitSync(visible ? "player:resume" : "player:pause", engine::PauseKind::TAB);
    });
    window->onFrame(owner, FrameStage::Render, [&](const FrameInfo&) {
      if (engine->player().playing()) engine->controllers().poll();
      Pending<void> drawn;
      spawn(loop.executor(), engine->renderer().frame(clock.nowMs()),
            [drawn](std::exception_ptr e) mutable {
              if (e) {
                try {
                  std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                  log::error(std::string("Error in render loop: ") + ex.what());
                }
              }
              drawn.resolve();
            });
      if (!loop.runUntil(drawn, std::chrono::seconds(10))) log::error("A frame took longer than 10 s");
    });
    RunLimits limits;
    limits.frames = o.frames;
    limits.screenshot = o.screenshot;
    RunResult r = window->run(limits);
    window->drop(owner);
    if (!r.error.empty())
      code = fail(r.error);
    else
      code = r.exitCode;
  }

  Pending<void> down;
  spawn(loop.executor(), engine->shutdown(), [down](std::exception_ptr) mutable { down.resolve(); });
  if (!loop.runUntil(down, std::chrono::seconds(10))) log::warn("The engine did not shut down within 10 s");
  engine.reset();
  session.reset();
  api.reset();
  return code;
}

}  // namespace q::runtime
