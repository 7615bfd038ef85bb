#include "studio/scene_tree_edit.hpp"

#include <imgui.h>

#include <algorithm>
#include <set>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/api_client.hpp"
#include "platform/client_events.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/stored_form.hpp"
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

namespace q::studio {

namespace {

// The stored key of a block ("Scenegraph[1][0]"): its index at each level.
std::string blockKey(const model::Block& block, const model::FieldInstance& field) {
  std::vector<std::size_t> path;
  // The tree's root block is not stored: its children are "Scenegraph[i]".
  for (const model::Block* b = &block; b && !b->isRoot; b = b->parent) {
    const auto& list = b->parent ? b->parent->blocks : field.blocks;
    std::size_t at = list.size();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].get() == b) at = i;
    path.push_back(at);
  }
  std::string key = "Scenegraph";
  for (auto it = path.rbegin(); it != path.rend(); ++it) key += "[" + std::to_string(*it) + "]";
  return key;
}

// `key` with `prefix` replaced by "Scenegraph[0]" when it is the block's own
// key or one below it ("[1]" must not take "[10]").
std::optional<std::string> rebase(const std::string& key, const std::string& prefix) {
  if (key.compare(0, prefix.size(), prefix) != 0 || key.size() == prefix.size()) return std::nullopt;
  const char next = key[prefix.size()];
  if (next != '#' && next != '-' && next != '[') return std::nullopt;
  return "Scenegraph[0]" + key.substr(prefix.size());
}

std::string idOf(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_object()) {
    auto it = answer.find("_id");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

Json identityTransform() {
  return Json{{"position", {{"x", 0}, {"y", 0}, {"z", 0}}},
              {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}},
              {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
}

}  // namespace

Task<TreeEditResult> SceneTreeEditor::createPrefab(ApiClient& api, std::string blockId, std::string name, bool replace,
                                                   std::string gameId, std::string* createdId) {
  auto b0 = name.find_first_not_of(" \t\r\n"), b1 = name.find_last_not_of(" \t\r\n");
  name = b0 == std::string::npos ? std::string() : name.substr(b0, b1 - b0 + 1);
  if (name.empty()) co_return TreeEditResult{"Please enter a name first."};
  if (!item_ || !field_) co_return TreeEditResult{"No scene selected!"};
  model::Block* block = find(blockId);
  if (!block || block->isRoot) co_return TreeEditResult{"Select one node to make a prefab of."};

  // The subtree's stored keys and links, moved to the prefab's root.
  const std::string prefix = blockKey(*block, *field_);
  model::FlatForm flat = model::flattenContent(*item_, false);
  Json attributes = Json::object(), links = Json::array();
  for (auto& [key, value] : flat.attributes.items())
    if (auto k = rebase(key, prefix)) attributes[*k] = value;
  for (const Json& link : flat.links) {
    if (!link.is_object() || !link.contains("usage") || !link["usage"].is_string()) continue;
    if (auto k = rebase(link["usage"].get<std::string>(), prefix)) {
      Json moved = link;
      moved["usage"] = *k;
      links.push_back(std::move(moved));
    }
  }
  Json transform = attributes.contains("Scenegraph[0]->Transform") ? attributes["Scenegraph[0]->Transform"]
                                                                   : identityTransform();
  attributes["Scenegraph[0]->Transform"] = identityTransform();

  std::string targetId;
  try {
    std::string folder;
    int visibility = 1;
    if (!gameId.empty()) {
      Json game = co_await api.getItem(gameId);
      if (game.contains("folder")) folder = game["folder"].is_string() ? game["folder"].get<std::string>() : idOf(game["folder"]);
      if (game.contains("visibility") && game["visibility"].is_number_integer()) visibility = game["visibility"].get<int>();
    }
    if (folder.empty()) {
      Json home = co_await api.getHomeFolder();
      folder = idOf(home);
    }
    std::vector<std::string> path;
    static const char* const kLevels[] = {"resources", "prefabs"};
    for (const char* level : kLevels) {
      Json record = {{"name", level}, {"parent", folder}, {"returnIfExists", true}};
      Json made = co_await api.createFolder(std::move(record));
      folder = idOf(made);
      if (folder.empty()) throw RuntimeException(std::string("Cannot create the folder ") + level);
      path.insert(path.begin(), folder);
    }
    Json record = {{"name", name},           {"type", "Prefab"},  {"folder", folder},
                   {"visibility", visibility}, {"attributes", attributes}, {"links", links},
                   {"fixNameCollisions", true}};
    Json created = co_await api.createItem(std::move(record));
    targetId = idOf(created);
    if (targetId.empty()) throw RuntimeException("The service answered no item id");
    // The asset view lists the new item (deepest folder first).
    api.eventBus().emitSync(FolderChanged{path});
  } catch (const std::exception& e) {
    co_return TreeEditResult{e.what()};
  }
  if (createdId) *createdId = targetId;

  TreeEditResult r;
  r.message = "The prefab was created successfully";
  if (!replace) co_return r;
  model::PreparedItem* prefab = co_await repo_.loadItem(targetId);
  // The scene may have changed while the requests ran.
  block = find(blockId);
  if (!prefab || !block || !block->parent) {
    r.error = "Could not load prefab item!";
    co_return r;
  }
  model::Block* parent = block->parent;
  std::size_t at = 0;
  for (std::size_t i = 0; i < parent->blocks.size(); ++i)
    if (parent->blocks[i].get() == block) at = i;
  auto& reg = model::TemplateRegistry::global();
  auto templ = reg.getTemplate(item_->templateType(), "Scenegraph", "Prefab");
  if (!templ) templ = reg.getTemplate("Scene", "Scenegraph", "Prefab");
  if (!templ) {
    r.error = "Unknown node type: Prefab";
    co_return r;
  }
  repo_.removeBlock(*block);
  model::Block* added = repo_.addBlockToParent(repo_.createNewBlock(templ, parent, item_), *parent, at);
  if (!added) {
    r.error = "Could not add the Prefab node";
    co_return r;
  }
  if (auto* f = added->findField("Prefab")) repo_.setLinkValue(*f, prefab);
  if (auto* f = added->findField("Transform")) repo_.setFieldValue(*f, transform);
  r.select = {added->id};
  co_return r;
}

}  // namespace q::studio
