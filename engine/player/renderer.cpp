// The frame driver's life and its loop; the views are drawn in
// renderer_views.cpp, the editor's camera and output options live in
// renderer_editor.cpp, input in renderer_input.cpp.
#include "engine/player/renderer.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "engine/profiler.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/render/controls.hpp"
#include "engine/render/gizmo.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/stats.hpp"
#include "engine/render/view_helper.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

Renderer::Renderer(Engine& engine) : engine_(engine) {}

Renderer::~Renderer() {
  // Pending screenshot requests are rejected, so whoever awaits them receives an error.
  for (auto& p : screenshotWaiters_)
    if (!p.settled()) p.reject(std::make_exception_ptr(std::runtime_error("Renderer shut down.")));
}

bool Renderer::attachGl(std::string& error) {
  auto gl = std::make_unique<render::Renderer>();
  // On failure gl_ is left unchanged, so hasGl() keeps its previous answer.
  if (!gl->initGl(&error)) return false;
  // The draw size can be 0 before setSize, so the GL surface is clamped to at least 1x1.
  gl->setSize(std::max(1, drawWidth()), std::max(1, drawHeight()));
  // We clear inside the letter-boxed rectangle ourselves (see beginViewport).
  gl->autoClear = false;
  gl_ = std::move(gl);
  return true;
}

std::string Renderer::verifyShader(const std::string& kind, const std::string& code) {
  if (!gl_) return "No GL context available";
  std::string error;
  std::string log =
      gl_->verifyShader(kind == "Vertex" ? render::ShaderStage::Vertex : render::ShaderStage::Pixel, code, &error);
  return error.empty() ? log : error;
}

// ---- size

void Renderer::setSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
}

void Renderer::setDevicePixelRatio(double ratio) {
  // Non-finite, zero or negative ratios become 1; larger ones are capped, so 3.0 becomes 2.
  pixelRatio_ = std::isfinite(ratio) && ratio > 0 ? std::min(ratio, 2.0) : 1.0;
}

// Draw size is floor(points * ratio): 801 points at 1.5 gives floor(1201.5) = 1201.
int Renderer::drawWidth() const { return static_cast<int>(std::floor(width_ * pixelRatio_)); }
int Renderer::drawHeight() const { return static_cast<int>(std::floor(height_ * pixelRatio_)); }

void Renderer::checkResize() {
  const int w = drawWidth(), h = drawHeight();
  // lastDraw* start at -1, so the first call always runs the listeners and sizes the GL surface.
  if (w == lastDrawWidth_ && h == lastDrawHeight_) return;
  lastDrawWidth_ = w;
  lastDrawHeight_ = h;
  // The list is copied, so a listener that registers another one does not disturb this loop; the
  // new listener runs on the next size change.
  auto listeners = resizeListeners_;
  for (auto& fn : listeners) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(std::string("Error in resize listener: ") + e.what());
    }
  }
  if (gl_) gl_->setSize(std::max(1, w), std::max(1, h));
  // runFrame clears this flag before calling checkResize, so it is true only in the frame where
  // the size changed.
  if (pass_) pass_->screenWasResized = true;
}

// ---- the loop

void Renderer::startRendering(bool singleFrame) {
  if (!activeCamera_) {
    if (!editorCamera_) initEditorCamera();
    activeCamera_ = editorCamera_;
  }
  // Each start builds a fresh pass, so the first frame's delta is measured from this call and
  // player time restarts at 0.
  pass_ = std::make_unique<RenderPassInfo>(&engine_.mainSceneGraphCollection(), activeCamera_, renderOptions_);
  pass_->singleFrame = singleFrame;
  pass_->lastTimeMs = getCurrentTime();
  pass_->lastPlayerTimeMs = 0;
  pass_->didMove = true;
  pass_->cameraIsStill = false;
  singleFrame_ = singleFrame;
  rendering_ = true;
  updateRender = true;
}

void Renderer::stopRendering() { rendering_ = false; }

void Renderer::setTimeProvider(std::function<double()> fn) { timeProvider_ = std::move(fn); }

double Renderer::getCurrentTime() const { return timeProvider_ ? timeProvider_() : engine_.clock().nowMs(); }

Task<void> Renderer::renderFrame() { return runFrame(getCurrentTime()); }

Task<void> Renderer::frame(double nowMs) { return runFrame(nowMs); }

void Renderer::requestFrame(std::function<void()> fn) {
  if (!fn) return;
  if (!rendering_) {
    // When not rendering the function runs at once; otherwise it waits for step 3 of the next
    // frame.
    fn();
    return;
  }
  requestFrameFuncs_.push_back(std::move(fn));
}

Task<void> Renderer::runFrame(double nowMs) {
  // Frames never overlap: a host that calls again while one awaits skips.
  if (!rendering_ || frameRunning_ || !pass_) co_return;
  frameRunning_ = true;
  Profiler& profiler = engine_.profiler();
  profiler.startRecord();
  try {
    // 1. the camera of this frame
    if (!activeCamera_) {
      if (!editorCamera_) initEditorCamera();
      activeCamera_ = editorCamera_;
    }
    RenderPassInfo& pass = *pass_;
    pass.camera = activeCamera_;
    pass.renderOptions = renderOptions_;
    pass.sceneGraphCollection = &engine_.mainSceneGraphCollection();
    // 2. size
    pass.screenWasResized = false;
    checkResize();
    // 3. resolution, grids, paused flag, queued requests
    const Viewport rect = calculateMainCanvasRect();
    pass.setResolution(rect.width, rect.height);
    pass.viewport = rect;
    gridScale_ = gridScaleFor(cameraDistance().value_or(0));
    Player& player = engine_.player();
    pass.playerIsPaused = player.isPaused();
    // The queue is moved out and cleared first, so functions queued while these run wait for the
    // following frame.
    auto requests = std::move(requestFrameFuncs_);
    requestFrameFuncs_.clear();
    for (auto& fn : requests) {
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(std::string("Error in requested frame function: ") + e.what());
      }
    }
    // 4. the player's clock
    co_await player.updateTimes();
    // 5. times
    pass.currentTimeMs = nowMs;
    // Both delta fields hold the same value: the time since the previous frame, or since
    // startRendering on the first frame.
    pass.deltaTimeMs = pass.timeDeltaMs = nowMs - pass.lastTimeMs;
    pass.lastTimeMs = nowMs;
    const double gameTime = player.isPlaying() ? player.getGameTime() : 0;
    // A restart moves game time backwards. With last 5000 and game time 1200, last resets to 0, so
    // the delta is 1200 rather than -3800.
    if (pass.lastPlayerTimeMs > gameTime) pass.lastPlayerTimeMs = 0;  // a restart
    pass.currentPlayerTimeMs = gameTime;
    pass.deltaPlayerTimeMs = gameTime - pass.lastPlayerTimeMs;
    pass.lastPlayerTimeMs = gameTime;
    // Read again because the pause state may have changed while the player's clock was updated.
    pass.playerIsPaused = player.isPaused();
    // 6. the views
    co_await renderMainView(pass);
    renderAdditionalViews(pass);
    // Reached only if both views finish without throwing; otherwise the next frame still sees the
    // redraw request.
    updateRender = false;
    // statistics of the frame
    recentFrameTimes_.push_back(nowMs);
    // Only timestamps from the last 1000 ms are kept, so fps is the number of frames in the past
    // second.
    while (!recentFrameTimes_.empty() && nowMs - recentFrameTimes_.front() > 1000)
      recentFrameTimes_.erase(recentFrameTimes_.begin());
    stats_.frameMs = pass.deltaTimeMs;
    stats_.fps = static_cast<double>(recentFrameTimes_.size());
  } catch (const std::exception& e) {
    log::error(std::string("Error in render loop: ") + e.what());
  }
  // Emits `profiler:update` with the frame's task tree.
  profiler.endRecord();
  frameRunning_ = false;
  // A single-frame run stops after its first frame, even when that frame threw.
  if (singleFrame_) rendering_ = false;
}

// ---- options

void Renderer::setRenderOptions(const Json& options) { setRenderOptions(RenderOptions::fromJson(options, false)); }

void Renderer::setRenderOptions(const RenderOptions& options) {
  renderOptions_ = options;
  updateRender = true;
}

void Renderer::setShadowType(render::ShadowMapType kind) {
  if (gl_) gl_->setShadowType(kind);
  updateRender = true;
}

void Renderer::setLayers(const std::vector<int>& layers) {
  // Without an active camera nothing changes and no redraw is requested.
  if (!activeCamera_) return;
  // The mask is rebuilt from scratch; numbers outside 0..31 are skipped.
  activeCamera_->layers.mask = 0;
  for (int l : layers)
    if (l >= 0 && l < 32) activeCamera_->layers.enable(l);
  updateRender = true;
}

std::vector<int> Renderer::getLayers() const {
  std::vector<int> out;
  if (!activeCamera_) return out;
  for (int l = 0; l < 32; ++l)
    if (activeCamera_->layers.isEnabled(l)) out.push_back(l);
  return out;
}

// ---- cameras

void Renderer::setActiveCamera(std::shared_ptr<render::Camera> camera) {
  if (!camera) {
    // Back to the free camera (its output option selects it).
    if (!editorCamera_) initEditorCamera();
    // The redraw and the camera switch come from selecting the "freecam" output option.
    setEditorOutputOption("freecam");
    return;
  }
  activeCamera_ = std::move(camera);
  updateRender = true;
}

void Renderer::setCameraModeOverride(CameraMode mode) {
  cameraModeOverride_ = mode;
  updateRender = true;
}

CameraMode Renderer::getCameraMode() const {
  // An override other than None wins; otherwise a string field "CameraMode" on the primary scene's
  // item decides.
  if (cameraModeOverride_ != CameraMode::None) return cameraModeOverride_;
  SceneGraph* primary = engine_.mainSceneGraphCollection().primarySceneGraph();
  if (primary && primary->item()) {
    if (auto* f = primary->item()->field("CameraMode"); f && f->value.is_string())
      return cameraModeFromName(f->value.get<std::string>());
  }
  return CameraMode::AutomaticUserControllable;
}

// ---- hooks

void Renderer::addParticleSystem(FrameParticles* system) {
  // Null and duplicate pointers are ignored; the list holds raw pointers and does not own them.
  if (system && std::find(particleSystems_.begin(), particleSystems_.end(), system) == particleSystems_.end())
    particleSystems_.push_back(system);
}

void Renderer::removeParticleSystem(FrameParticles* system) { std::erase(particleSystems_, system); }

void Renderer::addMaterial(std::shared_ptr<render::Material> material) {
  // Duplicates are detected by pointer identity, not by equal material contents.
  if (material && std::find(materials_.begin(), materials_.end(), material) == materials_.end())
    materials_.push_back(std::move(material));
}

void Renderer::removeMaterial(const std::shared_ptr<render::Material>& material) { std::erase(materials_, material); }

// ---- shutdown

Task<void> Renderer::shutdown() {
  log::info("Shutting down renderer.");
  pointerLockHandler_ = nullptr;
  // Controls, gizmo and view helper are dropped and rendering is stopped before the GL renderer is
  // disposed.
  controls_.reset();
  gizmo_.reset();
  viewHelper_.reset();
  stopRendering();
  materials_.clear();
  particleSystems_.clear();
  log::info("Freeing composition...");
  log::info("Freeing renderer...");
  for (auto& p : screenshotWaiters_)
    if (!p.settled()) p.reject(std::make_exception_ptr(std::runtime_error("Renderer shut down.")));
  screenshotWaiters_.clear();
  views_.clear();
  // The editor camera and its helpers are detached from their scene so they are not left in the
  // scene graph.
  if (editorCamera_) editorCamera_->removeFromParent();
  for (auto& h : editorHelpers_) h->removeFromParent();
  editorHelpers_.clear();
  if (gl_) gl_->dispose();
  gl_.reset();
  log::info("Renderer shut down.");
  co_return;
}

}  // namespace q::engine
