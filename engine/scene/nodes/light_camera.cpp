// Lightsource and Camera nodes.
#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "engine/render/helpers.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/content.hpp"

namespace q::engine {

namespace {

// Colour fields hold 0..255 sRGB components.
math::Vec3 colorOf(const Json& v, math::Vec3 def) {
  // Returns `def` unchanged when the value is not an object. Each channel falls back to its own
  // default when it is missing, not a number or not finite. Otherwise the 0..255 value is divided
  // by 255, clamped to 0..1 and turned into linear light, so r = 510 gives 1.0. The default is
  // used as given and is never converted.
  if (!v.is_object()) return def;
  auto c = [&](const char* k, float d) {
    auto it = v.find(k);
    if (it == v.end() || !it->is_number() || !std::isfinite(it->get<double>())) return d;
    return math::srgbToLinear(std::clamp(it->get<float>() / 255.0f, 0.0f, 1.0f));
  };
  return {c("r", def.x), c("g", def.y), c("b", def.z)};
}

// A number is truncated and a string is read with `atoi`, so text that is not numeric reads as 0.
// Any result outside 16..8192 falls back to 512: 10000 gives 512, and "1024" gives 1024.
int shadowSizeOf(const Json& v) {
  int size = 512;
  if (v.is_number()) size = static_cast<int>(v.get<double>());
  else if (v.is_string()) size = std::atoi(v.get<std::string>().c_str());
  if (size < 16 || size > 8192) size = 512;
  return size;
}

// NaN and both infinities become `def`; finite doubles are narrowed to float.
float finiteOr(double v, float def) { return std::isfinite(v) ? static_cast<float>(v) : def; }

}  // namespace

// ---- Lightsource

Task<void> LightNode::build() {
  // Any unknown Type throws, so the build fails rather than leaving a node without a light.
  const std::string type = text("Type", "Point");
  // A rebuild drops the old editor helper and any resolved target node before the new light
  // replaces the old one.
  helper_.reset();
  targetNode_ = nullptr;
  if (type == "Point") light_ = std::make_shared<render::PointLight>();
  else if (type == "Directional") light_ = std::make_shared<render::DirectionalLight>();
  else if (type == "Ambient") light_ = std::make_shared<render::AmbientLight>();
  else if (type == "Hemisphere") light_ = std::make_shared<render::HemisphereLight>();
  else if (type == "Spot") light_ = std::make_shared<render::SpotLight>();
  else throw std::runtime_error("Invalid lightsource type: " + type);
  light_->name = type + "Light";
  // Lights sit at the node's origin; the node's transform places them.
  light_->position = {0, 0, 0};
  defaultTarget_.reset();
  targetId_ = text("Target");
  // Only Directional and Spot lights aim. Until a Target node resolves, they aim at a child one
  // unit below the light, which points them straight down in the node's space.
  if (type == "Directional" || type == "Spot") {
    defaultTarget_ = std::make_shared<render::Group>();
    defaultTarget_->name = "DefaultLightTarget";
    defaultTarget_->position = {0, -1, 0};
    light_->add(defaultTarget_);
    aimAtTarget();
  }
  // Values are applied before `setObject`, so the light is fully configured when it enters the
  // scene.
  applyValues();
  setObject(light_);
  // Helpers exist only in editor mode, and their visibility follows the node's active state.
  if (engine_.editorMode()) {
    helper_ = render::makeLightHelper(light_);
    if (helper_) {
      markNodeHelper(*helper_);
      helper_->visible = active_;
      container_->add(helper_);
      helper_->update();
    }
  }
  co_return;
}

// Starts from the default child target. A Target id registers a callback that retargets the light
// to the named node's container once it exists. The `life` copy stops the callback from touching a
// node that is gone, and the check on `light_` handles a light that has been dropped.
void LightNode::aimAtTarget() {
  std::shared_ptr<render::Object3D> target = defaultTarget_;
  if (!targetId_.empty()) {
    auto life = life_;
    // The target node may be created after this one.
    graph_.waitForBlockId(targetId_, [this, life](SgItem* node) {
      if (!*life || !node || !light_) return;
      targetNode_ = node;
      auto t = node->getContainer();
      if (auto* d = dynamic_cast<render::DirectionalLight*>(light_.get())) d->target = t;
      if (auto* s = dynamic_cast<render::SpotLight*>(light_.get())) s->target = t;
    });
    // If the callback has already set `targetNode_` by the time registration returns, that target
    // is kept. Otherwise the default target is used in the meantime.
    if (targetNode_) return;
  }
  if (auto* d = dynamic_cast<render::DirectionalLight*>(light_.get())) d->target = target;
  if (auto* s = dynamic_cast<render::SpotLight*>(light_.get())) s->target = target;
}

void LightNode::applyValues() {
  if (!light_) return;
  light_->color = colorOf(getFieldValue("Color"), {1, 1, 1});
  // A negative intensity becomes 0, and a non-finite one becomes 10.
  light_->intensity = std::max(0.0f, finiteOr(num("Intensity", 10), 10));
  if (auto* h = dynamic_cast<render::HemisphereLight*>(light_.get())) {
    // The default ground colour is a dark grey of 64/255 per channel, converted to linear like the
    // user colours.
    h->groundColor = colorOf(getFieldValue("GroundColor"), {math::srgbToLinear(64 / 255.0f),
                                                           math::srgbToLinear(64 / 255.0f),
                                                           math::srgbToLinear(64 / 255.0f)});
    h->position = {0, 0, 0};
  }
  if (auto* p = dynamic_cast<render::PointLight*>(light_.get())) {
    p->distance = std::max(0.0f, finiteOr(num("Distance", 100), 100));
    p->decay = finiteOr(num("Decay", 2), 2);
  }
  if (auto* s = dynamic_cast<render::SpotLight*>(light_.get())) {
    s->distance = std::max(0.0f, finiteOr(num("Distance", 100), 100));
    s->decay = finiteOr(num("Decay", 2), 2);
    // The cone angle is clamped to 0..1.57, just under a right angle in radians.
    s->angle = std::clamp(finiteOr(num("Angle", 0.5), 0.5f), 0.0f, 1.57f);
    s->penumbra = std::clamp(finiteOr(num("Penumbra", 0), 0), 0.0f, 1.0f);
  }
  const std::string type = text("Type", "Point");
  // Ambient and Hemisphere lights never cast shadows, whatever CastShadows says.
  bool canCast = type == "Point" || type == "Directional" || type == "Spot";
  light_->castShadow = canCast && flag("CastShadows", false);
  if (light_->castShadow) {
    auto& sh = light_->shadow;
    // ShadowBias is entered in thousandths, so 5 gives a bias of 0.005.
    sh.bias = finiteOr(num("ShadowBias", 0), 0) / 1000.0f;
    int size = shadowSizeOf(getFieldValue("ShadowSize", 512));
    if (size != sh.mapSize) {
      // A new size needs a new map: the renderer makes it when gpu is gone.
      sh.mapSize = size;
    }
    sh.radius = std::max(0.0f, finiteOr(num("ShadowRadius", 4), 4));
    // The sample count is clamped to 1..32, so 64 becomes 32.
    sh.blurSamples = std::clamp(static_cast<int>(num("VsmBlurSamples", 8)), 1, 32);
    sh.cameraNear = std::max(0.0f, finiteOr(num("ShadowCameraNear", 0.5), 0.5f));
    // Far is kept just beyond near: near 600 with far 500 gives far 600.001.
    sh.cameraFar = std::max(sh.cameraNear + 0.001f, finiteOr(num("ShadowCameraFar", 500), 500));
    sh.areaWidth = std::max(1.0f, finiteOr(num("ShadowAreaWidth", 10), 10));
    sh.areaHeight = std::max(1.0f, finiteOr(num("ShadowAreaHeight", 10), 10));
  }
  if (helper_) helper_->update();
}

// The base class handles common fields first; for those, only the helper's visibility needs
// syncing. Every other field is handled here, so this always returns true.
bool LightNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                            const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) {
    if (field == "Active" && helper_) helper_->visible = active_;
    return true;
  }
  if (field == "Type") {
    // Changing Type needs a different light class, so the whole node is rebuilt.
    requestRecreate();
    return true;
  }
  if (field == "Target") {
    // A value that is not a string clears the id, and `aimAtTarget` then falls back to the default
    // child target.
    targetId_ = value.is_string() ? value.get<std::string>() : std::string();
    targetNode_ = nullptr;
    aimAtTarget();
    return true;
  }
  applyValues();
  return true;
}

void LightNode::beforeRender(const render::Object3D*) {
  // The helper is refreshed every frame so that it follows the light when the node moves.
  if (helper_) helper_->update();
}

// ---- Camera

CameraNode::~CameraNode() { leaveCameraList(); }

// Removes every entry for this node from the engine's camera list. Both the destructor and
// `destroy` call it, and a second call finds nothing to erase.
void CameraNode::leaveCameraList() { std::erase(engine_.cameras(), static_cast<SgItem*>(this)); }

Task<void> CameraNode::build() {
  helper_.reset();
  // Any Type other than Orthographic gives a perspective camera. `applyProjection` then replaces
  // the constructor's near, far and field of view.
  if (text("Type", "Perspective") == "Orthographic")
    camera_ = std::make_shared<render::OrthographicCamera>();
  else
    camera_ = std::make_shared<render::PerspectiveCamera>(60, 4.0f / 3.0f, 0.01f, 1000);
  camera_->name = "Camera";
  applyProjection();
  setObject(camera_);
  setCullmode(getFieldValue("Cullmode", Json::array()));
  if (text("Mode", "Free") == "Look at") applyLookAt();
  // The camera joins the engine list only when Active is true, and never twice.
  if (flag("Active", true)) {
    auto& list = engine_.cameras();
    if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
  }
  if (engine_.editorMode()) {
    helper_ = std::make_shared<render::CameraHelper>(camera_);
    markNodeHelper(*helper_);
    helper_->visible = active_;
    container_->add(helper_);
    helper_->update();
  }
  co_return;
}

void CameraNode::applyProjection() {
  if (!camera_) return;
  float near = finiteOr(num("NearPlane", 0.01), 0.01f);
  float far = finiteOr(num("FarPlane", 1000), 1000);
  // A near plane at or below 0 becomes 0.01. A far plane at or below near becomes near + 1000, so
  // near 5 with far 2 gives far 1005.
  if (near <= 0) near = 0.01f;
  if (far <= near) far = near + 1000;
  camera_->near = near;
  camera_->far = far;
  if (auto* p = dynamic_cast<render::PerspectiveCamera*>(camera_.get())) {
    float fov = finiteOr(num("FieldOfView", 60), 60);
    // Only a field of view strictly between 0 and 180 is kept; anything else logs a warning and
    // uses 60.
    if (fov <= 0 || fov >= 180) {
      log::warn("Camera " + getDisplayName() + " has an unusable field of view " + std::to_string(fov) +
                "; using 60");
      fov = 60;
    }
    p->fov = fov;
  } else if (auto* o = dynamic_cast<render::OrthographicCamera*>(camera_.get())) {
    o->left = finiteOr(num("Left", -1), -1);
    o->right = finiteOr(num("Right", 1), 1);
    o->top = finiteOr(num("Top", -1), -1);
    o->bottom = finiteOr(num("Bottom", 1), 1);
  }
  // The matrix is rebuilt once, after every projection field has been set.
  camera_->updateProjectionMatrix();
  if (helper_) helper_->update();
}

void CameraNode::applyLookAt() {
  if (!camera_) return;
  math::Vec3 target = vec3("LookAt", {0, 0, 0});
  math::Vec3 up = vec3("UpVector", {0, 1, 0});
  // An up vector of (near) zero length cannot be normalized, so +Y is used instead.
  if (math::lengthSq(up) < 1e-12f) up = {0, 1, 0};
  // The camera turns inside its container, so the parent's rotation is compensated.
  camera_->updateWorldMatrix(true, false);
  camera_->lookAt(target, math::normalize(up));
}

void CameraNode::update(double) {
  // In Look at mode the aim is reapplied every frame, so the camera keeps facing the point while
  // its node moves.
  if (text("Mode", "Free") == "Look at") applyLookAt();
}

bool CameraNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                             const Json& oldValue) {
  if (SgItem::updateEvent(field, value, type, oldValue)) {
    if (field == "Active" && helper_) helper_->visible = active_;
    // Moving the node changes the direction to the look-at point, so the aim is recomputed.
    if (field == "Transform" && text("Mode", "Free") == "Look at") applyLookAt();
    return true;
  }
  if (field == "Type") {
    requestRecreate();
    return true;
  }
  if (field == "Cullmode") {
    setCullmode(value);
    return true;
  }
  if (field == "Mode" || field == "LookAt" || field == "UpVector") {
    if (text("Mode", "Free") == "Look at") applyLookAt();
    else if (camera_) camera_->quaternion = {};
    return true;
  }
  // Any field not handled above is treated as a projection setting.
  applyProjection();
  return true;
}

void CameraNode::destroy(bool withChildren, bool keepBlockListener) {
  // The camera leaves the engine list before the base class tears the node down.
  leaveCameraList();
  SgItem::destroy(withChildren, keepBlockListener);
}

}  // namespace q::engine
