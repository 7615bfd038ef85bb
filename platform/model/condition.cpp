/*
 * Evaluates visibility conditions and lists the fields they read, using JavaScript-like truthiness
 * and loose equality. evaluateCondition handles the operator keys itself and passes plain field
 * keys to evaluateEntry, which strips a trailing "?", follows a dotted path into the sibling's
 * value and compares. collect walks the same shape to report field names. Sibling values, root
 * status, options and features all come from the ConditionScope.
 */
#include "platform/model/condition.hpp"

#include <cmath>
#include <cstdlib>

#include "core/log.hpp"

namespace q::model {
namespace {

bool isOperator(std::string_view key) { return !key.empty() && key[0] == '$'; }

// Descends into each $or element and the $not value and skips other operator keys. A repeated name
// stays optional only while every occurrence has "?", so {"a?":1,"$or":[{"a.b":2}]} yields one
// entry a with optional false.
void collect(const Json& cond, std::vector<ConditionField>& out) {
  if (!cond.is_object()) return;
  for (auto& [key, value] : cond.items()) {
    if (key == "$or") {
      if (value.is_array())
        for (auto& c : value) collect(c, out);
      continue;
    }
    if (key == "$not") {
      collect(value, out);
      continue;
    }
    if (isOperator(key)) continue;
    ConditionField f;
    std::string_view name = key;
    if (!name.empty() && name.back() == '?') {
      f.optional = true;
      name.remove_suffix(1);
    }
    if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    f.name = std::string(name);
    bool seen = false;
    for (auto& o : out)
      if (o.name == f.name) {
        o.optional = o.optional && f.optional;
        seen = true;
      }
    if (!seen) out.push_back(std::move(f));
  }
}

// Booleans become 1 or 0 and a blank string 0. A string with surrounding whitespace gives its
// value ("  12 " gives 12), while leftover text gives NaN ("12px"), which never compares equal.
// Null, arrays and objects give no number.
std::optional<double> toNumber(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) return 0.0;
    char* end = nullptr;
    double d = std::strtod(s.c_str() + b, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end && *end == '\0') return d;
    return std::nan("");
  }
  return std::nullopt;
}

// Evaluates one field entry against the field's value.
bool evaluateEntry(const std::string& key, const Json& expected, const ConditionScope& scope) {
  // For a key such as "color.r?", the "?" is dropped, which silences the warnings; the code then
  // reads sibling "color" and steps into its key "r". Any missing step returns false.
  std::string_view name = key;
  bool optional = false;
  if (!name.empty() && name.back() == '?') {
    optional = true;
    name.remove_suffix(1);
  }
  std::string_view path;
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    path = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
  const Json* value = scope.fieldValue(name);
  if (!value) {
    if (!optional) log::warn("Field to resolve condition not found: " + std::string(name));
    return false;
  }
  static const Json nullValue;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string part(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (value->is_object() && value->contains(part)) {
      value = &(*value)[part];
    } else {
      if (!optional) log::warn("Field path " + key + " not found in field " + std::string(name) + "!");
      return false;
    }
  }
  // An object value is an operator. $isset compares the value's truthiness with the wanted flag
  // and takes precedence when $not is also present. $not negates loose equality, and anything else
  // counts as false.
  if (expected.is_object()) {
    if (expected.contains("$isset")) {
      bool want = truthy(expected["$isset"]);
      return truthy(*value) == want;
    }
    if (expected.contains("$not")) return !looseEquals(*value, expected["$not"]);
    log::warn("Condition value cannot be interpreted: " + expected.dump());
    return false;
  }
  return looseEquals(*value, expected);
}

}  // namespace

// Arrays and objects, even empty ones, reach the default and are truthy.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double d = v.get<double>();
      return d != 0 && !std::isnan(d);
    }
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

// null equals only null, and numbers compare as doubles, so 1 equals 1.0. Same-typed values
// compare exactly, and an array or object never equals another type. Remaining mixes compare as
// numbers: "1" and true both give 1 and match, "" and 0 match, and "abc" against 0 gives NaN and
// fails.
bool looseEquals(const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() == b.type()) return a == b;
  if (a.is_structured() || b.is_structured()) return false;
  auto x = toNumber(a), y = toNumber(b);
  return x && y && *x == *y;
}

std::vector<ConditionField> conditionFields(const Json& condition) {
  std::vector<ConditionField> out;
  collect(condition, out);
  return out;
}

// A non-object condition always holds. Keys are checked in the object's iteration order, and the
// first failing key returns false. $or needs an array and holds when any object element holds, so
// an empty $or fails. Unknown $ keys and $parenttype count as false.
bool evaluateCondition(const Json& condition, const ConditionScope& scope) {
  if (!condition.is_object()) return true;
  for (auto& [key, value] : condition.items()) {
    bool holds = true;
    if (key == "$or") {
      if (!value.is_array()) {
        log::warn("Condition contains $or but its value is not an array!");
        holds = false;
      } else {
        holds = false;
        for (auto& c : value)
          if (c.is_object() && evaluateCondition(c, scope)) {
            holds = true;
            break;
          }
      }
    } else if (key == "$not") {
      if (!value.is_object()) {
        log::warn("When using the $not operator, the value needs to be an object");
        holds = false;
      } else {
        holds = !evaluateCondition(value, scope);
      }
    } else if (key == "$isroot") {
      holds = scope.isRoot() == truthy(value);
    } else if (key == "$optionsexist") {
      holds = scope.optionsExist() == truthy(value);
    } else if (key == "$featureenabled") {
      holds = value.is_string() && scope.featureEnabled(value.get_ref<const std::string&>());
    } else if (key == "$parenttype") {
      log::warn("$parenttype is not yet implemented!");
      holds = false;
    } else if (isOperator(key)) {
      log::warn("Computed value unknown: " + key);
      holds = false;
    } else {
      holds = evaluateEntry(key, value, scope);
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace q::model
