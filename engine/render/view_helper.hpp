// The orientation widget in a corner of the editor view: the world axes as
// the main camera sees them, drawn with their own small camera into a
// square viewport. A click on an axis end answers the view to turn to; the
// engine animates its camera there.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"

namespace q::render {

struct ViewTarget {
  std::string axis;    // "+X", "-X", "+Y", "-Y", "+Z", "-Z"
  Vec3 direction;      // unit: from the orbit target towards the new camera position
  Quat orientation;    // camera rotation looking back along -direction
};

class ViewHelper {
 public:
  explicit ViewHelper(int size = 128);

  int size() const { return size_; }
  // Draws the widget into the square (x, y, size, size) of the current
  // target, GL convention (x, y is the bottom-left corner). Clears depth
  // first and restores the renderer's viewport, clearing and statistics.
  void render(Renderer& renderer, Camera& mainCamera, int x, int y);
  // A click at `pixel` from the widget's top-left corner: the axis under it,
  // if any.
  std::optional<ViewTarget> click(Vec2 pixel, Camera& mainCamera);

  // The camera rotation that looks from `direction` towards the origin
  // (for the poles the screen's top is the -Z / +Z side).
  static Quat orientationFor(Vec3 direction);

  Scene& scene() { return *scene_; }

 private:
  void follow(Camera& mainCamera);
  int size_;
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<Group> axes_;
  std::shared_ptr<OrthographicCamera> camera_;
  std::unordered_map<const Object3D*, int> ends_;  // axis end mesh -> 0..5 (+X, -X, +Y, -Y, +Z, -Z)
};

}  // namespace q::render
