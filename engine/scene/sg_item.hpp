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
#include <string_view>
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
namespace q::model {
struct PreparedItem;
}
namespace q::render {
class Object3D;
class Scene;
class Group;
class Material;
}  // namespace q::render

namespace q::engine {

class SceneGraph;
class ItemInstance;

enum class NodeState { Constructed = 1, Created = 2, ToDestroy = 3, Destroyed = 4 };

// A part of a loaded mesh (a bone, a sub-mesh) that blocks can attach to and
// selection can name; its id hashes the path inside the mesh.
enum class SubNodeType { SgItem = 0, Object3D = 1 };
struct SubNode {
  std::string id;
  std::string name;
  std::shared_ptr<render::Object3D> object;
  SubNodeType type = SubNodeType::Object3D;
  std::string subType;  // the object's kind ("Mesh", "Bone", "Group", ...)
  std::vector<SubNode> children;
  bool selected = false;
};

// FNV-1a (32 bit) over the UTF-16 code units of a UTF-8 text, as 8
// lower-case hex digits: the id of a sub-node from its path.
std::string subNodeIdHash(std::string_view utf8Path);

// One resource a node holds: an item instance taken from the loading
// manager under the node's reference id, or a renderer object.
struct OwnedResource {
  std::string id, name;
  std::string basetype;  // "item" or "threejs"
  std::string type;
  std::shared_ptr<ItemInstance> item;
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
  const std::string& referenceId() const { return referenceId_; }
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
  // Moves a node (owned by another parent) under this one.
  void add(SgItem* node, std::optional<std::size_t> index = {});
  // Takes a new node into the children at `index` (the end by default).
  SgItem* adopt(std::unique_ptr<SgItem> node, std::optional<std::size_t> index = {});
  // The parent a graph root answers without being owned by it (the Prefab
  // node that shows a prefab's graph).
  void setParentLink(SgItem* parent) { parent_ = parent; }
  void remove(SgItem* node);
  bool isDescendantOf(const SgItem* node) const;
  SgItem* getParent() const { return parent_; }
  const std::vector<std::unique_ptr<SgItem>>& getChildren() const { return children_; }
  std::unique_ptr<SgItem> takeChild(SgItem* node);
  // Out of prefabs: the Prefab node that shows this node's graph, repeatedly.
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
  void activate() { setActive(true); }
  void deactivate() { setActive(false); }
  bool isActive() const { return active_; }
  bool isRendered() const { return active_ && rendered_; }
  bool allAncestorsAreActive() const;
  virtual void onSceneActivated() {}
  virtual void onSceneDeactivated() {}

  // ---- transforms
  Json getTransform() const;       // {position, rotation, scale} of the container
  Json getWorldTransform() const;
  math::Mat4 getWorldMatrix() const;
  math::Mat4 getInverseWorldMatrix() const;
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
  std::vector<SubNode>& subNodes() { return itemSubNodes_; }
  bool hasSubNodes() const { return !itemSubNodes_.empty(); }
  SubNode* findSubNodeById(const std::string& id);
  void traverseSubNodes(const std::function<void(SubNode&)>& fn);
  double getItemSubNodesUpdatedTs() const { return itemSubNodesUpdatedTs_; }
  // Builds the sub-node tree from the objects below `root` (the loaded
  // hierarchy a mesh shows) and re-attaches children hung on sub-nodes.
  void rebuildSubNodes(const std::shared_ptr<render::Object3D>& root);

  // ---- resources held under the node's reference id
  void addResource(OwnedResource resource);  // throws "Resource {name} already exists. Cannot add!"
  void freeResource(const std::string& name);  // throws "Resource {name} does not exist. Cannot free!"
  void freeResources();
  bool hasResource(const std::string& name) const { return resources_.count(name) > 0; }

  // Subscribers to the node's own "updated" (after every rebuild).
  std::uint64_t onUpdated(std::function<void(SgItem&)> fn);
  void offUpdated(std::uint64_t id);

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
  // The objects a Lod or the renderer chooses from per frame.
  virtual void beforeRender(const render::Object3D* camera) {}
  // Graphs this node shows (a Prefab's), for searches that descend.
  virtual SceneGraph* shownGraph() const { return nullptr; }
  // A child's container goes here (Lod keeps its levels itself).
  virtual bool takesChildContainers() const { return true; }
  // A child was added or removed.
  virtual void onChildrenChanged() {}
  // The node's material (the linked one or its own), if it has one.
  std::shared_ptr<render::Material> material() const;

  // Field reading helpers (defaults when absent or of the wrong kind).
  double num(const std::string& name, double def) const;
  bool flag(const std::string& name, bool def) const;
  std::string text(const std::string& name, const std::string& def = {}) const;
  math::Vec3 vec3(const std::string& name, math::Vec3 def) const;
  math::Vec2 vec2(const std::string& name, math::Vec2 def) const;
  // Id of the linked item of a link field (empty when unset).
  std::string linkId(const std::string& name) const;
  model::PreparedItem* linkedItem(const std::string& name) const;
  // Marks an object as the node's own (user data id and owner).
  void own(render::Object3D& object) const;
  // Gives a helper's objects this node as owner (picking finds the node).
  void markNodeHelper(render::Object3D& helper) const;
  // The live-node token coroutines check after every wait.
  std::shared_ptr<bool> life() const { return life_; }

 protected:
  Task<void> recreateObject(bool skipPhysics = false);
  void applyTransformToContainer();
  void attachToParent();
  void updateRenderedState();
  // Own objects: those of the main object's tree that carry its id.
  void forEachOwnObject(const std::function<void(render::Object3D&)>& fn) const;
  // Removes the main object and helpers (the rebuild's first half).
  virtual void destroyObjects();
  void applyShadowFlags();
  void removeHelpers();
  void createHelpers();
  void emitRecreated();
  static Task<void> runRecreate(SgItem* self, std::shared_ptr<bool> life, bool force);
  // Starts a rebuild when autoRecreate is on (field changes that need new objects).
  void requestRecreate();
  // Loads an item for this node under its reference id and keeps it as a
  // resource named `resourceName` (replacing an older one of that name).
  Task<std::shared_ptr<ItemInstance>> loadItemResource(std::string resourceName, model::PreparedItem* item,
                                                       std::string type, bool privateInstance = false);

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
  std::string referenceId_;
  std::map<std::string, OwnedResource> resources_;
  std::shared_ptr<render::Material> material_;     // linked material in use
  std::shared_ptr<render::Material> ownMaterial_;  // made and disposed by the node
  std::map<std::uint64_t, std::function<void(SgItem&)>> updatedHandlers_;
  std::uint64_t nextHandler_ = 1;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  int recreateRequests_ = 0;
};

// Every live node, so that an object's owner pointer can be checked.
bool isLiveNode(const void* owner);

// The node type table: block type name -> factory.
using NodeFactory = std::function<std::unique_ptr<SgItem>(Engine&, SceneGraph&, model::Block*, SgItem* parent,
                                                          std::optional<std::size_t> index)>;
const NodeFactory* findNodeFactory(const std::string& blockType);
void registerNodeType(const std::string& blockType, NodeFactory factory);

}  // namespace q::engine
