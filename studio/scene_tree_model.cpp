#include "studio/scene_tree_model.hpp"

#include <algorithm>
#include <cctype>

#include "engine/scene/sg_item.hpp"

namespace q::studio {

std::string_view TreeRow::id() const { return sub ? std::string_view(sub->id) : std::string_view(block->id); }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool flagField(model::Block& b, std::string_view name) {
  auto* f = b.findField(name);
  return !f || !f->value.is_boolean() || f->value.get<bool>();
}

const char* subKind(engine::SubNodeType t) {
  switch (t) {
    case engine::SubNodeType::SgItem: return "SgItem";
    case engine::SubNodeType::Object3D: return "Object3D";
  }
  return "Unknown";
}

}  // namespace

NodeLabel labelOf(const TreeRow& row) {
  NodeLabel l;
  if (row.sub) {
    l.title = row.sub->name.empty() ? row.sub->id : row.sub->name;
    l.type = "SubNode<" + (row.sub->subType.empty() ? std::string(subKind(row.sub->type)) : row.sub->subType) + ">";
    l.cssClass = "treeNodeItemNode";
    return l;
  }
  model::Block& b = *row.block;
  std::string name, mainItemName;
  if (auto* f = b.findField("Name"); f && f->value.is_string()) name = f->value.get<std::string>();
  for (auto& f : b.fields.fields)
    if (f.isLink()) {
      if (f.linked) mainItemName = f.linked->name;
      break;
    }
  l.active = flagField(b, "Active");
  l.rendered = flagField(b, "Rendered");
  l.scriptCount = static_cast<int>(b.scripts.size());
  l.title = !name.empty() ? name : !mainItemName.empty() ? "<" + mainItemName + ">" : b.displayName;
  // The root stands for the scene itself.
  if (row.isRoot && name.empty()) l.title = b.item && !b.item->name.empty() ? b.item->name : "Scene";
  if (l.title.empty()) l.title = b.type;
  if (!l.active) l.suffixes += " (Disabled) ";
  if (!l.rendered) l.suffixes += " (Invisible) ";
  if (l.scriptCount == 1) l.suffixes += " (1 Script) ";
  if (l.scriptCount > 1) l.suffixes += " (" + std::to_string(l.scriptCount) + " Scripts) ";
  l.type = row.isRoot ? "Scene" : b.type;
  if (!l.active) l.cssClass = "itemInactive";
  else if (b.type == "Lightsource") l.cssClass = "treeNodeLightsource";
  else if (b.type == "Group") l.cssClass = "treeNodeGroup";
  else if (b.type == "Camera") l.cssClass = "treeNodeCamera";
  else if (b.type == "ItemNode") l.cssClass = "treeNodeItemNode";
  else l.cssClass = "treeNodeDefault";
  return l;
}

// ---------------------------------------------------------------- the model

void SceneTreeModel::setRoots(std::vector<std::unique_ptr<model::Block>>* roots) {
  roots_ = roots;
  dirty_ = true;
}

void SceneTreeModel::setSubNodes(SubNodeMap map) {
  subNodes_ = std::move(map);
  dirty_ = true;
}

void SceneTreeModel::childrenOf(model::Block* block, const engine::SubNode* sub, std::vector<Child>& out) const {
  if (sub) {
    for (const auto& c : sub->children) out.push_back({block, &c});
    for (auto& b : block->blocks)
      if (b->subNodeId.is_string() && b->subNodeId.get_ref<const std::string&>() == sub->id)
        out.push_back({b.get(), nullptr});
    return;
  }
  const std::vector<engine::SubNode>* subs = nullptr;
  if (!subNodes_.empty())
    if (auto it = subNodes_.find(block); it != subNodes_.end()) subs = it->second;
  if (subs)
    for (const auto& s : *subs) out.push_back({block, &s});
  for (auto& b : block->blocks) {
    // Blocks hung under one of this model's sub-nodes show there instead.
    if (subs && b->subNodeId.is_string()) {
      bool found = false;
      std::function<void(const std::vector<engine::SubNode>&)> walk = [&](const std::vector<engine::SubNode>& list) {
        for (const auto& s : list) {
          if (found) return;
          if (s.id == b->subNodeId.get_ref<const std::string&>()) found = true;
          else walk(s.children);
        }
      };
      walk(*subs);
      if (found) continue;
    }
    out.push_back({b.get(), nullptr});
  }
}

bool SceneTreeModel::hasChildren(model::Block* block, const engine::SubNode* sub) const {
  if (sub) {
    if (!sub->children.empty()) return true;
    for (auto& b : block->blocks)
      if (b->subNodeId.is_string() && b->subNodeId.get_ref<const std::string&>() == sub->id) return true;
    return false;
  }
  if (!block->blocks.empty()) return true;
  if (subNodes_.empty()) return false;
  auto it = subNodes_.find(block);
  return it != subNodes_.end() && it->second && !it->second->empty();
}

TreeRow SceneTreeModel::makeRow(model::Block* block, const engine::SubNode* sub, std::uint32_t depth, bool all) const {
  TreeRow r;
  r.block = block;
  r.sub = sub;
  r.depth = depth;
  r.isRoot = !sub && depth == 0;
  r.hasChildren = hasChildren(block, sub);
  r.expanded = r.hasChildren && (all || r.isRoot || isExpanded(r.id()));
  return r;
}

void SceneTreeModel::listBelow(model::Block* block, const engine::SubNode* sub, std::uint32_t depth,
                               std::vector<TreeRow>& out, bool all) const {
  // An explicit stack: scenes may nest deeper than the call stack allows.
  struct Frame {
    std::vector<Child> kids;
    std::size_t next = 0;
    std::uint32_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({{}, 0, depth});
  childrenOf(block, sub, stack.back().kids);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.kids.size()) {
      stack.pop_back();
      continue;
    }
    Child c = f.kids[f.next++];
    const std::uint32_t d = f.depth;
    out.push_back(makeRow(c.block, c.sub, d, all));
    if (out.back().expanded) {
      Frame child{{}, 0, d + 1};
      childrenOf(c.block, c.sub, child.kids);
      stack.push_back(std::move(child));
    }
  }
}

void SceneTreeModel::rebuild() {
  dirty_ = false;
  ++fullRebuilds_;
  rows_.clear();
  if (roots_)
    for (auto& root : *roots_) {
      rows_.push_back(makeRow(root.get(), nullptr, 0, false));
      if (rows_.back().expanded) listBelow(root.get(), nullptr, 1, rows_, false);
    }
  if (searching()) runSearch();
}

const std::vector<TreeRow>& SceneTreeModel::rows() {
  if (dirty_) rebuild();
  return searching() ? found_ : rows_;
}

bool SceneTreeModel::isExpanded(std::string_view id) const {
  auto it = expand_.find(std::string(id));
  return it != expand_.end() && it->second;
}

void SceneTreeModel::setExpandTable(std::map<std::string, bool> table) {
  expand_ = std::move(table);
  dirty_ = true;
}

void SceneTreeModel::setExpanded(std::size_t index, bool open) {
  auto& list = searching() ? found_ : rows_;
  if (index >= list.size()) return;
  TreeRow row = list[index];
  if (!row.hasChildren || row.isRoot) return;
  expand_[std::string(row.id())] = open;
  if (searching()) {
    runSearch();
    return;
  }
  if (row.expanded == open) return;
  // Replace the row's branch: collapsed branches hold no rows at all.
  std::size_t end = index + 1;
  while (end < rows_.size() && rows_[end].depth > row.depth) ++end;
  rows_[index].expanded = open;
  if (!open) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index + 1), rows_.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  // Listed at the end and rotated into place: no second buffer.
  const std::size_t before = rows_.size();
  listBelow(row.block, row.sub, row.depth + 1, rows_, false);
  std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(index + 1), rows_.begin() + static_cast<std::ptrdiff_t>(before),
              rows_.end());
}

void SceneTreeModel::expandAncestorsOf(std::string_view id) {
  model::Block* b = findBlock(id);
  bool changed = false;
  for (model::Block* p = b ? b->parent : nullptr; p && !p->isRoot; p = p->parent) {
    auto& flag = expand_[p->id];
    if (!flag) changed = true;
    flag = true;
    // A block under a sub-node: that sub-node opens too.
    if (p->parent && b->subNodeId.is_string()) expand_[b->subNodeId.get<std::string>()] = true;
  }
  if (changed) dirty_ = true;
}

model::Block* SceneTreeModel::findBlock(std::string_view id) const {
  if (!roots_) return nullptr;
  std::vector<model::Block*> stack;
  for (auto& r : *roots_) stack.push_back(r.get());
  while (!stack.empty()) {
    model::Block* b = stack.back();
    stack.pop_back();
    if (b->id == id) return b;
    for (auto& c : b->blocks) stack.push_back(c.get());
  }
  return nullptr;
}

std::optional<std::size_t> SceneTreeModel::indexOf(std::string_view id) {
  const auto& list = rows();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id() == id) return i;
  return std::nullopt;
}

std::string SceneTreeModel::parentIdOf(const TreeRow& row) const {
  if (row.isRoot) return {};
  if (row.sub) return row.block->id;  // nested sub-nodes answer the owning block
  model::Block* p = row.block->parent;
  if (!p) return {};
  if (row.block->subNodeId.is_string() && subNodes_.count(p)) return row.block->subNodeId.get<std::string>();
  return p->id;
}

// Re-lists the branch of the block with this id, if it is shown open.
bool SceneTreeModel::relist(std::string_view blockId) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    TreeRow& row = rows_[i];
    if (row.sub || row.block->id != blockId) continue;
    std::size_t end = i + 1;
    while (end < rows_.size() && rows_[end].depth > row.depth) ++end;
    row.hasChildren = hasChildren(row.block, nullptr);
    row.expanded = row.hasChildren && (row.isRoot || isExpanded(row.id()));
    std::vector<TreeRow> below;
    if (row.expanded) listBelow(row.block, nullptr, row.depth + 1, below, false);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i + 1), rows_.begin() + static_cast<std::ptrdiff_t>(end));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i + 1), below.begin(), below.end());
    return true;
  }
  return false;
}

bool SceneTreeModel::applyChange(const model::ChangeRecord& r) {
  if (r.list != model::ListKind::blocks) return true;
  if (dirty_) return true;  // the next rebuild lists it anyway
  switch (r.type) {
    case model::ChangeType::arraySpliceAdd:
    case model::ChangeType::arraySpliceRemove:
    case model::ChangeType::arraySetValue:
      // A parent inside a closed branch, or in another tree, shows nothing new.
      relist(r.elementId);
      break;
    case model::ChangeType::arrayMoveToArray:
      relist(r.elementId);
      if (r.block && r.block->parent) relist(r.block->parent->id);
      break;
    default: return true;
  }
  if (searching()) runSearch();
  return true;
}

// ---------------------------------------------------------------- search

void SceneTreeModel::setSearch(std::string text) {
  auto blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  search_ = blank ? std::string() : std::move(text);
  if (searching()) runSearch();
  else found_.clear();
}

void SceneTreeModel::runSearch() {
  found_.clear();
  if (!roots_) return;
  const std::string needle = lower(search_);
  // Everything, open, then keep matches and their ancestors.
  std::vector<TreeRow> all;
  for (auto& root : *roots_) {
    all.push_back(makeRow(root.get(), nullptr, 0, true));
    listBelow(root.get(), nullptr, 1, all, true);
  }
  std::vector<char> keep(all.size(), 0);
  std::vector<std::size_t> path;  // indices of the current ancestors
  for (std::size_t i = 0; i < all.size(); ++i) {
    while (!path.empty() && all[path.back()].depth >= all[i].depth) path.pop_back();
    NodeLabel l = labelOf(all[i]);
    std::string shown = l.title;
    if (!all[i].sub) {
      auto* f = all[i].block->findField("Name");
      if (!(f && f->value.is_string() && !f->value.get_ref<const std::string&>().empty()))
        shown = all[i].block->displayName;
    }
    if (lower(shown).find(needle) != std::string::npos || lower(l.type).find(needle) != std::string::npos) {
      keep[i] = 1;
      for (auto p : path) keep[p] = 1;
    }
    path.push_back(i);
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    if (keep[i]) {
      TreeRow r = all[i];
      // Open only where a kept row follows below it.
      r.expanded = i + 1 < all.size() && all[i + 1].depth > r.depth && keep[i + 1];
      if (!r.expanded) {
        for (std::size_t j = i + 1; j < all.size() && all[j].depth > r.depth; ++j)
          if (keep[j]) {
            r.expanded = true;
            break;
          }
      }
      found_.push_back(r);
    }
}

// ---------------------------------------------------------------- selection

void TreeSelection::set(std::vector<std::string> ids) {
  ids_.clear();
  set_.clear();
  for (auto& id : ids)
    if (set_.insert(id).second) ids_.push_back(std::move(id));
  if (ids_.empty()) anchor_.clear();
  else if (!set_.count(anchor_)) anchor_ = ids_.front();
}

bool TreeSelection::click(const std::vector<TreeRow>& rows, std::size_t index, bool shift, bool ctrl,
                          bool multiselect) {
  if (index >= rows.size()) return false;
  const std::string id(rows[index].id());
  auto before = ids_;
  std::optional<std::size_t> anchorAt;
  if (!anchor_.empty())
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id() == anchor_) anchorAt = i;
  if (shift && multiselect && anchorAt) {
    std::size_t a = std::min(*anchorAt, index), b = std::max(*anchorAt, index);
    std::vector<std::string> range;
    for (std::size_t i = a; i <= b; ++i) range.emplace_back(rows[i].id());
    std::string keep = anchor_;
    set(std::move(range));
    anchor_ = keep;
  } else if (ctrl && multiselect && !anchor_.empty()) {
    std::vector<std::string> next = ids_;
    auto it = std::find(next.begin(), next.end(), id);
    if (it != next.end()) next.erase(it);
    else next.push_back(id);
    set(std::move(next));
    anchor_ = id;
  } else {
    set({id});
    anchor_ = id;
  }
  return before != ids_;
}

bool TreeSelection::navigate(SceneTreeModel& model, Nav nav) {
  const auto& rows = model.rows();
  if (rows.empty()) return false;
  std::optional<std::size_t> at;
  if (!ids_.empty()) at = model.indexOf(ids_.front());
  switch (nav) {
    case Nav::Up:
      if (!at || *at == 0) return false;
      set({std::string(rows[*at - 1].id())});
      anchor_ = ids_.front();
      return true;
    case Nav::Down:
      if (!at) {
        set({std::string(rows.front().id())});
        anchor_ = ids_.front();
        return true;
      }
      if (*at + 1 >= rows.size()) return false;
      set({std::string(rows[*at + 1].id())});
      anchor_ = ids_.front();
      return true;
    case Nav::Expand:
      if (!at || !rows[*at].hasChildren || rows[*at].expanded) return false;
      model.setExpanded(*at, true);
      return false;
    case Nav::Collapse: {
      if (!at) return false;
      if (rows[*at].expanded && !rows[*at].isRoot) {
        model.setExpanded(*at, false);
        return false;
      }
      std::string parent = model.parentIdOf(rows[*at]);
      if (parent.empty()) return false;
      set({parent});
      anchor_ = parent;
      return true;
    }
  }
  return false;
}

void TreeSelection::retain(const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> next;
  for (auto& id : ids_)
    if (keep(id)) next.push_back(id);
  if (next.size() != ids_.size()) set(std::move(next));
}

}  // namespace q::studio
