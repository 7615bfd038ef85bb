/*
 * Turns JSON records into SelectOption values for select(). Objects take their value and label
 * from the first non-null of several candidate keys. Other values become both value and label. A
 * nested "item" object's id gives a "thumb:" texture key.
 */
#include "ui/select_option.hpp"

namespace q::ui {

namespace {

std::string firstOf(const Json& r, std::initializer_list<const char*> keys) {
  if (!r.is_object()) return {};
  for (const char* k : keys) {
    auto it = r.find(k);
    if (it == r.end() || it->is_null()) continue;
    // A non-string value gives its JSON text, so a numeric id 42 yields "42".
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return {};
}

}  // namespace

SelectOption selectOptionFromJson(const Json& r) {
  SelectOption o;
  if (!r.is_object()) {
    // A bare value is its own label.
    o.value = r.is_string() ? r.get<std::string>() : r.dump();
    o.label = o.value;
    return o;
  }
  o.value = firstOf(r, {"value", "_id", "id"});
  o.label = firstOf(r, {"name", "label", "text", "title"});
  if (auto it = r.find("item"); it != r.end() && it->is_object()) {
    std::string id = firstOf(*it, {"_id", "id"});
    if (!id.empty()) o.thumbnailKey = "thumb:" + id;
  }
  return o;
}

std::vector<SelectOption> selectOptionsFromJson(const Json& records) {
  std::vector<SelectOption> out;
  if (!records.is_array()) return out;
  for (const auto& r : records) out.push_back(selectOptionFromJson(r));
  return out;
}

}  // namespace q::ui
