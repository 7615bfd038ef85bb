// The scene tree's model: the rows the tree shows for the blocks of a
// scene's `Scenegraph` field and the sub-nodes of imported models, with no
// ImGui. Only expanded branches become rows; the rows are one flat list in
// display order (depth first), so drawing touches only the visible part and
// a change re-lists only the branch it happened in. Search lists the
// matches with their ancestors instead. Selection follows the tree rules
// (plain click, Shift range from the anchor, Ctrl toggle, arrow keys).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/model/change_record.hpp"
#include "platform/model/content.hpp"

namespace q::engine {
struct SubNode;
}

namespace q::studio {

struct TreeRow {
  model::Block* block = nullptr;         // the block; for a sub-node row the block owning the model
  const engine::SubNode* sub = nullptr;  // set on sub-node rows
  std::uint32_t depth = 0;
  bool hasChildren = false;
  bool expanded = false;
  bool isRoot = false;
  std::string_view id() const;
};

// The parts of a node the tree shows, read from its block.
struct NodeLabel {
  std::string title;     // Name, else "<{linked item name}>", else the display name
  std::string suffixes;  // " (Disabled) ", " (Invisible) ", " (2 Scripts) "
  std::string type;      // "Scene" for roots, "SubNode<{kind}>" for sub-nodes
  std::string cssClass;
  bool active = true, rendered = true;
  int scriptCount = 0;
};
NodeLabel labelOf(const TreeRow& row);

// Sub-nodes of imported models by the block whose node shows them.
using SubNodeMap = std::unordered_map<const model::Block*, const std::vector<engine::SubNode>*>;

class SceneTreeModel {
 public:
  // The field's root blocks; null shows nothing.
  void setRoots(std::vector<std::unique_ptr<model::Block>>* roots);
  std::vector<std::unique_ptr<model::Block>>* roots() const { return roots_; }
  void setSubNodes(SubNodeMap map);

  // The rows as shown (search results while searching). Lists them again
  // first when a full rebuild is pending.
  const std::vector<TreeRow>& rows();
  void rebuild();
  void markDirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Rows listed by full rebuilds so far (tests see what a change cost).
  std::size_t fullRebuilds() const { return fullRebuilds_; }

  // ---- expand state (by node id; roots are always open)
  bool isExpanded(std::string_view id) const;
  void setExpanded(std::size_t rowIndex, bool open);
  void expandAncestorsOf(std::string_view id);
  const std::map<std::string, bool>& expandTable() const { return expand_; }
  void setExpandTable(std::map<std::string, bool> table);

  // ---- changes from the ItemRepo; false when the change could not be
  // placed and a full rebuild is needed.
  bool applyChange(const model::ChangeRecord& record);

  // ---- search: matches on the lowercased title or type, with ancestors
  void setSearch(std::string text);
  const std::string& search() const { return search_; }
  bool searching() const { return !search_.empty(); }

  // ---- lookups over the rows shown
  std::optional<std::size_t> indexOf(std::string_view id);
  model::Block* findBlock(std::string_view id) const;
  // A row's parent id ("" for roots).
  std::string parentIdOf(const TreeRow& row) const;

 private:
  struct Child {
    model::Block* block;
    const engine::SubNode* sub;
  };
  void childrenOf(model::Block* block, const engine::SubNode* sub, std::vector<Child>& out) const;
  bool hasChildren(model::Block* block, const engine::SubNode* sub) const;
  // Appends the rows below (block, sub) at depth (its open children, recursively).
  void listBelow(model::Block* block, const engine::SubNode* sub, std::uint32_t depth, std::vector<TreeRow>& out,
                 bool all) const;
  TreeRow makeRow(model::Block* block, const engine::SubNode* sub, std::uint32_t depth, bool all) const;
  bool relist(std::string_view blockId);
  void runSearch();

  std::vector<std::unique_ptr<model::Block>>* roots_ = nullptr;
  SubNodeMap subNodes_;
  std::map<std::string, bool> expand_;
  std::vector<TreeRow> rows_;
  std::vector<TreeRow> found_;
  std::string search_;
  bool dirty_ = true;
  std::size_t fullRebuilds_ = 0;
};

// Selection over the rows shown: ids in selection order plus the anchor.
class TreeSelection {
 public:
  const std::vector<std::string>& ids() const { return ids_; }
  bool contains(std::string_view id) const { return set_.count(std::string(id)) > 0; }
  bool empty() const { return ids_.empty(); }
  const std::string& anchor() const { return anchor_; }
  void set(std::vector<std::string> ids);
  void clear() { set({}); }
  // A click on a row: plain selects it alone, Shift the range from the
  // anchor, Ctrl toggles it. True when the selection changed.
  bool click(const std::vector<TreeRow>& rows, std::size_t index, bool shift, bool ctrl, bool multiselect = true);
  // Arrow keys: up and down move the selection; right opens a closed node;
  // left closes an open node, else selects its parent.
  enum class Nav { Up, Down, Expand, Collapse };
  bool navigate(SceneTreeModel& model, Nav nav);
  // Drops ids no longer present (after a delete).
  void retain(const std::function<bool(const std::string&)>& keep);

 private:
  std::vector<std::string> ids_;
  std::unordered_set<std::string> set_;
  std::string anchor_;
};

}  // namespace q::studio
