// Camera placement: the ideal distance for a box, the standard view, the
// focus animation, the default light and the shadow type.
#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/material.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::engine {

double Engine::idealCameraDistance(const math::Box3& box, double fovDegrees, double scale) {
  double s = 0;
  if (!box.empty()) {
    math::Vec3 size = box.max - box.min;
    s = std::max({static_cast<double>(size.x), static_cast<double>(size.y), static_cast<double>(size.z)});
    if (!std::isfinite(s)) s = 0;
  }
  if (s < 0.01) s = 1;
  return 0.3 * scale * std::fabs(s / std::sin(fovDegrees * math::kPi / 360.0));
}

std::shared_ptr<render::Camera> Engine::editorCamera() const { return renderer_->editorCamera(); }

double Engine::easeInOutQuad(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t < 0.5 ? 2 * t * t : -1 + (4 - 2 * t) * t;
}

double Engine::distanceOutsideBox(const math::Box3& box, math::Vec3 center, double distance) {
  if (box.empty() || !std::isfinite(box.min.x) || !std::isfinite(box.max.x)) return distance;
  const math::Vec3 p = center + math::Vec3{float(distance), float(distance), float(distance)};
  const bool inside = p.x <= box.max.x && p.y <= box.max.y && p.z <= box.max.z;
  if (!inside) return distance;
  // Half again the farthest face from the centre along the diagonal.
  const double reach = std::max({box.max.x - center.x, box.max.y - center.y, box.max.z - center.z});
  return std::max(distance, 1.5 * reach);
}

double Engine::getIdealCameraDistance(const math::Box3& box, double scale) {
  double fov = 50;
  if (auto* cam = dynamic_cast<render::PerspectiveCamera*>(renderer_->activeCamera())) fov = cam->fov;
  return idealCameraDistance(box, fov, scale);
}

math::Box3 Engine::getSceneBoundingBox() {
  math::Box3 box = mainSceneGraphCollection_->getBoundingBox();
  if (!box.empty()) return box;
  // Nodes that have not reported a box yet still have their render objects.
  auto root = mainSceneGraphCollection_->rootScene();
  root->updateMatrixWorld(true);
  return render::computeBoundingBox(*root);
}

math::Vec3 Engine::getSceneCenter() {
  math::Box3 box = getSceneBoundingBox();
  return box.empty() ? math::Vec3{} : box.center();
}

IdealCameraSettings Engine::getIdealCameraSettings(SgItem* item, double distanceScale) {
  math::Box3 box = item ? item->getBoundingBox() : getSceneBoundingBox();
  IdealCameraSettings out;
  out.distance = getIdealCameraDistance(box, distanceScale);
  math::Vec3 size = box.size();
  bool zeroExtent = box.empty() || (size.x == 0 && size.y == 0 && size.z == 0);
  if (item && zeroExtent)
    out.center = item->getWorldPosition();
  else if (!box.empty() && std::isfinite(box.min.x) && std::isfinite(box.max.x))
    out.center = box.center();
  out.distance = distanceOutsideBox(box, out.center, out.distance);
  const float d = static_cast<float>(out.distance);
  out.position = out.center + math::Vec3{d, d, d};
  out.rotation = math::Mat4::quatFromRotation(math::Mat4::lookRotation(out.position, out.center, {0, 1, 0}));
  return out;
}

void Engine::setupStandardView() {
  IdealCameraSettings ideal = getIdealCameraSettings(nullptr, 0.5);
  int nodes = 0;
  mainSceneGraphCollection_->forEachItem([&](SgItem&) { ++nodes; });
  log::debug("Standard view over " + std::to_string(nodes) + " nodes: centre " + std::to_string(ideal.center.x) + "," + std::to_string(ideal.center.y) + "," +
             std::to_string(ideal.center.z) + ", distance " + std::to_string(ideal.distance) + ", " +
             std::to_string(mainSceneGraphCollection_->size()) + " scene graphs");
  renderer_->initEditorCamera(ideal.position, ideal.rotation);
  renderer_->initEditorFeatures();
  editorTarget_ = ideal.center;
  renderer_->setActiveCamera(renderer_->editorCamera());
}

void Engine::centerStandardView() {
  auto cam = renderer_->editorCamera();
  if (!cam) return;
  IdealCameraSettings ideal = getIdealCameraSettings(nullptr, 0.5);
  cam->position = ideal.position;
  cam->quaternion = ideal.rotation;
  cam->updateMatrixWorld(true);
  editorTarget_ = ideal.center;
  renderer_->requestFrame();
}

void Engine::focusOnItem(SgItem* item) {
  auto camera = renderer_->editorCamera();
  if (!item || !camera) return;
  IdealCameraSettings ideal = getIdealCameraSettings(item, 1);
  if (focusTimer_) clock().clearInterval(focusTimer_);
  const math::Vec3 fromPos = camera->position;
  const math::Quat fromRot = camera->quaternion;
  const double start = clock().nowMs();
  constexpr double kDurationMs = 400;
  auto step = [this, fromPos, fromRot, ideal, start]() {
    double t = (clock().nowMs() - start) / kDurationMs;
    float e = static_cast<float>(easeInOutQuad(t));
    auto cam = renderer_->editorCamera();
    if (!cam) return;
    cam->position = math::lerp(fromPos, ideal.position, e);
    cam->quaternion = math::slerp(fromRot, ideal.rotation, e);
    cam->updateMatrixWorld(true);
    renderer_->requestFrame();
    if (t >= 1) {
      editorTarget_ = ideal.center;
      clock().clearInterval(focusTimer_);
      focusTimer_ = 0;
    }
  };
  // One step a display frame; the last lands exactly on the target.
  focusTimer_ = clock().setInterval(16, step);
}

void Engine::ensureLight() {
  bool hasLight = !mainSceneGraphCollection_->findItemsByType("Lightsource").empty();
  if (hasLight) return;
  SceneGraph* primary = mainSceneGraphCollection_->primarySceneGraph();
  if (!primary || !primary->scene()) return;
  auto scene = primary->scene();
  if (scene->environment) return;
  // The environment is prefiltered on the GPU; without GL there is nothing to light.
  auto* gl = renderer_->gl();
  if (!gl) return;
  std::string error;
  auto env = gl->defaultEnvironment(&error);
  if (!env) {
    log::warn("Could not make the default environment: " + error);
    return;
  }
  scene->environment = std::move(env);
}

render::ShadowMapType Engine::shadowTypeFor(const std::string& name) {
  if (name == "Basic Shadow Map") return render::ShadowMapType::Basic;
  if (name == "VSM Shadow Map") return render::ShadowMapType::Vsm;
  return render::ShadowMapType::Pcf;
}

void Engine::setShadowType(const std::string& name) {
  shadowType_ = shadowTypeFor(name);
  renderer_->setShadowType(shadowType_);
  // Every mesh material is compiled again for the new shadow sampling.
  mainSceneGraphCollection_->rootScene()->traverse([](render::Object3D& o) {
    if (auto* mesh = dynamic_cast<render::Mesh*>(&o))
      if (mesh->material) mesh->material->markChanged();
  });
}

}  // namespace q::engine
