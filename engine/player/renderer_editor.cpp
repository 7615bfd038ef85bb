// The editor's side of the frame: the free camera, its output options, the
// grids and axes, the grid scale rule and the camera's keyboard movement.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/log.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

constexpr int kHelperLayer = 31;

// A square grid on the XZ plane: `divisions` cells a side, the centre
// lines in `centre`, the others in `rest` (0xRRGGBB).
std::shared_ptr<render::Object3D> makeGrid(float size, int divisions, std::uint32_t centre, std::uint32_t rest) {
  auto g = std::make_shared<render::Geometry>();
  std::vector<float> pos, col;
  const float half = size / 2, step = size / static_cast<float>(divisions);
  const math::Vec3 c1 = math::colorFromHex(centre), c2 = math::colorFromHex(rest);
  for (int i = 0; i <= divisions; ++i) {
    const float k = -half + static_cast<float>(i) * step;
    const math::Vec3 c = i == divisions / 2 ? c1 : c2;
    const float seg[12] = {-half, 0, k, half, 0, k, k, 0, -half, k, 0, half};
    pos.insert(pos.end(), seg, seg + 12);
    for (int n = 0; n < 4; ++n) col.insert(col.end(), {c.x, c.y, c.z});
  }
  g->setAttribute(render::Attrib::Position, std::move(pos), 3);
  g->setAttribute(render::Attrib::Color, std::move(col), 3);
  g->computeBounds();
  auto m = std::make_shared<render::Material>(render::MaterialType::Line);
  m->vertexColors = true;
  m->toneMapped = false;
  auto lines = std::make_shared<render::Lines>(g, m, render::Lines::Mode::Segments);
  lines->name = "GridHelper";
  lines->userData.helper = true;
  lines->userData.kind = "GridHelper";
  lines->layers.set(kHelperLayer);
  lines->frustumCulled = false;
  return lines;
}

std::shared_ptr<render::Object3D> makeAxes(float length) {
  auto g = std::make_shared<render::Geometry>();
  g->setAttribute(render::Attrib::Position, {0, 0, 0, length, 0, 0, 0, 0, 0, 0, length, 0, 0, 0, 0, 0, 0, length}, 3);
  g->setAttribute(render::Attrib::Color, {1, 0, 0, 1, 0.6f, 0, 0, 1, 0, 0.6f, 1, 0, 0, 0, 1, 0, 0.6f, 1}, 3);
  g->computeBounds();
  auto m = std::make_shared<render::Material>(render::MaterialType::Line);
  m->vertexColors = true;
  m->toneMapped = false;
  auto lines = std::make_shared<render::Lines>(g, m, render::Lines::Mode::Segments);
  lines->name = "AxesHelper";
  lines->userData.helper = true;
  lines->userData.kind = "AxesHelper";
  lines->layers.set(kHelperLayer);
  lines->frustumCulled = false;
  return lines;
}

std::string lowerKeyName(const InputEvent& e) {
  std::string k = e.key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (k == "shift" || k == "control" || k == "alt" || k == "meta") k += e.location == 2 ? " r" : " l";
  return k;
}

}  // namespace

void Renderer::initEditorCamera(math::Vec3 position, math::Quat rotation, double near, double far) {
  auto cam = std::make_shared<render::PerspectiveCamera>(60.0f, 4.0f / 3.0f, static_cast<float>(near),
                                                        static_cast<float>(far));
  cam->name = "Free camera";
  cam->position = position;
  cam->quaternion = rotation;
  cam->layers.enableAll();
  cam->updateProjectionMatrix();
  if (editorCamera_) editorCamera_->removeFromParent();
  editorCamera_ = cam;
  engine_.mainSceneGraphCollection().rootScene()->add(cam);
  updateEditorOutputOptions();
  setEditorOutputOption("freecam");
}

void Renderer::initEditorFeatures() {
  auto root = engine_.mainSceneGraphCollection().rootScene();
  for (auto& h : editorHelpers_) h->removeFromParent();
  editorHelpers_.clear();
  smallGrid_ = makeGrid(10, 100, 0x606060, 0xa0a0a0);
  largeGrid_ = makeGrid(100, 100, 0x808080, 0xa0a0a0);
  editorHelpers_ = {smallGrid_, largeGrid_, makeAxes(100)};
  for (auto& h : editorHelpers_) root->add(h);
  controlsEnabled_ = true;
  updateRender = true;
}

void Renderer::updateEditorCameraPosition(math::Vec3 position) {
  if (!editorCamera_) return;
  editorCamera_->position = position;
  updateRender = true;
}

Json Renderer::getEditorCameraTransform() const {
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
  editorCamera_->layers.mask = 0;
  for (int l : layers)
    if (l >= 0 && l < 32) editorCamera_->layers.enable(l);
  // The editor's own helpers stay visible.
  editorCamera_->layers.enable(kHelperLayer);
  updateRender = true;
}

void Renderer::updateEditorOutputOptions() {
  std::vector<EditorOutputOption> options;
  options.push_back({EditorOutputMode::EditorCamera, "Free camera", "freecam"});
  for (SgItem* node : engine_.mainSceneGraphCollection().findItemsByType("Camera")) {
    std::string name = node->getName();
    if (name.empty()) name = "unnamed";
    options.push_back({EditorOutputMode::SceneCamera, "Camera: " + name, "camera_" + node->getId()});
  }
  for (ItemInstance* comp : engine_.loadingManager().getItemInstancesOfType("Composition"))
    options.push_back({EditorOutputMode::Composition, "Composition: " + comp->getName(), "composition_" + comp->getId()});
  editorOutputOptions_ = std::move(options);
  engine_.eventBus().emitSync(OutputOptionsChanged{editorOutputOptions_});
}

void Renderer::setEditorOutputOption(const std::string& id) {
  auto it = std::find_if(editorOutputOptions_.begin(), editorOutputOptions_.end(),
                         [&](const EditorOutputOption& o) { return o.id == id; });
  if (it == editorOutputOptions_.end() && id != "freecam") {
    log::warn("Editor output option not found: " + id);
    return;
  }
  const EditorOutputMode mode = it == editorOutputOptions_.end() ? EditorOutputMode::EditorCamera : it->mode;
  if (mode == EditorOutputMode::SceneCamera) {
    FoundNode found = engine_.mainSceneGraphCollection().findItemByBlockId(id.substr(std::string("camera_").size()));
    std::shared_ptr<render::Camera> cam;
    if (found.node) {
      cam = std::dynamic_pointer_cast<render::Camera>(found.node->getObject());
      if (!cam && found.node->getContainer())
        for (const auto& child : found.node->getContainer()->children())
          if ((cam = std::dynamic_pointer_cast<render::Camera>(child))) break;
    }
    if (!cam) {
      log::warn("Editor output option not found: " + id);
      return;
    }
    activeCamera_ = cam;
  } else {
    if (!editorCamera_) {
      // initEditorCamera selects "freecam" itself.
      initEditorCamera();
      return;
    }
    activeCamera_ = editorCamera_;
  }
  editorOutputOption_ = id;
  editorOutputMode_ = mode;
  updateRender = true;
  engine_.eventBus().emitSync(OutputOptionChanged{id});
}

std::optional<double> Renderer::cameraDistance() const {
  if (!activeCamera_) return std::nullopt;
  if (auto* ortho = dynamic_cast<const render::OrthographicCamera*>(activeCamera_.get()))
    return std::abs(ortho->right - ortho->left) / 2 / std::max(ortho->zoom, 1e-6f);
  activeCamera_->updateWorldMatrix(true, false);
  return math::length(activeCamera_->worldPosition());
}

std::string Renderer::getDistanceToOrigin() const {
  auto d = cameraDistance();
  if (!d) return "N/A";
  std::ostringstream out;
  out.precision(2);
  out << std::fixed << *d;
  return out.str();
}

double Renderer::gridScaleFor(double distance) {
  double scale = 1;
  if (!std::isfinite(distance)) return scale;
  while (distance > 10) {
    distance /= 10;
    scale *= 10;
  }
  return scale;
}

void Renderer::updateEditorHelpers() {
  const float s = static_cast<float>(gridScale_);
  if (smallGrid_) smallGrid_->scale = {s, s, s};
  if (largeGrid_) largeGrid_->scale = {s, s, s};
}

void Renderer::moveEditorCameraByKeys(double deltaMs, bool guiWantsMouse) {
  updateEditorHelpers();
  if (!editorCamera_ || activeCamera_ != editorCamera_ || !controlsEnabled_ || guiWantsMouse) return;
  Player& player = engine_.player();
  if (player.isPlaying() && getCameraMode() != CameraMode::AutomaticUserControllable) return;
  const bool forward = heldKeys_.count("w"), backward = heldKeys_.count("s");
  const bool left = heldKeys_.count("a"), right = heldKeys_.count("d");
  if (!(forward || backward || left || right)) return;
  const bool fast = heldKeys_.count("shift l") > 0;
  // The key speed is per frame at 60 Hz; longer frames move further.
  const float step = static_cast<float>(keySpeed_ * (fast ? 10 : 1) * std::max(0.0, deltaMs) / (1000.0 / 60.0));
  editorCamera_->updateWorldMatrix(true, false);
  const math::Vec3 ahead = editorCamera_->worldDirection();
  const math::Vec3 side = math::normalize(math::cross(ahead, math::Vec3{0, 1, 0}));
  math::Vec3 move{0, 0, 0};
  if (forward) move = move + ahead * step;
  if (backward) move = move - ahead * step;
  if (right) move = move + side * step;
  if (left) move = move - side * step;
  editorCamera_->position = editorCamera_->position + move;
  updateRender = true;
}

void Renderer::setRendererSettings(std::optional<render::ToneMapping> toneMapping,
                                   std::optional<render::OutputEncoding> outputEncoding,
                                   std::optional<double> exposure) {
  explicitRendererSettings_ = true;
  if (gl_) {
    if (toneMapping) gl_->toneMapping = *toneMapping;
    if (outputEncoding) gl_->outputEncoding = *outputEncoding;
    if (exposure) gl_->exposure = static_cast<float>(*exposure);
  }
  updateRender = true;
}

void Renderer::lockPointer(bool force) {
  if (!engine_.player().isPlaying() || !(automaticPointerLock_ || force)) return;
  pointerLocked_ = true;
  if (pointerLockHandler_) pointerLockHandler_(true);
}

void Renderer::unlockPointer() {
  if (!pointerLocked_) return;
  pointerLocked_ = false;
  if (pointerLockHandler_) pointerLockHandler_(false);
}

// Keys the editor camera follows (the shortcut names' default keys).
void Renderer::trackKey(const InputEvent& e) {
  const std::string k = lowerKeyName(e);
  if (e.type == "keydown") {
    if (!e.repeat && k == "+") keySpeed_ *= 2;
    if (!e.repeat && k == "-") keySpeed_ /= 2;
    heldKeys_.insert(k);
  } else {
    heldKeys_.erase(k);
  }
}

}  // namespace q::engine
