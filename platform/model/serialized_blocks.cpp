/*
 * Copies blocks of a tree field to and from JSON messages of type "serializedBlocks", each data
 * entry carrying the item id, field name, tree path and a block record. grabRecord builds the
 * records through serializeBlock and serializeFields. putImpl checks a message, finds the owner
 * item, tree field and parent block for each entry, rebuilds the block with makeFromEntry and
 * hands it to the ItemRepo. makeFromEntry creates blocks from TemplateRegistry templates, fills
 * them through applyFields, loads linked and script items, and collects a map from old to new
 * block ids for remapping script references. clone is a grab followed by a put.
 */
#include "platform/model/serialized_blocks.hpp"

#include <map>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/item_repo.hpp"

namespace q::model {
namespace {

Json serializeFields(const FieldGroup& group);

Json serializeBlock(const Block& b, bool withChildren) {
  // A block with an empty type is written as "Group", so the record always has a type and putImpl
  // does not skip it.
  Json out = {{"id", b.id}, {"type", b.type.empty() ? std::string("Group") : b.type}};
  out["fields"] = serializeFields(b.fields);
  Json scripts = Json::array();
  for (auto& s : b.scripts) {
    Json fields = Json::array();
    for (auto& f : s->fields) fields.push_back({{"name", f->name}, {"value", f->value}});
    scripts.push_back({{"item", s->itemId}, {"fields", std::move(fields)}});
  }
  out["scripts"] = std::move(scripts);
  Json children = Json::array();
  // Without withChildren the record still has an empty children array, so the pasted block arrives
  // without descendants.
  if (withChildren)
    for (auto& c : b.blocks) children.push_back(serializeBlock(*c, true));
  out["children"] = std::move(children);
  return out;
}

Json serializeFields(const FieldGroup& group) {
  Json fields = Json::array();
  for (auto& f : group.fields) {
    switch (f.type()) {
      // Separators are written with their type only so that applyFields can recognise and skip
      // them.
      case FieldKind::Separator:
        fields.push_back({{"name", f.name()}, {"type", "Separator"}});
        break;
      case FieldKind::Link:
        // A link travels as its stored value under "linkto"; the linked item itself is resolved
        // again when pasting.
        fields.push_back({{"name", f.name()}, {"linkto", f.value}});
        break;
      case FieldKind::Attribute:
        if (f.fieldSpec->storesValue()) fields.push_back({{"name", f.name()}, {"value", f.value}});
        break;
      case FieldKind::List: {
        // Lists inside a block travel as their entries' fields.
        Json entries = Json::array();
        for (auto& e : f.blocks) entries.push_back(serializeFields(e->fields));
        fields.push_back({{"name", f.name()}, {"type", "List"}, {"entries", std::move(entries)}});
        break;
      }
      // Tree, NodeGraph and Label fields are not written, so pasting leaves such fields of the new
      // block as the template made them.
      default:
        break;
    }
  }
  return fields;
}

std::string pathOf(const Block& b) {
  std::vector<std::size_t> idx;
  const Block* cur = &b;
  // Climbs to the root and records the block's index among its siblings at each level, then
  // reverses the indices. For example, the second child of the third child of the root gives
  // "/0/2/1".
  while (cur->parent) {
    const auto& siblings = cur->parent->blocks;
    for (std::size_t i = 0; i < siblings.size(); ++i)
      if (siblings[i].get() == cur) idx.push_back(i);
    cur = cur->parent;
  }
  std::string path = "/0";  // the root block
  for (auto it = idx.rbegin(); it != idx.rend(); ++it) path += "/" + std::to_string(*it);
  return path;
}

struct Made {
  std::unique_ptr<Block> block;
  // Every old id in the pasted subtree maps to its new id, including descendants; putImpl passes
  // this map to updateScriptFieldReferencesFromMap.
  std::map<std::string, std::string> ids;  // serialized block id -> new id
};

}  // namespace

Json BlockSerializer::grabRecord(PreparedItem& item, FieldInstance& field, const std::vector<Block*>& blocks,
                                 const GrabOptions& options) {
  Json data = Json::array();
  for (Block* b : blocks) {
    // Null pointers in the list are skipped without leaving an entry.
    if (!b) continue;
    data.push_back({{"type", "block"},
                    {"item", item.id},
                    {"field", field.name()},
                    {"path", options.omitPath ? std::string() : pathOf(*b)},
                    {"block", serializeBlock(*b, options.withChildren)}});
  }
  if (options.returnArray) return data;
  return {{"type", "serializedBlocks"}, {"data", std::move(data)}};
}

std::string BlockSerializer::grab(PreparedItem& item, FieldInstance& field, const std::vector<Block*>& blocks,
                                  const GrabOptions& options) {
  GrabOptions o = options;
  // returnArray is forced off so the text is always a complete message that put can read back.
  o.returnArray = false;
  return grabRecord(item, field, blocks, o).dump(2);
}

// Returns the reason text for a malformed message, or nullopt when the shape is acceptable; the
// entries themselves are checked later, one by one, in putImpl.
std::optional<std::string> BlockSerializer::validateMessage(const Json& message) {
  if (!message.is_object() || jsonString(message, "type") != "serializedBlocks")
    return "Data must be a serialized block message. Format is wrong.";
  if (!message.contains("data") || !message["data"].is_array()) return "The contained data is not an array.";
  return std::nullopt;
}

Task<std::vector<Block*>> BlockSerializer::putText(std::string text, FieldInstance* field, Block* parentBlock,
                                                   PutOptions options) {
  auto parsed = parseJson(text);
  if (!parsed) throw InvalidArgumentException("Data must be a serialized block message. Format is wrong.");
  co_return co_await putImpl(this, std::move(*parsed), field, parentBlock, std::move(options));
}

Task<std::vector<Block*>> BlockSerializer::put(Json message, FieldInstance* field, Block* parentBlock,
                                               PutOptions options) {
  // A JSON string is treated as message text and parsed, so callers may pass either form.
  if (message.is_string()) {
    auto parsed = parseJson(message.get<std::string>());
    if (!parsed) throw InvalidArgumentException("Data must be a serialized block message. Format is wrong.");
    message = std::move(*parsed);
  }
  co_return co_await putImpl(this, std::move(message), field, parentBlock, std::move(options));
}

namespace {

// Applies serialized field values to a group made from a template.
// Coroutines here take JSON by value: GCC 12 loses references to temporaries across suspension.
Task<void> applyFields(ItemRepo& repo, FieldGroup& group, Json fields, Json overrides) {
  if (!fields.is_array()) co_return;
  for (auto& sf : fields) {
    if (!sf.is_object()) continue;
    std::string name = jsonString(sf, "name");
    if (jsonString(sf, "type") == "Separator") continue;
    FieldInstance* f = group.find(name);
    if (!f) continue;
    // An override replaces the pasted value and marks the field as stored; it applies only to
    // fields at this level, because nested calls pass no overrides.
    if (overrides.is_object() && overrides.contains(name)) {
      f->value = overrides[name];
      f->stored = true;
      continue;
    }
    if (f->isLink()) {
      Json to = sf.contains("linkto") ? sf["linkto"] : Json();
      // An empty or non-string "linkto" clears the link. The pointer is reset first so that a
      // failed load leaves it null.
      f->value = to.is_string() && !to.get_ref<const std::string&>().empty() ? to : Json();
      f->linked = nullptr;
      if (f->value.is_string()) {
        std::string id = f->value.get<std::string>();
        PreparedItem* target = repo.getLoadedItem(id);
        if (!target) {
          try {
            LoadOptions o;
            // Items that are not yet loaded are loaded here. Any failure is caught, so one bad
            // link does not stop the paste, and the field keeps the id.
            target = co_await repo.loadItem(id, std::move(o));
          } catch (...) {
            target = nullptr;
          }
          if (!target) log::warn("Could not load item " + id + " linked by a pasted block; the link keeps its id");
        }
        f->linked = target;
      }
      continue;
    }
    if (f->type() == FieldKind::List) {
      Json entries = sf.contains("entries") ? sf["entries"] : Json();
      if (!entries.is_array()) continue;
      for (auto& e : entries) {
        // Each serialized entry becomes a fresh entry from the list's template, filled
        // recursively, so values absent from the record keep the template's defaults.
        auto entry = repo.createNewListEntry(nullptr, *f, f->item);
        Json noOverrides;
        co_await applyFields(repo, entry->fields, e, std::move(noOverrides));
        entry->parent = nullptr;
        f->blocks.push_back(std::move(entry));
      }
      continue;
    }
    if (f->type() == FieldKind::Attribute && sf.contains("value")) {
      // A value that does not fit is still stored; the mismatch is only logged.
      if (!valueFitsDatatype(f->datatype(), sf["value"]))
        log::warn("Pasted value of " + name + " does not fit " + f->datatype() + "; it is kept as it is");
      f->value = sf["value"];
      f->stored = true;
    }
  }
}

Task<std::optional<Made>> makeFromEntry(ItemRepo& repo, PreparedItem& owner, FieldInstance& field, Json sb,
                                        Json overrides, bool copyScripts, int depth) {
  if (!sb.is_object()) co_return std::nullopt;
  // Depth counts from 0 at each entry's top block, so at most 257 nested levels are rebuilt;
  // deeper ones are dropped with their subtrees.
  if (depth > 256) {
    log::warn("Pasted blocks nested deeper than 256 levels are skipped");
    co_return std::nullopt;
  }
  std::string type = jsonString(sb, "type");
  // The template is found by the owner's template type, the tree field's name and the serialized
  // type, so a type unknown to the target tree is skipped along with all of its children.
  auto templ = TemplateRegistry::global().getTemplate(owner.templateType(), field.name(), type);
  if (!templ) {
    log::warn("Could not create block of type " + type + ". Skipping.");
    co_return std::nullopt;
  }
  Made made;
  made.block = makeBlock(templ, &owner, &field);
  // The new block gets a fresh id from makeBlock, and the old id from the record is kept as the
  // map key.
  made.ids[jsonString(sb, "id")] = made.block->id;
  // Named arguments only: GCC 12 double-destroys temporaries made inside a co_await expression.
  Json fields;
  if (sb.contains("fields")) fields = sb["fields"];
  co_await applyFields(repo, made.block->fields, std::move(fields), std::move(overrides));
  if (copyScripts && sb.contains("scripts") && sb["scripts"].is_array()) {
    for (auto& ss : sb["scripts"]) {
      if (!ss.is_object()) continue;
      auto script = std::make_unique<ScriptInstance>();
      // Each copied script gets a new id and belongs to the new block; its item is looked up as
      // loaded, or loaded, and stays null if that fails.
      script->id = ids::newId();
      script->block = made.block.get();
      Json itemId = ss.contains("item") ? ss["item"] : Json();
      if (itemId.is_string() && !itemId.get_ref<const std::string&>().empty()) {
        script->itemId = itemId;
        std::string sid = itemId.get<std::string>();
        script->item = repo.getLoadedItem(sid);
        if (!script->item) {
          try {
            LoadOptions o;
            script->item = co_await repo.loadItem(sid, std::move(o));
          } catch (...) {
            script->item = nullptr;
          }
        }
      }
      if (ss.contains("fields") && ss["fields"].is_array()) {
        int order = 0;
        for (auto& sf : ss["fields"]) {
          // Nameless or non-object fields are skipped without using up an order number, so the
          // order values have no gaps.
          if (!sf.is_object() || jsonString(sf, "name").empty()) continue;
          auto f = std::make_unique<ScriptField>();
          f->id = ids::nextFieldId();
          f->name = jsonString(sf, "name");
          f->displayName = f->name;
          f->value = sf.contains("value") ? sf["value"] : Json();
          f->order = order++;
          script->fields.push_back(std::move(f));
        }
      }
      made.block->scripts.push_back(std::move(script));
    }
  }
  if (sb.contains("children") && sb["children"].is_array()) {
    Json children = sb["children"];
    for (auto& child : children) {
      Json noOverrides;
      auto c = co_await makeFromEntry(repo, owner, field, child, std::move(noOverrides), copyScripts, depth + 1);
      // A child that cannot be made is skipped, while its siblings are still built.
      if (!c) continue;
      c->block->parent = made.block.get();
      // Child id pairs are merged into the parent's map, so the top-level result covers the whole
      // subtree.
      for (auto& [k, v] : c->ids) made.ids[k] = v;
      made.block->blocks.push_back(std::move(c->block));
    }
  }
  co_return std::optional<Made>(std::move(made));
}

}  // namespace

Task<std::vector<Block*>> BlockSerializer::putImpl(BlockSerializer* self, Json message, FieldInstance* field,
                                                   Block* parentBlock, PutOptions options) {
  if (auto reason = validateMessage(message)) throw InvalidArgumentException(*reason);
  ItemRepo& repo = self->repo_;
  std::vector<Block*> out;
  for (auto& entry : message["data"]) {
    // Entries without a block object, or whose block has no type or fields, are skipped without a
    // warning.
    if (!entry.is_object() || !entry.contains("block") || !entry["block"].is_object()) continue;
    Json sb = entry["block"];
    if (jsonString(sb, "type").empty() || !sb.contains("fields")) continue;
    PreparedItem* owner = repo.getLoadedItem(jsonString(entry, "item"));
    // When the entry names an item that is not loaded, the active item receives the block instead.
    if (!owner) owner = repo.activeItem();
    if (!owner) {
      log::warn("No item to paste blocks into. Skipping.");
      continue;
    }
    FieldInstance* tree = field ? field : owner->field(jsonString(entry, "field"));
    // The target must be a Tree field with a root block, because the parent defaults to blocks[0].
    if (!tree || tree->type() != FieldKind::Tree || tree->blocks.empty()) {
      log::warn("No tree field " + jsonString(entry, "field") + " to paste blocks into. Skipping.");
      continue;
    }
    Block* parent = parentBlock;
    // The path is only used when the caller gave no parent block.
    if (!parent) {
      parent = tree->blocks[0].get();
      std::string path = jsonString(entry, "path");
      // "/0/i/j": the root, then child indices; the last index is the block itself.
      std::vector<std::size_t> idx;
      std::size_t pos = 0;
      while (pos < path.size()) {
        if (path[pos] == '/') {
          ++pos;
          continue;
        }
        std::size_t end = path.find('/', pos);
        std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        try {
          idx.push_back(static_cast<std::size_t>(std::stoul(part)));
        } catch (...) {
          // A part that is not a number clears the indices, so the block goes under the root.
          idx.clear();
          break;
        }
        pos = end == std::string::npos ? path.size() : end;
      }
      // Skips the root index and the last index, which is the grabbed block itself. For example,
      // "/0/2/1" descends only to root->blocks[2], so the copy lands beside the original. The
      // descent stops at the deepest index that exists.
      for (std::size_t k = 1; k + 1 < idx.size(); ++k) {
        if (idx[k] >= parent->blocks.size()) break;
        parent = parent->blocks[idx[k]].get();
      }
    }
    // Copied for each entry, because makeFromEntry takes the overrides by value and each entry
    // needs them.
    Json overrides = options.fieldOverrides;
    bool copyScripts = !options.dontCopyScripts;
    auto made = co_await makeFromEntry(repo, *owner, *tree, std::move(sb), std::move(overrides), copyScripts, 0);
    if (!made) continue;
    if (!options.dontCopyScripts) repo.updateScriptFieldReferencesFromMap(made->ids, *made->block);
    std::optional<std::size_t> at = options.parentPosition;
    // Entries after the first go one place further, so with a start of 3 three blocks land at 3, 4
    // and 5 in message order.
    if (at) options.parentPosition = *at + 1;  // several entries keep their order
    out.push_back(repo.addBlockToParent(std::move(made->block), *parent, at));
  }
  co_return out;
}

Task<std::vector<Block*>> BlockSerializer::clone(Block& block, FieldInstance& field, Block* parentBlock,
                                                 PreparedItem* item, PutOptions options) {
  // The owner is the block's own item unless one is given; with neither, nothing is cloned.
  PreparedItem* owner = item ? item : block.item;
  if (!owner) co_return std::vector<Block*>{};
  GrabOptions g;
  g.withChildren = true;
  g.noStringify = true;
  Json message = grabRecord(*owner, field, {&block}, g);
  // Without an explicit parent, the copy is pasted under the original's parent, so it becomes a
  // sibling of the block.
  co_return co_await putImpl(this, std::move(message), &field, parentBlock ? parentBlock : block.parent,
                             std::move(options));
}

}  // namespace q::model
