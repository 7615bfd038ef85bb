#include "studio/scene_tree_view.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "engine/scene/sg_item.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"

namespace q::studio {

namespace {

ImU32 colourOf(const std::string& cssClass) {
  if (cssClass == "itemInactive") return IM_COL32(130, 130, 130, 255);
  if (cssClass == "treeNodeLightsource") return IM_COL32(240, 200, 80, 255);
  if (cssClass == "treeNodeGroup") return IM_COL32(120, 180, 240, 255);
  if (cssClass == "treeNodeCamera") return IM_COL32(200, 140, 240, 255);
  if (cssClass == "treeNodeItemNode") return IM_COL32(120, 220, 160, 255);
  return IM_COL32(220, 220, 220, 255);
}

// Index of the row's block among its parent's blocks.
std::size_t indexInParent(const TreeRow& row) {
  const auto& list = row.block->parent->blocks;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == row.block) return i;
  return list.size();
}

}  // namespace

std::string SceneTreeView::payloadFor(SceneTreeModel& model, TreeSelection& selection, const TreeRow& row) const {
  // The whole selection when the dragged row is part of it, else the row.
  std::vector<std::string> ids;
  if (selection.contains(row.id())) ids = selection.ids();
  else ids = {std::string(row.id())};
  Json list = Json::array();
  for (const auto& id : ids) {
    model::Block* b = model.findBlock(id);
    if (!b || b->isRoot) continue;
    list.push_back(Json{{"id", id}, {"folder", b->parent ? Json(b->parent->id) : Json()}, {"type", b->type},
                        {"elementType", "ScenegraphNode"}});
  }
  return list.dump();
}

void SceneTreeView::draw(SceneTreeModel& model, TreeSelection& selection, ImVec2 size, const TreeViewHooks& hooks) {
  rowsDrawn_ = 0;
  ImGui::BeginChild("rows", size, false, ImGuiWindowFlags_HorizontalScrollbar);
  focused_ = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
  const auto& rows = model.rows();
  rowHeight_ = ImGui::GetTextLineHeightWithSpacing();
  const float indent = ImGui::GetFontSize() * 0.9f;
  if (scrollTo_ && *scrollTo_ < rows.size()) {
    const float y = static_cast<float>(*scrollTo_) * rowHeight_;
    const float top = ImGui::GetScrollY(), h = ImGui::GetWindowHeight();
    if (y < top || y + rowHeight_ > top + h) ImGui::SetScrollY(std::max(0.0f, y - h / 2));
    scrollTo_.reset();
  }
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), rowHeight_);
  // A click or drop may change the rows; finish the frame on a copy of the
  // action and apply it after the loop.
  std::optional<std::size_t> clicked, toggled;
  bool clickShift = false, clickCtrl = false;
  std::function<void()> dropped;
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const TreeRow& row = rows[static_cast<std::size_t>(i)];
      ++rowsDrawn_;
      ImGui::PushID(i);
      const std::string id(row.id());
      const NodeLabel label = labelOf(row);
      const float x0 = ImGui::GetCursorPosX() + indent * static_cast<float>(row.depth);
      ImGui::SetCursorPosX(x0);
      const bool canToggle = row.hasChildren && !row.isRoot;
      const bool selected = selection.contains(id);
      ImGui::PushStyleColor(ImGuiCol_Text, colourOf(label.cssClass));
      // Room for the expander before the title.
      const std::string text = "    " + label.title + label.suffixes;
      bool hit = ImGui::Selectable((text + "##row").c_str(), selected,
                                   ImGuiSelectableFlags_AllowDoubleClick,
                                   ImVec2(0, rowHeight_ - ImGui::GetStyle().ItemSpacing.y));
      ImGui::PopStyleColor();
      const ImVec2 itemMin = ImGui::GetItemRectMin();
      ui::probeLastItem(label.title, "treeNode", text, selected ? "selected" : "");
      // The expander sits at the row's start: a click there opens or closes.
      const ImVec2 arrowMin(itemMin.x, itemMin.y), arrowMax(itemMin.x + indent, itemMin.y + rowHeight_);
      if (canToggle) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 c(arrowMin.x + indent / 2, arrowMin.y + rowHeight_ / 2);
        const float s = ImGui::GetFontSize() * 0.25f;
        ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
        if (row.expanded) dl->AddTriangleFilled({c.x - s, c.y - s / 2}, {c.x + s, c.y - s / 2}, {c.x, c.y + s}, col);
        else dl->AddTriangleFilled({c.x - s / 2, c.y - s}, {c.x + s, c.y}, {c.x - s / 2, c.y + s}, col);
        if (ui::KitContext& k = ui::kit(); k.probe)
          k.probe->record({ui::idPath("expand:" + label.title), "button", row.expanded ? "-" : "+", "",
                           {arrowMin.x, arrowMin.y, indent, rowHeight_}, true});
      }
      const bool onArrow = ImGui::GetIO().MousePos.x < arrowMax.x;
      if (hit && canToggle && onArrow) {
        toggled = static_cast<std::size_t>(i);
        hit = false;
      }
      if (hit) {
        clicked = static_cast<std::size_t>(i);
        clickShift = ImGui::GetIO().KeyShift;
        clickCtrl = ImGui::GetIO().KeyCtrl;
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && hooks.doubleClick) hooks.doubleClick(id);
      }
      // The type, grey and right-aligned.
      {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 tsize = ImGui::CalcTextSize(label.type.c_str());
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        dl->AddText({right - tsize.x - 4, ImGui::GetItemRectMin().y}, IM_COL32(140, 140, 140, 255),
                    label.type.c_str());
      }
      if (ImGui::BeginPopupContextItem("context")) {
        if (!selected) {
          clicked = static_cast<std::size_t>(i);
        }
        if (hooks.contextMenu && hooks.allowEdit) hooks.contextMenu(row);
        ImGui::EndPopup();
      }
      // Dragging: the root and sub-nodes stay put.
      if (hooks.allowEdit && !row.isRoot && !row.sub &&
          ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        std::string payload = payloadFor(model, selection, row);
        ImGui::SetDragDropPayload(kDraggedNodes, payload.c_str(), payload.size() + 1);
        ImGui::TextUnformatted(label.title.c_str());
        ImGui::EndDragDropSource();
      }
      if (hooks.allowEdit && ImGui::BeginDragDropTarget()) {
        const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
        const float my = ImGui::GetIO().MousePos.y, h = mx.y - mn.y;
        // Near the top edge: before this row; near the bottom of a closed
        // row: after it. Elsewhere the node itself.
        int where = 0;  // -1 before, +1 after
        if (!row.isRoot && !row.sub && row.block->parent) {
          if (my < mn.y + h * 0.25f) where = -1;
          else if (my > mx.y - h * 0.25f && !row.expanded) where = 1;
        }
        ImGuiDragDropFlags f = where ? ImGuiDragDropFlags_AcceptNoDrawDefaultRect : 0;
        if (where) {
          const float y = where < 0 ? mn.y : mx.y;
          ImGui::GetWindowDrawList()->AddLine({mn.x, y}, {mx.x, y}, ImGui::GetColorU32(ImGuiCol_DragDropTarget), 2);
        }
        if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kDraggedNodes, f)) {
          std::string json(static_cast<const char*>(p->Data), static_cast<std::size_t>(std::max(0, p->DataSize - 1)));
          if (where && hooks.dropOnDivider) {
            std::size_t at = indexInParent(row) + (where > 0 ? 1 : 0);
            dropped = [&hooks, json, parent = row.block->parent->id, at] { hooks.dropOnDivider(json, parent, at); };
          } else if (!where && hooks.dropOnNode) {
            dropped = [&hooks, json, row] { hooks.dropOnNode(json, row); };
          }
        }
        ImGui::EndDragDropTarget();
      }
      ImGui::PopID();
    }
  }
  clipper.End();
  ImGui::EndChild();
  // Drops change the blocks and so the rows: only once the rows are drawn.
  if (dropped) {
    dropped();
    return;
  }
  if (toggled) {
    const TreeRow r = model.rows()[*toggled];
    model.setExpanded(*toggled, !r.expanded);
  } else if (clicked) {
    if (selection.click(model.rows(), *clicked, clickShift, clickCtrl) && hooks.selectionChanged)
      hooks.selectionChanged();
  }
}

}  // namespace q::studio
