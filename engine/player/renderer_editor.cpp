// The editor's side of the frame: the free camera, its output options, the
// grids and axes, the grid scale rule and the camera's keyboard movement.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/log.hpp"
#include "engine/engine_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/controls.hpp"
#include "engine/render/gizmo.hpp"
#include "engine/render/helpers.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/stats.hpp"
#include "engine/render/view_helper.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

// The tools' events for the editor controls and the gizmo.
std::optional<render::InputEvent> toolEvent(const InputEvent& e, const Viewport& rect, double ratio, int drawHeight) {
  using T = render::InputEvent::Type;
  // Only these six event types become tool events; any other type, such as a touch or a
  // pointerclick, yields nullopt, and toolInput then ignores the event.
  render::InputEvent t;
  if (e.type == "pointerdown") t.type = T::PointerDown;
  else if (e.type == "pointerup") t.type = T::PointerUp;
  else if (e.type == "pointermove") t.type = T::PointerMove;
  else if (e.type == "wheel") t.type = T::Wheel;
  else if (e.type == "keydown") t.type = T::KeyDown;
  else if (e.type == "keyup") t.type = T::KeyUp;
  else return std::nullopt;
  t.button = e.button;
  // The rectangle is in drawing pixels with y counted from the bottom, while events are in window
  // points from the top, so both are divided by the ratio and y is flipped. With drawHeight 1000,
  // rect.y 100, height 600 and ratio 2, top is (1000-100-600)/2 = 150 points.
  const double left = rect.x / ratio, top = (drawHeight - rect.y - rect.height) / ratio;
  // The width and height are clamped to at least one point, so an empty view never divides by zero
  // below.
  const double w = std::max(1.0, rect.width / ratio), h = std::max(1.0, rect.height / ratio);
  t.pixel = {static_cast<float>(e.x - left), static_cast<float>(e.y - top)};
  // NDC x runs from -1 at the left edge to 1 at the right, and y is flipped so that +1 is the top.
  // Pixel (0,0) maps to (-1,1), and the view's centre maps to (0,0).
  t.ndc = {static_cast<float>(t.pixel.x / w * 2 - 1), static_cast<float>(1 - t.pixel.y / h * 2)};
  t.movement = {static_cast<float>(e.movementX), static_cast<float>(e.movementY)};
  t.wheelDeltaY = static_cast<float>(e.deltaY);
  t.code = e.code;
  t.mods = {e.shiftKey, e.ctrlKey, e.altKey, e.metaKey};
  return t;
}

}  // namespace

void Renderer::initEditorCamera(math::Vec3 position, math::Quat rotation, double near, double far) {
  // The 4:3 aspect only starts the camera; updateCameraMovement and renderScene overwrite it with
  // the pass aspect before drawing.
  auto cam = std::make_shared<render::PerspectiveCamera>(60.0f, 4.0f / 3.0f, static_cast<float>(near),
                                                        static_cast<float>(far));
  cam->name = "Free camera";
  cam->position = position;
  cam->quaternion = rotation;
  // All layers are enabled until setEditorCameraCullmode narrows the mask.
  cam->layers.enableAll();
  cam->updateProjectionMatrix();
  // A previous free camera is detached from its parent before it is replaced, so the root scene
  // does not keep the old camera.
  if (editorCamera_) editorCamera_->removeFromParent();
  editorCamera_ = cam;
  engine_.mainSceneGraphCollection().rootScene()->add(cam);
  viewHelper_ = std::make_unique<render::ViewHelper>(128);
  // Controls made for an earlier camera follow the new one.
  if (controls_) {
    // Existing controls are rebuilt for the new camera. An orbit keeps its target, and every other
    // kind of controls becomes first-person controls.
    if (dynamic_cast<render::OrbitControls*>(controls_.get()))
      setOrbitControls(static_cast<render::OrbitControls*>(controls_.get())->target);
    else
      setFpsControls();
  }
  // The list is always rebuilt here. Selecting "freecam" then finds editorCamera_ set, so
  // activeCamera_ becomes the new camera and no further initEditorCamera call follows.
  updateEditorOutputOptions();
  setEditorOutputOption("freecam");
}

// A null camera is ignored, and nothing changes.
void Renderer::setEditorCamera(std::shared_ptr<render::PerspectiveCamera> camera) {
  if (!camera) return;
  // The old camera is detached only when it differs from the new one and has a parent, so passing
  // the current camera again keeps it in place.
  if (editorCamera_ && editorCamera_ != camera && editorCamera_->parent()) editorCamera_->removeFromParent();
  editorCamera_ = std::move(camera);
  editorCamera_->name = "Free camera";
  // A camera that already has a parent stays under that parent; only a parentless camera is added
  // to the root scene.
  if (!editorCamera_->parent()) engine_.mainSceneGraphCollection().rootScene()->add(editorCamera_);
  if (!viewHelper_) viewHelper_ = std::make_unique<render::ViewHelper>(128);
  if (controls_) {
    if (auto* orbit = dynamic_cast<render::OrbitControls*>(controls_.get()))
      setOrbitControls(orbit->target);
    else
      setFpsControls();
  }
  // Unlike initEditorCamera, the option list is built only when it is still empty.
  if (editorOutputOptions_.empty()) updateEditorOutputOptions();
  setEditorOutputOption("freecam");
}

void Renderer::initEditorFeatures() {
  auto root = engine_.mainSceneGraphCollection().rootScene();
  // The previous helpers are detached first, so a second call does not leave duplicate grids, axes
  // or gizmos in the scene.
  for (auto& h : editorHelpers_) h->removeFromParent();
  smallGrid_ = std::make_shared<render::GridHelper>(10, 100, 0x606060, 0xa0a0a0);
  largeGrid_ = std::make_shared<render::GridHelper>(100, 100, 0x808080, 0xa0a0a0);
  editorHelpers_ = {smallGrid_, largeGrid_, std::make_shared<render::AxesHelper>(100)};
  gizmo_ = std::make_shared<render::TransformGizmo>();
  // The event carries transformNodes_, the nodes given to setTransformControlItems, and not the
  // objects the callback receives.
  gizmo_->onChange = [this](const std::vector<render::Object3D*>&) {
    engine_.eventBus().emitSync(ControlsTransform{transformNodes_});
    updateRender = true;
  };
  gizmo_->onDraggingChanged = [this](bool dragging) {
    // The controls are disabled while a drag lasts and afterwards return to controlsEnabled_.
    // updateEditorControls re-evaluates the full condition on the next frame.
    if (controls_) controls_->setEnabled(!dragging && controlsEnabled_);
  };
  editorHelpers_.push_back(gizmo_);
  for (auto& h : editorHelpers_) root->add(h);
  // First-person controls are the default, and any existing controls are replaced while their key
  // speed is kept.
  setFpsControls();
  updateRender = true;
}

void Renderer::setOrbitControls(math::Vec3 target) {
  // This does nothing until an editor camera exists.
  if (!editorCamera_) return;
  auto orbit = std::make_unique<render::OrbitControls>(editorCamera_);
  orbit->target = target;
  orbit->enableDamping = true;
  orbit->dampingFactor = 0.1f;
  // Damping smooths the motion by a factor of 0.1, and the minimum distance keeps the camera from
  // reaching the target itself.
  orbit->minDistance = 0.01f;
  if (controls_) orbit->keySpeed = controls_->keySpeed;
  controls_ = std::move(orbit);
  updateRender = true;
}

void Renderer::setFpsControls() {
  if (!editorCamera_) return;
  auto fps = std::make_unique<render::FirstPersonControls>(editorCamera_);
  if (controls_) fps->keySpeed = controls_->keySpeed;
  controls_ = std::move(fps);
  updateRender = true;
}

// When no controls exist, 0.2 is reported as the key speed.
double Renderer::cameraKeySpeed() const { return controls_ ? controls_->keySpeed : 0.2; }

void Renderer::setTransformControlItems(std::vector<SgItem*> nodes) {
  // The node list is stored even without a gizmo, so a gizmo created later still reports these
  // nodes in its change events.
  transformNodes_ = std::move(nodes);
  if (!gizmo_) return;
  std::vector<std::shared_ptr<render::Object3D>> objects;
  for (SgItem* node : transformNodes_)
    if (node && node->getContainer()) objects.push_back(node->getContainer());
  gizmo_->attach(std::move(objects));
  updateRender = true;
}

void Renderer::setTransformControlMode(render::GizmoMode mode) {
  if (gizmo_) gizmo_->setMode(mode);
  updateRender = true;
}

render::GizmoMode Renderer::getTransformControlMode() const {
  // Without a gizmo, Translate is reported.
  return gizmo_ ? gizmo_->mode() : render::GizmoMode::Translate;
}

void Renderer::initStats() {
  if (!statsOverlay_) statsOverlay_ = std::make_unique<render::StatsOverlay>();
}

void Renderer::updateEditorCameraPosition(math::Vec3 position) {
  if (!editorCamera_) return;
  editorCamera_->position = position;
  updateRender = true;
}

Json Renderer::getEditorCameraTransform() const {
  // Without a camera the result is a JSON null. Otherwise the scale is always written as 1,
  // whatever the camera's scale is.
  if (!editorCamera_) return nullptr;
  const auto& p = editorCamera_->position;
  const auto& q = editorCamera_->quaternion;
  Json t = Json::object();
  t["position"] = {{"x", p.x}, {"y", p.y}, {"z", p.z}};
  t["rotation"] = {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
  t["scale"] = {{"x", 1}, {"y", 1}, {"z", 1}};
  return t;
}

void Renderer::setEditorCameraCullmode(const std::vector<int>& layers) {
  if (!editorCamera_) return;
  // The mask is cleared and then rebuilt. Layers outside 0 to 31 are skipped without notice, and
  // an empty list leaves only the helper layer visible.
  editorCamera_->layers.mask = 0;
  for (int l : layers)
    if (l >= 0 && l < 32) editorCamera_->layers.enable(l);
  // The editor's own helpers stay visible.
  editorCamera_->layers.enable(render::kHelperLayer);
  updateRender = true;
}

void Renderer::updateEditorOutputOptions() {
  std::vector<EditorOutputOption> options;
  // The free camera is always the first option, followed by scene cameras in the order they are
  // found and then compositions.
  options.push_back({EditorOutputMode::EditorCamera, "Free camera", "freecam"});
  for (SgItem* node : engine_.mainSceneGraphCollection().findItemsByType("Camera")) {
    std::string name = node->getName();
    if (name.empty()) name = "unnamed";
    // The id is "camera_" plus the node id, and setEditorOutputOption strips that prefix again.
    // For example, node id "abc" gives "camera_abc".
    options.push_back({EditorOutputMode::SceneCamera, "Camera: " + name, "camera_" + node->getId()});
  }
  for (ItemInstance* comp : engine_.loadingManager().getItemInstancesOfType("Composition"))
    options.push_back({EditorOutputMode::Composition, "Composition: " + comp->getName(), "composition_" + comp->getId()});
  editorOutputOptions_ = std::move(options);
  // Listeners are notified synchronously, after the new list has been stored.
  engine_.eventBus().emitSync(OutputOptionsChanged{editorOutputOptions_});
}

void Renderer::setEditorOutputOption(const std::string& id) {
  auto it = std::find_if(editorOutputOptions_.begin(), editorOutputOptions_.end(),
                         [&](const EditorOutputOption& o) { return o.id == id; });
  // "freecam" is accepted even when it is missing from the list, for example before
  // updateEditorOutputOptions has run. Any other unknown id only logs a warning.
  if (it == editorOutputOptions_.end() && id != "freecam") {
    log::warn("Editor output option not found: " + id);
    return;
  }
  const EditorOutputMode mode = it == editorOutputOptions_.end() ? EditorOutputMode::EditorCamera : it->mode;
  if (mode == EditorOutputMode::SceneCamera) {
    // The seven-character "camera_" prefix is removed before the lookup, so "camera_abc" looks up
    // "abc".
    FoundNode found = engine_.mainSceneGraphCollection().findItemByBlockId(id.substr(std::string("camera_").size()));
    std::shared_ptr<render::Camera> cam;
    if (found.node) {
      // The camera is either the node's own object or the first camera child of its container.
      cam = std::dynamic_pointer_cast<render::Camera>(found.node->getObject());
      if (!cam && found.node->getContainer())
        for (const auto& child : found.node->getContainer()->children())
          if ((cam = std::dynamic_pointer_cast<render::Camera>(child))) break;
    }
    // When no camera is found, the active camera and the selected option stay unchanged.
    if (!cam) {
      log::warn("Editor output option not found: " + id);
      return;
    }
    activeCamera_ = cam;
  } else {
    // Composition mode also lands in this branch and uses the editor camera; drawScene logs that
    // composition mode is not supported.
    if (!editorCamera_) {
      // initEditorCamera selects "freecam" itself.
      initEditorCamera();
      return;
    }
    activeCamera_ = editorCamera_;
  }
  // The option and mode are stored only after a camera has been resolved, and the change event
  // follows them.
  editorOutputOption_ = id;
  editorOutputMode_ = mode;
  updateRender = true;
  engine_.eventBus().emitSync(OutputOptionChanged{id});
}

std::optional<double> Renderer::cameraDistance() const {
  if (!activeCamera_) return std::nullopt;
  // The parents' world matrices are updated first (children are not), so the distance reflects the
  // camera's current world position.
  activeCamera_->updateWorldMatrix(true, false);
  return render::gridDistanceOf(*activeCamera_);
}

std::string Renderer::getDistanceToOrigin() const {
  auto d = cameraDistance();
  // Without an active camera, "N/A" is returned; otherwise the distance has two fixed decimals, so
  // 3.14159 becomes "3.14".
  if (!d) return "N/A";
  std::ostringstream out;
  out.precision(2);
  out << std::fixed << *d;
  return out.str();
}

double Renderer::gridScaleFor(double distance) { return render::gridScaleForDistance(static_cast<float>(distance)); }

void Renderer::updateEditorHelpers() {
  // Both grids are scaled uniformly by gridScale_, which is set elsewhere, so they grow and shrink
  // together.
  const float s = static_cast<float>(gridScale_);
  if (smallGrid_) smallGrid_->scale = {s, s, s};
  if (largeGrid_) largeGrid_->scale = {s, s, s};
  if (gizmo_ && activeCamera_) gizmo_->update(*activeCamera_);
}

// Enabled when the GUI does not want the mouse, the gizmo is not dragged
// and the game is not playing or plays with the automatic camera.
void Renderer::updateEditorControls(double deltaMs, bool guiWantsMouse) {
  // The helpers are updated every frame, even when there are no controls to drive.
  updateEditorHelpers();
  if (!controls_) return;
  Player& player = engine_.player();
  // The controls work only on the editor camera. Choosing a scene camera as the output disables
  // them, and so does playing, unless the camera mode is AutomaticUserControllable.
  const bool enabled = controlsEnabled_ && !guiWantsMouse && !(gizmo_ && gizmo_->dragging()) &&
                       activeCamera_ == editorCamera_ &&
                       (!player.isPlaying() || getCameraMode() == CameraMode::AutomaticUserControllable);
  // setEnabled is called only when the state actually changes.
  if (controls_->enabled() != enabled) controls_->setEnabled(enabled);
  const Viewport rect = calculateMainCanvasRect();
  // The view size is clamped to at least one pixel on each axis.
  controls_->setViewSize({static_cast<float>(std::max(1, rect.width)), static_cast<float>(std::max(1, rect.height))});
  // Milliseconds become seconds, with a negative delta clamped to zero, so 16 ms becomes 0.016 s.
  // A true result means the camera moved, and a redraw is requested.
  if (controls_->update(static_cast<float>(std::max(0.0, deltaMs) / 1000.0))) updateRender = true;
}

void Renderer::drawViewHelper(const Viewport& rect) {
  // The helper is skipped when the view is smaller than the helper in either direction.
  if (!viewHelper_ || !activeCamera_ || rect.width < viewHelper_->size() || rect.height < viewHelper_->size()) return;
  // Because y counts from the bottom, this places the helper in the top-right corner. For a rect
  // (0,0,800,600) with size 128, it is drawn at (672,472).
  viewHelper_->render(*gl_, *activeCamera_, rect.x + rect.width - viewHelper_->size(),
                      rect.y + rect.height - viewHelper_->size());
}

// Pointer and key events for the gizmo (first) and the camera controls;
// true when the gizmo used it (a click for the controls still picks).
bool Renderer::toolInput(const InputEvent& e) {
  auto t = toolEvent(e, calculateMainCanvasRect(), pixelRatio_, drawHeight());
  // Unsupported event types reach neither the gizmo nor the controls.
  if (!t) return false;
  const bool pointer = e.isPointer();
  // The gizmo gets first chance at pointer events, but only while editing and looking through the
  // editor camera. When it takes one, the controls never see it.
  if (pointer && gizmo_ && activeCamera_ && !engine_.player().isPlaying() &&
      editorOutputMode_ == EditorOutputMode::EditorCamera && gizmo_->handle(*t, *activeCamera_)) {
    updateRender = true;
    return true;
  }
  // The controls get what the gizmo left, including keys. The method still returns false, so
  // handleInput can also treat the click as a pick.
  if (controls_ && controls_->enabled() && controls_->handle(*t)) updateRender = true;
  return false;
}

void Renderer::setRendererSettings(std::optional<render::ToneMapping> toneMapping,
                                   std::optional<render::OutputEncoding> outputEncoding,
                                   std::optional<double> exposure) {
  // The flag is set even when gl_ is null, so drawScene stops applying its defaults. Values given
  // while gl_ is null are not kept.
  explicitRendererSettings_ = true;
  if (gl_) {
    if (toneMapping) gl_->toneMapping = *toneMapping;
    if (outputEncoding) gl_->outputEncoding = *outputEncoding;
    if (exposure) gl_->exposure = static_cast<float>(*exposure);
  }
  updateRender = true;
}

void Renderer::lockPointer(bool force) {
  // Locking happens only while playing, and only when automatic locking is on or the caller forces
  // it. The handler is called again even if the pointer is already locked.
  if (!engine_.player().isPlaying() || !(automaticPointerLock_ || force)) return;
  pointerLocked_ = true;
  if (pointerLockHandler_) pointerLockHandler_(true);
}

void Renderer::unlockPointer() {
  // Unlocking is a no-op unless the pointer is locked, so the handler hears about each real unlock
  // exactly once.
  if (!pointerLocked_) return;
  pointerLocked_ = false;
  if (pointerLockHandler_) pointerLockHandler_(false);
}

}  // namespace q::engine
