#include "scripting/libs/scene_fields.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace q::scripting {

std::string luaTypeName(const Json& v) {
  if (v.is_null()) return "nil";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_binary()) return "string";
  return "table";
}

std::string capitalizeFirst(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

std::string luaNumberText(const Json& n) {
  if (n.is_number_integer()) return n.dump();
  double d = n.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.14g", d);
  return buf;
}

namespace {

// A text read as a number the way scripts expect: the whole text, else 0.
std::optional<double> parseNumber(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

double asNumber(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parseNumber(v.get<std::string>()).value_or(0);
  return 0;
}

// Lua truth: only nil and false are false.
bool truthy(const Json& v) { return !(v.is_null() || (v.is_boolean() && !v.get<bool>())); }

bool numeric(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() && std::isfinite(it->get<double>());
}

std::optional<Json> components(const Json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* k : keys) {
    if (!numeric(v, k)) return std::nullopt;
    out[k] = v.at(k);
  }
  return out;
}

std::string optionValue(const Json& option) {
  if (option.is_string()) return option.get<std::string>();
  if (option.is_object() && option.contains("value") && option["value"].is_string())
    return option["value"].get<std::string>();
  if (option.is_number()) return luaNumberText(option);
  return {};
}

bool isOption(const Json& options, const std::string& v) {
  if (!options.is_array()) return false;
  return std::any_of(options.begin(), options.end(), [&](const Json& o) { return optionValue(o) == v; });
}

std::string optionList(const Json& options) {
  std::string out;
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    if (!out.empty()) out += ", ";
    out += optionValue(o);
  }
  return out;
}

std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return luaNumberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "nil";
  return "table";
}

std::string wrongFormat(const std::string& name, const std::string& shown, const std::string& ctor) {
  return "The field '" + name + "' has type '" + shown +
         "'. Your submitted value has the wrong format. Use " + ctor + " to create a suitable value.";
}

}  // namespace

std::optional<Json> scriptValueForField(const std::string& name, const std::string& datatype, const Json& value,
                                        const Json& options, std::string& error) {
  const std::string& t = datatype;
  if (t == "Float") return Json(asNumber(value));
  if (t == "Integer") {
    double d = asNumber(value);
    if (std::abs(d) > 9.0e15) d = 0;
    return Json(static_cast<std::int64_t>(std::trunc(d)));
  }
  if (t == "Boolean") return Json(truthy(value));
  if (t == "String" || t == "Formula" || t == "Text") {
    if (!value.is_string()) {
      error = "The field '" + name + "' has type 'string'. Your submitted value is of type " + luaTypeName(value);
      return std::nullopt;
    }
    return value;
  }
  if (t == "Layers") {
    if (!value.is_array()) {
      error = "The field '" + name + "' has type 'Layers' which needs to be an array of numbers. Your submitted value has type " +
              luaTypeName(value);
      return std::nullopt;
    }
    Json out = Json::array();
    for (const auto& l : value) {
      if (!l.is_number()) continue;
      double d = std::trunc(l.get<double>()) - 1;
      if (!std::isfinite(d)) continue;
      out.push_back(static_cast<int>(std::clamp(d, 0.0, 31.0)));
    }
    return out;
  }
  if (t == "Tags") {
    if (!value.is_array()) {
      error = "The field '" + name + "' has type 'Tags' which needs to be an array of strings. Your submitted value has type " +
              luaTypeName(value);
      return std::nullopt;
    }
    Json out = Json::array();
    for (const auto& tag : value) out.push_back(valueText(tag));
    return out;
  }
  if (t == "BooleanList") {
    if (!value.is_array()) {
      error = "The field '" + name + "' has type 'BooleanList' which needs to be an array. Your submitted value has type " +
              luaTypeName(value);
      return std::nullopt;
    }
    Json out = Json::array();
    for (const auto& b : value) out.push_back(truthy(b));
    return out;
  }
  if (t == "Enum") {
    std::string v = value.is_string() || value.is_number() ? valueText(value) : std::string();
    if ((!value.is_string() && !value.is_number()) || !isOption(options, v)) {
      error = "The field '" + name + "' has type 'Enum' which needs a valid entry of the enum options. Your submitted value '" +
              valueText(value) + "' is invalid. Possible values: " + optionList(options);
      return std::nullopt;
    }
    return Json(v);
  }
  if (t == "MultiEnum") {
    bool ok = value.is_array();
    if (ok)
      for (const auto& e : value)
        if (!e.is_string() || !isOption(options, e.get<std::string>())) ok = false;
    if (!ok) {
      error = "The field '" + name + "' has type 'MultiEnum' which needs a list of valid entries of the enum options. Possible values: " +
              optionList(options);
      return std::nullopt;
    }
    return value;
  }
  if (t == "Vector2d") {
    if (auto c = components(value, {"x", "y"})) return c;
    error = wrongFormat(name, "Vector2", "Vector2.new(x, y)");
    return std::nullopt;
  }
  if (t == "Vector3d") {
    if (auto c = components(value, {"x", "y", "z"})) return c;
    error = wrongFormat(name, "Vector3", "Vector3.new(x, y, z)");
    return std::nullopt;
  }
  if (t == "Vector4d") {
    if (auto c = components(value, {"x", "y", "z", "w"})) return c;
    error = wrongFormat(name, "Vector4", "Vector4.new(x, y, z, w)");
    return std::nullopt;
  }
  if (t == "Quaternion") {
    if (auto c = components(value, {"x", "y", "z", "w"})) return c;
    error = wrongFormat(name, "Quaternion", "Quaternion.new(x, y, z, w)");
    return std::nullopt;
  }
  if (t == "Color") {
    if (auto c = components(value, {"r", "g", "b"})) return c;
    error = wrongFormat(name, "Color", "Color.new(r, g, b, a)");
    return std::nullopt;
  }
  if (t == "Transform") {
    if (value.is_object() && value.contains("position") && value.contains("rotation") && value.contains("scale")) {
      auto p = components(value["position"], {"x", "y", "z"});
      auto r = components(value["rotation"], {"x", "y", "z", "w"});
      auto s = components(value["scale"], {"x", "y", "z"});
      if (p && r && s) return Json{{"position", *p}, {"rotation", *r}, {"scale", *s}};
    }
    error = wrongFormat(name, "Transform", "Transform.new(position, rotation, scale)");
    return std::nullopt;
  }
  error = "The field '" + name + "' has unknown datatype '" + t + "' and cannot be set through script";
  return std::nullopt;
}

}  // namespace q::scripting
