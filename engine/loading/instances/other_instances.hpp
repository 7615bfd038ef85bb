// The collections (linked lists of meshes, materials, sounds), the grid map,
// and the item types whose behaviour belongs to later work: they load their
// item (and their file where that is cheap), report their state, and show
// nothing yet. engine/loading/README.md lists which.
#pragma once
#include <memory>
#include <string>

#include "engine/loading/instances/linked_list.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/render/scene.hpp"
#include "engine/render/texture.hpp"

namespace q::engine {

// MeshCollection, MaterialCollection, AudioCollection.
class CollectionInstance : public ItemInstance {
 public:
  CollectionInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string typeName,
                     std::string listName, std::string linkUsage, std::string updatedEvent);
  ~CollectionInstance() override;
  std::string getType() const override { return typeName_; }
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;
  bool isReadyForUse() const override { return list_->allLoaded(); }

  struct Entry {
    std::string name;  // the entry's `Name` (empty when the list has none)
    ItemInstance* instance = nullptr;
  };
  std::vector<Entry> entries() const;

 private:
  std::string typeName_, updatedEvent_;
  std::unique_ptr<LinkedList> list_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Grid maps: the document ("map.yaml") and both collection lists. The tile
// builder comes later; nothing is shown yet.
class GridMapInstance : public ItemInstance {
 public:
  GridMapInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~GridMapInstance() override;
  std::string getType() const override { return "GridMap"; }
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;
  bool isReadyForUse() const override { return materials_->allLoaded() && meshes_->allLoaded(); }
  const std::string& document() const { return document_; }

 private:
  std::unique_ptr<LinkedList> materials_, meshes_;
  std::string document_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Items whose file is kept as bytes: Font, Audio, Gaussian splats, Particles.
class FileInstance : public ItemInstance {
 public:
  FileInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string typeName);
  std::string getType() const override { return typeName_; }
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  bool isReadyForUse() const override { return loaded_; }
  std::shared_ptr<render::Object3D> getObject() const override { return object_; }
  const std::string& bytes() const { return bytes_; }

 protected:
  std::string typeName_;
  std::string bytes_;
  bool loaded_ = false;
  std::shared_ptr<render::Group> object_;  // Gaussian splats: receives the splat mesh later
};

// Composition, Video: the item only.
class PlaceholderInstance : public ItemInstance {
 public:
  PlaceholderInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string typeName);
  std::string getType() const override { return typeName_; }

 private:
  std::string typeName_;
};

// A 2D surface scripts draw into, used as a texture; finished once created.
class CanvasTextureInstance : public ItemInstance {
 public:
  using ItemInstance::ItemInstance;
  std::string getType() const override { return "CanvasTexture"; }
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override { co_return; }
  void destroy() override;
  render::TexturePtr texture() const { return texture_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  render::TexturePtr texture_;
  int width_ = 1000, height_ = 1000;
};

}  // namespace q::engine
