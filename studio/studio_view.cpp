#include "studio/studio_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/router.hpp"
#include "app/settings.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "engine/audio/mixer.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/navigation/module.hpp"
#include "engine/physics/physics.hpp"
#include "engine/player/input.hpp"
#include "engine/player/player.hpp"
#include "engine/player/player_events.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/gizmo.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "engine/shortcuts/shortcuts.hpp"
#include "engine/undo/undo_manager.hpp"
#include "platform/api_client.hpp"
#include "platform/client_events.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_events.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"
#include "studio/code_panel.hpp"
#include "studio/properties_panel.hpp"
#include "studio/layout_presets.hpp"
#include "studio/log_panel.hpp"
#include "studio/profiler_panel.hpp"
#include "studio/render_overlay.hpp"
#include "studio/variables_panel.hpp"
#include "studio/scene_tree_panel.hpp"
#include "studio/studio_context.hpp"
#include "studio/workspace_model.hpp"
#include "ui/dialog.hpp"
#include "ui/dock/dock_manager.hpp"
#include "ui/dock/dock_view.hpp"
#include "ui/kit.hpp"

namespace q::studio {

namespace {

constexpr float kToolbarHeight = 48;
constexpr std::size_t kFeedbackLimit = 400;

bool plausibleId(const std::string& id) {
  if (id.size() != 24) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string idOf(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object()) {
    for (const char* k : {"_id", "id", "client"}) {
      if (j.contains(k) && j[k].is_string()) return j[k].get<std::string>();
    }
  }
  return {};
}

math::Vec3 vec3Of(const Json& j, math::Vec3 fallback) {
  if (!j.is_object()) return fallback;
  return {j.value("x", fallback.x), j.value("y", fallback.y), j.value("z", fallback.z)};
}

}  // namespace

struct StudioView::Impl {
  enum class Phase { Opening, Ready, Failed };

  App& app;
  StudioHostHooks hooks;
  std::string itemId;
  Phase phase = Phase::Opening;
  std::string status = "Opening the game...";
  std::string failure;
  std::string itemName, itemType, folderId, folderName;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  engine::Shortcuts shortcuts;
  std::unique_ptr<StudioContext> ctx;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<RenderOverlay> overlay;

  ui::dock::DockContainer dock;
  std::map<std::string, std::unique_ptr<StudioPanel>> panels;
  PresetSelection presets;
  bool helpDock = false;
  bool dockRestored = false;

  PlayControls play;
  SaveProgress save;
  LongRunningOps ops;
  CloseFlow closeFlow;
  int closeTicks = -1;  // frames until the studio navigates away
  bool unsaved = false;
  double lastUnsavedPoll = -1e9;
  int undoSteps = 0, redoSteps = 0;
  std::vector<std::string> selection;

  // Render view: content rectangle of the renderer widget (window points).
  ui::dock::DockRect renderRect;
  bool renderHovered = false;
  bool pointerCaptured = false;
  bool renderFocus = false;
  std::optional<engine::ShortcutTarget> claimedScope, frameScope;

  ui::ModalDialog savingDialog{"Saving"};
  ui::ModalDialog attentionDialog{"Attention"};
  ui::ModalDialog feedbackDialog{"Feedback"};
  ui::ModalDialog tutorialDialog{"Tutorial"};
  ui::ModalDialog laterDialog{"Later"};
  std::string laterTitle, laterText;
  std::string feedbackText;

  Impl(App& a, StudioHostHooks h)
      : app(a), hooks(std::move(h)), presets(a.config().helpDockEnabled()), helpDock(a.config().helpDockEnabled()) {}

  session::ClientSession* session() { return app.store().session(); }
  UserSettings& settings() { return app.store().settings(); }
  EventBus& bus() { return app.eventBus(); }

  // ---- start

  void start() {
    const Route& r = app.router().current();
    itemId = r.params.count("id") ? r.params.at("id") : "";
    session::ClientSession* s = session();
    if (!s) {
      fail("Sign in to open a game.");
      return;
    }
    ctx = std::make_unique<StudioContext>(StudioContext{app, *s, bus(), shortcuts, itemId});
    ctx->selectedNodeIds = [this] { return selection; };
    ctx->selectNodes = [this](std::vector<std::string> ids) { bus().emitSync(engine::SgItemSelected{std::move(ids)}); };
    ctx->message = [this](std::string t) { app.store().setMessage(std::move(t)); };
    ctx->error = [this](std::string t) { app.store().setError(std::move(t)); };
    ctx->activateWidget = [this](const std::string& name) { activateWidget(name); };
    ctx->claimKeyboardScope = [this](engine::ShortcutTarget t) { frameScope = t; };
    shortcuts.setPlaying([this] { return play.playing; });
    if (const Json& list = settings().shortcuts(); list.is_array()) shortcuts.setShortcuts(list);

    initDock();
    subscribe();
    bindDocumentShortcuts();
    if (!plausibleId(itemId)) {
      fail("There is no game with the id \"" + itemId + "\" (not an item id).");
      return;
    }
    q::spawn(app.loop().executor(), open(this, alive), [](std::exception_ptr) {});
  }

  void fail(std::string text) {
    phase = Phase::Failed;
    failure = std::move(text);
  }

  static Task<void> open(Impl* self, std::shared_ptr<bool> alive) {
    std::string error;
    try {
      ApiClient& api = self->app.store().apiClient();
      std::string id = self->itemId;
      self->status = "Looking up the game...";
      Json client = co_await api.getItemClient(id);
      if (!*alive) co_return;
      std::string clientId = idOf(client);
      if (clientId.empty()) throw std::runtime_error("Cannot find this item.");
      self->app.store().setActiveClient(clientId);
      Json item = co_await api.getItem(id);
      if (!*alive) co_return;
      if (item.is_object()) {
        self->itemName = item.value("name", "");
        self->itemType = item.value("type", "");
        self->folderId = idOf(item.value("folder", Json()));
      }
      co_await self->startEngine(alive);
    } catch (...) {
      error = describeException(std::current_exception());
    }
    if (!*alive || error.empty()) co_return;
    log::error("Studio: cannot open " + self->itemId + ": " + error);
    self->fail(error);
  }

  Task<void> startEngine(std::shared_ptr<bool> alive) {
    session::ClientSession* s = session();
    if (!s) throw std::runtime_error("The session ended.");
    s->itemRepo().clear();
    engine::EngineOptions eo;
    eo.editorMode = true;
    eo.noAutoSetCamera = true;
    eo.debugMode = false;
    eo.antialias = settings().antialiasing();
    eo.apiProfilerEnabled = settings().apiProfilerEnabled();
    engine::EngineDeps deps{app.loop().executor(), app.clock(), *s, *hooks.workers, hooks.dataDir};
    engine = std::make_unique<engine::Engine>(deps, eo);
    // The same subsystems as the player program, so a game plays alike here.
    scripting::ScriptEngine::install(*engine);
    engine->setPhysics(std::make_unique<physics::Physics>(*engine));
    auto mixer = std::make_unique<audio::Mixer>();
    mixer->setMasterVolume(settings().masterVolume());
    mixer->setMuted(settings().muted());
    mixer->onEvent = [bus = &engine->eventBus()](const std::string& event, const Json& value) {
      if (value.is_boolean()) bus->emit(event, value.get<bool>());
      else bus->emit(event, value.get<double>());
    };
    engine->setAudio(std::move(mixer));
    engine->setNavigation(std::make_unique<navigation::Navigation>());
    std::string glError;
    if (!engine->renderer().attachGl(glError)) {
      log::error("Failed to init renderer.: " + glError);
      throw std::runtime_error("Failed to init renderer.");
    }
    engine->renderer().setDevicePixelRatio(hooks.pixelScale);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    engine->renderer().setSize(static_cast<int>(display.x), static_cast<int>(display.y));
    bus().emitSync("activeEngine", engine.get());
    status = "Starting the engine...";
    co_await engine->init();
    if (!*alive) co_return;
    status = "Loading " + (itemName.empty() ? std::string("the game") : itemName) + "...";
    engine::LoadItemOptions lo;
    lo.withCollaboration = true;
    // The camera is placed from the content, so it waits until it is there.
    lo.waitMode = engine::WaitMode::Finished;
    lo.timeout = 120000;
    std::string id = itemId;
    co_await engine->loadItem(id, std::move(lo));
    if (!*alive) co_return;
    placeEditorCamera();
    engine->renderer().startRendering();
    bindRenderViewShortcuts();
    phase = Phase::Ready;
    // The first start shows the tutorial once a game is there to try it on.
    if (!settings().firstStartTutorialPlayed()) {
      tutorialDialog.open();
      settings().setFirstStartTutorialPlayed(true);
    }
    for (auto& [name, panel] : panels) panel->engineReady(*engine);
    overlay = std::make_unique<RenderOverlay>(engine->eventBus(), *engine);
    ctx->engine = engine.get();
    ctx->undo = engine->undoManager();
    bus().emitSync("engine:ready", engine.get());
  }

  void placeEditorCamera() {
    engine::Renderer& r = engine->renderer();
    engine->setupStandardView();
    const Json& stored = settings().lastEditorCameraTransforms();
    if (stored.is_object() && stored.contains(itemId) && stored[itemId].is_object()) {
      const Json& t = stored[itemId];
      if (auto cam = r.editorCamera()) {
        cam->position = vec3Of(t.value("position", Json()), cam->position);
        const Json& q = t.value("rotation", Json());
        if (q.is_object()) {
          cam->quaternion = math::Quat{q.value("x", 0.0f), q.value("y", 0.0f), q.value("z", 0.0f), q.value("w", 1.0f)};
        }
        cam->updateMatrixWorld(true);
      }
    }
    r.setOrbitControls(engine->editorTarget());
    r.update();
  }

  // ---- events

  void subscribe() {
    EventBus& b = bus();
    b.on<engine::PlayerStarted>([this](const engine::PlayerStarted&) { play.started(); renderFocus = true; }, this);
    b.on<engine::PlayerStopped>([this](const engine::PlayerStopped&) { play.stopped(); }, this);
    b.on<engine::PlayerPaused>([this](const engine::PlayerPaused&) { play.pausedEvent(); }, this);
    b.on<engine::PlayerResumed>([this](const engine::PlayerResumed&) { play.resumed(); }, this);
    b.on("sgitem:selectionChanged", [this](const EventArgs& a) { selectionChanged(a); }, this);
    b.on<engine::undo::UndoStepsChanged>([this](const engine::undo::UndoStepsChanged& e) { undoSteps = e.steps; }, this);
    b.on<engine::undo::RedoStepsChanged>([this](const engine::undo::RedoStepsChanged& e) { redoSteps = e.steps; }, this);
    b.on("item:jumpTo", [this](const EventArgs& a) { jumpTo(a); }, this);
    b.on("linkfield:pickasset", [this](const EventArgs&) { activateWidget("assetStore"); }, this);
    b.on<model::ItemRepoItemBecameDirty>([this](const model::ItemRepoItemBecameDirty&) { unsaved = true; }, this);
    b.on<model::ItemRepoItemSaved>([this](const model::ItemRepoItemSaved& e) {
      save.progress(e.item ? e.item->name : std::string(), e.progress, e.total);
    }, this);
    b.on<engine::ItemFileContentSaved>([this](const engine::ItemFileContentSaved& e) {
      save.progress(e.itemId, e.progress, e.total);
    }, this);
    EventBus& client = app.store().apiClient().events();
    client.on<ClientLongRunningOp>([this](const ClientLongRunningOp& e) { ops.update(e.id, e.opName, Json(e.percent)); }, this);
    client.on<ClientLongRunningOpFinished>([this](const ClientLongRunningOpFinished& e) { ops.finish(e.id); }, this);
  }

  void selectionChanged(const EventArgs& a) {
    selection.clear();
    std::vector<engine::SgItem*> nodes;
    if (!a.empty()) {
      if (const auto* v = std::any_cast<std::vector<engine::SgItem*>>(&a[0])) nodes = *v;
    }
    for (engine::SgItem* n : nodes) selection.push_back(n->getId());
    if (engine) engine->renderer().setTransformControlItems(nodes);
  }

  void jumpTo(const EventArgs& a) {
    if (a.empty()) return;
    std::string type;
    if (const Json* j = std::any_cast<Json>(&a[0])) type = j->value("type", "");
    const LinkJumpTarget target = linkJumpTarget(type);
    ui::dock::DockWidget* w = dock.findWidget(target.widget);
    if (settings().keepCustomViewOnLinkJump()) {
      activateWidget(target.widget);
    } else if (!w || !w->isActive()) {
      switchPresetByName(target.preset);
    }
  }

  // ---- dock

  void initDock() {
    for (const StudioWidgetDef& def : studioWidgetTable()) {
      const std::string name = def.name;
      if (name == "help" && !helpDock) continue;
      auto& w = dock.createWidget(name, def.title, [this, name](const ui::dock::DockRect& r) { drawWidget(name, r); },
                                  name == "renderer");
      if (name == "renderer") {
        w.onResize = [this](float x, float y, float width, float height) { renderRect = {x, y, width, height}; };
      }
    }
    panels["sceneGraph"] = makeSceneTreePanel(*ctx);
    panels["inspector"] = makeInspectorPanel(*ctx);
    panels["code"] = makeCodePanel(*ctx);
    panels["log"] = makeLogPanel(*ctx);
    panels["variables"] = makeVariablesPanel(*ctx);
    panels["profiler"] = makeProfilerPanel(*ctx);
    using P = ui::dock::DockPosition;
    auto* renderer = dock.findWidget("renderer");
    dock.addWidget(*renderer);
    auto add = [&](const char* name, P pos, const char* ref, double pct) {
      if (auto* w = dock.findWidget(name)) dock.addWidget(*w, pos, *dock.findWidget(ref), pct);
    };
    add("inspector", P::right, "renderer", 70);
    add("preview", P::bottom, "inspector", 70);
    add("project", P::right, "renderer", 80);
    add("sceneGraph", P::top, "project", 50);
    add("code", P::bottom, "renderer", 50);
    for (const char* name : {"log", "cache", "resources", "variables", "help", "jobs", "composition", "maps",
                             "assetStore", "profiler"}) {
      add(name, P::join, "code", 50);
    }
    if (auto* w = dock.findWidget("inspector")) w->activate();
    dock.log = [](const std::string& line) { log::warn(line); };
    Json saved = settings().studioDockingState();
    const Json fallback = presets.defaultPreset().layout;
    try {
      dock.restoreState(isLayoutNode(saved) ? saved : fallback, fallback);
    } catch (const std::exception& e) {
      log::error(std::string("Could not restore the studio layout: ") + e.what());
    }
    presets.selectByState(dock.saveState());
    dock.onstatechange = [this](const Json& layout) { updateDockState(layout); };
  }

  void updateDockState(const Json& layout) {
    presets.selectByState(layout);
    settings().setStudioDockingState(layout);
  }

  void switchPreset(std::size_t index) {
    auto layout = presets.layoutFor(index);
    if (!layout) return;  // "Custom" before any custom layout
    try {
      dock.restoreState(*layout, presets.defaultPreset().layout);
    } catch (const std::exception& e) {
      log::error(std::string("Could not switch the layout: ") + e.what());
    }
    presets.selectByState(dock.saveState());
  }

  void switchPresetByName(const std::string& displayName) {
    if (auto i = presets.findByDisplayName(displayName)) switchPreset(*i);
  }

  void activateWidget(const std::string& name) {
    if (auto* w = dock.findWidget(name); w && w->panel()) w->activate();
  }

  void toggleFullscreen(bool force) {
    auto* w = dock.findWidget("renderer");
    if (!w || !w->panel()) return;
    if (force || dock.fullscreenPanel() != w->panel()) {
      dock.startFullscreen(*w->panel());
    } else {
      dock.endFullscreen();
    }
  }

  void drawWidget(const std::string& name, const ui::dock::DockRect& r) {
    // Widget contents report under "Studio/<name>/" whatever the dock's path.
    auto& path = ui::kit().path;
    std::vector<std::string> saved = std::move(path);
    path = {"Studio", name};
    const ImVec2 origin(r.x, r.y), size(r.w, r.h);
    if (auto it = panels.find(name); it != panels.end() && it->second) {
      it->second->draw(origin, size);
    } else if (name == "renderer") {
      drawRendererOverlay(origin, size);
    } else if (const StudioWidgetDef* def = findStudioWidget(name)) {
      ImGui::SetCursorScreenPos(ImVec2(origin.x + 12, origin.y + 10));
      ImGui::PushTextWrapPos(origin.x + size.x - 12 - ImGui::GetWindowPos().x);
      ui::text("pending", def->pending);
      ui::text("later", "This panel arrives with a later version of the studio.", true);
      ImGui::PopTextWrapPos();
    }
    path = std::move(saved);
  }

  void drawRendererOverlay(ImVec2 origin, ImVec2 size) {
    if (phase != Phase::Ready || !engine || !overlay) return;
    overlay->draw(origin, size, play.playing, app.clock().nowMs());
  }

  // ---- shortcuts

  void bindDocumentShortcuts() {
    auto on = [this](const char* name, std::function<void()> fn) {
      shortcuts.on(name, std::move(fn), engine::ShortcutTarget::Document, false, this);
    };
    on("Save", [this] { startSave(false); });
    on("SaveAndRefresh", [this] { startSave(false, true); });
    on("Undo", [this] { undo(); });
    on("Redo", [this] { redo(); });
    on("PlayStop", [this] {
      if (play.playing)
        stop();
      else
        startPlay(false);
    });
    on("Fullscreen", [this] { toggleFullscreen(false); });
  }

  void bindRenderViewShortcuts() {
    auto mode = [this](render::GizmoMode m) {
      return [this, m] {
        if (engine) engine->renderer().setTransformControlMode(m);
      };
    };
    shortcuts.on("TranslationControls", mode(render::GizmoMode::Translate), engine::ShortcutTarget::RenderView, false, this);
    shortcuts.on("RotationControls", mode(render::GizmoMode::Rotate), engine::ShortcutTarget::RenderView, false, this);
    shortcuts.on("ScalingControls", mode(render::GizmoMode::Scale), engine::ShortcutTarget::RenderView, false, this);
  }

  engine::ShortcutTarget keyScope() const {
    if (renderFocus) return engine::ShortcutTarget::RenderView;
    return claimedScope.value_or(engine::ShortcutTarget::Document);
  }

  // ---- operations

  engine::undo::UndoManager* undoManager() const { return engine ? engine->undoManager() : nullptr; }
  bool canUndo() const { return undoManager() && undoManager()->canUndo(); }
  bool canRedo() const { return undoManager() && undoManager()->canRedo(); }

  // The manager follows the requests (chained after the one running).
  void undo() {
    if (play.playing || !canUndo()) return;
    bus().emitSync(engine::undo::UndoRequest{});
  }

  void redo() {
    if (play.playing || !canRedo()) return;
    bus().emitSync(engine::undo::RedoRequest{});
  }

  void startPlay(bool debug) {
    if (play.playing || phase != Phase::Ready) return;
    q::spawn(app.loop().executor(), playTask(this, alive, debug), [](std::exception_ptr e) {
      if (e) log::error("Play failed: " + describeException(e));
    });
  }

  static Task<void> playTask(Impl* self, std::shared_ptr<bool> alive, bool debug) {
    Pending<void> before = self->bus().emit("player:beforePlay");
    co_await before.wait();
    if (!*alive || self->play.playing) co_return;
    if (self->settings().fullscreenOnPlay()) self->toggleFullscreen(true);
    if (self->settings().clearLogOnPlay()) self->bus().emitSync("logger:clear");
    self->bus().emitSync(debug ? "debugger:play" : "player:play");
  }

  void pauseContinue() {
    if (auto ev = play.pauseContinueEvent()) bus().emitSync(*ev, engine::PauseKind::HUMAN);
  }

  void stop() {
    if (!play.playing) return;
    if (settings().fullscreenOnPlay()) dock.endFullscreen();
    bus().emitSync("player:stop");
  }

  void startSave(bool thenClose, bool thenReload = false) {
    if (phase != Phase::Ready || save.saving() || play.playing) return;
    q::spawn(app.loop().executor(), saveTask(this, alive, thenClose, thenReload), [](std::exception_ptr e) {
      if (e) log::error("Saving failed: " + describeException(e));
    });
  }

  static Task<void> saveTask(Impl* self, std::shared_ptr<bool> alive, bool thenClose, bool thenReload) {
    self->bus().emitSync("scenegraph:save");
    self->settings().saveModifiedScenegraphUiStatesToStorage();
    if (self->engine) {
      self->settings().saveLastEditorCameraTransform(self->itemId, self->engine->renderer().getEditorCameraTransform());
    }
    self->save.begin();
    self->savingDialog.open();
    std::string error;
    try {
      co_await self->engine->saveChanges();
    } catch (...) {
      error = describeException(std::current_exception());
    }
    if (!*alive) co_return;
    self->save.end();
    self->savingDialog.close();
    session::ClientSession* s = self->session();
    if (error.empty() && s && s->itemRepo().existsUnsavedChanges()) {
      error = "Not every change could be saved; see the log for the reason.";
    }
    if (!error.empty()) {
      log::error("Saving failed: " + error);
      self->app.store().setError(error);
      co_return;
    }
    self->unsaved = false;
    if (thenClose) self->confirmClose();
    // The engine goes between frames, not inside the loop this runs on.
    if (thenReload) self->reloadPending = true;
  }
  bool reloadPending = false;

  void close() {
    session::ClientSession* s = session();
    const bool dirty = s && phase == Phase::Ready && s->itemRepo().existsUnsavedChanges();
    switch (closeFlow.close(dirty)) {
      case CloseFlow::Step::AskUser:
        attentionDialog.open();
        break;
      case CloseFlow::Step::CloseNow:
        confirmClose();
        break;
      case CloseFlow::Step::AlreadyClosing:
        break;
    }
  }

  void confirmClose() {
    if (!closeFlow.confirm()) return;
    try {
      dock.endFullscreen();
    } catch (const std::exception& e) {
      log::warn(std::string("Could not end dock fullscreen during teardown: ") + e.what());
    }
    if (engine) engine->renderer().stopRendering();
    closeTicks = 2;
  }

  // Save and reload: the game is opened again in a fresh engine.
  void reload() {
    teardownEngine();
    phase = Phase::Opening;
    status = "Opening the game...";
    alive = std::make_shared<bool>(true);
    q::spawn(app.loop().executor(), open(this, alive), [](std::exception_ptr) {});
  }

  void teardownEngine() {
    *alive = false;
    ctx->engine = nullptr;
    overlay.reset();
    for (auto& [name, panel] : panels) panel->engineGone();
    shortcuts.offOwner(this);
    bindDocumentShortcuts();
    if (engine) {
      if (engine->player().playing()) bus().emitSync("player:stop");
      Pending<void> down;
      q::spawn(app.loop().executor(), engine->shutdown(), [down](std::exception_ptr) mutable { down.resolve(); });
      if (!app.loop().runUntil(down, std::chrono::seconds(10))) log::warn("The engine did not shut down within 10 s");
      engine.reset();
    }
    if (session::ClientSession* s = session()) s->itemRepo().clear();
    if (ctx) ctx->undo = nullptr;
    undoSteps = redoSteps = 0;
    play = {};
    selection.clear();
  }

  // ---- drawing

  void draw(ImVec2 origin, ImVec2 size) {
    ui::PathScope scope("Studio");
    claimedScope = frameScope;
    frameScope.reset();
    shortcuts.tick(app.clock().nowMs());
    if (closeTicks >= 0 && closeTicks-- == 0) {
      app.router().push("/");
      return;
    }
    if (reloadPending) {
      reloadPending = false;
      reload();
    }
    const double now = ImGui::GetTime();
    if (now - lastUnsavedPoll >= 1.0) {
      lastUnsavedPoll = now;
      session::ClientSession* s = session();
      unsaved = s && phase == Phase::Ready && s->itemRepo().existsUnsavedChanges();
    }
    const ImVec2 body(origin.x, origin.y + kToolbarHeight);
    const ImVec2 bodySize(size.x, std::max(0.0f, size.y - kToolbarHeight));
    if (phase == Phase::Failed) {
      ui::appToolbar(origin, size.x, nullptr, kToolbarHeight);
      drawFailure(body, bodySize);
      return;
    }
    drawToolbar(origin, size.x);
    if (!closeFlow.closing()) {
      ui::dock::DrawOptions o;
      if (settings().useTransparentUi()) {
        o.alpha = static_cast<float>(settings().dockTransparency());
        o.alphaHover = static_cast<float>(settings().dockTransparencyHover());
      }
      ui::dock::draw(dock, body, bodySize, o);
      if (phase == Phase::Opening) drawOpening();
      if (!ops.empty()) drawOperations(body, bodySize);
    }
    updateRenderHover();
    drawDialogs();
    if (aboutPending && hooks.openAbout) {
      aboutPending = false;
      hooks.openAbout(engine ? engine->getPackageVersionInfo() : Json(nullptr));
    }
  }
  bool aboutPending = false;

  void updateRenderHover() {
    // The 3D view takes the pointer where no panel, popup or dialog lies
    // over the renderer widget's area.
    const ImGuiIO& io = ImGui::GetIO();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool inside = renderRect.w > 0 && io.MousePos.x >= renderRect.x && io.MousePos.y >= renderRect.y &&
                        io.MousePos.x < renderRect.x + renderRect.w && io.MousePos.y < renderRect.y + renderRect.h;
    bool free = true;
    // Panels without pointer input (the renderer's, the root page) are
    // never the hovered window.
    if (g.HoveredWindow) free = false;
    const bool blocked = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) || g.ActiveId != 0 ||
                         ImGui::IsAnyItemHovered();
    renderHovered = phase == Phase::Ready && inside && free && !blocked;
  }

  void drawFailure(ImVec2 origin, ImVec2 size) {
    const float w = std::min(560.0f, size.x - 40);
    ImVec2 p(origin.x + (size.x - w) / 2, origin.y + std::max(40.0f, size.y / 2 - 120));
    ImGui::SetCursorScreenPos(p);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(p.x + w - ImGui::GetWindowPos().x);
    ui::heading("failed", "Nothing to open here", 1.3f);
    ui::errorText("error", "The game \"" + itemId + "\" cannot be opened: " + failure);
    ImGui::Dummy(ImVec2(0, 8));
    if (ui::button("back", "Back to Dashboard")) app.router().push("/");
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  }

  void drawOpening() {
    const ImVec2 c(renderRect.x + renderRect.w / 2, renderRect.y + renderRect.h / 2);
    if (renderRect.w <= 0) return;
    ImGui::SetCursorScreenPos(ImVec2(c.x - 16, c.y - 40));
    ui::spinner("opening", 32);
    ImGui::SetCursorScreenPos(ImVec2(c.x - ImGui::CalcTextSize(status.c_str()).x / 2, c.y + 4));
    ui::text("status", status, true);
  }

  void drawOperations(ImVec2 origin, ImVec2 size) {
    const float w = 420;
    const float h = 48 + 44 * static_cast<float>(ops.ops().size());
    ImVec2 p(origin.x + (size.x - w) / 2, origin.y + (size.y - h) / 2);
    ImGui::SetNextWindowPos(p);
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::Begin("##longRunningOps", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_NoNav);
    ui::PathScope s("Operations");
    ui::heading("headline", ops.headline(), 0.6f);
    for (const auto& op : ops.ops()) {
      ui::text(op.id, LongRunningOps::line(op));
      // At 0 % the bar runs without a known end.
      const float f = op.percent > 0 ? static_cast<float>(op.percent / 100.0)
                                     : static_cast<float>(std::fmod(ImGui::GetTime(), 1.0));
      ui::progressBar(op.id + "/bar", f, w - 32);
    }
    ImGui::End();
  }

  void menuButton(const char* id, const char* label, const char* popup, bool enabled) {
    ui::ButtonOptions o;
    o.kind = ui::ButtonKind::Ghost;
    o.enabled = enabled;
    if (ui::button(id, label, o)) ImGui::OpenPopup(popup);
  }

  bool beginMenu(const char* popup) {
    if (!ImGui::BeginPopup(popup)) return false;
    ui::kit().path.push_back(popup);
    return true;
  }
  void endMenu() {
    ui::kit().path.pop_back();
    ImGui::EndPopup();
  }

  void badge(const char* id, int count) {
    const ImVec2 max = ImGui::GetItemRectMax();
    const std::string t = std::to_string(count);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 ts = ImGui::CalcTextSize(t.c_str());
    const ImVec2 c(max.x - 2, ImGui::GetItemRectMin().y + 4);
    dl->AddCircleFilled(c, std::max(8.0f, ts.x / 2 + 4), count > 0 ? ui::primaryColor() : IM_COL32(90, 90, 90, 255));
    dl->AddText(ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), IM_COL32_WHITE, t.c_str());
    ui::probeLastItem(id, "badge", t, t);
  }

  void later(std::string title, std::string text) {
    laterTitle = std::move(title);
    laterText = std::move(text);
    laterDialog.open();
  }

  void drawToolbar(ImVec2 origin, float width) {
    ImGui::SetNextWindowPos(origin);
    ImGui::SetNextWindowSize(ImVec2(width, kToolbarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##studio_toolbar", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(3);
    drawToolbarContent(origin, width);
    ImGui::End();
  }

  void drawToolbarContent(ImVec2 origin, float width) {
    ui::PathScope scope("Toolbar");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + kToolbarHeight), ImGui::GetColorU32(ImGuiCol_MenuBarBg));
    dl->AddLine(ImVec2(origin.x, origin.y + kToolbarHeight - 1), ImVec2(origin.x + width, origin.y + kToolbarHeight - 1),
                ImGui::GetColorU32(ImGuiCol_Border));
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 10, origin.y + (kToolbarHeight - ImGui::GetFrameHeight()) / 2));
    const bool ready = phase == Phase::Ready;
    const bool editing = ready && !play.playing;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 0));

    {
      ui::ButtonOptions o;
      o.kind = ui::ButtonKind::Ghost;
      o.enabled = !play.playing;
      if (ui::button("about", "About", o)) aboutPending = true;
    }
    ImGui::SameLine();
    menuButton("file", "File", "FileMenu", !play.playing);
    ImGui::SameLine();
    menuButton("publishing", "Publishing", "PublishingMenu", !play.playing);
    ImGui::SameLine();
    menuButton("settings", "Settings", "SettingsMenu", true);
    ImGui::SameLine();
    menuButton("tutorials", "Tutorials", "TutorialsMenu", true);
    ImGui::SameLine(0, 18);
    {
      ui::ButtonOptions o;
      o.enabled = editing && canUndo();
      if (ui::button("undo", "Undo", o)) undo();
      badge("undoSteps", undoSteps);
      ImGui::SameLine(0, 14);
      o.enabled = editing && canRedo();
      if (ui::button("redo", "Redo", o)) redo();
      badge("redoSteps", redoSteps);
    }
    ImGui::SameLine(0, 18);
    {
      ui::ButtonOptions o;
      o.enabled = ready && play.canPlay();
      o.kind = o.enabled ? ui::ButtonKind::Primary : ui::ButtonKind::Flat;
      if (ui::button("play", "Play", o)) startPlay(false);
      ImGui::SameLine();
      o.kind = ui::ButtonKind::Flat;
      if (ui::button("debug", "Debug", o)) startPlay(true);
      ImGui::SameLine();
      o.enabled = play.canPauseContinue();
      if (ui::button("pause", play.pauseLabel(), o)) pauseContinue();
      ImGui::SameLine();
      o.enabled = play.canStop();
      o.kind = play.canStop() ? ui::ButtonKind::Danger : ui::ButtonKind::Flat;
      if (ui::button("stop", "Stop", o)) stop();
      const char* state = play.playing ? (play.paused ? "paused" : "playing") : "stopped";
      ui::probeLastItem("playState", "state", state, state);
    }
    ImGui::SameLine(0, 18);
    drawVolumeControl(settings(), ready ? engine.get() : nullptr);
    ImGui::SameLine(0, 18);
    ImGui::AlignTextToFramePadding();
    const std::string title = (itemName.empty() ? itemId : itemName) + (unsaved ? " *" : "");
    ui::text("title", title);

    // Presets and feedback from the right edge.
    float right = origin.x + width - 10;
    const char* feedback = "Give feedback";
    right -= ui::buttonWidth(feedback);
    std::vector<std::pair<std::size_t, float>> placed;
    for (std::size_t i = presets.presets().size(); i-- > 0;) {
      right -= 6 + ui::buttonWidth(presets.presets()[i].displayName);
      placed.emplace_back(i, right);
    }
    for (auto& [i, x] : placed) {
      ImGui::SetCursorScreenPos(ImVec2(x, origin.y + (kToolbarHeight - ImGui::GetFrameHeight()) / 2));
      ui::PathScope ps("Presets");
      ui::ButtonOptions o;
      o.kind = presets.active() == i ? ui::ButtonKind::Primary : ui::ButtonKind::Ghost;
      const LayoutPreset& p = presets.presets()[i];
      if (ui::button(p.name, p.displayName, o)) switchPreset(i);
    }
    ImGui::SetCursorScreenPos(
        ImVec2(origin.x + width - 10 - ui::buttonWidth(feedback), origin.y + (kToolbarHeight - ImGui::GetFrameHeight()) / 2));
    {
      // A slow pulse draws the eye without blinking.
      const float pulse = 0.65f + 0.35f * std::sin(static_cast<float>(ImGui::GetTime()) * 3.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_Alpha, pulse);
      ui::ButtonOptions o;
      o.kind = ui::ButtonKind::Ghost;
      if (ui::button("feedback", feedback, o)) {
        feedbackText.clear();
        feedbackDialog.open();
      }
      ImGui::PopStyleVar();
    }
    ImGui::PopStyleVar();

    if (beginMenu("FileMenu")) {
      if (ui::menuItem("save", "Save", ready)) startSave(false);
      if (ui::menuItem("saveAndClose", "Save & Close", ready)) startSave(true);
      ui::menuSeparator();
      if (ui::menuItem("import", "Import", ready))
        later("Import", "Importing files into the game arrives with a later version of the studio.");
      if (app.config().allowStudioClose()) {
        ui::menuSeparator();
        if (ui::menuItem("close", "Close")) close();
      }
      endMenu();
    }
    if (beginMenu("PublishingMenu")) {
      if (ui::menuItem("publish", "Publish game", ready))
        later("Publish game", "Publishing arrives with a later version of the studio.");
      if (ui::menuItem("export", "Export game", ready))
        later("Export game", "Exporting arrives with a later version of the studio.");
      endMenu();
    }
    if (beginMenu("SettingsMenu")) {
      if (ui::menuItem("settings", "Settings"))
        later("Settings", "The editor settings and shortcut editor arrive with a later version of the studio.");
      if (ui::menuItem("images", "Images"))
        later("Images", "The project images arrive with a later version of the studio.");
      if (ui::menuItem("project", "Project"))
        later("Project settings", "Folder: " + (folderName.empty() ? folderId : folderName) +
                                      "\nThe item settings arrive with a later version of the studio.");
      if (ui::menuItem("inspect", "Inspect scene"))
        later("Inspect scene", "The scene diagnostics arrive with a later version of the studio.");
      endMenu();
    }
    if (beginMenu("TutorialsMenu")) {
      if (ui::menuItem("howto", "How to use the editor")) tutorialDialog.open();
      endMenu();
    }
  }

  void drawDialogs() {
    {
      ui::DialogOptions o;
      o.title = "Saving in progress";
      o.width = 420;
      if (savingDialog.begin(o)) {
        ui::text("item", save.itemName().empty() ? itemName : save.itemName());
        const float f = save.indeterminate() ? static_cast<float>(std::fmod(ImGui::GetTime(), 1.0)) : save.fraction();
        ui::progressBar("bar", f);
        if (!save.indeterminate()) ui::text("progress", save.barText(), true);
        if (savingDialog.beginActions()) {
          if (ui::actionRow({{"hide", "Hide"}})) {
            save.hide();
            savingDialog.close();
          }
        }
        savingDialog.end();
      }
    }
    {
      ui::DialogOptions o;
      o.title = "Attention";
      if (attentionDialog.begin(o)) {
        ui::text("question", "You have unsaved changes. Do you want to close the studio anyway?");
        if (attentionDialog.beginActions()) {
          if (auto i = ui::actionRow({{"cancel", "Cancel"}, {"yes", "Yes", ui::ButtonKind::Danger}})) {
            attentionDialog.close();
            if (*i == 1) {
              confirmClose();
            } else {
              closeFlow.cancel();
            }
          }
        }
        attentionDialog.end();
      }
    }
    {
      ui::DialogOptions o;
      o.title = "Feedback";
      if (feedbackDialog.begin(o)) {
        ImGui::PushTextWrapPos(0);
        ui::text("intro",
                 "If you want to send us some feedback, you can do it here. We love praise, but you can also tell us "
                 "about any trouble you are having or things you are missing.");
        ImGui::PopTextWrapPos();
        ui::textArea("message", feedbackText);
        if (feedbackText.size() > kFeedbackLimit) feedbackText.resize(kFeedbackLimit);
        ui::text("counter", std::to_string(feedbackText.size()) + " / " + std::to_string(kFeedbackLimit), true);
        if (feedbackDialog.beginActions()) {
          auto blank = feedbackText.find_first_not_of(" \t\r\n") == std::string::npos;
          if (auto i = ui::actionRow({{"cancel", "Cancel"}, {"send", "Send", ui::ButtonKind::Primary, !blank}})) {
            if (*i == 1) {
              // Sent without waiting for the answer; a failure is only logged.
              q::spawn(app.loop().executor(), postFeedback(&app.store().apiClient(), feedbackText),
                       [](std::exception_ptr e) {
                         if (e) log::error("Could not send the feedback: " + describeException(e));
                       });
              app.store().setMessage("Your message was sent.");
            }
            feedbackText.clear();
            feedbackDialog.close();
          }
        }
        feedbackDialog.end();
      }
    }
    {
      ui::DialogOptions o;
      o.title = "How to use the editor";
      o.width = ImGui::GetIO().DisplaySize.x * 0.7f;
      if (tutorialDialog.begin(o)) {
        const float w = ImGui::GetContentRegionAvail().x;
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float h = w * 9 / 16;
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + w, p.y + h), IM_COL32(0, 0, 0, 255), 6);
        const std::string url = app.config().value("tutorialVideoUrl");
        const char* msg = url.empty() ? "No tutorial video is configured for this installation."
                                      : "The tutorial video opens in your browser.";
        const ImVec2 ts = ImGui::CalcTextSize(msg);
        ImGui::SetCursorScreenPos(ImVec2(p.x + (w - ts.x) / 2, p.y + h / 2 - ts.y));
        ui::text("video", msg, true);
        if (!url.empty()) {
          ImGui::SetCursorScreenPos(ImVec2(p.x + (w - 80) / 2, p.y + h / 2 + 8));
          ui::hyperlink("open", "Open video", url, "_blank");
        }
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h + 8));
        ImGui::Dummy(ImVec2(w, 1));
        if (tutorialDialog.beginActions()) {
          if (ui::actionRow({{"close", "Close"}})) tutorialDialog.close();
        }
        tutorialDialog.end();
      }
    }
    {
      ui::DialogOptions o;
      o.title = laterTitle;
      o.closeOnEscape = true;
      if (laterDialog.begin(o)) {
        ImGui::PushTextWrapPos(0);
        ui::text("text", laterText);
        ImGui::PopTextWrapPos();
        if (laterDialog.beginActions()) {
          if (ui::actionRow({{"close", "Close"}})) laterDialog.close();
        }
        laterDialog.end();
      }
    }
  }

  static Task<void> postFeedback(ApiClient* api, std::string text) { co_await api->postFeedback(std::move(text)); }

  // ---- frames and input

  void renderFrame() {
    if (phase != Phase::Ready || !engine || closeFlow.closing()) return;
    engine::Renderer& r = engine->renderer();
    if (!r.rendering()) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (r.width() != static_cast<int>(display.x) || r.height() != static_cast<int>(display.y)) {
      r.setSize(static_cast<int>(display.x), static_cast<int>(display.y));
    }
    if (settings().useTransparentUi()) {
      r.setMainRenderViewFullscreen();
    } else {
      // The renderer takes the rectangle with y from the bottom, as GL does.
      const int x = static_cast<int>(renderRect.x), w = static_cast<int>(renderRect.w), h = static_cast<int>(renderRect.h);
      const int y = static_cast<int>(display.y - renderRect.y - renderRect.h);
      r.setMainRenderView(x, y, w, h);
    }
    Pending<void> drawn;
    q::spawn(app.loop().executor(), r.frame(app.clock().nowMs()), [drawn](std::exception_ptr e) mutable {
      if (e) log::error("Error in render loop: " + describeException(e));
      drawn.resolve();
    });
    if (!app.loop().runUntil(drawn, std::chrono::seconds(10))) log::error("A frame took longer than 10 s");
  }

  // Whether the 3D view takes the pointer at p: inside the renderer widget
  // and under no window that takes input. Asked per event, as events come
  // before the frame that would see the pointer there.
  bool viewTakesPointerAt(float x, float y) const {
    if (phase != Phase::Ready || renderRect.w <= 0) return false;
    if (x < renderRect.x || y < renderRect.y || x >= renderRect.x + renderRect.w || y >= renderRect.y + renderRect.h)
      return false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.ActiveId != 0 || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return false;
    for (ImGuiWindow* w : g.Windows) {
      if (!w->WasActive || w->Hidden || (w->Flags & ImGuiWindowFlags_NoInputs)) continue;
      if (w->OuterRectClipped.Contains(ImVec2(x, y))) return false;
    }
    return true;
  }

  void handleInput(const Json& ev) {
    if (phase != Phase::Ready || !engine) return;
    const std::string type = ev.value("type", "");
    const bool pointer = type.rfind("pointer", 0) == 0 || type == "wheel";
    if (pointer && ev.contains("x") && ev.contains("y") && ev["x"].is_number() && ev["y"].is_number()) {
      renderHovered = viewTakesPointerAt(ev["x"].get<float>(), ev["y"].get<float>());
    }
    if (pointer) {
      if (type == "pointerdown") {
        renderFocus = renderHovered;
        if (!renderHovered) return;
        pointerCaptured = true;
      } else if (type == "pointerup") {
        if (!pointerCaptured && !renderHovered) return;
        pointerCaptured = false;
      } else if (!pointerCaptured && !renderHovered) {
        return;
      }
    } else if (type == "keydown" || type == "keyup") {
      if (!renderFocus || ImGui::GetIO().WantTextInput) return;
    }
    if (auto e = engine::InputEvent::fromJson(ev)) engine->renderer().handleInput(*e);
  }

  void handleKey(int keycode, int mod, bool down, bool repeat) {
    const std::string key = engine::keyName(keycode, mod);
    if (key.empty()) return;
    // A text field keeps its keys, but the held-key bookkeeping still sees them.
    const engine::ShortcutTarget scope = keyScope();
    if (down) {
      shortcuts.keyDown(key, scope, repeat);
    } else {
      shortcuts.keyUp(key, scope);
    }
  }
};

StudioView::StudioView(App& app, StudioHostHooks hooks) : impl_(std::make_unique<Impl>(app, std::move(hooks))) {
  impl_->start();
}

StudioView::~StudioView() {
  Impl& s = *impl_;
  *s.alive = false;
  s.bus().offAllByOwner(impl_.get());
  s.app.store().apiClient().events().offAllByOwner(impl_.get());
  if (s.ctx) s.teardownEngine();
  s.panels.clear();
  s.settings().clearEditedItems();
}

void StudioView::draw(ImVec2 origin, ImVec2 size, ImTextureID) { impl_->draw(origin, size); }
bool StudioView::seeThrough() const { return impl_->phase != Impl::Phase::Failed; }
void StudioView::renderFrame() { impl_->renderFrame(); }
void StudioView::handleInput(const Json& event) { impl_->handleInput(event); }
void StudioView::handleKey(int k, int m, bool down, bool repeat) { impl_->handleKey(k, m, down, repeat); }
void StudioView::windowFocus(bool focused) {
  if (focused) {
    impl_->shortcuts.focusGained();
  } else {
    impl_->shortcuts.focusLost(impl_->app.clock().nowMs());
  }
}
StudioContext& StudioView::context() { return *impl_->ctx; }

}  // namespace q::studio
