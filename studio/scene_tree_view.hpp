// Drawing the scene tree's rows with ImGui: only the rows in view are drawn
// (ImGuiListClipper over the model's flat rows), each with its expander,
// icon colour, title, suffixes and type; clicks select by the tree rules,
// rows drag as "draggedNodes" and take drops on the node or, near a row's
// top or bottom edge, on the divider before or after it.
#pragma once
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "studio/scene_tree_model.hpp"

namespace q::studio {

// The ImGui drag payload type of dragged tree nodes and assets: the JSON
// text of [{id, folder, type, elementType}].
inline constexpr const char* kDraggedNodes = "draggedNodes";

struct TreeViewHooks {
  bool allowEdit = true;
  // The selection changed by a click or a key (ids in selection order).
  std::function<void()> selectionChanged;
  std::function<void(const std::string& id)> doubleClick;
  // Dragged entries (parsed) dropped on a row.
  std::function<void(const std::string& payloadJson, const TreeRow& target)> dropOnNode;
  // Dragged entries dropped on the divider at `index` among the parent's blocks.
  std::function<void(const std::string& payloadJson, const std::string& parentId, std::size_t index)> dropOnDivider;
  // Draws the context menu's items for the (now selected) row.
  std::function<void(const TreeRow& row)> contextMenu;
};

class SceneTreeView {
 public:
  // Draws the rows in a child region of `size`.
  void draw(SceneTreeModel& model, TreeSelection& selection, ImVec2 size, const TreeViewHooks& hooks);
  // Scrolls a row into view on the next draw.
  void scrollTo(std::size_t rowIndex) { scrollTo_ = rowIndex; }
  float rowHeight() const { return rowHeight_; }
  // Rows drawn by the last draw (the clipper's share of the rows).
  std::size_t rowsDrawn() const { return rowsDrawn_; }
  bool focused() const { return focused_; }

 private:
  std::string payloadFor(SceneTreeModel& model, TreeSelection& selection, const TreeRow& row) const;
  std::optional<std::size_t> scrollTo_;
  float rowHeight_ = 20;
  std::size_t rowsDrawn_ = 0;
  bool focused_ = false;
};

}  // namespace q::studio
