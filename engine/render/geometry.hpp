// Vertex data of a drawable: named attribute slots, an optional index list,
// morph targets and bounds. CPU-side arrays stay the source of truth; the
// renderer uploads them on first use and again whenever `version` moves.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/math.hpp"

namespace q::render {

using namespace q::math;  // vectors and matrices are core's

// Attribute slots; the value is the shader attribute location.
enum class Attrib : int {
  Position = 0,
  Normal = 1,
  Uv = 2,
  Uv2 = 3,
  Color = 4,
  Tangent = 5,
  SkinIndex = 6,
  SkinWeight = 7,
};
constexpr int kAttribCount = 8;
// Instanced meshes use locations 8..11 (matrix columns) and 12 (colour).
constexpr int kInstanceMatrixLocation = 8;
constexpr int kInstanceColorLocation = 12;

struct Attribute {
  std::vector<float> data;
  int itemSize = 0;  // 0: absent
  bool present() const { return itemSize > 0 && !data.empty(); }
  size_t count() const { return itemSize > 0 ? data.size() / itemSize : 0; }
};

struct MorphTarget {
  std::string name;
  std::vector<float> positions;  // deltas, 3 per vertex
  std::vector<float> normals;    // deltas, 3 per vertex, or empty
};

struct GeometryGpu;  // renderer-owned GL objects

class Geometry {
 public:
  Geometry();
  ~Geometry();
  Geometry(const Geometry&) = delete;
  Geometry& operator=(const Geometry&) = delete;

  std::array<Attribute, kAttribCount> attributes;
  std::vector<uint32_t> index;  // empty: non-indexed
  std::vector<MorphTarget> morphTargets;
  // Draw a sub-range (in indices, or vertices when non-indexed); count -1 = all.
  int drawStart = 0;
  int drawCount = -1;

  Attribute& attr(Attrib a) { return attributes[static_cast<int>(a)]; }
  const Attribute& attr(Attrib a) const { return attributes[static_cast<int>(a)]; }
  void setAttribute(Attrib a, std::vector<float> data, int itemSize);
  bool has(Attrib a) const { return attr(a).present(); }
  size_t vertexCount() const { return attr(Attrib::Position).count(); }
  size_t elementCount() const { return index.empty() ? vertexCount() : index.size(); }

  // Checks that every attribute matches the vertex count and every index is
  // in range; a geometry that fails is never drawn. Fills `error`.
  bool validate(std::string* error) const;

  void computeBoundingBox();
  void computeBoundingSphere();
  void computeBounds() { computeBoundingBox(); computeBoundingSphere(); }
  // Area-weighted smooth normals from the triangles.
  void computeVertexNormals();
  // Per-vertex tangents (xyz + handedness w) from positions, normals, uvs.
  bool computeTangents();
  // Line-list indices of every triangle edge, for wireframe drawing.
  const std::vector<uint32_t>& wireframeIndex();

  Box3 boundingBox;
  Sphere boundingSphere;

  // Bump after changing any array so the renderer re-uploads.
  void markChanged() { ++version; wireframe_.clear(); }
  uint32_t version = 1;
  uint32_t id() const { return id_; }
  // Approximate bytes of GPU buffers once uploaded.
  size_t byteSize() const;

  GeometryGpu* gpu = nullptr;

 private:
  uint32_t id_;
  std::vector<uint32_t> wireframe_;
};

using GeometryPtr = std::shared_ptr<Geometry>;

// Generated shapes. Each has normals, uv and a second uv set (uv2 = uv)
// scaled by `uvScale`, and is indexed with counter-clockwise front faces.
struct ShapeOptions {
  Vec2 uvScale{1, 1};
};
GeometryPtr makeBox(float width, float height, float depth, int widthSegments = 1, int heightSegments = 1,
                    int depthSegments = 1, ShapeOptions o = {});
GeometryPtr makeSphere(float radius, int widthSegments = 32, int heightSegments = 16, float phiStart = 0,
                       float phiLength = 2 * kPi, float thetaStart = 0, float thetaLength = kPi,
                       ShapeOptions o = {});
GeometryPtr makePlane(float width, float height, int widthSegments = 1, int heightSegments = 1,
                      ShapeOptions o = {});
GeometryPtr makeCylinder(float radiusTop, float radiusBottom, float height, int radialSegments = 32,
                         int heightSegments = 1, bool openEnded = false, float thetaStart = 0,
                         float thetaLength = 2 * kPi, ShapeOptions o = {});
GeometryPtr makeCone(float radius, float height, int radialSegments = 32, int heightSegments = 1,
                     bool openEnded = false, float thetaStart = 0, float thetaLength = 2 * kPi,
                     ShapeOptions o = {});
GeometryPtr makeTorus(float radius, float tube, int radialSegments = 16, int tubularSegments = 48,
                      float arc = 2 * kPi, ShapeOptions o = {});
GeometryPtr makeCapsule(float radius, float length, int capSegments = 8, int radialSegments = 16,
                        ShapeOptions o = {});
GeometryPtr makeCircle(float radius, int segments = 32, float thetaStart = 0, float thetaLength = 2 * kPi,
                       ShapeOptions o = {});
GeometryPtr makeRing(float innerRadius, float outerRadius, int thetaSegments = 32, int phiSegments = 1,
                     float thetaStart = 0, float thetaLength = 2 * kPi, ShapeOptions o = {});

}  // namespace q::render
