// What one pass of the frame knows: the collection and camera it draws,
// the render options, the frame's times, the resolution and viewport, and
// whether the camera moved. One is made when rendering starts and copied
// (and specialised) per view each frame.
#pragma once
#include <memory>
#include <optional>

#include "engine/player/render_options.hpp"

namespace q::render {
class Camera;
class Material;
struct EnvironmentMap;
}  // namespace q::render

namespace q::engine {

class SceneGraphCollection;

// A rectangle in pixels of the drawing surface, y measured from the bottom
// edge (as GL's viewport and scissor take it).
struct Viewport {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Viewport&) const = default;
};

// The viewport of a target aspect centred in an area (letter-boxing): a
// wider area keeps its height and gets floor(height * aspect) of width, a
// taller one keeps its width and gets floor(width / aspect) of height.
// Without an aspect (or a useless one) the area itself.
Viewport letterbox(const Viewport& area, std::optional<double> targetAspect);

struct GuiCaptureInfo {
  bool wantCaptureMouse = false, wantCaptureKeyboard = false;
};

struct Resolution {
  int width = 1, height = 1;
};

struct RenderPassInfo {
  // Throws "Need a sceneGraphCollection to construct RenderPassInfo" and
  // "Need a camera to construct RenderPassInfo".
  RenderPassInfo(SceneGraphCollection* collection, std::shared_ptr<render::Camera> camera, RenderOptions options);

  int index = 0;
  SceneGraphCollection* sceneGraphCollection = nullptr;
  std::shared_ptr<render::Camera> camera;
  RenderOptions renderOptions;
  bool singleFrame = false;
  bool playerIsPaused = false;
  double timeDeltaMs = 0, currentTimeMs = 0, currentPlayerTimeMs = 0;
  double deltaTimeMs = 0, deltaPlayerTimeMs = 0, lastPlayerTimeMs = 0, lastTimeMs = 0;
  Resolution resolution;
  double aspect = 1;
  bool screenWasResized = false;
  Viewport viewport;
  bool cameraDidMove = false;
  double lastMovementMs = 0;
  bool didMove = true;
  bool cameraIsStill = false;
  std::shared_ptr<render::Material> overrideMaterial;
  bool disableBackground = false;
  bool skipTransparent = false;
  std::shared_ptr<render::EnvironmentMap> sceneEnvironment;
  double sceneEnvironmentIntensity = 1;
  GuiCaptureInfo guiCaptureInfo;

  // Resolution at least 1 by 1; aspect = width / height.
  void setResolution(int width, int height);
  RenderPassInfo withOptions(const RenderOptions& options) const;
  // Throws "Resolution can not be negative!".
  RenderPassInfo withResolution(int width, int height) const;
  // A perspective camera gets the pass aspect.
  RenderPassInfo withCamera(std::shared_ptr<render::Camera> camera) const;
  RenderPassInfo withCameraAndResolution(std::shared_ptr<render::Camera> camera, int width, int height) const;
};

}  // namespace q::engine
