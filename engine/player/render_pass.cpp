/*
 * Fits a viewport to a target aspect ratio, converts the editor's render options to and from JSON,
 * maps a scene's camera-mode text to a CameraMode, and builds and derives RenderPassInfo values.
 * The with* methods leave the pass they are called on unchanged: each copies it, replaces one part
 * and returns the copy, so a per-view pass can be derived from the frame's pass.
 * withCameraAndResolution sets the resolution before the camera, so a perspective camera receives
 * the new aspect.
 */
#include "engine/player/render_pass.hpp"

#include <cmath>
#include <stdexcept>

#include "engine/render/scene.hpp"

namespace q::engine {

Viewport letterbox(const Viewport& area, std::optional<double> targetAspect) {
  if (!targetAspect || !std::isfinite(*targetAspect) || *targetAspect <= 0 || area.width <= 0 || area.height <= 0)
    return area;
  const double ratio = *targetAspect;
  Viewport v = area;
  // Wider area: 1920x1080 at aspect 1.0 gives 1920/1080 ≈ 1.78 > 1, so width = floor(1080 * 1) =
  // 1080 and x = (1920 - 1080) / 2 = 420.
  if (static_cast<double>(area.width) / area.height > ratio) {
    v.width = static_cast<int>(std::floor(area.height * ratio));
    v.x = area.x + (area.width - v.width) / 2;
  } else {
    // Taller or equal area: 800x800 at aspect 2 gives height = floor(800 / 2) = 400 and y = (800 -
    // 400) / 2 = 200.
    v.height = static_cast<int>(std::floor(area.width / ratio));
    v.y = area.y + (area.height - v.height) / 2;
  }
  return v;
}

RenderOptions RenderOptions::fromJson(const Json& j, bool backgroundDefault) {
  RenderOptions o;
  o.showBackground = backgroundDefault;
  // Input that is not an object yields the defaults, with showBackground taken from
  // backgroundDefault.
  if (!j.is_object()) return o;
  auto read = [&j](const char* key, bool& out) {
    auto it = j.find(key);
    // A missing key, or a key whose value is not a boolean, leaves that field at its default.
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  read("showWireframe", o.showWireframe);
  read("showGrid", o.showGrid);
  read("showAxes", o.showAxes);
  read("showNormals", o.showNormals);
  read("showHelpers", o.showHelpers);
  read("showBackground", o.showBackground);
  return o;
}

Json RenderOptions::toJson() const {
  Json j = Json::object();
  j["showWireframe"] = showWireframe;
  j["showGrid"] = showGrid;
  j["showAxes"] = showAxes;
  j["showNormals"] = showNormals;
  j["showHelpers"] = showHelpers;
  j["showBackground"] = showBackground;
  return j;
}

CameraMode cameraModeFromName(const std::string& name) {
  // Exact, case-sensitive matches only; any other text, including an empty one, gives
  // AutomaticUserControllable.
  if (name == "Main camera") return CameraMode::MainCamera;
  if (name == "Composer") return CameraMode::Composer;
  return CameraMode::AutomaticUserControllable;
}

RenderPassInfo::RenderPassInfo(SceneGraphCollection* collection, std::shared_ptr<render::Camera> cam,
                               RenderOptions options)
    : sceneGraphCollection(collection), camera(std::move(cam)), renderOptions(options) {
  if (!sceneGraphCollection) throw std::invalid_argument("Need a sceneGraphCollection to construct RenderPassInfo");
  if (!camera) throw std::invalid_argument("Need a camera to construct RenderPassInfo");
}

void RenderPassInfo::setResolution(int width, int height) {
  // Zero and negative sizes clamp to 1. When height is exactly 0 the aspect is 1.0, so (300, 0)
  // gives 300x1 with aspect 1.
  resolution = {std::max(1, width), std::max(1, height)};
  aspect = height == 0 ? 1.0 : static_cast<double>(resolution.width) / resolution.height;
}

RenderPassInfo RenderPassInfo::withOptions(const RenderOptions& options) const {
  RenderPassInfo p = *this;
  p.renderOptions = options;
  return p;
}

RenderPassInfo RenderPassInfo::withResolution(int width, int height) const {
  // Zero is accepted here and becomes 1 in setResolution.
  if (width < 0 || height < 0) throw std::invalid_argument("Resolution can not be negative!");
  RenderPassInfo p = *this;
  p.setResolution(width, height);
  return p;
}

RenderPassInfo RenderPassInfo::withCamera(std::shared_ptr<render::Camera> cam) const {
  if (!cam) throw std::invalid_argument("Need a camera to construct RenderPassInfo");
  RenderPassInfo p = *this;
  p.camera = std::move(cam);
  // Only perspective cameras take the pass aspect; other camera kinds keep their projection. The
  // camera object is shared through the pointer, so every holder of it sees the new aspect.
  if (auto* persp = dynamic_cast<render::PerspectiveCamera*>(p.camera.get())) {
    persp->aspect = static_cast<float>(p.aspect);
    persp->updateProjectionMatrix();
  }
  return p;
}

RenderPassInfo RenderPassInfo::withCameraAndResolution(std::shared_ptr<render::Camera> cam, int width,
                                                       int height) const {
  // Resolution first, so withCamera reads the updated aspect.
  return withResolution(width, height).withCamera(std::move(cam));
}

}  // namespace q::engine
