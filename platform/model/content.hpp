// The in-memory content of an item: field instances, blocks, list entries,
// node graphs with connections, script instances and custom fields, as the
// item repository prepares them from the flat stored form and flattens them
// back. Plain data: changes go through ItemRepo's setters so that every
// change is recorded, announced and undoable.
//
// Ownership: a PreparedItem owns its field groups; a field owns its blocks
// and connections; a block owns its fields, children and scripts. Raw
// pointers between them (parent, owning item, linked item) never own.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/model/schema.hpp"

namespace q::model {

class ItemRepo;
struct Block;
struct FieldInstance;
struct FieldGroup;
struct PreparedItem;

// A stored link record kept with its place in the stored `links` list, so
// that flattening writes links back in their stored order.
struct StoredLink {
  Json record;          // the stored record (extra keys kept); `usage` relative where noted
  std::int64_t order = -1;  // index in the stored list; -1 for links made since
};

struct Connection {
  std::string id;
  Json srcNode, srcSlot, destNode, destSlot;
  Json posX, posY;
  Json extra = Json::object();  // further keys of the stored record
  FieldInstance* field = nullptr;
};

struct FieldInstance {
  const FieldSpec* fieldSpec = nullptr;  // kept alive by the group's pattern
  FieldGroup* group = nullptr;
  std::uint32_t index = 0;          // position in the group (and in its pattern)
  std::int64_t id = 0;
  // Attribute: the value. Link: the linked item's id (text) or null.
  Json value;
  PreparedItem* linked = nullptr;   // Link: the prepared item once resolved
  std::optional<Json> options;      // set per instance (e.g. collection entries)
  PreparedItem* item = nullptr;
  Block* block = nullptr;           // owning block; null at item level
  bool stored = false;              // has a value in the stored form (written back when set)
  mutable std::int8_t hiddenCache = -1;
  std::vector<std::unique_ptr<Block>> blocks;             // List, Tree (the root), NodeGraph
  std::vector<std::unique_ptr<Connection>> connections;   // NodeGraph
  StoredLink link;                  // Link: the stored record and its place

  const std::string& name() const { return fieldSpec->name; }
  const std::string& displayName() const { return fieldSpec->displayName; }
  FieldKind type() const { return fieldSpec->kind; }
  const std::string& datatype() const { return fieldSpec->datatype; }
  const Json& defaultValue() const { return fieldSpec->defaultValue; }
  const Json& condition() const { return fieldSpec->condition; }
  const Json& currentOptions() const { return options ? *options : fieldSpec->options; }
  std::string idText() const { return std::to_string(id); }
  bool isLink() const { return fieldSpec->kind == FieldKind::Link; }
  // Derived from the condition against the sibling fields; cached until a
  // sibling it reads changes.
  bool hidden() const;
};

// Sibling fields made from one FieldList, in its order. Never resized after
// it is made, so pointers to its fields stay valid.
struct FieldGroup {
  std::shared_ptr<const FieldList> pattern;
  std::vector<FieldInstance> fields;

  FieldInstance* find(std::string_view name);
  const FieldInstance* find(std::string_view name) const;
};

struct ScriptField {
  std::int64_t id = 0;
  std::string name, displayName;
  Json value;
  PreparedItem* linked = nullptr;
  bool isLink = false;          // stored as a link
  std::string type, datatype;   // empty while untyped
  Json minValue, maxValue;
  int order = 0;
  bool inject = false;
  std::string info;
  StoredLink link;
};

struct ScriptInstance {
  std::string id;
  Block* block = nullptr;
  Json itemId;                  // the script item's id, or null
  PreparedItem* item = nullptr; // the linked Script item once resolved
  StoredLink itemLink;
  std::vector<std::unique_ptr<ScriptField>> fields;
  bool deferInitCall = false;
  Json extraAttributes = Json::object();  // unknown keys under the script, by suffix
};

struct Block {
  std::string id;
  Block* parent = nullptr;
  std::string type, name, displayName;
  FieldGroup fields;
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<std::unique_ptr<ScriptInstance>> scripts;
  Json subNodeId, posX, posY;   // null when not set
  Json inputs = Json::array(), outputs = Json::array();
  bool isSelected = false, isExpanded = true;
  FieldInstance* field = nullptr;  // the List, Tree or NodeGraph field it belongs to
  PreparedItem* item = nullptr;
  std::shared_ptr<const TemplateEntry> templ;
  bool isRoot = false;    // the root block of a Tree field
  bool isEntry = false;   // a list entry
  bool isGraphNode = false;
  // A block whose type has no template: kept opaque with all its stored
  // keys so that saving does not lose it.
  bool opaque = false;
  Json extraAttributes = Json::object();  // stored keys no field claims, by suffix after the block path
  std::vector<StoredLink> extraLinks;     // stored links no field claims, usage by suffix

  FieldInstance* findField(std::string_view name) { return fields.find(name); }
};

struct CustomField {
  std::string id;  // 12 hex digits
  std::string name, displayName;
  Json value;
  PreparedItem* linked = nullptr;
  std::string type = "Attribute";  // or "Link"
  std::string datatype;
  Json linkableTypes;
  int order = 0;
  StoredLink link;
};

struct PreparedLink {
  std::string to, usage;
  bool stopRecursion = false;
  PreparedItem* item = nullptr;
};

struct PreparedItem {
  // The aggregated record as loaded. Preparing moves the values of
  // `attributes` and `userAttributes` into the tree and leaves both empty
  // records; flattening gives the stored form. After a save the record
  // holds the links as saved.
  Json record = Json::object();
  std::string id, name, type;
  std::string instanceId;
  bool isDirty = false;
  bool isPublic = false, readOnly = false, isPackaged = false, isGenerated = false;
  bool prepared = false;
  std::string packageType;
  PreparedItem* packageItem = nullptr;
  Json packageContent;
  FieldGroup fieldInstances;
  FieldGroup userFieldInstances;
  std::vector<std::unique_ptr<CustomField>> customFieldInstances;
  std::vector<PreparedLink> links;
  // Stored content no field claims, written back unchanged.
  Json extraAttributes = Json::object();
  Json extraUserAttributes = Json::object();
  std::vector<StoredLink> extraLinks;
  Json invalidLinks;  // a stored `links` that is not a list, kept as it was
  // The loaded key records whose values moved into the tree: freed with the
  // item rather than while a load waits (a big scene has 100,000s of keys).
  Json spentStoredForm;
  ItemRepo* repo = nullptr;

  FieldInstance* field(std::string_view name) { return fieldInstances.find(name); }
  // The data type the templates are registered under.
  const std::string& templateType() const { return packageType.empty() ? type : packageType; }
  // "PreparedItem(" + JSON of _id, name, type + ")"
  std::string text() const;
};

// The field's tree walks: every block below a field, depth first.
template <class F>
void forEachBlock(std::vector<std::unique_ptr<Block>>& blocks, F&& fn) {
  for (auto& b : blocks) {
    fn(*b);
    for (auto& f : b->fields.fields) forEachBlock(f.blocks, fn);
    forEachBlock(b->blocks, fn);
  }
}

}  // namespace q::model
