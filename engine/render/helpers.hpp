// Editor helpers: grids, axes, selection boxes, normal and tangent whiskers,
// light and camera gizmos. Every helper is marked in `userData` (helper =
// true, kind = its type name) and lives on the helper layer, which the
// editor camera sees and picking masks out. Light and camera helpers also
// carry an invisible pick proxy on the default layer, so a click with the
// helper layer masked still finds the light or camera they stand for.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/render/scene.hpp"

namespace q::render {

constexpr int kHelperLayer = 31;

// Marks `root` and its subtree as helper objects of `kind` on the helper
// layer. Pick proxies (kind kPickProxyKind) keep their own layer.
void markHelper(Object3D& root, const std::string& kind);
inline constexpr const char* kPickProxyKind = "HelperPickProxy";

// The helper a pick proxy (or a helper's child) belongs to: walks up to the
// outermost ancestor marked as a helper. Null when `o` is not a helper.
Object3D* owningHelper(Object3D* o);

// Editor grid scale: 1, multiplied by 10 for every factor of 10 the camera
// distance lies above 10 (so the grid spacing follows the zoom).
float gridScaleForDistance(float distance);
// The distance that rule reads: the camera's distance from the origin, or
// half the visible width of an orthographic camera.
float gridDistanceOf(const Camera& camera);

// A square grid in the XZ plane, `size` wide with `divisions` cells, the two
// centre lines in `centerColor` (0xRRGGBB sRGB).
class GridHelper : public Lines {
 public:
  GridHelper(float size = 10, int divisions = 10, uint32_t centerColor = 0x444444, uint32_t lineColor = 0x888888);
  float size;
  int divisions;
};

// X red, Y green, Z blue from the origin.
class AxesHelper : public Lines {
 public:
  explicit AxesHelper(float length = 1);
  float length;
};

// The world box of an object's subtree (helpers left out) as 12 edges.
// `update()` follows the object; an empty box hides the helper.
class BoxHelper : public Lines {
 public:
  explicit BoxHelper(std::shared_ptr<Object3D> object, uint32_t color = 0xffff00);
  void update();
  Box3 box() const { return box_; }
  std::weak_ptr<Object3D> object;

 private:
  Box3 box_;
};

// One line per vertex of a mesh along its normal (or tangent), `length`
// long in world units. The lines are kept in the helper's parent space, so
// the helper can live anywhere (the editor puts it into the node's
// container); `update()` follows the mesh.
class VertexNormalsHelper : public Lines {
 public:
  VertexNormalsHelper(std::shared_ptr<Mesh> mesh, float length = 1, uint32_t color = 0xff0000);
  void update();
  std::weak_ptr<Mesh> mesh;
  float length;

 protected:
  VertexNormalsHelper(std::shared_ptr<Mesh> mesh, float length, uint32_t color, bool tangents);

 private:
  bool tangents_ = false;
};

// Tangents from the geometry, or computed from normals and uvs when the
// geometry has none (nothing is drawn without uvs).
class VertexTangentsHelper : public VertexNormalsHelper {
 public:
  VertexTangentsHelper(std::shared_ptr<Mesh> mesh, float length = 1, uint32_t color = 0x0000ff);
};

// Light helpers follow their light's world transform and colour on
// `update()`. Each has a pick proxy child (kind kPickProxyKind).
class LightHelper : public Group {
 public:
  virtual void update() = 0;
  virtual Light* light() const = 0;
  Mesh* pickProxy() const { return proxy_.get(); }

 protected:
  void addPickProxy(GeometryPtr g);
  // Places this helper at `world` (the light's world matrix) whatever its parent.
  void followWorld(const Mat4& world);
  std::shared_ptr<Mesh> proxy_;
};

class PointLightHelper : public LightHelper {
 public:
  explicit PointLightHelper(std::shared_ptr<PointLight> light);
  void update() override;
  Light* light() const override { return light_.get(); }
  // Radius of the drawn sphere: 1 % of the light's distance, 1 for lights
  // without a cut-off distance.
  static float sizeFor(const PointLight& light);

 private:
  std::shared_ptr<PointLight> light_;
  std::shared_ptr<Lines> lines_;
};

class SpotLightHelper : public LightHelper {
 public:
  explicit SpotLightHelper(std::shared_ptr<SpotLight> light);
  void update() override;
  Light* light() const override { return light_.get(); }

 private:
  std::shared_ptr<SpotLight> light_;
  std::shared_ptr<Lines> cone_;
};

class DirectionalLightHelper : public LightHelper {
 public:
  explicit DirectionalLightHelper(std::shared_ptr<DirectionalLight> light, float size = 1);
  void update() override;
  Light* light() const override { return light_.get(); }
  float size;

 private:
  std::shared_ptr<DirectionalLight> light_;
  std::shared_ptr<Lines> square_, line_;
};

class HemisphereLightHelper : public LightHelper {
 public:
  explicit HemisphereLightHelper(std::shared_ptr<HemisphereLight> light, float size = 1);
  void update() override;
  Light* light() const override { return light_.get(); }
  float size;

 private:
  std::shared_ptr<HemisphereLight> light_;
  std::shared_ptr<Lines> lines_;
};

// Makes the helper that matches the light's type; null for ambient lights
// (they have no position to show).
std::shared_ptr<LightHelper> makeLightHelper(const std::shared_ptr<Light>& light);

// The frustum of a perspective or orthographic camera as lines, following
// the camera on `update()`, plus an invisible 0.07-unit pick box at the
// camera on the default layer.
class CameraHelper : public Group {
 public:
  explicit CameraHelper(std::shared_ptr<Camera> camera);
  void update();
  Camera* camera() const { return camera_.get(); }
  Mesh* pickProxy() const { return proxy_.get(); }
  // Frustum corners in camera space: near then far plane, each in the order
  // bottom-left, bottom-right, top-right, top-left.
  std::vector<Vec3> corners() const;

 private:
  std::shared_ptr<Camera> camera_;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<Mesh> proxy_;
};

}  // namespace q::render
