#include "engine/player/player.hpp"

#include <any>
#include <cmath>
#include <numeric>

#include "core/log.hpp"
#include "engine/controllers.hpp"
#include "engine/variables.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/renderer.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

namespace {

// A pause kind from an event's first argument (a PauseKind, a number or a
// name); HUMAN when absent.
PauseKind pauseKindOf(const EventArgs& args) {
  if (args.empty()) return PauseKind::HUMAN;
  const std::any& a = args[0];
  if (auto* k = std::any_cast<PauseKind>(&a)) return *k;
  int n = -1;
  if (auto* i = std::any_cast<int>(&a)) n = *i;
  if (auto* s = std::any_cast<std::string>(&a)) {
    if (*s == "TAB") n = 2;
    if (*s == "HUMAN") n = 1;
  }
  if (auto* j = std::any_cast<Json>(&a)) {
    if (j->is_number_integer()) n = j->get<int>();
    if (j->is_string()) n = j->get<std::string>() == "TAB" ? 2 : 1;
  }
  return n == 2 ? PauseKind::TAB : PauseKind::HUMAN;
}

Task<void> playDetached(Player* self, PlayOptions options) {
  Task<bool> started = self->play(std::move(options));
  co_await std::move(started);
}

Task<void> stopDetached(Player* self) { co_await self->stop(); }

}  // namespace

// Keeps the steps of what the ItemRepo records while a game runs.
class Player::Recorder : public model::UndoSink {
 public:
  void addStep(model::UndoStep step) override { steps.push_back(std::move(step)); }
  std::vector<model::UndoStep> steps;
};

Player::Player(Engine& engine, SceneGraphCollection& collection) : engine_(engine), collection_(collection) {
  subscribe();
}

Player::~Player() { engine_.eventBus().offAllByOwner(this); }

void Player::subscribe() {
  auto& bus = engine_.eventBus();
  auto start = [this](bool debugger) {
    PlayOptions o;
    o.debugger = debugger;
    spawn(engine_.executor(), playDetached(this, std::move(o)));
  };
  bus.on("player:play", [start](const EventArgs&) { start(false); }, this);
  bus.on("debugger:play", [start](const EventArgs&) { start(true); }, this);
  bus.on("player:pause", [this](const EventArgs& a) { pause(false, pauseKindOf(a)); }, this);
  bus.on("player:resume", [this](const EventArgs& a) { resume(false, pauseKindOf(a)); }, this);
  bus.on("player:stop", [this](const EventArgs&) {
    spawn(engine_.executor(), stopDetached(this));
  }, this);
  bus.on("project:aspectRatioChanged", [this](const EventArgs&) {
    if (playing_) engine_.renderer().setTargetAspectRatio(projectAspect());
  }, this);
}

double Player::now() const { return engine_.renderer().getCurrentTime(); }

void Player::readDurationAndLoop() {
  duration_ = 0;
  loop_ = false;
  model::PreparedItem* item = engine_.itemRepo().activeItem();
  if (!item) return;
  auto value = [item](const char* name) -> Json {
    if (auto* f = item->field(name)) return f->value;
    for (const auto& c : item->customFieldInstances)
      if (c->name == name) return c->value;
    return nullptr;
  };
  const Json d = value("Duration");
  const Json l = value("Loop");
  if (d.is_number() && std::isfinite(d.get<double>())) duration_ = std::max(0.0, d.get<double>());
  if (l.is_boolean()) loop_ = l.get<bool>();
}

std::optional<double> Player::projectAspect() const {
  model::PreparedItem* item = engine_.itemRepo().activeItem();
  if (!item || item->type != "Project") return std::nullopt;
  auto* f = item->field("AspectRatio");
  const std::string mode = f && f->value.is_string() ? f->value.get<std::string>() : "";
  if (mode == "Standard (4:3)") return 4.0 / 3.0;
  if (mode == "Widescreen (16:9)") return 16.0 / 9.0;
  if (mode == "Ultrawide (21:9)") return 21.0 / 9.0;
  if (mode == "Custom") {
    auto* c = item->field("CustomAspect");
    if (c && c->value.is_number() && c->value.get<double>() > 0) return c->value.get<double>();
  }
  return std::nullopt;
}

// ---- play

void Player::beginRecording() {
  model::ItemRepo& repo = engine_.itemRepo();
  recorder_ = std::make_unique<Recorder>();
  editorSink_ = repo.getUndoManager();
  editorRecording_ = repo.undoRecording();
  // The editor's history sees nothing of the game; the player keeps it all.
  repo.setUndoManager(recorder_.get());
  repo.setUndoRecording(true);
  repo.setDirtyMarkingSuppressed(true);
  nodeSnapshots_.clear();
  collection_.forEachSceneGraph([this](SceneGraph& graph) {
    if (graph.root()) nodeSnapshots_[graph.id()] = graph.root()->takeSnapshot(true);
  });
}

Task<bool> Player::play(PlayOptions options) {
  if (playing_ || stopping_) co_return false;
  Renderer& renderer = engine_.renderer();
  // 2. times, Duration and Loop
  startTime_ = now() - options.startOffsetSeconds * 1000;
  pauseStartTime_ = pauseTotalTime_ = 0;
  time_ = deltaTime_ = gameTime_ = deltaGameTime_ = 0;
  recentDeltas_.clear();
  readDurationAndLoop();
  // 3. render options of a game
  savedRenderOptions_.reset();
  if (!options.keepRenderOptions) {
    savedRenderOptions_ = renderer.getRenderOptions();
    RenderOptions game;
    game.showWireframe = game.showGrid = game.showAxes = game.showNormals = game.showHelpers = false;
    game.showBackground = true;
    renderer.setRenderOptions(game);
  }
  // 4. the project's aspect
  if (auto aspect = projectAspect()) renderer.setTargetAspectRatio(aspect);
  // 5. scripts reset, selection, controls, recording
  ScriptHost* scripts = engine_.scriptEngine();
  if (scripts) scripts->reset();
  debuggerEnabled_ = options.debugger;
  collection_.deselectAllItems();
  renderer.setControlsEnabled(false);
  engine_.variables().play();
  beginRecording();
  playing_ = true;
  paused_ = false;
  pauseKind_ = PauseKind::NONE;
  engine_.eventBus().emitSync(PlayerStarted{});
  // 6. item instances, then one update
  for (ItemInstance* instance : engine_.loadingManager().getAllItemInstances()) co_await instance->play();
  co_await update();
  // 7. the scripts of every node
  scriptsStarted_ = false;
  if (scripts) {
    std::vector<SgItem*> nodes;
    collection_.forEachItem([&nodes](SgItem& node) { nodes.push_back(&node); }, true);
    std::string error;
    if (!scripts->startScripts(nodes, error)) {
      log::error("[PLAYER] Could not start the scripts: " + error);
      co_await stop();
      co_return false;
    }
    scriptsStarted_ = true;
  } else if (!noScriptHostLogged_) {
    noScriptHostLogged_ = true;
    log::info("[PLAYER] No script host is registered: the game runs without scripts.");
  }
  // 8. nodes
  co_await collection_.play();
  // 9. physics frames
  if (options.physicsFramesToWait > 0) {
    if (auto* physics = engine_.physics()) co_await physics->runFrames(options.physicsFramesToWait);
  }
  // 10.
  if (options.singleFrame) {
    if (options.afterFrame) co_await options.afterFrame();
    log::info("Playback ran for single frame");
    co_await stop();
    co_return true;
  }
  engine_.emitExternalEvent("scene:ready", Json::object());
  log::info("Playback has started.");
  co_return true;
}

// ---- time

bool Player::computeTimes(std::optional<double> elapsedMs) {
  double elapsed = elapsedMs ? *elapsedMs : now() - startTime_;
  if (duration_ > 0) {
    const double total = duration_ * 1000;
    if (loop_)
      elapsed = std::fmod(elapsed, total);
    else if (elapsed >= total)
      return false;
  }
  engine_.controllers().poll();
  const double game = elapsed - pauseTotalTime_;
  deltaTime_ = elapsed - time_;
  deltaGameTime_ = game - gameTime_;
  time_ = elapsed;
  gameTime_ = game;
  recentDeltas_.push_back(deltaGameTime_);
  while (recentDeltas_.size() > 20) recentDeltas_.pop_front();
  return true;
}

Task<void> Player::updateTimes(std::optional<double> elapsedMs) {
  if (!playing_ || paused_) co_return;
  if (!computeTimes(elapsedMs)) co_await stop();
}

double Player::deltaGameTimeSmooth() const {
  if (recentDeltas_.empty()) return 0;
  return std::accumulate(recentDeltas_.begin(), recentDeltas_.end(), 0.0) / static_cast<double>(recentDeltas_.size());
}

void Player::seek(double ms) {
  if (!playing_) return;
  startTime_ = now() - ms - pauseTotalTime_;
}

UpdateData Player::updateData() const {
  UpdateData d;
  d.time = time_;
  d.deltaTime = deltaTime_;
  d.gameTime = gameTime_;
  d.deltaGameTime = deltaGameTime_;
  d.deltaGameTimeSmooth = deltaGameTimeSmooth();
  const Viewport rect = engine_.renderer().calculateMainCanvasRect();
  d.width = rect.width;
  d.height = rect.height;
  return d;
}

Task<void> Player::update() {
  if (!playing_ || paused_) co_return;
  const UpdateData data = updateData();
  ScriptHost* scripts = engine_.scriptEngine();
  if (scripts) scripts->tick(data.deltaTime);
  collection_.update(data.deltaGameTime);
  if (scripts) {
    scripts->updateActiveScripts();
    scripts->callUpdateHooks(data);
  }
}

void Player::render() {
  if (!playing_) return;
  if (auto* scripts = engine_.scriptEngine()) scripts->callRenderHooks();
}

void Player::renderGui() {
  if (!playing_) return;
  if (auto* scripts = engine_.scriptEngine()) scripts->callRenderGuiHooks();
}

bool Player::needToRenderGui() const {
  auto* scripts = engine_.scriptEngine();
  return playing_ && scripts && scripts->wantsGui();
}

bool Player::pushEvent(const Json& event) {
  if (!playing_) return false;
  if (auto* scripts = engine_.scriptEngine()) scripts->pushEvent(event);
  return true;
}

// ---- pause

void Player::pause(bool silent, PauseKind kind) {
  if (!playing_ || paused_) return;
  ScriptHost* scripts = engine_.scriptEngine();
  if (!silent && scripts) scripts->pauseScripts();
  paused_ = true;
  pauseKind_ = kind;
  pauseStartTime_ = now();
  collection_.pause();
  if (auto* physics = engine_.physics()) physics->pause();
  engine_.eventBus().emitSync(PlayerPaused{kind});
}

void Player::resume(bool silent, PauseKind kind) {
  if (!paused_) return;
  // The user's pause outlasts the tab coming back.
  if (kind == PauseKind::TAB && pauseKind_ == PauseKind::HUMAN) return;
  paused_ = false;
  pauseTotalTime_ += now() - pauseStartTime_;
  pauseKind_ = PauseKind::NONE;
  ScriptHost* scripts = engine_.scriptEngine();
  if (!silent) {
    computeTimes(std::nullopt);
    if (scripts) scripts->resumeScripts();
  }
  collection_.resume();
  if (auto* physics = engine_.physics()) physics->resume();
  engine_.eventBus().emitSync(PlayerResumed{kind});
}

// ---- stop

void Player::rollback() {
  model::ItemRepo& repo = engine_.itemRepo();
  // Newest first, with recording off so undoing records nothing.
  repo.setUndoRecording(false);
  if (recorder_) {
    auto steps = std::move(recorder_->steps);
    recorder_->steps.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      try {
        if (it->undo) it->undo();
      } catch (const std::exception& e) {
        log::error(std::string("Could not rollback snapshot: ") + e.what());
      }
    }
  }
  for (auto& [graphId, snapshot] : nodeSnapshots_) {
    SceneGraph* graph = collection_.getSceneGraphById(graphId);
    if (!graph || !graph->root()) continue;
    try {
      graph->root()->rollbackSnapshot(snapshot);
    } catch (const std::exception& e) {
      log::error(std::string("Could not rollback snapshot: ") + e.what());
    }
  }
  nodeSnapshots_.clear();
  repo.setUndoManager(editorSink_);
  repo.setUndoRecording(editorRecording_);
  repo.setDirtyMarkingSuppressed(false);
  recorder_.reset();
}

std::size_t Player::recordedChanges() const { return recorder_ ? recorder_->steps.size() : 0; }

Task<void> Player::stop() {
  if (!playing_ || stopping_) co_return;
  stopping_ = true;
  playing_ = false;
  paused_ = false;
  pauseKind_ = PauseKind::NONE;
  Renderer& renderer = engine_.renderer();
  try {
    for (ItemInstance* instance : engine_.loadingManager().getAllItemInstances()) co_await instance->stop();
    co_await collection_.stop();
  } catch (const std::exception& e) {
    log::error(std::string("[PLAYER] Error while stopping: ") + e.what());
  }
  if (auto* scripts = engine_.scriptEngine()) {
    if (scriptsStarted_) scripts->stopScripts();
    scripts->reset();
  }
  scriptsStarted_ = false;
  if (auto* physics = engine_.physics()) {
    physics->stop();
    physics->clearDebugDrawing();
  }
  if (savedRenderOptions_) renderer.setRenderOptions(*savedRenderOptions_);
  savedRenderOptions_.reset();
  renderer.clearCameraModeOverride();
  renderer.setActiveCamera(nullptr);
  engine_.enableUserWidgets(true);
  renderer.setControlsEnabled(true);
  renderer.unlockPointer();
  renderer.setTargetAspectRatio(std::nullopt);
  engine_.variables().stop();
  rollback();
  debuggerEnabled_ = false;
  stopping_ = false;
  log::info("Playback has stopped.");
  engine_.eventBus().emitSync(PlayerStopped{});
}

void Player::dispose() {
  engine_.eventBus().offAllByOwner(this);
  if (recorder_) rollback();
}

}  // namespace q::engine
