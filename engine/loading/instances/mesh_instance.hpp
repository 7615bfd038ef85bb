// Mesh items: the file (chosen by its MIME type) decoded by the loaders on
// the worker pool, converted into scene objects by engine/render's
// convertModel. A linked `Material` replaces every material of the model;
// primitives without one get a fallback standard material. Meshes always
// load the item's own file. Points show the same model as points.
#pragma once
#include <memory>

#include "engine/loading/item_instance.hpp"
#include "engine/render/model_convert.hpp"

namespace q::engine {

// The loaders' extension for a mesh MIME type ("model/gltf-binary" -> "glb"); empty when unsupported.
std::string meshExtensionForMime(const std::string& mime);
// "x;y;z;x;y;z" -> box; none (with "Bounding box info broken: {text}") for any other count.
std::optional<math::Box3> parseBoundingBoxProperty(const std::string& text);

class MeshInstance : public ItemInstance {
 public:
  MeshInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~MeshInstance() override;
  std::string getType() const override { return "Mesh"; }
  std::shared_ptr<render::Object3D> getObject() const override;
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  bool isReadyForUse() const override;
  double getGpuMemUsage(std::optional<int> lodLevel = {}) const override;
  std::vector<Dependency> dependencies() const override;
  std::optional<math::Box3> getBoundingBox() const override;

  // Minus the centre of the model's bounding box.
  math::Vec3 centerPivot() const { return centerPivot_; }
  const render::ModelInstance* model() const { return model_.get(); }
  std::shared_ptr<const loaders::ModelData> modelData() const { return data_; }

 protected:
  virtual void contentBuilt() {}
  void applyMaterial();
  static Task<void> reloadMaterial(std::shared_ptr<bool> alive, MeshInstance* self);
  Task<void> loadMaterial();

  std::shared_ptr<render::Group> group_;  // stays the same object across reloads
  std::shared_ptr<render::ModelInstance> model_;
  std::shared_ptr<const loaders::ModelData> data_;
  std::vector<render::MaterialPtr> originalMaterials_;  // per mesh, in traversal order
  std::shared_ptr<ItemInstance> material_;
  render::MaterialPtr fallback_;
  math::Vec3 centerPivot_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class PointsInstance : public MeshInstance {
 public:
  using MeshInstance::MeshInstance;
  std::string getType() const override { return "Points"; }

 protected:
  void contentBuilt() override;
};

}  // namespace q::engine
