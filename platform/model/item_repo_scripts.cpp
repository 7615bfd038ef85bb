// ItemRepo: scripts copied with their trees, script fields that name blocks,
// and the fields made from script and shader definitions. Every change here
// goes through a recorded setter, so listeners, dirty marks and undo see it
// like any edit.
#include <algorithm>
#include <set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/model/condition.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_impl.hpp"

namespace q::model {
using repo_detail::indexOf;
namespace {

// max_speedValue -> Max Speed Value
std::string displayNameFromName(const std::string& name) {
  std::string a;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 1 < name.size()) {
      a += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++i])));
    } else {
      a += name[i];
    }
  }
  std::string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && std::islower(static_cast<unsigned char>(a[i - 1])) && std::isupper(static_cast<unsigned char>(a[i])))
      b += ' ';
    b += a[i];
  }
  if (!b.empty()) b[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(b[0])));
  return b;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Read and write one named property of a field as Json.
template <class F>
struct FieldProps {
  bool (*get)(const F&, std::string_view, Json&);
  bool (*set)(F&, std::string_view, const Json&);
};

bool getScriptProp(const ScriptField& f, std::string_view p, Json& out) {
  if (p == "value") out = f.value;
  else if (p == "type") out = f.type;
  else if (p == "datatype") out = f.datatype;
  else if (p == "displayName") out = f.displayName;
  else if (p == "info") out = f.info;
  else if (p == "order") out = f.order;
  else if (p == "inject") out = f.inject;
  else if (p == "minValue") out = f.minValue;
  else if (p == "maxValue") out = f.maxValue;
  else return false;
  return true;
}

bool setScriptProp(ScriptField& f, std::string_view p, const Json& v) {
  if (p == "value") f.value = v;
  else if (p == "type") f.type = textOf(v);
  else if (p == "datatype") f.datatype = textOf(v);
  else if (p == "displayName") f.displayName = textOf(v);
  else if (p == "info") f.info = textOf(v);
  else if (p == "order") f.order = v.is_number() ? v.get<int>() : 0;
  else if (p == "inject") f.inject = truthy(v);
  else if (p == "minValue") f.minValue = v;
  else if (p == "maxValue") f.maxValue = v;
  else return false;
  return true;
}

bool getCustomProp(const CustomField& f, std::string_view p, Json& out) {
  if (p == "value") out = f.value;
  else if (p == "type") out = f.type;
  else if (p == "datatype") out = f.datatype;
  else if (p == "displayName") out = f.displayName;
  else if (p == "order") out = f.order;
  else if (p == "linkableTypes") out = f.linkableTypes;
  else return false;
  return true;
}

bool setCustomProp(CustomField& f, std::string_view p, const Json& v) {
  if (p == "value") f.value = v;
  else if (p == "type") f.type = textOf(v);
  else if (p == "datatype") f.datatype = textOf(v);
  else if (p == "displayName") f.displayName = textOf(v);
  else if (p == "order") f.order = v.is_number() ? v.get<int>() : 0;
  else if (p == "linkableTypes") f.linkableTypes = v;
  else return false;
  return true;
}

void pairBlocks(Block& from, Block& to, std::map<std::string, std::string>& idMap,
                std::vector<std::pair<Block*, Block*>>* pairs) {
  idMap[from.id] = to.id;
  if (pairs) pairs->emplace_back(&from, &to);
  for (std::size_t i = 0; i < from.blocks.size() && i < to.blocks.size(); ++i)
    pairBlocks(*from.blocks[i], *to.blocks[i], idMap, pairs);
}

// Where the element that belongs at `at` (lowest order from `at` on, the
// first of equals) is now.
template <class T>
std::size_t nextInOrder(const std::vector<std::unique_ptr<T>>& list, std::size_t at) {
  std::size_t best = at;
  for (std::size_t i = at + 1; i < list.size(); ++i)
    if (list[i]->order < list[best]->order) best = i;
  return best;
}

}  // namespace

// ---- recorded property changes of script and custom fields

void ItemRepo::setScriptFieldProperty(ScriptInstance& script, ScriptField& field, const std::string& prop,
                                      Json value) {
  if (prop == "value") return setScriptFieldValue(script, field, std::move(value));
  Json old;
  if (!getScriptProp(field, prop, old) || old == value) return;
  setScriptProp(field, prop, value);
  auto rec = newRecord(ChangeType::itemScriptFieldSetValue, script.block ? script.block->item : nullptr);
  rec->elementId = script.id;
  rec->target = &field;
  rec->prop = prop;
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->fieldId = field.id;
  rec->isLink = field.isLink;
  rec->script = &script;
  rec->scriptField = &field;
  rec->block = script.block;
  ScriptInstance* s = &script;
  ScriptField* f = &field;
  // The display name is derived from the name and never stored.
  const bool dirties = prop != "displayName";
  record(rec, [this, s, f, prop, old] { setScriptFieldProperty(*s, *f, prop, old); },
         [this, s, f, prop, value] { setScriptFieldProperty(*s, *f, prop, value); }, dirties);
}

void ItemRepo::setCustomFieldProperty(PreparedItem& item, CustomField& field, const std::string& prop, Json value) {
  if (prop == "value") return setCustomFieldValue(item, field, std::move(value));
  Json old;
  if (!getCustomProp(field, prop, old) || old == value) return;
  setCustomProp(field, prop, value);
  auto rec = newRecord(ChangeType::itemCustomFieldSetValue, &item);
  rec->target = &field;
  rec->prop = prop;
  rec->value = value;
  rec->oldValue = old;
  rec->fieldName = field.name;
  rec->isLink = field.type == "Link";
  rec->customField = &field;
  PreparedItem* it = &item;
  CustomField* f = &field;
  // The kind of a custom field decides where it is stored; its display name
  // is derived and never stored.
  const bool dirties = prop == "type";
  record(rec, [this, it, f, prop, old] { setCustomFieldProperty(*it, *f, prop, old); },
         [this, it, f, prop, value] { setCustomFieldProperty(*it, *f, prop, value); }, dirties);
}

void ItemRepo::moveScriptField(ScriptInstance& script, ScriptField& field, std::size_t index) {
  std::size_t from = indexOf(script.fields, &field);
  if (from == script.fields.size()) return;
  std::size_t at = std::min(index, script.fields.size() - 1);
  if (at == from) return;
  auto owned = std::move(script.fields[from]);
  script.fields.erase(script.fields.begin() + static_cast<std::ptrdiff_t>(from));
  script.fields.insert(script.fields.begin() + static_cast<std::ptrdiff_t>(at), std::move(owned));
  auto rec = newRecord(ChangeType::arrayMoveToArray, script.block ? script.block->item : nullptr);
  rec->list = ListKind::scriptFields;
  rec->target = rec->moveTarget = &script.fields;
  rec->elementId = script.id;
  rec->start = static_cast<std::int64_t>(from);
  rec->length = 1;
  rec->moveIndex = static_cast<std::int64_t>(at);
  rec->moveElementId = std::to_string(field.id);
  rec->script = &script;
  rec->scriptField = &field;
  rec->block = script.block;
  ScriptInstance* s = &script;
  ScriptField* f = &field;
  record(rec, [this, s, f, from] { moveScriptField(*s, *f, from); }, [this, s, f, at] { moveScriptField(*s, *f, at); },
         false);
}

void ItemRepo::moveCustomField(PreparedItem& item, CustomField& field, std::size_t index) {
  auto& list = item.customFieldInstances;
  std::size_t from = indexOf(list, &field);
  if (from == list.size()) return;
  std::size_t at = std::min(index, list.size() - 1);
  if (at == from) return;
  auto owned = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(owned));
  auto rec = newRecord(ChangeType::arrayMoveToArray, &item);
  rec->list = ListKind::customFields;
  rec->target = rec->moveTarget = &list;
  rec->start = static_cast<std::int64_t>(from);
  rec->length = 1;
  rec->moveIndex = static_cast<std::int64_t>(at);
  rec->moveElementId = field.id;
  rec->customField = &field;
  PreparedItem* it = &item;
  CustomField* f = &field;
  record(rec, [this, it, f, from] { moveCustomField(*it, *f, from); },
         [this, it, f, at] { moveCustomField(*it, *f, at); }, false);
}

// ---- copies and references

void ItemRepo::copyScripts(Block& from, Block& to, bool deferInit) {
  std::map<std::string, std::string> idMap;
  std::vector<std::pair<Block*, Block*>> pairs;
  pairBlocks(from, to, idMap, &pairs);
  // Each copy is complete (fields, references, defer flag) before it is
  // announced: listeners of scriptAdded start it from what they see.
  for (auto& [src, dst] : pairs) {
    std::vector<ScriptInstance*> sources;
    for (auto& s : src->scripts) sources.push_back(s.get());
    for (ScriptInstance* s : sources) {
      auto copy = std::make_unique<ScriptInstance>();
      copy->id = ids::newId();
      copy->item = s->item;
      copy->itemId = s->itemId;
      copy->deferInitCall = deferInit;
      copy->extraAttributes = s->extraAttributes;
      for (auto& f : s->fields) {
        auto nf = std::make_unique<ScriptField>(*f);
        nf->id = ids::nextFieldId();
        nf->link = {};
        if (nf->value.is_string()) {
          auto it = idMap.find(nf->value.get<std::string>());
          if (it != idMap.end()) nf->value = it->second;
        }
        copy->fields.push_back(std::move(nf));
      }
      insertScript(*dst, std::move(copy), std::nullopt);
    }
  }
  // Scripts the copy already had (the block serializer puts them) still
  // name the source's blocks.
  updateScriptFieldReferencesFromMap(idMap, to);
}

void ItemRepo::updateScriptFieldReferences(Block& from, Block& to) {
  std::map<std::string, std::string> idMap;
  pairBlocks(from, to, idMap, nullptr);
  updateScriptFieldReferencesFromMap(idMap, to);
}

void ItemRepo::updateScriptFieldReferencesFromMap(const std::map<std::string, std::string>& idMap, Block& block) {
  for (auto& s : block.scripts)
    for (auto& f : s->fields)
      if (f->value.is_string()) {
        auto it = idMap.find(f->value.get<std::string>());
        // A map entry to itself (a tree copied onto itself) is no change.
        if (it != idMap.end() && it->second != it->first) setScriptFieldValue(*s, *f, it->second);
      }
  for (auto& c : block.blocks) updateScriptFieldReferencesFromMap(idMap, *c);
}

// ---- fields from definitions

void ItemRepo::createFieldsFromDefinition(ScriptInstance& script, const Json& definitions) {
  std::set<std::string> defined;
  if (definitions.is_array())
    for (auto& d : definitions) defined.insert(jsonString(d, "name"));
  std::vector<ScriptField*> existing;
  for (auto& f : script.fields) existing.push_back(f.get());
  for (ScriptField* f : existing)
    if (!defined.count(f->name)) {
      setScriptFieldProperty(script, *f, "type", "");
      setScriptFieldProperty(script, *f, "datatype", "");
    }
  if (!definitions.is_array()) return;
  int order = 0;
  for (auto& d : definitions) {
    std::string name = jsonString(d, "name");
    if (name.empty()) continue;
    ScriptField* f = nullptr;
    for (auto& x : script.fields)
      if (x->name == name) f = x.get();
    bool fresh = false;
    if (!f) {
      auto nf = std::make_unique<ScriptField>();
      nf->name = name;
      f = addScriptField(script, std::move(nf));
      fresh = true;
    }
    auto set = [&](const char* prop, Json v) { setScriptFieldProperty(script, *f, prop, std::move(v)); };
    set("order", order++);
    set("displayName", displayNameFromName(name));
    set("info", jsonString(d, "info"));
    set("inject", jsonFlag(d, "inject"));
    Json def = d.contains("defaultValue") ? d["defaultValue"] : Json();
    Json v = fresh || f->value.is_null() ? def : f->value;
    std::string type = lower(jsonString(d, "type"));
    set("type", "Attribute");
    if (type == "boolean" || type == "bool") {
      set("datatype", "Boolean");
      set("value", v.is_string() ? Json(lower(v.get<std::string>()) != "false") : Json(truthy(v)));
    } else if (type == "number") {
      set("datatype", "Float");
      if (v.is_string()) {
        try {
          v = std::stod(v.get<std::string>());
        } catch (...) {
          v = 0;
        }
      }
      set("value", v.is_number() ? v : Json(0));
      std::string tp = jsonString(d, "typeparams");
      if (auto comma = tp.find(','); comma != std::string::npos) {
        try {
          double lo = std::stod(tp.substr(0, comma));
          double hi = std::stod(tp.substr(comma + 1));
          set("minValue", lo);
          set("maxValue", hi);
        } catch (...) {
        }
      }
    } else {
      if (type == "string" || type == "node") {
        set("datatype", type == "string" ? "String" : "Node");
      } else {
        log::warn("Unknown script field type: " + jsonString(d, "type"));
        set("datatype", "String");
      }
      set("value", v);
    }
  }
  for (std::size_t i = 0; i < script.fields.size(); ++i) {
    std::size_t next = nextInOrder(script.fields, i);
    if (next != i) moveScriptField(script, *script.fields[next], i);
  }
}

void ItemRepo::createCustomFieldInstances(PreparedItem& item, const Json& definitions) {
  std::set<std::string> defined;
  if (definitions.is_array())
    for (auto& d : definitions) defined.insert(jsonString(d, "name"));
  std::vector<CustomField*> existing;
  for (auto& f : item.customFieldInstances) existing.push_back(f.get());
  for (CustomField* f : existing)
    if (!defined.count(f->name)) setCustomFieldProperty(item, *f, "datatype", "");
  if (!definitions.is_array()) return;
  static const std::map<std::string, std::string> kinds = {
      {"boolean", "Boolean"}, {"bool", "Boolean"},   {"float", "Float"},    {"int", "Integer"},
      {"string", "String"},   {"vec2", "Vector2d"}, {"vec3", "Vector3d"}, {"vec4", "Vector4d"},
      {"mat3", "Mat3"},       {"mat4", "Mat4"},     {"color", "Color"}};
  int order = 0;
  for (auto& d : definitions) {
    std::string name = jsonString(d, "name");
    if (name.empty()) continue;
    CustomField* f = nullptr;
    for (auto& x : item.customFieldInstances)
      if (x->name == name) f = x.get();
    bool fresh = !f;
    if (!f) {
      auto nf = std::make_unique<CustomField>();
      nf->name = name;
      f = addCustomField(item, std::move(nf));
    }
    auto set = [&](const char* prop, Json v) { setCustomFieldProperty(item, *f, prop, std::move(v)); };
    set("order", order++);
    set("displayName", displayNameFromName(name));
    std::string type = lower(jsonString(d, "type"));
    if (type == "image") {
      set("type", "Link");
      set("datatype", "");
      set("linkableTypes", Json::array({"Image"}));
      continue;
    }
    auto it = kinds.find(type);
    if (it == kinds.end()) log::warn("Unknown script field type: " + jsonString(d, "type"));
    const std::string datatype = it == kinds.end() ? "String" : it->second;
    set("datatype", datatype);
    set("type", "Attribute");
    Json v = fresh || f->value.is_null() ? (d.contains("defaultValue") ? d["defaultValue"] : Json()) : f->value;
    if (datatype == "Integer" && v.is_number()) v = static_cast<std::int64_t>(v.get<double>());
    if (datatype == "Float" && !v.is_number()) v = 0.0;
    set("value", std::move(v));
  }
  auto& list = item.customFieldInstances;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t next = nextInOrder(list, i);
    if (next != i) moveCustomField(item, *list[next], i);
  }
}

}  // namespace q::model
