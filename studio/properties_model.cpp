#include "studio/properties_model.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace q::studio {

namespace {

bool hasEditableField(model::PreparedItem& item) {
  const model::FieldGroup& group = item.fieldInstances;
  return std::any_of(group.fields.begin(), group.fields.end(), [](const model::FieldInstance& f) {
    auto k = f.type();
    return k == model::FieldKind::Attribute || k == model::FieldKind::Link || k == model::FieldKind::List ||
           k == model::FieldKind::Tree;
  });
}

struct StackBuilder {
  const std::vector<model::Block*>& selected;
  int maxDepth;
  std::vector<StackEntry> out;
  std::set<const model::PreparedItem*> seen;

  void take(model::PreparedItem* item, int depth) {
    if (!item || !seen.insert(item).second) return;
    // A package is judged by its content item.
    model::PreparedItem* judged = item->isPackaged && item->packageItem ? item->packageItem : item;
    if (!hasEditableField(*judged) && !hasEditableField(*item)) return;
    out.push_back({item, depth});
    if (depth >= maxDepth) return;
    follow(item->fieldInstances, depth);
  }
  void follow(model::FieldGroup& group, int depth) {
    for (auto& f : group.fields) {
      switch (f.type()) {
        case model::FieldKind::Link:
          if (f.linked) take(f.linked, depth + 1);
          break;
        case model::FieldKind::List:
          for (auto& entry : f.blocks) follow(entry->fields, depth);
          break;
        case model::FieldKind::Tree:
          model::forEachBlock(f.blocks, [&](model::Block& b) {
            if (std::find(selected.begin(), selected.end(), &b) != selected.end()) follow(b.fields, depth);
          });
          break;
        default: break;
      }
    }
  }
};

}  // namespace

std::vector<StackEntry> buildItemStack(model::PreparedItem* edited, const std::vector<model::Block*>& selectedBlocks) {
  if (!edited) return {};
  StackBuilder b{selectedBlocks, edited->type == "Scene" ? 4 : 3, {}, {}};
  b.take(edited, 0);
  // The edited item is always the first tab, even with nothing to edit.
  if (b.out.empty() || b.out.front().item != edited) b.out.insert(b.out.begin(), {edited, 0});
  return b.out;
}

// ---------------------------------------------------------------- history

void ItemHistory::visit(const std::string& id) {
  if (id == current_) return;
  if (!current_.empty() && (back_.empty() || back_.back() != current_)) back_.push_back(current_);
  forward_.clear();
  current_ = id;
}

std::string ItemHistory::back() {
  if (back_.empty()) return {};
  if (!current_.empty()) forward_.push_back(current_);
  current_ = back_.back();
  back_.pop_back();
  return current_;
}

std::string ItemHistory::forward() {
  if (forward_.empty()) return {};
  if (!current_.empty()) back_.push_back(current_);
  current_ = forward_.back();
  forward_.pop_back();
  return current_;
}

// ---------------------------------------------------------------- several blocks

CommonValue commonValue(const std::vector<const Json*>& values) {
  CommonValue out;
  if (values.empty()) return out;
  const Json& first = *values.front();
  if (std::all_of(values.begin(), values.end(), [&](const Json* v) { return *v == first; })) {
    out.value = first;
    return out;
  }
  out.mixed = true;
  if (!std::all_of(values.begin(), values.end(), [](const Json* v) { return v->is_object(); })) return out;
  out.value = Json::object();
  for (auto it = first.begin(); it != first.end(); ++it) {
    std::vector<const Json*> column;
    bool everywhere = true;
    for (const Json* v : values) {
      auto f = v->find(it.key());
      if (f == v->end()) {
        everywhere = false;
        break;
      }
      column.push_back(&*f);
    }
    out.value[it.key()] = everywhere ? commonValue(column).value : Json();
  }
  return out;
}

Json mergeWrite(const Json& current, const Json& next) {
  if (!current.is_object() || !next.is_object()) return next;
  Json out = current;
  for (auto it = next.begin(); it != next.end(); ++it) {
    if (it->is_null()) continue;  // differed: each block keeps its own
    auto mine = out.find(it.key());
    out[it.key()] = mine != out.end() ? mergeWrite(*mine, *it) : *it;
  }
  return out;
}

std::vector<SharedField> sharedFields(const std::vector<model::Block*>& blocks) {
  std::vector<SharedField> out;
  if (blocks.empty()) return out;
  struct Group {
    SharedField separator;
    std::vector<SharedField> fields;
  };
  std::vector<Group> groups;
  std::ptrdiff_t open = -1;  // index: the list grows
  std::map<std::string, int> seen;  // occurrences of a name so far
  auto nth = [](model::Block& b, const std::string& name, int k) -> model::FieldInstance* {
    for (auto& f : b.fields.fields)
      if (f.name() == name && k-- == 0) return &f;
    return nullptr;
  };
  for (auto& f : blocks.front()->fields.fields) {
    const auto kind = f.type();
    if (kind != model::FieldKind::Attribute && kind != model::FieldKind::Link && kind != model::FieldKind::Separator)
      continue;
    const int k = seen[f.name()]++;
    SharedField row;
    row.name = f.name();
    row.displayName = f.displayName();
    row.separator = kind == model::FieldKind::Separator;
    bool shared = true, sameLabel = true;
    for (model::Block* b : blocks) {
      model::FieldInstance* g = nth(*b, f.name(), k);
      if (!g || g->hidden() != f.hidden() || g->datatype() != f.datatype() ||
          (g->type() == model::FieldKind::Separator) != row.separator) {
        shared = false;
        break;
      }
      if (g->displayName() != f.displayName()) sameLabel = false;
      row.fields.push_back(g);
    }
    if (!shared) continue;
    if (row.separator) {
      if (sameLabel) {
        groups.push_back({row, {}});
        open = static_cast<std::ptrdiff_t>(groups.size()) - 1;
      } else if (open >= 0 && !groups[static_cast<std::size_t>(open)].separator.generated) {
        open = -1;
      }
      continue;
    }
    if (open < 0) {
      SharedField gen;
      gen.name = "SharedFields_Gen";
      gen.displayName = "Shared Fields";
      gen.separator = gen.generated = true;
      groups.push_back({gen, {}});
      open = static_cast<std::ptrdiff_t>(groups.size()) - 1;
    }
    groups[static_cast<std::size_t>(open)].fields.push_back(std::move(row));
  }
  // Generated groups go last; empty ones go.
  std::stable_partition(groups.begin(), groups.end(), [](const Group& g) { return !g.separator.generated; });
  for (auto& g : groups) {
    if (g.separator.generated && g.fields.empty()) continue;
    out.push_back(g.separator);
    for (auto& r : g.fields) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace q::studio
