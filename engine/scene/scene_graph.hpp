// SceneGraph: the live node tree of one Scene or Prefab item instance (or
// of builder content), built from the item's `Scenegraph` blocks.
// SceneGraphCollection: several graphs drawn together under one root scene;
// the engine's main collection holds the edited and played game, every
// preview has its own. Queries run over all graphs in insertion order and
// descend into prefabs.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::model {
struct Block;
struct PreparedItem;
}  // namespace q::model
namespace q::render {
class Scene;
class Group;
class Object3D;
class Camera;
}  // namespace q::render

namespace q::engine {

class ItemInstance;
class SceneGraphCollection;

struct FoundNode {
  SgItem* node = nullptr;
  SceneGraph* sceneGraph = nullptr;
  model::ScriptInstance* script = nullptr;
  const SubNode* subNode = nullptr;
};

class SceneGraph {
 public:
  explicit SceneGraph(Engine& engine);
  ~SceneGraph();
  SceneGraph(const SceneGraph&) = delete;
  SceneGraph& operator=(const SceneGraph&) = delete;

  const std::string& id() const { return id_; }
  // The graph a Scene or Prefab item instance built (null when none).
  static SceneGraph* ofSceneItem(const ItemInstance* sceneItem);
  // From a Scene or Prefab instance: unique block ids, the Scene root node
  // on the instance's scene object, then every block depth first. A graph
  // is built once; later calls return at once.
  Task<void> createFromSceneItem(ItemInstance* sceneItem);
  // From a renderer scene and a root block (builder content, tests).
  Task<void> createFromScene(std::shared_ptr<render::Scene> scene, model::Block* rootBlock,
                             model::PreparedItem* owner = nullptr);
  Task<void> createElements(SgItem* node);
  // Null when the type is unknown ("createSceneGraphElement(): Unknown element type: {type}").
  Task<SgItem*> createElement(std::string type, Json fieldValues, SgItem* parent, model::Block* block,
                              std::optional<std::size_t> index = {});
  Task<SgItem*> createBlock(std::string type, Json fieldValues, model::Block* parentBlock = nullptr);

  // fn returns false to stop the walk.
  void traverse(const std::function<bool(SgItem&)>& fn, SgItem* from = nullptr, bool childrenFirst = false);
  void forEachItem(const std::function<void(SgItem&)>& fn, bool includePrefabs = true);

  SgItem* findItemByName(const std::string& name);
  std::vector<SgItem*> findItemsByName(const std::string& name);
  std::vector<SgItem*> findItemsByType(const std::string& type);
  std::vector<SgItem*> findItemsByTag(const std::string& tag);
  std::vector<SgItem*> findItemsByTags(const std::vector<std::string>& tags);
  std::vector<SgItem*> findItemsByLayer(int layer);
  std::vector<SgItem*> findItemsByLayers(const std::vector<int>& layers);
  SgItem* findItemByTag(const std::string& tag);
  SgItem* findFirstItemByType(const std::string& type);
  FoundNode findItemById(const std::string& id);  // block id or sub-node id
  FoundNode findItemByBlockId(const std::string& blockId);
  FoundNode findItemByScriptId(const std::string& scriptId);
  SgItem* findItemByContainingObject(const render::Object3D* object);
  Task<SgItem*> findOrWaitForItemByBlockId(std::string id);
  void waitForBlockId(const std::string& id, std::function<void(SgItem*)> callback);
  void notifyBlockCreated(SgItem* node);
  math::Box3 getBoundingBox() const;

  Task<void> play();
  Task<void> stop();
  void pause();
  void resume();
  void update(double deltaMs);
  void destroy();

  SgItem* root() const { return root_.get(); }
  model::Block* rootBlock() const { return rootBlock_; }
  model::PreparedItem* item() const { return item_; }
  // "GENERATED" for builder content without an owner item.
  std::string itemId() const;
  ItemInstance* sceneItem() const { return sceneItem_; }
  std::shared_ptr<render::Scene> scene() const { return scene_; }
  SceneGraphCollection* collection() const { return collection_; }
  // The collection of this graph, or of the graph that shows it through a Prefab node.
  SceneGraphCollection* topCollection() const;
  void setCollection(SceneGraphCollection* collection) { collection_ = collection; }
  // The Prefab node that shows this graph (null for a top-level graph).
  SgItem* prefabNode() const { return prefabNode_; }
  void setPrefabNode(SgItem* node) { prefabNode_ = node; }

 private:
  Engine& engine_;
  std::string id_;
  model::PreparedItem* item_ = nullptr;
  ItemInstance* sceneItem_ = nullptr;
  SceneGraphCollection* collection_ = nullptr;
  SgItem* prefabNode_ = nullptr;
  std::shared_ptr<render::Scene> scene_;
  model::Block* rootBlock_ = nullptr;
  std::unique_ptr<SgItem> root_;
  std::map<std::string, std::vector<std::function<void(SgItem*)>>> waitForBlockListeners_;
  std::vector<std::string> claimedIds_;  // block ids this graph made unique
  void makeBlockIdsUnique();
  friend class SceneGraphCollection;
};

class SceneGraphCollection {
 public:
  explicit SceneGraphCollection(Engine& engine);
  ~SceneGraphCollection();
  SceneGraphCollection(const SceneGraphCollection&) = delete;
  SceneGraphCollection& operator=(const SceneGraphCollection&) = delete;

  // "RootScene", black background; also holds the editor's helpers.
  std::shared_ptr<render::Scene> rootScene() const { return rootScene_; }

  SceneGraph* addSceneGraph(std::unique_ptr<SceneGraph> graph, bool enabled = true,
                            std::optional<math::Mat4> transform = {});
  // A graph owned elsewhere (a Scene or Prefab item instance builds and owns its graph).
  SceneGraph* addSceneGraph(SceneGraph* graph, bool enabled = true, std::optional<math::Mat4> transform = {});
  SceneGraph* addSceneItem(ItemInstance* sceneItem, bool enabled = true, std::optional<math::Mat4> transform = {});
  // An empty graph with a new scene (builder content; owner "GENERATED" when none).
  SceneGraph* createSceneGraph(bool enabled = true, model::PreparedItem* owner = nullptr,
                               std::optional<math::Mat4> transform = {});
  void removeSceneGraph(SceneGraph* graph);
  bool holds(const SceneGraph* graph) const;
  void setSceneGraphTransform(SceneGraph* graph, const math::Mat4& transform);
  void enableSceneGraph(SceneGraph* graph, bool enabled);
  bool isEnabled(const SceneGraph* graph) const;
  std::size_t size() const { return graphs_.size(); }
  SceneGraph* getSceneGraphByIndex(std::size_t i) const;
  SceneGraph* getSceneGraphById(const std::string& id) const;
  void forEachSceneGraph(const std::function<void(SceneGraph&)>& fn) const;
  SceneGraph* editedSceneGraph() const;
  SceneGraph* primarySceneGraph() const;
  void setEditedSceneGraph(SceneGraph* graph) { edited_ = graph; }
  // Ignored for a graph that is not in the collection.
  void setPrimarySceneGraph(SceneGraph* graph);
  // The primary graph's scene, else the root scene.
  std::shared_ptr<render::Scene> primaryScene() const;
  ItemInstance* primarySceneItem() const;

  SgItem* findItemByName(const std::string& name) const;
  std::vector<SgItem*> findItemsByName(const std::string& name) const;
  std::vector<SgItem*> findItemsByType(const std::string& type) const;
  std::vector<SgItem*> findItemsByTag(const std::string& tag) const;
  SgItem* findItemByTag(const std::string& tag) const;
  SgItem* findItemByTagAndType(const std::string& tag, const std::string& type) const;
  SgItem* findFirstItemByType(const std::string& type) const;
  FoundNode findItemById(const std::string& id) const;
  FoundNode findItemByBlockId(const std::string& blockId) const;
  FoundNode findItemByScriptId(const std::string& scriptId) const;
  SceneGraph* findSceneGraphByItemId(const std::string& itemId) const;
  SgItem* findItemByContainingObject(const render::Object3D* object) const;
  std::vector<SgItem*> getSelectedItems() const;
  std::vector<SgItem*> findSelectedItems() const;
  math::Box3 getBoundingBox() const;
  void forEachItem(const std::function<void(SgItem&)>& fn, bool includePrefabs = true) const;
  // Nodes come as fn(node, nullptr); with sub-nodes, each node's sub-nodes
  // follow it depth first as fn(node, &subNode).
  void forEachItem(const std::function<void(SgItem&, SubNode*)>& fn, bool includePrefabs, bool withSubNodes) const;

  Task<std::vector<SgItem*>> setSelectedItems(std::vector<std::string> ids);
  void deselectAllItems();
  void addToSelectedItems(SgItem* node);
  void removeFromSelectedItems(SgItem* node);

  // Nearest pickable node for a ray through normalised device coordinates,
  // following the picking rules (helpers, prefabs answer their Prefab node).
  SgItem* pick(const render::Camera& camera, math::Vec2 ndc) const;
  // The same for hits already cast (nearest first).
  SgItem* pickFromHits(const std::vector<render::Object3D*>& hits) const;

  Task<void> play();
  Task<void> stop();
  void pause();
  void resume();
  void update(double deltaMs);
  void destroy();

 private:
  struct Entry {
    std::unique_ptr<SceneGraph> owned;
    SceneGraph* graph = nullptr;
    std::shared_ptr<render::Group> container;  // "SceneContainer"
  };
  Engine& engine_;
  std::shared_ptr<render::Scene> rootScene_;
  std::vector<Entry> graphs_;
  SceneGraph* edited_ = nullptr;
  SceneGraph* primary_ = nullptr;
  std::vector<SgItem*> selected_;
  Entry* entryOf(const SceneGraph* graph);
  void camerasChanged(SceneGraph& graph);
  // A graph added before it was built gets its scene object now.
  void sceneChanged(SceneGraph* graph);
  friend class SceneGraph;
};

}  // namespace q::engine
