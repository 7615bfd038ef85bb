// SgItem: one live scene node per block of a scene's `Scenegraph` tree. It
// owns the renderer objects that show the block (under its `container`),
// follows the block's field changes (through the engine's update
// listeners), rebuilds itself under an async mutex when a field needs new
// objects (a burst runs the current rebuild and only the latest waiting
// one), and answers the node queries (transforms, layers, tags, boxes).
// Each block type has its subclass (scene/nodes/); the type table maps
// block type names to factories.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/math.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"

namespace q::model {
struct Block;
struct FieldInstance;
struct ScriptInstance;
}  // namespace q::model
namespace q::render {
class Object3D;
class Scene;
class Group;
}  // namespace q::render

namespace q::engine {

class SceneGraph;
class ItemInstance;

enum class NodeState { Constructed = 1, Created = 2, ToDestroy = 3, Destroyed = 4 };

// A part of a loaded mesh (a bone, a sub-mesh) that blocks can attach to and
// selection can name; its id hashes the path inside the mesh.
struct SubNode {
  std::string id;
  std::string name;
  std::shared_ptr<render::Object3D> object;
};

struct NodeSnapshot {
  std::string blockId;
  Json fields;  // field name -> value
  bool active = true;
  math::Vec3 position, scale{1, 1, 1};
  math::Quat quaternion;
  std::vector<NodeSnapshot> children;
};

class SgItem {
 public:
  SgItem(Engine& engine, SceneGraph& graph, model::Block* block, SgItem* parent, std::optional<std::size_t> index = {});
  virtual ~SgItem();
  SgItem(const SgItem&) = delete;
  SgItem& operator=(const SgItem&) = delete;

  virtual std::string getType() const;  // the block type ("Particles" for ParticleSystem)
  std::string getId() const;            // block id
  std::string getName() const;
  std::string getDisplayName() const;   // Name, else "<{type} ({id})>"
  std::shared_ptr<render::Object3D> getObject() const { return object_; }
  void setObject(std::shared_ptr<render::Object3D> object);
  std::shared_ptr<render::Group> getContainer() const { return container_; }
  virtual ItemInstance* getItem() const { return nullptr; }
  std::string getItemId() const { return itemId_; }
  model::Block* block() const { return block_; }
  SceneGraph& sceneGraph() const { return graph_; }
  Engine& engine() const { return engine_; }
  NodeState state() const { return state_; }

  // ---- building
  Task<void> create();
  Task<void> recreate(bool force = false);
  void configure(const Json& fieldValues);
  model::FieldInstance* getField(const std::string& name) const;
  Json getFieldValue(const std::string& name, const Json& def = nullptr) const;
  void setFieldValue(const std::string& name, Json value);  // through the ItemRepo
  // Handles the shared fields; subclasses call it first. True when handled.
  virtual bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                           const Json& oldValue);

  // ---- playing
  virtual Task<void> play() { co_return; }
  virtual Task<void> stop() { co_return; }
  virtual void pause() {}
  virtual void resume() {}
  virtual void update(double deltaMs) {}
  virtual bool isAnimated() const { return false; }
  virtual void animate(double seconds) {}
  bool playing() const { return playing_; }

  // ---- tree
  virtual void destroy(bool withChildren = true, bool keepBlockListener = false);
  void destroyAndRemove();
  void add(SgItem* node, std::optional<std::size_t> index = {});
  void remove(SgItem* node);
  bool isDescendantOf(const SgItem* node) const;
  SgItem* getParent() const { return parent_; }
  const std::vector<std::unique_ptr<SgItem>>& getChildren() const { return children_; }
  std::unique_ptr<SgItem> takeChild(SgItem* node);
  SgItem* getTopLevelItem();
  void moveToParent(SgItem* node);

  // ---- tags, layers, activity
  bool hasTag(const std::string& tag) const;
  bool hasOneTag(const std::vector<std::string>& tags) const;
  bool isInLayer(int layer) const;
  bool isInOneLayer(const std::vector<int>& layers) const;
  void setLayers(const Json& list, bool invert = false);
  void setCullmode(const Json& list);
  void setActive(bool active);
  bool isActive() const { return active_; }
  bool isRendered() const { return active_ && rendered_; }
  bool allAncestorsAreActive() const;
  virtual void onSceneActivated() {}
  virtual void onSceneDeactivated() {}

  // ---- transforms
  math::Mat4 getWorldMatrix() const;
  math::Vec3 getWorldPosition() const;
  math::Vec3 getForward() const;
  math::Vec3 getRight() const;
  math::Vec3 getUp() const;
  void updateBlockTransform();
  virtual math::Box3 getBoundingBox() const;
  bool contains(const render::Object3D* object) const;

  // ---- selection, sub-nodes
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  const std::vector<SubNode>& subNodes() const { return itemSubNodes_; }

  // ---- scripts of the block
  const std::vector<model::ScriptInstance*>& getScripts() const { return scripts_; }
  model::ScriptInstance* findScript(const std::string& id) const;
  void addScript(model::ScriptInstance* script);
  void removeScript(model::ScriptInstance* script);

  // ---- snapshots (the player's rollback of what a game changed)
  NodeSnapshot takeSnapshot(bool recursive = true) const;
  void rollbackSnapshot(const NodeSnapshot& snapshot);

  // ---- copies
  Task<SgItem*> createFromThis(Json fieldOverrides, SgItem* parent);
  Task<SgItem*> clone(std::optional<double> x, std::optional<double> y, std::optional<double> z, SgItem* parent);

  // Resolves at once when created, else at the next rebuild; fails after 3 s.
  Task<void> waitForCreated();
  bool isCreated() const { return state_ == NodeState::Created; }

  // Called once the node is in the tree; a subclass adds its objects under
  // the container here (the type's build step).
  virtual Task<void> build() { co_return; }
  // The box for physics ("box", "sphere", ...); empty for types without one.
  virtual Json colliderShape() const { return nullptr; }

 protected:
  Task<void> recreateObject(bool skipPhysics = false);
  void applyTransformToContainer();
  void attachToParent();
  void updateRenderedState();
  // Own objects: those of the main object's tree that carry its id.
  void forEachOwnObject(const std::function<void(render::Object3D&)>& fn) const;

  Engine& engine_;
  SceneGraph& graph_;
  model::Block* block_ = nullptr;
  std::unique_ptr<model::Block> ownBlock_;  // a fresh empty block when built in code without one
  bool active_ = true;
  bool rendered_ = true;
  NodeState state_ = NodeState::Constructed;
  SgItem* parent_ = nullptr;
  std::vector<std::unique_ptr<SgItem>> children_;
  std::string itemId_;
  bool autoRecreate_ = true;
  std::vector<SubNode> itemSubNodes_;
  double itemSubNodesUpdatedTs_ = 0;
  AsyncMutex recreateMutex_;
  std::shared_ptr<render::Group> container_;
  std::shared_ptr<render::Object3D> object_;
  std::shared_ptr<render::Object3D> boxHelper_;
  std::vector<std::shared_ptr<render::Object3D>> normalsHelpers_;
  std::vector<model::ScriptInstance*> scripts_;
  std::string blockListenerKey_;
  bool selected_ = false;
  bool playing_ = false;
  Pending<void> created_;
};

// The node type table: block type name -> factory.
using NodeFactory = std::function<std::unique_ptr<SgItem>(Engine&, SceneGraph&, model::Block*, SgItem* parent,
                                                          std::optional<std::size_t> index)>;
const NodeFactory* findNodeFactory(const std::string& blockType);
void registerNodeType(const std::string& blockType, NodeFactory factory);

}  // namespace q::engine
