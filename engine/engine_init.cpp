// Start-up, readiness waits, subsystem registration and shutdown.
#include <atomic>
#include <stdexcept>

#include "core/asset_table.hpp"
#include "core/log.hpp"
#include "engine/builders/uv_texture.hpp"
#include "engine/controllers.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/storage.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

// One start-up task: logs its outcome and never lets a failure out.
Task<void> startupTask(std::string name, Task<void> task) {
  try {
    co_await std::move(task);
    log::info("Startup: " + name + " ready");
  } catch (const std::exception& e) {
    log::error("Startup: error initializing " + name + ": " + e.what());
  } catch (...) {
    log::error("Startup: error initializing " + name + ": unknown error");
  }
}

[[noreturn]] void absent(const std::string& name) {
  throw std::runtime_error(name + " is not available in this build");
}

Task<void> initRenderer(Engine* engine) {
  engine->loadBuiltInFont("OpenSansRegular");
  engine->makeUvTestTexture();
  co_return;
}

Task<void> initCaches(Engine* engine) { co_await engine->apiClient().initCaches(); }

Task<void> initRecast(Engine* engine) {
  if (!engine->navigation()) absent("Recast");
  co_await engine->navigation()->init();
}

Task<void> initPhysics(Engine* engine) {
  if (!engine->physics()) absent("Physics");
  co_await engine->physics()->init();
}

Task<void> initScriptEngine(Engine* engine) {
  if (!engine->scriptEngine()) absent("ScriptEngine");
  co_await engine->scriptEngine()->init();
}

Task<void> initGui(Engine* engine) {
  if (!engine->imgui()) absent("GUI");
  if (!engine->renderer().hasGl()) throw std::runtime_error("No canvas available");
  co_await engine->imgui()->init();
  engine->guiStarted();
}

// Resolves `done` once `count` tasks have called the returned function.
std::function<void(std::exception_ptr)> countdown(Pending<void> done, int count) {
  auto left = std::make_shared<int>(count);
  return [done, left](std::exception_ptr) mutable {
    if (--*left == 0) done.resolve();
  };
}

// Arms the wait for `event` or `timeoutMs`, whichever comes first; the
// listeners belong to the engine, so a shut-down engine hears nothing.
Pending<void> armWait(Engine* engine, std::string_view event, std::optional<double> timeoutMs, std::string okLine,
                      std::string timeoutLine) {
  Pending<void> done;
  auto settled = std::make_shared<bool>(false);
  auto timer = std::make_shared<TimerId>(0);
  auto listener = std::make_shared<ListenerId>(0);
  auto& bus = engine->eventBus();
  auto& clock = engine->clock();
  std::string name(event);
  *listener = bus.once(
      event,
      [done, settled, timer, okLine, &clock](const EventArgs&) {
        if (*settled) return;
        *settled = true;
        if (*timer) clock.clearTimeout(*timer);
        if (!okLine.empty()) log::info(okLine);
        Pending<void> d = done;
        d.resolve();
      },
      engine);
  if (timeoutMs) {
    *timer = clock.setTimeout(*timeoutMs, [done, settled, listener, name, timeoutLine, &bus, engine]() mutable {
      if (*settled) return;
      *settled = true;
      bus.off(name, *listener, engine);
      log::info(timeoutLine);
      done.resolve();
    });
  }
  return done;
}

}  // namespace

// The engine's built-in font names and the faces of the asset table that
// stand for them.
constexpr std::pair<std::string_view, std::string_view> kBuiltInFonts[] = {
    {"OpenSansRegular", "/fonts/Inter-Regular.otf"},
};

void Engine::loadBuiltInFont(const std::string& name) {
  try {
    std::string_view path;
    for (const auto& [n, p] : kBuiltInFonts)
      if (n == name) path = p;
    if (path.empty()) throw std::runtime_error("unknown built-in font");
    auto asset = AssetTable::embedded().find(path);
    if (!asset || asset->data.empty()) throw std::runtime_error(std::string(path) + " is missing from the asset table");
    builtInFonts_[name] = std::move(asset->data);
  } catch (const std::exception& e) {
    log::warn("Failed to load font " + name + ": " + e.what());
  }
}

const std::string* Engine::builtInFont(const std::string& name) const {
  auto it = builtInFonts_.find(name);
  return it == builtInFonts_.end() ? nullptr : &it->second;
}

void Engine::makeUvTestTexture() { uvTestTexture_ = builders::uvTestTexture(); }

void Engine::guiStarted() {
  // The next frame sees a size change and lays the GUI out.
  if (renderer_) renderer_->setSize(renderer_->width() + 1, renderer_->height() + 1);
}

Task<void> Engine::init() {
  if (initialized_) co_return;
  initialized_ = true;
  Pending<void> all;
  auto done = countdown(all, 6);
  auto ex = deps_.executor;
  spawn(ex, startupTask("Renderer", initRenderer(this)), done);
  spawn(ex, startupTask("Caches", initCaches(this)), done);
  spawn(ex, startupTask("Recast", initRecast(this)), done);
  spawn(ex, startupTask("Physics", initPhysics(this)), done);
  spawn(ex, startupTask("ScriptEngine", initScriptEngine(this)), done);
  spawn(ex, startupTask("GUI", initGui(this)), done);
  co_await all.wait();
}

// ---- readiness

Task<void> Engine::readyForUse(std::optional<double> timeoutMs) {
  if (loadingManager_->isAllReadyForUse()) co_return;
  Pending<void> p = armWait(this, "loadingManager:readyForUse", timeoutMs, "CONTENT IS READY FOR USE!",
                            "CONTENT IS DECLARED READY AFTER TIMEOUT!");
  co_await p.wait();
}

Task<void> Engine::finishedForUse(std::optional<double> timeoutMs) {
  if (loadingManager_->isAllFinishedForUse()) co_return;
  Pending<void> p = armWait(this, "loadingManager:finishedForUse", timeoutMs, "CONTENT IS FINISHED FOR USE!",
                            "CONTENT IS DECLARED FINISHED AFTER TIMEOUT!");
  co_await p.wait();
}

Task<void> Engine::wait(WaitMode mode, std::optional<double> timeoutMs) {
  if (mode == WaitMode::Ready) co_await readyForUse(timeoutMs);
  if (mode == WaitMode::Finished) co_await finishedForUse(timeoutMs);
}

Task<void> Engine::waitUntilReady() {
  if (ready_) co_return;
  Pending<void> p = armWait(this, EngineLoaderReady::name, std::nullopt, "Renderer loader is ready", "");
  co_await p.wait();
}

// ---- subsystems

void Engine::setScriptHost(std::unique_ptr<ScriptHost> host) { scriptEngine_ = std::move(host); }
void Engine::setPhysics(std::unique_ptr<PhysicsWorld> physics) {
  physics_ = std::move(physics);
  if (physics_) physics_->setDebugMode(options_.physicsDebugMode);
}
void Engine::setAudio(std::unique_ptr<AudioMixer> audio) { audio_ = std::move(audio); }
void Engine::setGui(std::unique_ptr<GameGui> gui) { imgui_ = std::move(gui); }
void Engine::setNavigation(std::unique_ptr<NavigationModule> nav) { navigation_ = std::move(nav); }

void Engine::initStorage(const std::string& databaseName) {
  if (storage_ && storage_->databaseName() == databaseName) return;
  storage_.reset();
  try {
    storage_ = std::make_unique<ScriptStorage>(deps_.dataDir / "script-storage.sqlite", databaseName);
  } catch (const std::exception& e) {
    log::error("Could not open the script storage " + databaseName + ": " + e.what());
  }
}

void Engine::emitExternalEvent(const std::string& name, const Json& data) {
  if (options_.onExternalEvent) options_.onExternalEvent(name, data);
}

void Engine::enableUserWidgets(bool flag) { eventBus_->emit(EngineEnableUserWidgets{flag}); }

Json Engine::getPackageVersionInfo() const {
  Json j = Json::object();
  j["engine"] = "26.5.4";
  j["bullet"] = "3.26";
  j["lua"] = "5.4.3";
  j["quillora-render"] = "1.0";
  return j;
}

// ---- shutdown

Task<void> Engine::shutdown() {
  if (shutDown_) co_return;
  shutDown_ = true;
  if (player_ && player_->playing()) co_await player_->stop();
  unsubscribe();
  // Instances first: a Project takes its active scene graphs out of the
  // collection, which must still hold them.
  if (loadingManager_) loadingManager_->dispose();
  if (mainSceneGraphCollection_) mainSceneGraphCollection_->destroy();
  if (scriptEngine_) {
    scriptEngine_->destroy();
    scriptEngine_.reset();
  }
  if (player_) player_->dispose();
  if (renderer_) co_await renderer_->shutdown();
  if (imgui_) imgui_->shutdown();
  itemRepo_->clear();
  if (controllers_) controllers_->dispose();
  cameras_.clear();
  updateListeners_.clear();
  updateListenersById_.clear();
  customFieldListeners_.clear();
  customFieldListenersById_.clear();
  initialized_ = false;
  ready_ = false;
  if (current_ == this) current_ = nullptr;
}

}  // namespace q::engine
