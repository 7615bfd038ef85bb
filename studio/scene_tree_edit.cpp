#include "studio/scene_tree_edit.hpp"

#include <imgui.h>

#include <algorithm>
#include <set>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/schema.hpp"
#include "platform/model/serialized_blocks.hpp"

namespace q::studio {

std::optional<std::string> ImGuiClipboard::read() {
  if (!ImGui::GetCurrentContext()) return std::nullopt;
  const char* t = ImGui::GetClipboardText();
  if (!t) return std::nullopt;
  return std::string(t);
}

bool ImGuiClipboard::write(const std::string& text) {
  if (!ImGui::GetCurrentContext()) return false;
  ImGui::SetClipboardText(text.c_str());
  return true;
}

std::optional<std::string> checkSerializedBlocks(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed) return "Data must be a serialized block message. Format is wrong.";
  return model::BlockSerializer::validateMessage(*parsed);
}

model::Block* SceneTreeEditor::find(const std::string& id) const {
  if (!field_) return nullptr;
  model::Block* found = nullptr;
  model::forEachBlock(field_->blocks, [&](model::Block& b) {
    if (!found && b.id == id && !b.isEntry) found = &b;
  });
  return found;
}

std::vector<model::Block*> SceneTreeEditor::blocksOf(const std::vector<std::string>& ids) const {
  std::vector<model::Block*> out;
  for (const auto& id : ids)
    if (auto* b = find(id)) out.push_back(b);
  return out;
}

std::vector<std::string> SceneTreeEditor::templateNames() const {
  std::vector<std::string> out;
  if (!item_) return out;
  auto list = model::TemplateRegistry::global().getTemplates(item_->templateType(), "Scenegraph");
  if (list.empty()) list = model::TemplateRegistry::global().getTemplates("Scene", "Scenegraph");
  for (const auto& t : list) out.push_back(t->typeName);
  std::sort(out.begin(), out.end());
  return out;
}

TreeEditResult SceneTreeEditor::addChild(const std::string& templateName, const std::vector<TreeRow>& selectedRows) {
  TreeEditResult r;
  if (!item_ || !field_) return {"No scene selected!"};
  auto& reg = model::TemplateRegistry::global();
  auto templ = reg.getTemplate(item_->templateType(), "Scenegraph", templateName);
  if (!templ) templ = reg.getTemplate("Scene", "Scenegraph", templateName);
  if (!templ) return {"Unknown node type: " + templateName};
  if (selectedRows.empty()) return {"Select a node first."};
  for (const auto& row : selectedRows) {
    // Under a sub-node the block goes to the owning block, tagged with it.
    Json subNodeId = row.sub ? Json(row.sub->id) : Json();
    auto block = repo_.createNewBlock(templ, row.block, item_, subNodeId);
    model::Block* added = repo_.addBlockToParent(std::move(block), *row.block);
    if (added) r.select.push_back(added->id);
  }
  return r;
}

TreeEditResult SceneTreeEditor::remove(const std::vector<std::string>& ids, const std::vector<TreeRow>& rows) {
  TreeEditResult r;
  std::set<std::string> removing;
  std::vector<model::Block*> blocks;
  for (const auto& row : rows)
    if (removable(row) && std::find(ids.begin(), ids.end(), row.id()) != ids.end()) {
      removing.insert(std::string(row.id()));
      blocks.push_back(row.block);
    }
  if (blocks.empty()) return {"Nothing that can be removed is selected."};
  // The rows inside a removed branch go with it.
  auto goes = [&](const TreeRow& row) {
    for (model::Block* b = row.block; b; b = b->parent)
      if (removing.count(b->id) && (b != row.block || !row.sub)) return true;
    return false;
  };
  std::optional<std::size_t> focus;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!ids.empty() && rows[i].id() == ids.front()) focus = i;
  std::string next;
  if (focus) {
    for (std::size_t i = *focus + 1; i < rows.size() && next.empty(); ++i)
      if (!goes(rows[i])) next = std::string(rows[i].id());
    for (std::size_t i = *focus; i-- > 0 && next.empty();)
      if (!goes(rows[i])) next = std::string(rows[i].id());
  }
  // Children first would leave stale parents; remove outermost blocks only.
  for (model::Block* b : blocks) {
    bool inside = false;
    for (model::Block* p = b->parent; p; p = p->parent)
      if (removing.count(p->id)) inside = true;
    if (!inside) repo_.removeBlock(*b);
  }
  if (next.empty()) r.clearSelection = true;
  else r.select = {next};
  return r;
}

Task<TreeEditResult> SceneTreeEditor::clone(std::vector<std::string> ids) {
  TreeEditResult r;
  if (!item_ || !field_) co_return TreeEditResult{"No scene selected!"};
  model::BlockSerializer serializer(repo_);
  for (model::Block* b : blocksOf(ids)) {
    if (!b->parent || b->isRoot) continue;
    std::size_t at = 0;
    for (std::size_t i = 0; i < b->parent->blocks.size(); ++i)
      if (b->parent->blocks[i].get() == b) at = i;
    model::PutOptions options;
    options.parentPosition = at + 1;
    model::Block* parent = b->parent;
    std::vector<model::Block*> made = co_await serializer.clone(*b, *field_, parent, item_, std::move(options));
    for (auto* m : made) r.select.push_back(m->id);
  }
  if (r.select.empty()) r.error = "Nothing that can be duplicated is selected.";
  co_return r;
}

TreeEditResult SceneTreeEditor::copy(const std::vector<std::string>& ids, bool cut) {
  if (!item_ || !field_) return {"No scene selected!"};
  auto blocks = blocksOf(ids);
  std::erase_if(blocks, [](model::Block* b) { return b->isRoot; });
  if (blocks.empty()) return {"Nothing that can be copied is selected."};
  model::BlockSerializer serializer(repo_);
  model::GrabOptions g;
  g.withChildren = true;
  g.omitPath = true;
  std::string text = serializer.grab(*item_, *field_, blocks, g);
  cut_ = cut;
  TreeEditResult r;
  if (!clipboard_.write(text)) {
    r.manualText = std::move(text);
    return r;
  }
  r.message = "Copied to clipboard";
  return r;
}

Task<TreeEditResult> SceneTreeEditor::paste(std::vector<std::string> selectedIds, std::optional<std::string> text) {
  if (!item_ || !field_) co_return TreeEditResult{"No scene selected!"};
  if (!text) text = clipboard_.read();
  if (!text) {
    TreeEditResult r;
    r.manualText = "";  // the dialog asks for the text
    r.error = "The clipboard cannot be read.";
    co_return r;
  }
  if (selectedIds.empty()) co_return TreeEditResult{"Select a node to paste into."};
  auto blank = std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) co_return TreeEditResult{"The clipboard is empty."};
  if (auto why = checkSerializedBlocks(*text)) co_return TreeEditResult{*why};
  model::Block* target = find(selectedIds.front());
  if (!target) co_return TreeEditResult{"Select a node to paste into."};
  if (cut_) {
    Json message = *parseJson(*text);
    std::vector<model::Block*> gone;
    for (const auto& entry : message["data"]) {
      if (!entry.is_object() || !entry.contains("block") || !entry["block"].is_object()) continue;
      const Json& id = entry["block"].value("id", Json());
      if (!id.is_string()) continue;
      model::Block* b = find(id.get<std::string>());
      if (!b) continue;
      for (model::Block* p = target; p; p = p->parent)
        if (p == b) co_return TreeEditResult{"Cannot paste a node onto itself or its descendants."};
      gone.push_back(b);
    }
    for (model::Block* b : gone) repo_.removeBlock(*b);
    cut_ = false;
  }
  model::BlockSerializer serializer(repo_);
  TreeEditResult r;
  try {
    std::string t = *text;
    model::PutOptions options;
    std::vector<model::Block*> made = co_await serializer.putText(std::move(t), field_, target, std::move(options));
    for (auto* m : made) r.select.push_back(m->id);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  co_return r;
}

}  // namespace q::studio
