// The node types: one SgItem subclass per block type. Each reads its
// fields in build() and reacts to field changes in updateEvent(): values
// that the live objects can take are applied in place, the rest rebuild
// the node (recreate). registerBuiltInNodeTypes() fills the type table.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/loaders/animation.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::render {
class Mesh;
class Light;
class Camera;
class Sprite;
struct ModelInstance;
class LightHelper;
class CameraHelper;
}  // namespace q::render
namespace q::builders {
struct LodLevel;
}

namespace q::engine {

#define Q_NODE_CTOR(Name) \
  Name(Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i) : SgItem(e, g, b, p, i) {}
#define Q_GEOMETRY_CTOR(Name) \
  Name(Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i) \
      : GeometryNode(e, g, b, p, i) {}

// `Group` and the plain containers.
class GroupNode : public SgItem {
 public:
  Q_NODE_CTOR(GroupNode)
};

// The root of a graph (the Scene or Prefab item's root block).
class SceneNode : public SgItem {
 public:
  Q_NODE_CTOR(SceneNode)
  std::string getType() const override { return "Scene"; }
  Task<void> build() override;
};

// Types whose subsystem has not arrived yet: the fields are read and the
// container is there, nothing more is shown (NavMesh, Particles, audio,
// GaussianSplats, Vehicle, GridMap).
class PlaceholderNode : public SgItem {
 public:
  PlaceholderNode(Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i,
                  std::string typeName)
      : SgItem(e, g, b, p, i), typeName_(std::move(typeName)) {}
  std::string getType() const override { return typeName_; }
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  // The field values as read at the last build (what the subsystem will take).
  const Json& readFields() const { return fields_; }

 private:
  std::string typeName_;
  Json fields_ = Json::object();
};

// Generated shapes and the other geometry nodes: a mesh with the linked
// material or the node's own double-sided one with the UV test texture.
class GeometryNode : public SgItem {
 public:
  Q_NODE_CTOR(GeometryNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  Json colliderShape() const override;
  std::shared_ptr<render::Mesh> mesh() const { return mesh_; }
  // Swaps only the material (the `Material` field changed).
  Task<void> updateMaterial();

 protected:
  // The type's own recipe; null when it yields nothing.
  virtual render::GeometryPtr createGeometry();
  // Fields that rebuild the geometry.
  virtual bool isGeometryField(const std::string& field) const;
  // Nodes with equal keys share one geometry (never changed after it is
  // made); empty: a geometry of the node's own.
  virtual std::string geometryKey() const;
  virtual void afterGeometry() {}
  std::shared_ptr<render::Mesh> mesh_;
};

class TextNode : public GeometryNode {
 public:
  Q_GEOMETRY_CTOR(TextNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;

 protected:
  render::GeometryPtr createGeometry() override;
  bool isGeometryField(const std::string& field) const override;
  std::string geometryKey() const override;
  void afterGeometry() override { applyAlignment(); }

 private:
  void applyAlignment();
  std::shared_ptr<const void> typeface_;  // builders::Typeface
};

class RibbonNode : public GeometryNode {
 public:
  Q_GEOMETRY_CTOR(RibbonNode)

 protected:
  render::GeometryPtr createGeometry() override;
  std::string geometryKey() const override;
  bool isGeometryField(const std::string& field) const override;
};

// A geometry whose attributes code fills (scripts, through setAttribute).
class ScriptedMeshNode : public GeometryNode {
 public:
  Q_GEOMETRY_CTOR(ScriptedMeshNode)
  void setAttribute(const std::string& name, std::vector<float> data, int itemSize);
  void setIndex(std::vector<uint32_t> index);

 protected:
  std::string geometryKey() const override { return {}; }
  render::GeometryPtr createGeometry() override;
  bool isGeometryField(const std::string& field) const override;
};

class MeshNode : public SgItem {
 public:
  Q_NODE_CTOR(MeshNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  ItemInstance* getItem() const override;
  Task<void> play() override;
  Task<void> stop() override;
  void update(double deltaMs) override;
  bool isAnimated() const override { return !clipNames_.empty(); }
  void animate(double seconds) override;

  // Animations (every change is written back to `Animations`).
  std::vector<std::string> animationNames() const { return clipNames_; }
  void playAnimation(const std::string& name);
  void stopAnimation(const std::string& name);
  void setAnimationWeight(const std::string& name, double weight, double durationSeconds = 0);
  void setAnimationTimeScale(const std::string& name, double scale, double durationSeconds = 0);
  void setAnimationTime(const std::string& name, double fraction);
  void setAnimationClamp(const std::string& name, bool clamp);
  std::shared_ptr<render::Object3D> meshObject() const { return clone_; }
  std::shared_ptr<render::Object3D> pivot() const { return pivot_; }
  std::shared_ptr<render::Object3D> transformable() const { return transformable_; }

 private:
  struct Ramp {
    int clip;
    bool weight;  // else time scale
    double from, to, startMs, durationMs;
  };
  int clipOf(const std::string& name) const;
  void writeAnimations();
  void applyAnimationsField();
  void applyOrigin();
  void applyDefaultTransform();
  model::PreparedItem* chooseMeshItem();
  std::shared_ptr<render::Object3D> transformable_, pivot_, clone_;
  std::shared_ptr<render::ModelInstance> model_;
  std::unique_ptr<loaders::AnimationMixer> mixer_;
  std::vector<std::string> clipNames_;
  std::vector<double> weights_, timeScales_;
  std::vector<bool> clamps_;
  std::vector<Ramp> ramps_;
  model::PreparedItem* meshItem_ = nullptr;
  math::Vec3 centerPivot_;
  ItemInstance* watched_ = nullptr;  // the instance whose object updates rebuild this node
  std::uint64_t watchHandler_ = 0;
  std::string meshItemListenerKey_;  // the Mesh item's own field changes
  void unwatch();
  void meshItemFieldChanged(const std::string& field);
  void destroyObjects() override;
  bool writingAnimations_ = false;
};

class PointsNode : public SgItem {
 public:
  Q_NODE_CTOR(PointsNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
};

class LightNode : public SgItem {
 public:
  Q_NODE_CTOR(LightNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::shared_ptr<render::Light> light() const { return light_; }
  void beforeRender(const render::Object3D* camera) override;

 private:
  void applyValues();
  void aimAtTarget();
  std::shared_ptr<render::Light> light_;
  std::shared_ptr<render::Object3D> defaultTarget_;
  std::shared_ptr<render::LightHelper> helper_;
  std::string targetId_;
  SgItem* targetNode_ = nullptr;
};

class CameraNode : public SgItem {
 public:
  Q_NODE_CTOR(CameraNode)
  ~CameraNode() override;
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  void update(double deltaMs) override;
  void destroy(bool withChildren = true, bool keepBlockListener = false) override;
  std::shared_ptr<render::Camera> camera() const { return camera_; }
  // "Look at": placed at the transform, turned to LookAt with UpVector.
  void applyLookAt();

 private:
  void applyProjection();
  void leaveCameraList();
  std::shared_ptr<render::Camera> camera_;
  std::shared_ptr<render::CameraHelper> helper_;
};

class PrefabNode : public SgItem {
 public:
  Q_NODE_CTOR(PrefabNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  ItemInstance* getItem() const override { return instance_.get(); }
  SceneGraph* shownGraph() const override { return shown_; }
  void destroyObjects() override;

 private:
  std::shared_ptr<ItemInstance> instance_;
  SceneGraph* shown_ = nullptr;
  std::unique_ptr<SceneGraph> ownGraph_;  // when the instance built none itself
};

class LodNode : public SgItem {
 public:
  Q_NODE_CTOR(LodNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  bool takesChildContainers() const override { return false; }
  void onChildrenChanged() override { refreshLevels(); }
  void beforeRender(const render::Object3D* camera) override;
  // (child index, distance) sorted by distance.
  std::vector<std::pair<int, double>> levels() const;
  int chosenLevel() const { return chosen_; }
  void refreshLevels();

 private:
  std::vector<double> distances_;
  int chosen_ = -1;
};

class BillboardNode : public SgItem {
 public:
  Q_NODE_CTOR(BillboardNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  double canvasWidth() const { return canvasWidth_; }
  double canvasHeight() const { return canvasHeight_; }

 private:
  double canvasWidth_ = 0, canvasHeight_ = 0;
};

class SkyNode : public SgItem {
 public:
  Q_NODE_CTOR(SkyNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  void update(double deltaMs) override;
  math::Box3 getBoundingBox() const override { return {}; }

 private:
  double time_ = 0;
};

class CircleShadowNode : public SgItem {
 public:
  Q_NODE_CTOR(CircleShadowNode)
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
};

#undef Q_NODE_CTOR
#undef Q_GEOMETRY_CTOR

void registerBuiltInNodeTypes();

}  // namespace q::engine
