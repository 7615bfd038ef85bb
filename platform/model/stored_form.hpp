// The flat stored form of an item's content and its prepared tree, both
// ways. Preparing reads `attributes`, `userAttributes` and `links` into
// field instances, blocks, list entries, scripts, connections and custom
// fields; flattening writes them back. Whatever the stored form holds that
// no field claims (unknown keys, blocks of unknown types, duplicate links)
// is kept beside the tree and written back unchanged, so a load and a save
// never lose data. Fields whose key was absent stay absent until they are
// set, so an untouched item flattens to exactly what was stored.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/model/content.hpp"

namespace q::model {

struct PrepareContext {
  // The prepared (or about to be prepared) item of an id; null when unknown.
  std::function<PreparedItem*(const std::string&)> findItem;
  TemplateRegistry* registry = &TemplateRegistry::global();
  const DataTypes* types = &DataTypes::builtIn();
};

// Fills the item's field groups, custom fields and links from item.record.
void prepareContent(PreparedItem& item, const PrepareContext& ctx);

struct FlatForm {
  Json attributes = Json::object();
  Json userAttributes = Json::object();
  Json links = Json::array();
  std::vector<PreparedLink> prepared;  // the same links with their resolved items
};

// The stored form of the item's current content. For saving, top-level link
// fields that are hidden are left out.
FlatForm flattenContent(const PreparedItem& item, bool forSaving);

// What a save sends besides the item's own fields. The two attribute
// records are written straight into the request body as JSON text: a big
// scene's stored form is tens of megabytes, and building it as records
// first and then writing those out costs several times as much.
struct SaveForm {
  Json links = Json::array();          // sent: hidden top-level link fields left out
  Json allLinks = Json::array();       // every link, which the item keeps
  std::vector<PreparedLink> prepared;  // allLinks with their resolved items
};
// Appends `"attributes":{...},"userAttributes":{...}` to `out`: the records
// flattenContent(item, true) gives, as JSON text (see appendJson).
SaveForm flattenForSaving(const PreparedItem& item, std::string& out);

// Makes the fields of a group from a pattern, with default values. Fields
// of new content count as stored (they are written on the next flatten).
void makeFields(FieldGroup& group, std::shared_ptr<const FieldList> pattern, PreparedItem* item, Block* owner,
                bool stored, bool withDefaults = true);

// A new block of a template with default values and a fresh id.
std::unique_ptr<Block> makeBlock(std::shared_ptr<const TemplateEntry> templ, PreparedItem* item, FieldInstance* field);

// Registers the child-type templates of the item's List, Tree and NodeGraph
// fields (once per data type and field).
void registerTemplates(const std::string& dataType, const FieldList& fields, TemplateRegistry& registry);

// Whether a stored value has the form its datatype stores.
bool valueFitsDatatype(const std::string& datatype, const Json& value);

}  // namespace q::model
