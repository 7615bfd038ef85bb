// Renderer: the engine's frame driver around the GL renderer
// (engine/render). Each frame it resizes, runs queued frame requests,
// measures time, lets the player advance the game, renders the main view
// (letter-boxed to the target aspect) and any additional views, and
// records the frame's statistics. Outside editor mode it draws only when
// something changed. It is attached to a GL context by the host (the
// studio's window, the player program's window or an offscreen context);
// without one the engine still loads and plays, it just draws nothing.
//
// The host calls `frame` once per display refresh (or `renderFrame` with
// the renderer's own time); a frame does nothing until `startRendering`.
// Everything runs on the loop thread with the GL context current.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"
#include "engine/player/background_pass.hpp"
#include "engine/player/input.hpp"
#include "engine/player/player_events.hpp"
#include "engine/player/render_pass.hpp"

namespace q::render {
class Renderer;
class Camera;
class PerspectiveCamera;
class Object3D;
class Material;
class CameraControls;
class TransformGizmo;
class ViewHelper;
class StatsOverlay;
struct RenderInfo;
struct InputEvent;
enum class ShadowMapType;
enum class ToneMapping;
enum class OutputEncoding;
enum class GizmoMode;
}  // namespace q::render

namespace q::engine {

class SceneInstance;

// A particle system as the frame sees it (the particles module registers
// its systems): sized to the pass, advanced by seconds, given the camera.
class FrameParticles {
 public:
  virtual ~FrameParticles() = default;
  virtual void setResolution(int width, int height) = 0;
  virtual void advance(double seconds, render::Camera& camera) = 0;
};

// An additional view's drawing: called with the pass of its viewport.
using RenderViewFn = std::function<void(const RenderPassInfo&)>;

struct AdditionalRenderView {
  std::string id, name;
  Viewport rect;  // y from the bottom edge
  RenderViewFn render;
};

// Copy of the last drawn frame's statistics, for the overlay.
struct FrameStats {
  int drawCalls = 0, triangles = 0, points = 0, lines = 0;
  int geometries = 0, textures = 0, programs = 0;
  std::size_t gpuMemoryBytes = 0;
  double frameMs = 0;  // time between the last two frames
  double fps = 0;      // averaged over the last second
  std::uint64_t framesDrawn = 0;
};

class Renderer {
 public:
  explicit Renderer(Engine& engine);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // ---- GL
  // Call with the GL context current; false with the reason in `error`.
  bool attachGl(std::string& error);
  bool hasGl() const { return gl_ != nullptr; }
  render::Renderer* gl() const { return gl_.get(); }
  // Compiles one shader stage ("Vertex" or any other text for the pixel
  // stage) and answers its log ("No GL context available" without GL).
  std::string verifyShader(const std::string& kind, const std::string& code);

  // ---- size: the client size of the view in window points and the
  // device pixel ratio (capped at 2); the drawing surface is their product.
  void setSize(int width, int height);
  void setDevicePixelRatio(double ratio);
  double pixelRatio() const { return pixelRatio_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int drawWidth() const;
  int drawHeight() const;
  void listenOnResize(std::function<void()> fn) { resizeListeners_.push_back(std::move(fn)); }

  // ---- the loop
  bool alwaysRender = false;  // editor mode: draw every frame
  bool updateRender = false;  // draw the next frame
  void startRendering(bool singleFrame = false);
  void stopRendering();
  bool rendering() const { return rendering_; }
  // One frame at the renderer's current time (see setTimeProvider).
  Task<void> renderFrame();
  // One frame at the given time.
  Task<void> frame(double nowMs);
  // Runs fn before the next frame, or now when not rendering.
  void requestFrame(std::function<void()> fn);
  // Draws the next frame.
  void requestFrame() { update(); }
  void update() { updateRender = true; }
  void setTimeProvider(std::function<double()> fn);
  bool timeProviderSet() const { return static_cast<bool>(timeProvider_); }
  double getCurrentTime() const;

  // ---- options
  void setRenderOptions(const Json& options);
  void setRenderOptions(const RenderOptions& options);
  // Shows an equirectangular image as the sky of `scene`; it is prefiltered
  // in the next frame (again when the image's pixels change).
  void setEnvironmentBackground(std::shared_ptr<render::Scene> scene, render::TexturePtr equirect);
  const RenderOptions& getRenderOptions() const { return renderOptions_; }
  std::optional<math::Vec3> backgroundOverrideColor;  // linear
  void setShadowType(render::ShadowMapType kind);
  void setRendererSettings(std::optional<render::ToneMapping> toneMapping,
                           std::optional<render::OutputEncoding> outputEncoding, std::optional<double> exposure);
  // Layers the active camera sees (layer numbers).
  void setLayers(const std::vector<int>& layers);
  std::vector<int> getLayers() const;

  // ---- cameras
  render::Camera* activeCamera() const { return activeCamera_.get(); }
  std::shared_ptr<render::Camera> activeCameraPtr() const { return activeCamera_; }
  // None selects the "freecam" output option (back to the editor camera).
  void setActiveCamera(std::shared_ptr<render::Camera> camera);
  void setCameraModeOverride(CameraMode mode);
  void clearCameraModeOverride() { cameraModeOverride_ = CameraMode::None; }
  // The override unless None, else the primary scene's mode, else automatic.
  CameraMode getCameraMode() const;

  // ---- editor
  // A perspective camera (60°, 4:3) named "Free camera", seeing all layers,
  // added to the root scene; selects "freecam".
  void initEditorCamera(math::Vec3 position = {1, 1, 1}, math::Quat rotation = {}, double near = 0.01,
                        double far = 1000);
  std::shared_ptr<render::PerspectiveCamera> editorCamera() const { return editorCamera_; }
  // Takes a camera made elsewhere (the engine's standard view) as the free
  // camera: controls follow it and "freecam" selects it.
  void setEditorCamera(std::shared_ptr<render::PerspectiveCamera> camera);
  // Grids, axes, first-person controls and the transform gizmo for the
  // editor camera.
  void initEditorFeatures();
  // Orbit controls about `target` (damping 0.1, distance from 0.01) or
  // first-person controls for the editor camera.
  void setOrbitControls(math::Vec3 target = {0, 0, 0});
  void setFpsControls();
  render::CameraControls* controls() const { return controls_.get(); }
  // The gizmo moves these nodes and emits `controls:transform` with them.
  void setTransformControlItems(std::vector<SgItem*> nodes);
  void setTransformControlMode(render::GizmoMode mode);
  render::GizmoMode getTransformControlMode() const;
  render::TransformGizmo* gizmo() const { return gizmo_.get(); }
  void updateEditorCameraPosition(math::Vec3 position);
  Json getEditorCameraTransform() const;
  void setEditorCameraCullmode(const std::vector<int>& layers);
  void updateEditorOutputOptions();
  void refreshEditorOutputOptions() { updateEditorOutputOptions(); }
  const std::vector<EditorOutputOption>& getEditorOutputOptions() const { return editorOutputOptions_; }
  const std::string& editorOutputOption() const { return editorOutputOption_; }
  EditorOutputMode editorOutputMode() const { return editorOutputMode_; }
  // Unknown: logs "Editor output option not found: {id}" and changes nothing.
  void setEditorOutputOption(const std::string& id);
  // The active camera's distance from the origin; "N/A" without camera.
  std::string getDistanceToOrigin() const;
  // The grids' scale for the active camera (powers of ten, at least 1).
  double gridScale() const { return gridScale_; }
  static double gridScaleFor(double distance);
  void setControlsEnabled(bool enabled) { controlsEnabled_ = enabled; }
  bool controlsEnabled() const { return controlsEnabled_; }
  // The editor camera's keyboard speed (units per 1/60 s, 0.2 at start).
  double cameraKeySpeed() const;

  // ---- views
  // The main view's rectangle (y from the bottom edge); none = the whole area.
  void setMainRenderView(int x, int y, int width, int height);
  void setMainRenderViewFullscreen() { mainRenderViewport_.reset(); }
  void setTargetAspectRatio(std::optional<double> ratio);
  void setTargetAspect(std::optional<double> ratio) { setTargetAspectRatio(ratio); }
  std::optional<double> targetAspectRatio() const { return targetAspectRatio_; }
  // The letter-boxed rectangle of the main view in drawing pixels.
  Viewport calculateMainCanvasRect() const;
  // Throws "A renderer has to be submitted that is either a function or an
  // object with a method render()" for an empty function. Answers the id.
  std::string addRenderView(const std::string& name, Viewport rect, RenderViewFn render);
  void removeRenderView(const std::string& id);
  const std::map<std::string, AdditionalRenderView>& additionalRenderViewports() const { return views_; }

  // ---- screenshots: the next drawn frame's main viewport
  Task<FrameBufferResult> renderScreenshot();

  // ---- statistics: `info` is a copy of the last drawn frame's; the
  // overlay (after initStats) keeps a history for the studio to show.
  void initStats();
  render::StatsOverlay* stats() const { return statsOverlay_.get(); }
  const FrameStats& info() const { return stats_; }

  // ---- hooks of other modules
  void addParticleSystem(FrameParticles* system);
  void removeParticleSystem(FrameParticles* system);
  // Materials that receive `iTime` (player ms) and `iResolution` each drawn frame.
  void addMaterial(std::shared_ptr<render::Material> material);
  void removeMaterial(const std::shared_ptr<render::Material>& material);

  // ---- input from the host (window/dom_input.hpp's records)
  void handleInput(const InputEvent& event);
  // The host's pointer lock (SDL relative mode, say); granted only while playing
  // with automatic pointer lock on, or forced.
  void setPointerLockHandler(std::function<void(bool lock)> fn) { pointerLockHandler_ = std::move(fn); }
  void lockPointer(bool force = false);
  void unlockPointer();
  bool isPointerLocked() const { return pointerLocked_; }
  void setAutomaticPointerLock(bool on) { automaticPointerLock_ = on; }
  // Ray from a point of the main view: pixels (top-left origin) or, when
  // normalised, device coordinates -1..1.
  std::vector<render::Intersection> raycast(math::Vec2 point, render::Camera* camera = nullptr,
                                            bool normalized = false);

  Task<void> shutdown();

 private:
  struct Pass;
  // frame steps (renderer.cpp)
  Task<void> runFrame(double nowMs);
  void checkResize();
  // views (renderer_views.cpp)
  Task<void> renderMainView(RenderPassInfo& pass);
  void renderAdditionalViews(const RenderPassInfo& pass);
  void drawScene(RenderPassInfo& pass, bool playing, CameraMode mode, bool guiStarted);
  void renderScene(const RenderPassInfo& pass, render::Camera& camera);
  void applyPrimarySceneLook();
  void prepareSceneBackground(SceneInstance& instance);
  void prepareEnvironmentBackground();
  void answerScreenshot(const Viewport& rect);
  // Whether the camera moved; true when it has just become still.
  bool updateCameraMovement(RenderPassInfo& pass, double nowMs);
  void beginViewport(const Viewport& rect);
  void endViewport();
  // editor (renderer_editor.cpp)
  void updateEditorHelpers();
  void updateEditorControls(double deltaMs, bool guiWantsMouse);
  void drawViewHelper(const Viewport& rect);
  bool toolInput(const InputEvent& event);
  std::shared_ptr<render::Camera> findMainCamera();
  // The active camera's distance from the origin (half the width of an
  // orthographic camera).
  std::optional<double> cameraDistance() const;
  // input (renderer_input.cpp)
  void handleEditorInput(const InputEvent& event);
  void handlePlayInput(const InputEvent& event);

  Engine& engine_;
  std::unique_ptr<render::Renderer> gl_;
  math::Vec4 clearColor_{0, 0, 0, 1};
  // The primary scene's background shader for this frame (null: none or
  // not compiled), and whether this draw shows it.
  BackgroundShaderPass backgroundPass_;
  BackgroundShaderInstance* frameBackgroundShader_ = nullptr;
  bool drawBackgroundShader_ = false;
  std::weak_ptr<render::Scene> environmentBackgroundScene_;
  render::TexturePtr environmentBackgroundSource_;
  uint32_t environmentBackgroundVersion_ = 0;
  bool explicitRendererSettings_ = false;
  std::shared_ptr<render::Material> wireSurface_, wireLines_;
  std::shared_ptr<render::Camera> activeCamera_;
  std::shared_ptr<render::PerspectiveCamera> editorCamera_;
  std::vector<std::shared_ptr<render::Object3D>> editorHelpers_;  // grids and axes
  std::shared_ptr<render::Object3D> smallGrid_, largeGrid_;
  int width_ = 0, height_ = 0;
  double pixelRatio_ = 1;
  int lastDrawWidth_ = -1, lastDrawHeight_ = -1;
  std::vector<std::function<void()>> resizeListeners_;
  bool rendering_ = false;
  bool singleFrame_ = false;
  bool frameRunning_ = false;
  std::vector<std::function<void()>> requestFrameFuncs_;
  std::function<double()> timeProvider_;
  RenderOptions renderOptions_;
  std::optional<Viewport> mainRenderViewport_;
  std::optional<double> targetAspectRatio_;
  CameraMode cameraModeOverride_ = CameraMode::None;
  std::vector<EditorOutputOption> editorOutputOptions_;
  std::string editorOutputOption_ = "freecam";
  EditorOutputMode editorOutputMode_ = EditorOutputMode::EditorCamera;
  double gridScale_ = 1;
  bool controlsEnabled_ = true;
  std::unique_ptr<render::CameraControls> controls_;
  std::shared_ptr<render::TransformGizmo> gizmo_;
  std::vector<SgItem*> transformNodes_;
  std::unique_ptr<render::ViewHelper> viewHelper_;
  std::map<std::string, AdditionalRenderView> views_;
  int nextViewId_ = 1;
  std::vector<FrameParticles*> particleSystems_;
  std::vector<std::shared_ptr<render::Material>> materials_;
  std::unique_ptr<render::StatsOverlay> statsOverlay_;
  FrameStats stats_;
  std::vector<double> recentFrameTimes_;
  // the pass kept across frames
  std::unique_ptr<RenderPassInfo> pass_;
  math::Mat4 lastCameraMatrix_, lastCameraProjection_;
  const render::Camera* lastCamera_ = nullptr;
  // screenshots
  bool emitFramebuffer_ = false;
  std::vector<Pending<FrameBufferResult>> screenshotWaiters_;
  // input
  bool pointerLocked_ = false;
  bool automaticPointerLock_ = false;
  std::function<void(bool)> pointerLockHandler_;
  int lastButtons_ = 0;
  std::optional<math::Vec2> pressNormalized_;
  std::vector<std::uint64_t> listenerIds_;
};

}  // namespace q::engine
