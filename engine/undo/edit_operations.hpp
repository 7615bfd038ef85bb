// The engine's edit operations: user gestures turned into block changes
// through the ItemRepo, so that the scene follows through the repo's events
// and every change lands in the undo history. Tree moves keep world
// transforms and refuse moves into the moved node's own subtree; drops
// create nodes or set scene fields by the dropped item's type.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::engine {
class Engine;
class SgItem;
}

namespace q::engine::undo {

// One dragged entry: an asset from the asset tree or a node of the tree.
struct DroppedItem {
  std::string id, type, packageType;
  static DroppedItem fromJson(const Json& j);
  Json toJson() const;
};

// A drop on a node of the scene tree (empty target: the scene's root).
struct TreeItemDrop {
  static constexpr std::string_view name = "engine:treeItemDrop";
  std::vector<DroppedItem> items;
  std::string targetId;
  std::string subNodeId;
  Json toJson() const;
};
// A drop on a divider between children: a move to that place.
struct TreeItemDividerDrop {
  static constexpr std::string_view name = "engine:treeItemDividerDrop";
  std::vector<std::string> nodeIds;
  std::string parentId;
  std::optional<std::size_t> index;
  Json toJson() const;
};
// A drop on the 3D view: the node under the pointer, if any.
struct RendererItemDrop {
  static constexpr std::string_view name = "renderer:itemDrop";
  DroppedItem item;
  SgItem* target = nullptr;
  Json toJson() const;
};

// What a drop did, for the caller's message.
struct DropOutcome {
  bool handled = false;
  std::string message;  // why nothing happened (empty when handled)
};

class EditOperations {
 public:
  explicit EditOperations(Engine& engine);
  ~EditOperations();
  EditOperations(const EditOperations&) = delete;
  EditOperations& operator=(const EditOperations&) = delete;

  // Moves the nodes (in order) under the parent from `index` on (default:
  // after its last child). Missing ids and nodes the parent descends from
  // are skipped. Without a sub-node each moved node keeps its world
  // transform; with one it is attached there and keeps its stored transform.
  // Answers how many moved.
  std::size_t moveTreeItemsToNewParent(const std::vector<std::string>& nodeIds, const std::string& newParentId,
                                       std::optional<std::size_t> index = {}, const std::string& subNodeId = {});

  // Drops items on a node (null: the edited scene's root).
  Task<DropOutcome> dropItem(DroppedItem item, SgItem* target, std::string subNodeId = {});
  Task<DropOutcome> dropItems(std::vector<DroppedItem> items, std::string targetId, std::string subNodeId = {});

 private:
  Task<DropOutcome> dropOnScene(DroppedItem item, SgItem* target);
  Task<std::optional<DropOutcome>> nodeOnDrop(SgItem* node, DroppedItem item, std::string subNodeId);
  Engine& engine_;
};

}  // namespace q::engine::undo
