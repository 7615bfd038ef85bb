/*
 * Builds the built-in data-type table and the parsed field specs that items are made from. The
 * DataTypes constructor reads the embedded "datatypes" file, inlines each type's schemaFile part
 * and expands sampler entries and option lists in it. lookup() then merges inherited fields and
 * field sets on demand. fields() parses a type's definitions into a FieldList through
 * parseList/parseSpec and caches the result per name. TemplateRegistry is a separate process-wide
 * store of child-type templates keyed by data type and field.
 */
#include "platform/model/schema.hpp"

#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "platform/model/condition.hpp"

namespace q::model {
namespace {

// The index of each name equals the FieldKind value it stands for, so the order must follow the
// enum declaration; fieldKindName and fieldKindFromName both rely on this.
constexpr const char* kKindNames[] = {"Attribute", "Link", "List", "Tree", "NodeGraph", "Separator", "Label"};

// Does a linear search of the embedded files. A missing or unparsable file is logged and yields an
// empty object, so the table constructor sees an empty part instead of an exception.
Json parseEmbedded(std::string_view name) {
  for (auto& [n, text] : embeddedSchemaFiles())
    if (n == name) {
      std::string error;
      auto parsed = parseJson(text, &error);
      if (!parsed) {
        log::error("Built-in schema " + std::string(name) + " does not parse: " + error);
        return Json::object();
      }
      return std::move(*parsed);
    }
  log::error("Built-in schema " + std::string(name) + " is missing");
  return Json::object();
}

// Replaces option-list references ("$name") by the lists they name.
void expandOptionLists(Json& defs, const Json& lists) {
  // Only string options naming a key of `lists` are replaced; inline option arrays and unknown
  // names are left as they are.
  if (!lists.is_object() || !defs.is_array()) return;
  for (auto& d : defs) {
    if (!d.is_object()) continue;
    if (auto it = d.find("options"); it != d.end() && it->is_string() && lists.contains(it->get<std::string>()))
      *it = lists[it->get<std::string>()];
    // Recurses into nested field lists and into the fields of each Tree/NodeGraph child type, so
    // references at any depth are expanded.
    if (d.contains("fields")) expandOptionLists(d["fields"], lists);
    if (d.contains("childTypes") && d["childTypes"].is_array())
      for (auto& c : d["childTypes"]) expandOptionLists(c["fields"], lists);
  }
}

// A "Sampler" entry stands for the five sampler fields of a texture channel.
void expandSamplers(Json& defs, const Json& samplerFields) {
  // Builds a new array rather than editing in place, because one Sampler entry becomes several
  // fields and shifts every later index.
  if (!defs.is_array() || !samplerFields.is_array()) return;
  Json out = Json::array();
  for (auto& d : defs) {
    if (!d.is_object() || jsonString(d, "type") != "Sampler") {
      out.push_back(d);
      continue;
    }
    std::string channel = jsonString(d, "channel");
    std::size_t i = 0;
    for (auto& base : samplerFields) {
      Json f = base;
      std::string suffix = jsonString(base, "name");
      // The field name is the channel followed by the sampler field's own name; for example,
      // channel "base" and a sampler field "Scale" give "baseScale".
      f["name"] = channel + suffix;
      // Display names are taken by position: the i-th entry of displayNames goes to the i-th
      // sampler field, and missing positions keep the base field's display name.
      if (d.contains("displayNames") && d["displayNames"].is_array() && i < d["displayNames"].size())
        f["displayName"] = d["displayNames"][i];
      if (d.contains("fieldOverrides") && d["fieldOverrides"].contains(suffix))
        for (auto& [k, v] : d["fieldOverrides"][suffix].items()) f[k] = v;
      // A per-field condition in fieldIf takes precedence over the Sampler entry's own `if`, which
      // otherwise applies to all of its fields.
      if (d.contains("fieldIf") && d["fieldIf"].contains(suffix))
        f["if"] = d["fieldIf"][suffix];
      else if (d.contains("if"))
        f["if"] = d["if"];
      out.push_back(std::move(f));
      ++i;
    }
  }
  defs = std::move(out);
}

// Returns a copy of the member, or null when it is absent, so absent keys and explicit nulls look
// the same to callers.
Json field(const Json& def, const char* key) {
  auto it = def.find(key);
  return it == def.end() ? Json() : *it;
}

}  // namespace

const char* fieldKindName(FieldKind kind) { return kKindNames[static_cast<int>(kind)]; }

std::optional<FieldKind> fieldKindFromName(std::string_view name) {
  // The bound 7 is the number of entries in kKindNames; an unknown name yields nullopt and
  // parseSpec logs it.
  for (int i = 0; i < 7; ++i)
    if (name == kKindNames[i]) return static_cast<FieldKind>(i);
  return std::nullopt;
}

bool FieldSpec::storesValue() const {
  // The two preview datatypes are attributes without a stored value; serialization skips any
  // attribute for which this returns false.
  return kind == FieldKind::Attribute && datatype != "ParticlePreview" && datatype != "NoisePreview";
}

// Uses byName, which holds the first spec of each name, so a later duplicate is never found by
// name.
const FieldSpec* FieldList::find(std::string_view name) const {
  auto it = byName.find(std::string(name));
  return it == byName.end() ? nullptr : specs[it->second].get();
}

std::shared_ptr<const FieldList> FieldList::make(std::vector<std::shared_ptr<const FieldSpec>> specs) {
  auto list = std::make_shared<FieldList>();
  list->specs = std::move(specs);
  auto n = list->specs.size();
  list->dependsOn.resize(n);
  list->dependants.resize(n);
  // emplace does not overwrite an existing key, so when names repeat, the first index wins.
  for (std::uint32_t i = 0; i < n; ++i) list->byName.emplace(list->specs[i]->name, i);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& cond = list->specs[i]->condition;
    if (cond.is_null()) continue;
    // Records each sibling a condition reads in both directions. For example, if spec 2's
    // condition reads "mode" at index 0, then dependsOn[2] gets 0 and dependants[0] gets 2.
    for (auto& f : conditionFields(cond)) {
      auto it = list->byName.find(f.name);
      if (it == list->byName.end()) {
        // Fields the condition marks optional may be absent without a warning; both kinds of
        // missing field are left out of the dependency lists.
        if (!f.optional) log::warn("Condition field not found: " + f.name);
        continue;
      }
      list->dependsOn[i].push_back(it->second);
      list->dependants[it->second].push_back(i);
    }
  }
  return list;
}

std::shared_ptr<TemplateEntry> TemplateEntry::specialize(const Json& values) const {
  auto copy = std::make_shared<TemplateEntry>(*this);
  if (!values.is_object() || !fields) return copy;
  // Copies only the vector of shared pointers, so unchanged specs stay shared with the original
  // and only the overridden ones are duplicated.
  auto specs = fields->specs;
  for (auto& s : specs) {
    auto it = values.find(s->name);
    if (it == values.end()) continue;
    auto changed = std::make_shared<FieldSpec>(*s);
    changed->defaultValue = *it;
    s = std::move(changed);
  }
  // The list is rebuilt so that byName and the dependency lists refer to the new spec objects.
  copy->fields = FieldList::make(std::move(specs));
  return copy;
}

const DataTypes& DataTypes::builtIn() {
  // A function-local static, so the embedded files are parsed once, on first call, and the table
  // lives for the rest of the process.
  static const DataTypes table;
  return table;
}

DataTypes::DataTypes() {
  Json doc = parseEmbedded("datatypes");
  table_ = doc.contains("dataTypes") && doc["dataTypes"].is_array() ? doc["dataTypes"] : Json::array();
  for (std::size_t i = 0; i < table_.size(); ++i) {
    auto& type = table_[i];
    if (type.contains("schemaFile")) {
      Json part = parseEmbedded(jsonString(type, "schemaFile"));
      type.erase("schemaFile");
      Json fields = part.value("fields", Json::array());
      // Samplers are expanded before option lists, so option references carried by the generated
      // sampler fields are replaced as well.
      expandSamplers(fields, part.value("samplerFields", Json::array()));
      expandOptionLists(fields, part.value("optionLists", Json::object()));
      type["fields"] = std::move(fields);
      type["fieldSets"] = part.value("fieldSets", Json::object());
    }
    // Each name is mapped to its position in table_; emplace keeps the first type when a name
    // appears twice.
    index_.emplace(jsonString(type, "name"), i);
  }
}

Json DataTypes::lookup(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  Json type = table_[it->second];
  std::string parent = jsonString(type, "inherits");
  // The check against the type's own name stops only direct self-inheritance. Longer chains are
  // resolved by recursion, and an unknown parent leaves the type as defined.
  if (!parent.empty() && parent != name) {
    Json base = lookup(parent);
    if (base.is_object()) {
      Json fields = base.value("fields", Json::array());
      // Inherited fields come first and the type's own fields follow them; a field set of the same
      // name in the type replaces the inherited one.
      for (auto& f : type.value("fields", Json::array())) fields.push_back(f);
      Json sets = base.value("fieldSets", Json::object());
      Json own = type.value("fieldSets", Json::object());
      for (auto& [k, v] : own.items()) sets[k] = v;
      type["fields"] = std::move(fields);
      type["fieldSets"] = std::move(sets);
    }
  }
  return type;
}

Json DataTypes::all() const { return table_; }

std::vector<std::string> DataTypes::names() const {
  std::vector<std::string> out;
  for (auto& t : table_) out.push_back(jsonString(t, "name"));
  return out;
}

std::shared_ptr<const FieldList> DataTypes::fields(std::string_view name) const {
  // A single static mutex serializes every call, since the cache in parsed_ is mutable and changed
  // from a const method.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto it = parsed_.find(name); it != parsed_.end()) return it->second;
  Json type = lookup(name);
  // An unknown type returns before caching, so repeated requests for it repeat the lookup.
  if (!type.is_object()) return nullptr;
  auto list = parseFields(type.value("fields", Json::array()), type.value("fieldSets", Json::object()));
  parsed_.emplace(std::string(name), list);
  return list;
}

std::shared_ptr<const FieldList> DataTypes::parseFields(const Json& definitions, const Json& fieldSets) const {
  return FieldList::make(parseList(definitions, fieldSets));
}

std::vector<std::shared_ptr<const FieldSpec>> DataTypes::parseList(const Json& definitions,
                                                                   const Json& fieldSets) const {
  std::vector<std::shared_ptr<const FieldSpec>> out;
  if (!definitions.is_array()) return out;
  for (auto& def : definitions) {
    if (!def.is_object()) continue;
    if (jsonString(def, "type") == "FieldSet") {
      std::string name = jsonString(def, "name");
      if (!fieldSets.is_object() || !fieldSets.contains(name)) {
        log::warn("Fieldset not found: " + name);
        continue;
      }
      // A field set is parsed with the same fieldSets, so sets may contain other sets; its fields
      // are spliced in at the position of the FieldSet entry.
      for (auto& s : parseList(fieldSets[name], fieldSets)) out.push_back(std::move(s));
      continue;
    }
    // Definitions that parseSpec rejects (unknown kind) are dropped, and the remaining fields keep
    // their order.
    if (auto fieldSpec = parseSpec(def, fieldSets)) out.push_back(std::move(fieldSpec));
  }
  return out;
}

std::shared_ptr<const FieldSpec> DataTypes::parseSpec(const Json& def, const Json& fieldSets) const {
  auto kind = fieldKindFromName(jsonString(def, "type"));
  if (!kind) {
    log::warn("Unknown field definition type: " + jsonString(def, "type"));
    return nullptr;
  }
  auto s = std::make_shared<FieldSpec>();
  s->kind = *kind;
  s->definition = def;
  switch (*kind) {
    case FieldKind::Link:
      // Link fields are named by usageAs, and Separator and Label use fixed names, so several of
      // them in one list share a name and only the first is reachable through byName.
      s->name = jsonString(def, "usageAs");
      break;
    case FieldKind::Separator:
      s->name = "Separator";
      break;
    case FieldKind::Label:
      s->name = "Label";
      break;
    default:
      s->name = jsonString(def, "name");
  }
  s->displayName = *kind == FieldKind::Separator ? jsonString(def, "label") : jsonString(def, "displayName", s->name);
  s->datatype = jsonString(def, "datatype");
  s->defaultValue = field(def, "defaultValue");
  s->minValue = field(def, "minValue");
  s->maxValue = field(def, "maxValue");
  s->options = field(def, "options");
  s->linkableTypes = field(def, "linkableTypes");
  s->presets = field(def, "presets");
  s->length = field(def, "length");
  s->info = jsonString(def, "info");
  s->language = jsonString(def, "language");
  s->widget = jsonString(def, "widget");
  s->labelType = jsonString(def, "labelType");
  s->text = jsonString(def, "text");
  s->elementName = jsonString(def, "elementName");
  s->collapsed = jsonFlag(def, "collapsed");
  s->mandatory = jsonFlag(def, "mandatory");
  // preload is set only when the key is present, so an absent key keeps the default of true.
  if (def.contains("preload")) s->preload = jsonFlag(def, "preload");
  s->loadingManagerRule = jsonString(def, "loadingManager", "load");
  // A non-object condition is logged and ignored, which leaves the field without a condition
  // (always visible as far as this spec is concerned).
  if (auto it = def.find("if"); it != def.end() && !it->is_null()) {
    if (it->is_object())
      s->condition = *it;
    else
      log::warn("Condition must be an object if set");
  }
  if (*kind == FieldKind::List) {
    s->entryFields = parseFields(def.value("fields", Json::array()), fieldSets);
  } else if (*kind == FieldKind::Tree || *kind == FieldKind::NodeGraph) {
    for (auto& c : def.value("childTypes", Json::array())) {
      if (!c.is_object()) continue;
      auto e = std::make_shared<TemplateEntry>();
      e->typeName = jsonString(c, "typeName");
      e->displayName = jsonString(c, "displayName", e->typeName);
      e->fields = parseFields(c.value("fields", Json::array()), fieldSets);
      // Inputs and outputs are read only for NodeGraph child types; Tree child types keep the
      // empty arrays.
      if (*kind == FieldKind::NodeGraph) {
        e->inputs = c.value("inputs", Json::array());
        e->outputs = c.value("outputs", Json::array());
      }
      e->mainItemField = field(c, "mainItemField");
      e->maxInstances = field(c, "maxInstances");
      s->childTypes.push_back(std::move(e));
    }
    // A stable sort keeps definition order among child types with equal display names.
    std::stable_sort(s->childTypes.begin(), s->childTypes.end(),
                     [](auto& a, auto& b) { return a->displayName < b->displayName; });
  }
  return s;
}

TemplateRegistry& TemplateRegistry::global() {
  static TemplateRegistry registry;
  return registry;
}

namespace {
std::string registryKey(std::string_view dataType, std::string_view field) {
  std::string k(dataType);
  // The separator character between the two parts keeps pairs such as ("a","bc") and ("ab","c")
  // from producing the same key.
  k += '\x1f';
  k += field;
  return k;
}
}  // namespace

void TemplateRegistry::addTemplates(const std::string& dataType, const std::string& field,
                                    const std::vector<std::shared_ptr<const TemplateEntry>>& entries) {
  auto& list = entries_[registryKey(dataType, field)];
  for (auto& e : entries) {
    // A child type already present is replaced in its old position, so the list keeps its order
    // and holds one entry per typeName.
    auto it = std::find_if(list.begin(), list.end(), [&](auto& x) { return x->typeName == e->typeName; });
    if (it != list.end())
      *it = e;
    else
      list.push_back(e);
  }
}

std::shared_ptr<const TemplateEntry> TemplateRegistry::getTemplate(std::string_view dataType, std::string_view field,
                                                                   std::string_view childType) const {
  auto it = entries_.find(registryKey(dataType, field));
  if (it == entries_.end()) return nullptr;
  // Returns the first entry with the child-type name; addTemplates keeps names unique, so there is
  // at most one.
  for (auto& e : it->second)
    if (e->typeName == childType) return e;
  return nullptr;
}

std::vector<std::shared_ptr<const TemplateEntry>> TemplateRegistry::getTemplates(std::string_view dataType,
                                                                                 std::string_view field) const {
  auto it = entries_.find(registryKey(dataType, field));
  return it == entries_.end() ? std::vector<std::shared_ptr<const TemplateEntry>>{} : it->second;
}

bool TemplateRegistry::has(std::string_view dataType, std::string_view field) const {
  return entries_.count(registryKey(dataType, field)) > 0;
}

}  // namespace q::model
