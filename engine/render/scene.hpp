// The object tree: transforms, visibility, layers, and the drawable, camera
// and light kinds. Children are owned by their parent (shared_ptr); the
// parent link is a plain pointer cleared when a child is removed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/render/geometry.hpp"
#include "engine/render/material.hpp"
#include "core/math.hpp"

namespace q::render {

using namespace q::math;  // vectors and matrices are core's

enum class ObjectType {
  Group,
  Scene,
  Mesh,
  SkinnedMesh,
  InstancedMesh,
  Points,
  Lines,
  Sprite,
  Bone,
  PerspectiveCamera,
  OrthographicCamera,
  AmbientLight,
  HemisphereLight,
  DirectionalLight,
  PointLight,
  SpotLight,
};

// 32 layers; an object is drawn by a camera when their masks share a bit.
struct Layers {
  uint32_t mask = 1;
  void set(int layer) { mask = 1u << (layer & 31); }
  void enable(int layer) { mask |= 1u << (layer & 31); }
  void disable(int layer) { mask &= ~(1u << (layer & 31)); }
  void toggle(int layer) { mask ^= 1u << (layer & 31); }
  void enableAll() { mask = 0xffffffffu; }
  bool isEnabled(int layer) const { return (mask >> (layer & 31)) & 1u; }
  bool test(const Layers& o) const { return (mask & o.mask) != 0; }
};

class Object3D;
using ObjectPtr = std::shared_ptr<Object3D>;

class Object3D : public std::enable_shared_from_this<Object3D> {
 public:
  explicit Object3D(ObjectType type = ObjectType::Group);
  virtual ~Object3D();
  Object3D(const Object3D&) = delete;
  Object3D& operator=(const Object3D&) = delete;

  ObjectType type() const { return type_; }
  uint32_t id() const { return id_; }
  std::string name;
  // What the engine keeps on an object (the renderer never reads it): the id
  // of the scene node or item that owns it, that owner as an opaque pointer,
  // and whether it is an editor helper (grids, gizmos, light and camera
  // helpers), which picking and bounding boxes leave out.
  struct UserData {
    std::string id;
    void* owner = nullptr;
    bool helper = false;
    std::string kind;  // helper kind ("PointLightHelper", ...) or a tag such as "sky"
  };
  UserData userData;

  Vec3 position;
  Quat quaternion;
  Vec3 scale{1, 1, 1};
  bool visible = true;
  Layers layers;
  int renderOrder = 0;
  bool frustumCulled = true;
  bool castShadow = false;
  bool receiveShadow = false;
  // When false, `matrix` is left as set by hand.
  bool matrixAutoUpdate = true;
  Mat4 matrix;       // local
  Mat4 matrixWorld;  // parent's matrixWorld * matrix

  // Re-parents `child` (removing it from any previous parent). Refuses
  // itself and its own ancestors (which would make a cycle).
  bool add(const ObjectPtr& child);
  bool remove(const Object3D* child);
  void removeFromParent();
  void clear();
  Object3D* parent() const { return parent_; }
  const std::vector<ObjectPtr>& children() const { return children_; }

  void updateMatrix();
  // Recomputes world matrices of this subtree. Cheap when nothing moved:
  // each object compares its local TRS with the last one it composed.
  void updateMatrixWorld(bool force = false);
  // Recomputes the world matrix of this object from its ancestors up.
  void updateWorldMatrix(bool updateParents, bool updateChildren);

  void traverse(const std::function<void(Object3D&)>& fn);
  void traverseVisible(const std::function<void(Object3D&)>& fn);
  Object3D* findByName(const std::string& name);

  // Turns the object so that its -z axis (cameras, lights) or +z axis
  // (everything else) faces `target` in world space.
  void lookAt(Vec3 target, Vec3 up = {0, 1, 0});
  Vec3 worldPosition() const { return matrixWorld.translation(); }
  Vec3 worldDirection() const;  // the local -z axis in world space for cameras/lights, +z otherwise

  void setRotationFromEuler(float x, float y, float z) { quaternion = Quat::fromEulerXYZ(x, y, z); }

 protected:
  ObjectType type_;

 private:
  uint32_t id_;
  Object3D* parent_ = nullptr;
  std::vector<ObjectPtr> children_;
  // Last TRS composed into `matrix`, to skip recomposition.
  Vec3 lastPos_{NAN, NAN, NAN};
  Quat lastQuat_;
  Vec3 lastScale_;
  bool worldDirty_ = true;
};

class Group : public Object3D {
 public:
  Group() : Object3D(ObjectType::Group) {}
};

class Bone : public Object3D {
 public:
  Bone() : Object3D(ObjectType::Bone) {}
};

// Bones in joint order plus their inverse bind matrices. Bone matrices
// (bone world * inverse bind) are recomputed each frame; the shader moves
// vertices by bindMatrixInverse * sum(weight * bone matrix) * bindMatrix.
struct Skeleton {
  std::vector<std::shared_ptr<Object3D>> bones;
  std::vector<Mat4> boneInverses;
  std::vector<float> boneMatrices;  // 16 floats per bone
  void update();
  struct TextureGpu* gpuBoneTexture = nullptr;
  uint32_t version = 0;
  ~Skeleton();
};

class Mesh : public Object3D {
 public:
  Mesh(GeometryPtr g = nullptr, MaterialPtr m = nullptr) : Object3D(ObjectType::Mesh), geometry(std::move(g)),
                                                          material(std::move(m)) {}
  GeometryPtr geometry;
  MaterialPtr material;
  // Morph weights, one per morph target of the geometry.
  std::vector<float> morphTargetInfluences;

  // Skinned meshes: bind() sets the skeleton and the bind matrix.
  std::shared_ptr<Skeleton> skeleton;
  Mat4 bindMatrix, bindMatrixInverse;
  // glTF skins: vertices go through the joints' world matrices only and the
  // mesh's own transform is ignored (bind matrices are then unused).
  bool skinIgnoresMeshTransform = false;
  void bind(std::shared_ptr<Skeleton> s, const Mat4& bindMatrix);

 protected:
  Mesh(ObjectType t, GeometryPtr g, MaterialPtr m) : Object3D(t), geometry(std::move(g)), material(std::move(m)) {}
};

// One geometry drawn `count` times with per-instance matrices (and colours).
class InstancedMesh : public Mesh {
 public:
  InstancedMesh(GeometryPtr g, MaterialPtr m, int count);
  int count;
  std::vector<Mat4> instanceMatrices;
  std::vector<Vec3> instanceColors;  // empty: none
  void setMatrixAt(int i, const Mat4& m) { if (i >= 0 && i < count) { instanceMatrices[i] = m; ++instanceVersion; } }
  void setColorAt(int i, Vec3 c);
  uint32_t instanceVersion = 1;
  // Bounds of all instances in local space (for culling).
  Sphere instancesBoundingSphere();
  struct InstanceGpu* gpuInstances = nullptr;
  ~InstancedMesh() override;
};

class Points : public Mesh {
 public:
  Points(GeometryPtr g, MaterialPtr m) : Mesh(ObjectType::Points, std::move(g), std::move(m)) {}
};

class Lines : public Mesh {
 public:
  enum class Mode { Strip, Loop, Segments };
  Lines(GeometryPtr g, MaterialPtr m, Mode mode = Mode::Segments)
      : Mesh(ObjectType::Lines, std::move(g), std::move(m)), mode(mode) {}
  Mode mode;
};

// A camera-facing quad; size comes from the object's scale.
class Sprite : public Mesh {
 public:
  explicit Sprite(MaterialPtr m);
};

class Camera : public Object3D {
 public:
  float near = 0.1f, far = 1000.0f;
  float zoom = 1;
  Mat4 projectionMatrix;
  Mat4 projectionMatrixInverse;
  Mat4 viewMatrix;  // inverse of matrixWorld, set by updateMatrixWorld / the renderer
  virtual void updateProjectionMatrix() = 0;
  void updateViewMatrix() { viewMatrix = matrixWorld.inverseOrIdentity(); }
  // The ray through a point given in normalised device coordinates (-1..1).
  Ray rayFromNdc(Vec2 ndc) const;
  Frustum frustum() const { return Frustum::fromMatrix(projectionMatrix * viewMatrix); }

 protected:
  explicit Camera(ObjectType t) : Object3D(t) {}
};

class PerspectiveCamera : public Camera {
 public:
  PerspectiveCamera(float fovDegrees = 50, float aspect = 1, float near = 0.1f, float far = 1000);
  float fov;  // vertical, degrees
  float aspect;
  void updateProjectionMatrix() override;
};

class OrthographicCamera : public Camera {
 public:
  OrthographicCamera(float left = -1, float right = 1, float top = 1, float bottom = -1, float near = 0.1f,
                     float far = 1000);
  float left, right, top, bottom;
  void updateProjectionMatrix() override;
};

enum class ShadowMapType { Basic = 1, Pcf = 2, PcfSoft = 3, Vsm = 4 };

struct LightShadow {
  int mapSize = 512;
  float bias = 0;
  float normalBias = 0;
  float radius = 1;      // PCF-soft and VSM blur radius in texels
  int blurSamples = 8;   // VSM
  float cameraNear = 0.5f, cameraFar = 500;
  float areaWidth = 10, areaHeight = 10;  // directional lights: the shadow box
  struct ShadowGpu* gpu = nullptr;
  Mat4 matrix;  // world to shadow texture space, filled by the renderer
  ~LightShadow();
};

class Light : public Object3D {
 public:
  Vec3 color{1, 1, 1};  // linear
  float intensity = 1;
  LightShadow shadow;

 protected:
  explicit Light(ObjectType t) : Object3D(t) {}
};

class AmbientLight : public Light {
 public:
  AmbientLight(Vec3 c = {1, 1, 1}, float i = 1) : Light(ObjectType::AmbientLight) { color = c; intensity = i; }
};

class HemisphereLight : public Light {
 public:
  HemisphereLight(Vec3 sky = {1, 1, 1}, Vec3 ground = {0, 0, 0}, float i = 1)
      : Light(ObjectType::HemisphereLight), groundColor(ground) {
    color = sky;
    intensity = i;
    position = {0, 1, 0};
  }
  Vec3 groundColor;  // the sky colour is `color`; the up direction is the light's position
};

// Directional and spot lights aim at `target` (an object whose world
// position is read) or, without one, at `targetPosition`.
class DirectionalLight : public Light {
 public:
  DirectionalLight(Vec3 c = {1, 1, 1}, float i = 1) : Light(ObjectType::DirectionalLight) {
    color = c;
    intensity = i;
    position = {0, 1, 0};
  }
  std::shared_ptr<Object3D> target;
  Vec3 targetPosition{0, 0, 0};
  Vec3 targetWorldPosition() const { return target ? target->worldPosition() : targetPosition; }
};

class PointLight : public Light {
 public:
  PointLight(Vec3 c = {1, 1, 1}, float i = 1, float distance = 0, float decay = 2)
      : Light(ObjectType::PointLight), distance(distance), decay(decay) {
    color = c;
    intensity = i;
  }
  float distance;  // 0: no cut-off
  float decay;
};

class SpotLight : public Light {
 public:
  SpotLight(Vec3 c = {1, 1, 1}, float i = 1, float distance = 0, float angle = kPi / 3, float penumbra = 0,
            float decay = 2)
      : Light(ObjectType::SpotLight), distance(distance), angle(angle), penumbra(penumbra), decay(decay) {
    color = c;
    intensity = i;
    position = {0, 1, 0};
  }
  float distance, angle, penumbra, decay;
  std::shared_ptr<Object3D> target;
  Vec3 targetPosition{0, 0, 0};
  Vec3 targetWorldPosition() const { return target ? target->worldPosition() : targetPosition; }
};

struct Fog {
  enum class Kind { Linear, Exp2 };
  Kind kind = Kind::Linear;
  Vec3 color{1, 1, 1};
  float near = 1, far = 1000;  // linear
  float density = 0.00025f;    // exp2
};

struct EnvironmentMap;  // prefiltered cube with mips (environment.hpp)

class Scene : public Object3D {
 public:
  Scene() : Object3D(ObjectType::Scene) {}
  std::optional<Vec3> backgroundColor;      // linear; none: the clear colour
  TexturePtr backgroundTexture;             // drawn full screen
  std::shared_ptr<EnvironmentMap> backgroundEnvironment;  // drawn as a sky
  float backgroundBlurriness = 0;
  float backgroundIntensity = 1;
  std::shared_ptr<EnvironmentMap> environment;  // image-based lighting of physical materials
  float environmentIntensity = 1;
  std::optional<Fog> fog;
  MaterialPtr overrideMaterial;
};

using ScenePtr = std::shared_ptr<Scene>;

// World-space box of every mesh-like object of the subtree (visible or not
// as asked), using geometry bounds and, for instanced meshes, all instances.
// Helper subtrees (`userData.helper`) below the root are left out.
Box3 computeBoundingBox(Object3D& root, bool visibleOnly = false);

}  // namespace q::render
