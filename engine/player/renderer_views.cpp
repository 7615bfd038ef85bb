// Drawing a frame's views: the main view (letter-boxed), the additional
// views in their rectangles, the per-pass overrides, the camera modes and
// their fallbacks, and the screenshot read-back.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "engine/profiler.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/stats.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

// The scene item's colour record {r, g, b, a} (0-255) as linear colour.
std::optional<math::Vec4> colorField(const model::PreparedItem* item, const char* name) {
  // A null item or a missing or non-object field yields nullopt, and the caller then keeps its
  // default colour.
  if (!item) return std::nullopt;
  auto* f = const_cast<model::PreparedItem*>(item)->field(name);
  if (!f || !f->value.is_object()) return std::nullopt;
  // A missing or non-numeric component falls back to its default: 0 for r, g and b, and 255 for
  // alpha.
  auto c = [&](const char* k, double def) {
    auto it = f->value.find(k);
    return it != f->value.end() && it->is_number() ? it->get<double>() : def;
  };
  // Each colour channel is clamped to 0-255, scaled to 0-1 and then converted from sRGB to linear,
  // while alpha stays linear. So r=255 gives 1.0 and a=128 gives about 0.502.
  auto lin = [](double v) { return static_cast<float>(math::srgbToLinear(static_cast<float>(std::clamp(v, 0.0, 255.0) / 255.0))); };
  return math::Vec4{lin(c("r", 0)), lin(c("g", 0)), lin(c("b", 0)), static_cast<float>(std::clamp(c("a", 255), 0.0, 255.0) / 255.0)};
}

bool helperShown(const render::Object3D& o, const RenderOptions& opt) {
  const std::string& kind = o.userData.kind;
  // The checks run in order, so a kind containing both "Normals" and "Axes" follows showNormals.
  // Helpers of any other kind are always shown.
  if (kind.find("Normals") != std::string::npos || kind == "normals") return opt.showNormals;
  if (kind.find("Axes") != std::string::npos || kind == "axes") return opt.showAxes;
  if (kind.find("Grid") != std::string::npos || kind == "grid") return opt.showGrid;
  return true;
}

// Saved state of what a pass changes on the objects, restored afterwards.
struct PassOverrides {
  // Each entry pairs an object with the visibility it had before the pass changed it.
  std::vector<std::pair<render::Object3D*, bool>> visibility;
  // Each entry pairs a mesh with its original material, to be put back after a material swap.
  std::vector<std::pair<render::Mesh*, render::MaterialPtr>> materials;

  void hide(render::Object3D& o, bool visible) {
    visibility.emplace_back(&o, o.visible);
    o.visible = visible;
  }
  void restoreMaterials() {
    for (auto& [mesh, material] : materials) mesh->material = material;
    materials.clear();
  }
  void restore() {
    restoreMaterials();
    // Entries are restored in reverse order, so an object hidden twice ends up with the visibility
    // it had before its first change.
    for (auto it = visibility.rbegin(); it != visibility.rend(); ++it) it->first->visible = it->second;
    visibility.clear();
  }
};

}  // namespace

Viewport Renderer::calculateMainCanvasRect() const {
  Viewport area{0, 0, drawWidth(), drawHeight()};
  if (mainRenderViewport_) {
    const auto& v = *mainRenderViewport_;
    // The main viewport is given in window points and scaled to drawing pixels before
    // letter-boxing. For example, 400x300 points at ratio 2 becomes 800x600 pixels.
    area = {static_cast<int>(v.x * pixelRatio_), static_cast<int>(v.y * pixelRatio_),
            static_cast<int>(v.width * pixelRatio_), static_cast<int>(v.height * pixelRatio_)};
  }
  return letterbox(area, targetAspectRatio_);
}

void Renderer::setMainRenderView(int x, int y, int width, int height) {
  // Negative sizes are clamped to zero.
  mainRenderViewport_ = Viewport{x, y, std::max(0, width), std::max(0, height)};
  updateRender = true;
}

void Renderer::setTargetAspectRatio(std::optional<double> ratio) {
  // A ratio that is infinite, NaN, zero or negative counts as no target, and the view then fills
  // its area.
  if (ratio && (!std::isfinite(*ratio) || *ratio <= 0)) ratio.reset();
  targetAspectRatio_ = ratio;
  updateRender = true;
}

std::string Renderer::addRenderView(const std::string& name, Viewport rect, RenderViewFn render) {
  if (!render)
    throw std::invalid_argument(
        "A renderer has to be submitted that is either a function or an object with a method render()");
  // The ids run "view0", "view1" and so on, and a removed id is never reused.
  std::string id = "view" + std::to_string(nextViewId_++);
  views_[id] = AdditionalRenderView{id, name, rect, std::move(render)};
  updateRender = true;
  return id;
}

void Renderer::removeRenderView(const std::string& id) {
  views_.erase(id);
  updateRender = true;
}

// The viewport and scissor of a rectangle; its inside is cleared here
// because the GL renderer's own clear would take the whole surface.
void Renderer::beginViewport(const Viewport& rect) {
  gl_->setViewport(rect.x, rect.y, rect.width, rect.height);
  glEnable(GL_SCISSOR_TEST);
  glScissor(rect.x, rect.y, rect.width, rect.height);
}

void Renderer::endViewport() {
  // The scissor test is switched off again, so later clears reach the whole surface.
  gl_->setViewport(0, 0, 0, 0);
  glDisable(GL_SCISSOR_TEST);
}

bool Renderer::updateCameraMovement(RenderPassInfo& pass, double nowMs) {
  render::Camera* cam = pass.camera.get();
  // A pass without a camera always counts as moving.
  bool moved = true;
  if (cam) {
    // The pass aspect first, so a drawn frame's own aspect change is no movement.
    if (auto* persp = dynamic_cast<render::PerspectiveCamera*>(cam); persp && persp->aspect != float(pass.aspect)) {
      persp->aspect = static_cast<float>(pass.aspect);
      persp->updateProjectionMatrix();
    }
    cam->updateWorldMatrix(true, false);
    // Movement means a different camera object than last time, or a changed world or projection
    // matrix.
    moved = cam != lastCamera_ || !(cam->matrixWorld == lastCameraMatrix_) ||
            !(cam->projectionMatrix == lastCameraProjection_);
    lastCamera_ = cam;
    lastCameraMatrix_ = cam->matrixWorld;
    lastCameraProjection_ = cam->projectionMatrix;
  }
  // While playing, every frame counts as movement.
  if (engine_.player().isPlaying()) moved = true;
  pass.didMove = moved;
  if (moved) {
    pass.lastMovementMs = nowMs;
    pass.cameraIsStill = false;
    return false;
  }
  // Still for more than 500 ms: one more frame for the transition.
  if (!pass.cameraIsStill && nowMs - pass.lastMovementMs > 500) {
    pass.cameraIsStill = true;
    return true;
  }
  return false;
}

void Renderer::applyPrimarySceneLook() {
  SceneGraphCollection& collection = engine_.mainSceneGraphCollection();
  auto root = collection.rootScene();
  SceneGraph* primary = collection.primarySceneGraph();
  // The clear colour and background shader are reset every frame, so a scene that stops setting
  // them does not leave stale values behind.
  clearColor_ = math::Vec4{0, 0, 0, 1};
  frameBackgroundShader_ = nullptr;
  if (gl_) prepareEnvironmentBackground();
  if (primary && gl_) {
    if (auto* instance = dynamic_cast<SceneInstance*>(primary->sceneItem())) prepareSceneBackground(*instance);
  }
  if (primary) {
    if (auto c = colorField(primary->item(), "ClearColor")) clearColor_ = *c;
    // When the primary scene differs from the root, its fog and environment settings are copied
    // onto the root, which is the scene that is actually rendered.
    if (auto scene = primary->scene(); scene && scene != root) {
      root->fog = scene->fog;
      root->environment = scene->environment;
      root->environmentIntensity = scene->environmentIntensity;
      root->backgroundBlurriness = scene->backgroundBlurriness;
      root->backgroundIntensity = scene->backgroundIntensity;
    }
  }
}

void Renderer::setEnvironmentBackground(std::shared_ptr<render::Scene> scene, render::TexturePtr equirect) {
  environmentBackgroundScene_ = scene;
  environmentBackgroundSource_ = std::move(equirect);
  // The remembered version is reset, so prepareEnvironmentBackground compares the texture's
  // version against it afresh.
  environmentBackgroundVersion_ = 0;
  updateRender = true;
}

void Renderer::prepareEnvironmentBackground() {
  if (!environmentBackgroundSource_) return;
  auto scene = environmentBackgroundScene_.lock();
  // An expired scene also drops the source, so later frames skip this work.
  if (!scene) {
    environmentBackgroundSource_.reset();
    return;
  }
  // Prefiltering runs only when the texture's version differs from the one already prefiltered.
  if (environmentBackgroundVersion_ == environmentBackgroundSource_->version) return;
  environmentBackgroundVersion_ = environmentBackgroundSource_->version;
  std::string error;
  auto env = gl_->createEnvironment(environmentBackgroundSource_, 256, &error);
  if (!env) {
    log::warn("Could not prefilter the background image: " + error);
    return;
  }
  // A successful prefilter replaces any background colour or texture with the environment.
  scene->backgroundColor.reset();
  scene->backgroundTexture = nullptr;
  scene->backgroundEnvironment = std::move(env);
}

void Renderer::prepareSceneBackground(SceneInstance& instance) {
  // Prefiltering needs the context, which is current only here.
  if (auto source = instance.pendingEnvironment()) {
    std::string error;
    auto env = gl_->createEnvironment(source, 256, &error);
    // setEnvironmentMap is still called when prefiltering fails, with a null environment, so the
    // pending source is handed over either way.
    if (!env) log::warn("Could not prefilter the environment map of " + instance.getName() + ": " + error);
    instance.setEnvironmentMap(source, std::move(env));
  }
  if (instance.backgroundMode() != BackgroundMode::Shader) return;
  auto* shader = dynamic_cast<BackgroundShaderInstance*>(instance.backgroundShader());
  // The background shader is used this frame only when its pass update succeeds.
  if (shader && backgroundPass_.update(*gl_, *shader)) frameBackgroundShader_ = shader;
}

Task<void> Renderer::renderMainView(RenderPassInfo& pass) {
  SceneGraphCollection& collection = *pass.sceneGraphCollection;
  const bool isMain = &collection == &engine_.mainSceneGraphCollection();
  Player& player = engine_.player();
  // The active collection is set for the whole view and cleared at the end, even after an error,
  // because the catch below does not rethrow.
  engine_.setActiveSceneGraphCollection(&collection);
  Profiler& profiler = engine_.profiler();
  ProfilerTask viewTask = profiler.start("RenderView", "render");
  try {
    // The game's step: physics results, then the scripts.
    if (isMain && !pass.playerIsPaused && player.isPlaying()) {
      if (auto* physics = engine_.physics()) {
        ProfilerTask t = profiler.start("Physics", "processUpdate");
        physics->applyResults();
        t.done();
      }
      ProfilerTask scripting = profiler.start("Scripting", "update");
      co_await player.update();
      scripting.done();
    }
    for (auto* instance : engine_.loadingManager().getAllItemInstances()) instance->beforeRender();
    const CameraMode mode = getCameraMode();
    applyPrimarySceneLook();
    // One walk: each node's per-frame choice for the camera (levels of
    // detail), and animation by the player's delta unless paused.
    const double seconds = pass.playerIsPaused ? 0 : pass.deltaPlayerTimeMs / 1000.0;
    const render::Object3D* viewer = pass.camera.get();
    const bool animate = !pass.playerIsPaused;
    ProfilerTask animateTask = profiler.start("RenderView", "animate");
    collection.forEachItem([seconds, viewer, animate](SgItem& node) {
      node.beforeRender(viewer);
      if (animate && node.isAnimated()) node.animate(seconds);
    });
    animateTask.done();
    GameGui* gui = engine_.imgui();
    ScriptHost* scripts = engine_.scriptEngine();
    bool guiStarted = false;
    pass.guiCaptureInfo = {};
    // The GUI frame starts only while playing and when the scripts want a GUI; its capture flags
    // then feed the editor controls below.
    if (gui && scripts && player.isPlaying() && scripts->wantsGui()) {
      gui->beginFrame(pass.resolution.width, pass.resolution.height, pass.deltaTimeMs / 1000.0);
      pass.guiCaptureInfo = {gui->wantsMouse(), gui->wantsKeyboard()};
      guiStarted = true;
    }
    if (isMain) {
      if (!pass.playerIsPaused && activeCamera_) {
        // Particles follow the frame time while editing or when a time provider is set, and the
        // player's time otherwise.
        const double ms = timeProviderSet() || !player.isPlaying() ? pass.deltaTimeMs : pass.deltaPlayerTimeMs;
        ProfilerTask particles = profiler.start("Particles", "render");
        for (auto* system : particleSystems_) {
          system->setResolution(pass.resolution.width, pass.resolution.height);
          system->advance(ms / 1000.0, *activeCamera_);
        }
        particles.done();
      }
      updateEditorControls(pass.deltaTimeMs, pass.guiCaptureInfo.wantCaptureMouse);
    }
    const bool stillTransition = updateCameraMovement(pass, pass.currentTimeMs);
    // The scene is redrawn when the camera moved, came to rest, the screen resized, or a redraw
    // was requested or forced.
    const bool draw = pass.didMove || stillTransition || pass.screenWasResized || alwaysRender || updateRender;
    if (draw && pass.camera && gl_) {
      pass.cameraDidMove = pass.didMove || pass.screenWasResized;
      drawScene(pass, player.isPlaying(), mode, guiStarted);
    } else if (guiStarted) {
      // A started GUI frame is closed even when nothing is drawn, so every beginFrame gets its
      // endFrame.
      gui->endFrame();
    }
  } catch (const std::exception& e) {
    log::error(std::string("Error rendering main render view: ") + e.what());
  }
  viewTask.done();
  engine_.setActiveSceneGraphCollection(nullptr);
}

void Renderer::drawScene(RenderPassInfo& pass, bool playing, CameraMode mode, bool guiStarted) {
  SceneGraphCollection& collection = *pass.sceneGraphCollection;
  auto root = collection.rootScene();
  const RenderOptions& options = pass.renderOptions;
  // The editor output applies only while not playing and only for the editor camera mode.
  const bool editorOutput = !playing && editorOutputMode_ == EditorOutputMode::EditorCamera;
  Player& player = engine_.player();

  // Tone mapping and output: linear with Reinhard unless the host chose.
  if (!explicitRendererSettings_) {
    // Without explicit settings from setRendererSettings, every frame resets to linear output with
    // Reinhard tone mapping at exposure 1.
    gl_->outputEncoding = render::OutputEncoding::Linear;
    gl_->toneMapping = render::ToneMapping::Reinhard;
    gl_->exposure = 1;
  }
  // Materials that take time uniforms.
  for (auto& m : materials_) {
    // iTime receives the player time in milliseconds, unconverted.
    if (m->uniforms.count("iTime")) m->setUniform("iTime", static_cast<float>(pass.currentPlayerTimeMs));
    if (m->uniforms.count("iResolution"))
      m->setUniform("iResolution", math::Vec2{static_cast<float>(pass.resolution.width),
                                              static_cast<float>(pass.resolution.height)});
  }
  // Background: the override colour or the primary scene's, when shown.
  const auto savedBgColor = root->backgroundColor;
  const auto savedBgTexture = root->backgroundTexture;
  const auto savedBgEnv = root->backgroundEnvironment;
  drawBackgroundShader_ = false;
  if (options.showBackground && !pass.disableBackground) {
    SceneGraph* primary = collection.primarySceneGraph();
    // The shader belongs to the main collection's primary scene only.
    drawBackgroundShader_ = !backgroundOverrideColor && frameBackgroundShader_ && primary &&
                            primary->sceneItem() == engine_.mainSceneGraphCollection().primarySceneItem();
    if (backgroundOverrideColor) {
      root->backgroundColor = backgroundOverrideColor;
      root->backgroundTexture = nullptr;
      root->backgroundEnvironment = nullptr;
    } else if (primary && primary->scene() && primary->scene() != root) {
      root->backgroundColor = primary->scene()->backgroundColor;
      root->backgroundTexture = primary->scene()->backgroundTexture;
      root->backgroundEnvironment = primary->scene()->backgroundEnvironment;
    }
  } else {
    root->backgroundColor.reset();
    root->backgroundTexture = nullptr;
    root->backgroundEnvironment = nullptr;
  }

  // Helpers only for the editor camera with helpers on.
  PassOverrides overrides;
  const bool helpersOn = editorOutput && options.showHelpers;
  root->traverse([&](render::Object3D& o) {
    // Every helper is hidden unless helpers are on and its kind is enabled; a helper that was
    // already invisible stays hidden.
    if (o.userData.helper) overrides.hide(o, o.visible && helpersOn && helperShown(o, options));
  });

  // The camera of the pass, by mode.
  std::shared_ptr<render::Camera> camera = pass.camera;
  if (playing) {
    CameraMode m = mode;
    // While playing, Composer mode falls back to the main camera, and MainCamera uses
    // findMainCamera, keeping the pass camera when none is found.
    if (m == CameraMode::Composer) {
      log::error("Composition camera mode requires a composition set. Falling back to rendering main camera.");
      m = CameraMode::MainCamera;
    }
    if (m == CameraMode::MainCamera) {
      if (auto main = findMainCamera()) camera = main;
    }
  } else if (editorOutputMode_ == EditorOutputMode::Composition) {
    // Composition output in the editor only logs an error; the pass camera is used.
    log::error("Composition camera mode requires a composition set. Falling back to rendering editor camera.");
  }

  const Viewport rect = pass.viewport;
  // The area around the letter-box is black.
  const Viewport area = mainRenderViewport_ ? Viewport{static_cast<int>(mainRenderViewport_->x * pixelRatio_),
                                                       static_cast<int>(mainRenderViewport_->y * pixelRatio_),
                                                       static_cast<int>(mainRenderViewport_->width * pixelRatio_),
                                                       static_cast<int>(mainRenderViewport_->height * pixelRatio_)}
                                            : Viewport{0, 0, drawWidth(), drawHeight()};
  // Only when letter-boxing shrinks the view is the full area cleared to black first, and the
  // view's own rectangle is drawn after that.
  if (!(area == rect)) {
    beginViewport(area);
    gl_->setClearColor({0, 0, 0}, 1);
    gl_->clear(true, true);
  }
  beginViewport(rect);
  if (options.showWireframe) {
    // First pass: grey surfaces pushed back so the lines of the second win.
    if (!wireSurface_) {
      wireSurface_ = std::make_shared<render::Material>(render::MaterialType::Basic);
      wireSurface_->color = math::colorFromHex(0x808080);
      wireSurface_->polygonOffset = true;
      // The polygon offset pushes the grey surfaces back in depth, so the lines drawn in the
      // second pass at the same depth pass the LessEqual test.
      wireSurface_->polygonOffsetFactor = 4;
      wireSurface_->polygonOffsetUnits = 2;
      wireLines_ = std::make_shared<render::Material>(render::MaterialType::Basic);
      wireLines_->color = math::colorFromHex(0xa0a0a0);
      wireLines_->wireframe = true;
      wireLines_->transparent = true;
      wireLines_->depthFunc = render::DepthFunc::LessEqual;
    }
    root->traverse([&](render::Object3D& o) {
      if (o.type() != render::ObjectType::Mesh && o.type() != render::ObjectType::SkinnedMesh &&
          o.type() != render::ObjectType::InstancedMesh)
        return;
      auto& mesh = static_cast<render::Mesh&>(o);
      overrides.materials.emplace_back(&mesh, mesh.material);
      mesh.material = wireSurface_;
    });
    renderScene(pass, *camera);
    // The second pass swaps in the line material. overrides.materials still holds the original
    // materials for the restore.
    for (auto& [mesh, material] : overrides.materials) mesh->material = wireLines_;
    root->traverse([&](render::Object3D& o) {
      // The helpers were already drawn in the first pass, so they are hidden for the second.
      if (o.userData.helper && o.visible) overrides.hide(o, false);
    });
    const auto bg = root->backgroundColor;
    const auto bgTex = root->backgroundTexture;
    const auto bgEnv = root->backgroundEnvironment;
    // The background is removed for the second render, so that pass adds only lines over the first
    // one. It is put back right after.
    root->backgroundColor.reset();
    root->backgroundTexture = nullptr;
    root->backgroundEnvironment = nullptr;
    gl_->render(*root, *camera);
    root->backgroundColor = bg;
    root->backgroundTexture = bgTex;
    root->backgroundEnvironment = bgEnv;
  } else {
    renderScene(pass, *camera);
  }
  // The view-orientation helper appears only in the editor camera output with helpers on.
  if (editorOutput && options.showHelpers) drawViewHelper(rect);
  if (playing && !pass.playerIsPaused) {
    ProfilerTask t = engine_.profiler().start("Scripting", "render");
    player.render();
    t.done();
  }
  if (guiStarted) {
    if (!pass.playerIsPaused) player.renderGui();
    if (auto* gui = engine_.imgui()) gui->endFrame();
  }
  // Visibility and materials are restored first, and then the saved background, so the scene
  // leaves the pass as it entered it.
  overrides.restore();
  drawBackgroundShader_ = false;
  root->backgroundColor = savedBgColor;
  root->backgroundTexture = savedBgTexture;
  root->backgroundEnvironment = savedBgEnv;
  // The statistics are copied from the GL renderer's info, which reflects the passes drawn above.
  const auto& info = gl_->info();
  stats_.drawCalls = info.drawCalls;
  stats_.triangles = info.triangles;
  stats_.points = info.points;
  stats_.lines = info.lines;
  stats_.geometries = info.geometries;
  stats_.textures = info.textures;
  stats_.programs = info.programs;
  stats_.gpuMemoryBytes = info.gpuMemoryBytes;
  ++stats_.framesDrawn;
  if (statsOverlay_) statsOverlay_->record(info, pass.deltaTimeMs);
  // The screenshot is read before the viewport is ended, from the view's rectangle.
  if (emitFramebuffer_) answerScreenshot(rect);
  endViewport();
}

void Renderer::renderScene(const RenderPassInfo& pass, render::Camera& camera) {
  ProfilerTask task = engine_.profiler().start("Renderer", "renderScene");
  auto root = pass.sceneGraphCollection->rootScene();
  if (auto* persp = dynamic_cast<render::PerspectiveCamera*>(&camera)) {
    persp->aspect = static_cast<float>(pass.aspect);
    persp->updateProjectionMatrix();
  } else if (auto* ortho = dynamic_cast<render::OrthographicCamera*>(&camera)) {
    // Keep the width and the centre; the height follows the aspect.
    const float halfHeight = (ortho->right - ortho->left) / 2 / static_cast<float>(pass.aspect);
    const float centre = (ortho->top + ortho->bottom) / 2;
    ortho->top = centre + halfHeight;
    ortho->bottom = centre - halfHeight;
    ortho->updateProjectionMatrix();
  }
  PassOverrides overrides;
  const auto savedOverride = root->overrideMaterial;
  // The pass's override material applies only for this render, and the previous one is put back
  // afterwards.
  if (pass.overrideMaterial) root->overrideMaterial = pass.overrideMaterial;
  if (pass.skipTransparent) {
    // Transparent meshes are hidden for this render only and restored below.
    root->traverse([&](render::Object3D& o) {
      if (auto* mesh = dynamic_cast<render::Mesh*>(&o); mesh && mesh->material && mesh->material->transparent)
        overrides.hide(o, false);
    });
  }
  math::Vec4 clear = clearColor_;
  // A background colour replaces the clear colour but is always drawn opaque.
  if (root->backgroundColor) clear = {root->backgroundColor->x, root->backgroundColor->y, root->backgroundColor->z, 1};
  gl_->setClearColor({clear.x, clear.y, clear.z}, clear.w);
  gl_->clear(true, true);
  // The background shader draws after the clear and before the scene, so the scene covers it.
  if (drawBackgroundShader_ && frameBackgroundShader_)
    backgroundPass_.draw(*gl_, *frameBackgroundShader_, camera, pass.currentPlayerTimeMs, pass.resolution.width,
                         pass.resolution.height);
  gl_->render(*root, camera);
  root->overrideMaterial = savedOverride;
  overrides.restore();
  task.done();
}

std::shared_ptr<render::Camera> Renderer::findMainCamera() {
  SceneGraphCollection& collection = engine_.mainSceneGraphCollection();
  // A node tagged "mainCamera" wins; otherwise the first node of type Camera is used. A null
  // result makes drawScene keep the pass camera.
  SgItem* node = collection.findItemByTag("mainCamera");
  if (!node) node = collection.findFirstItemByType("Camera");
  if (!node) {
    log::warn("There is no main camera to render! Falling back to auto camera.");
    return nullptr;
  }
  if (auto cam = std::dynamic_pointer_cast<render::Camera>(node->getObject())) return cam;
  std::shared_ptr<render::Camera> found;
  if (auto container = node->getContainer()) {
    for (const auto& child : container->children()) {
      if (auto cam = std::dynamic_pointer_cast<render::Camera>(child)) {
        found = cam;
        break;
      }
    }
  }
  if (!found) log::warn("SgCamera contains no instance of a camera. Falling back to auto camera!");
  return found;
}

void Renderer::renderAdditionalViews(const RenderPassInfo& pass) {
  if (!gl_) return;
  // The loop runs over a copy, so a view's render can add or remove views safely. Views draw in id
  // string order, so "view10" comes before "view2".
  for (auto& [id, view] : std::map<std::string, AdditionalRenderView>(views_)) {
    // Views with an empty rectangle are skipped.
    if (view.rect.width <= 0 || view.rect.height <= 0) continue;
    ProfilerTask task = engine_.profiler().start("Renderer", "renderView:" + view.name);
    try {
      RenderPassInfo viewPass = pass.withResolution(view.rect.width, view.rect.height);
      viewPass.viewport = view.rect;
      beginViewport(view.rect);
      view.render(viewPass);
      endViewport();
      task.done();
    } catch (const std::exception& e) {
      // The viewport and profiler task are closed on failure too, and one failing view does not
      // stop the others.
      endViewport();
      task.done();
      log::error(std::string("Error rendering additional render view. ") + e.what());
    }
  }
}

// ---- screenshots

namespace {

Task<FrameBufferResult> waitForScreenshot(Pending<FrameBufferResult> result, Clock* clock, TimerId timer) {
  try {
    FrameBufferResult r = co_await result.wait();
    // The timeout is cancelled on success and on failure, and a failure is rethrown to the caller.
    clock->clearTimeout(timer);
    co_return r;
  } catch (...) {
    clock->clearTimeout(timer);
    throw;
  }
}

}  // namespace

Task<FrameBufferResult> Renderer::renderScreenshot() {
  Pending<FrameBufferResult> result;
  // Every call adds a waiter, and the next drawn frame answers all of them at once.
  screenshotWaiters_.push_back(result);
  emitFramebuffer_ = true;
  updateRender = true;
  // A waiter that has not settled within 3000 ms is rejected.
  TimerId timer = engine_.clock().setTimeout(3000, [result]() mutable {
    if (!result.settled())
      result.reject(std::make_exception_ptr(std::runtime_error("No screenshot event received within 3 seconds!")));
  });
  return waitForScreenshot(result, &engine_.clock(), timer);
}

void Renderer::answerScreenshot(const Viewport& rect) {
  // The flag is cleared first, so a failed read is not retried. Its waiters stay pending until
  // their timeouts reject them.
  emitFramebuffer_ = false;
  FrameBufferResult result;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>();
  std::string error;
  // readPixels counts rows from the top and answers them top-down.
  const int top = drawHeight() - rect.y - rect.height;
  if (!gl_->readPixels(rect.x, top, rect.width, rect.height, *pixels, &error)) {
    log::error("Could not read the frame buffer: " + error);
    return;
  }
  result.width = rect.width;
  result.height = rect.height;
  result.pixels = std::move(pixels);
  engine_.eventBus().emitSync(result);
  // The waiters are moved out before they are resolved, so a screenshot requested while resolving
  // waits for the next frame.
  auto waiters = std::move(screenshotWaiters_);
  screenshotWaiters_.clear();
  for (auto& w : waiters)
    if (!w.settled()) w.resolve(result);
}

}  // namespace q::engine
