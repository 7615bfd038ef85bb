// CPU picking: rays against meshes (per triangle, honouring the material's
// side), instanced meshes, points and line segments, filtered by layers.
// Skinned and morphed meshes are tested in their rest pose.
#pragma once
#include <limits>
#include <vector>

#include "engine/render/scene.hpp"

namespace q::render {

struct Intersection {
  float distance = 0;
  Vec3 point;          // world space
  Vec3 faceNormal;     // world space, unit
  int faceIndex = -1;  // triangle (or segment/point) index
  Vec2 uv;
  int instanceId = -1;
  Object3D* object = nullptr;
};

class Raycaster {
 public:
  Ray ray;
  float near = 0;
  float far = std::numeric_limits<float>::infinity();
  Layers layers;  // objects must share a bit with this mask
  float pointThreshold = 0.1f;
  float lineThreshold = 0.1f;

  Raycaster() { layers.enableAll(); }
  // ndc in -1..1 (y up).
  void setFromCamera(Vec2 ndc, Camera& camera);
  // Hits sorted by distance. Invisible objects (and their children) are skipped.
  std::vector<Intersection> intersectObject(Object3D& root, bool recursive = true) const;

 private:
  void intersectOne(Object3D& o, std::vector<Intersection>& out) const;
};

}  // namespace q::render
