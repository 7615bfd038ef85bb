#include "ui/fields/field_logic.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/model/item_repo.hpp"

namespace q::ui::fields {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text as a finite double.
std::optional<double> toDouble(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> numberAt(const Json& fieldDef, std::string_view key) {
  auto it = fieldDef.find(key);
  if (it == fieldDef.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  if (s == "-0.00") s = "0.00";
  return s;
}

}  // namespace

// ------------------------------------------------------------------ numbers

NumberModel NumberModel::of(const model::FieldSpec& fieldDef) {
  NumberModel m;
  m.integer = fieldDef.datatype == "Integer";
  m.step = m.integer ? 1 : 0.01;
  if (auto s = numberAt(fieldDef.definition, "step"); s && *s > 0) m.step = *s;
  if (fieldDef.minValue.is_number()) {
    double v = fieldDef.minValue.get<double>();
    if (v != std::numeric_limits<double>::denorm_min()) m.min = v;
  }
  if (fieldDef.maxValue.is_number()) {
    double v = fieldDef.maxValue.get<double>();
    if (v != std::numeric_limits<double>::max()) m.max = v;
  }
  m.slider = fieldDef.widget == "Slider";
  return m;
}

double NumberModel::apply(double v) const {
  if (!std::isfinite(v)) v = 0;
  if (min && v < *min) v = *min;
  if (max && v > *max) v = *max;
  if (integer) return std::round(v);
  // Beyond 1e15 five decimals are below a double's resolution anyway.
  if (std::fabs(v) < 1e15) v = std::round(v * 1e5) / 1e5;
  return v == 0 ? 0.0 : v;
}

std::optional<double> NumberModel::parse(std::string_view text, std::string* why) const {
  auto v = toDouble(text);
  if (!v) {
    if (why) *why = "\"" + std::string(trim(text)) + "\" is not a number";
    return std::nullopt;
  }
  return apply(*v);
}

double NumberModel::dragged(double start, double pixels) const {
  double movement = pixels;
  if (!integer && min && max) movement *= (*max - *min) / 2;
  return apply(start + step * movement);
}

double NumberModel::wheeled(double value, double wheelDelta) const { return apply(value + step * (wheelDelta / 120)); }

double NumberModel::fraction(double value) const {
  if (!min || !max || *max <= *min) return 0;
  return std::clamp((value - *min) / (*max - *min), 0.0, 1.0);
}

std::string NumberModel::format(double value) const { return numberText(value); }

std::string numberText(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr;
    return std::string(buf, end);
  }
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

// ------------------------------------------------------------------ colours

Rgba colorFromValue(const Json& value) {
  Rgba c;
  if (!value.is_object()) return c;
  auto get = [&](const char* k) {
    auto v = numberAt(value, k);
    return v ? int(std::clamp(std::round(*v), 0.0, 255.0)) : 0;
  };
  c.r = get("r");
  c.g = get("g");
  c.b = get("b");
  c.a = get("a");
  return c;
}

Json colorToValue(const Rgba& c) { return {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a}}; }

std::optional<Rgba> parseRgbaText(std::string_view text, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<Rgba> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::string_view t = trim(text);
  std::string lower(t);
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view s = lower;
  if (s.starts_with("rgba("))
    s.remove_prefix(5);
  else if (s.starts_with("rgb("))
    s.remove_prefix(4);
  else
    return fail("Colour must be written as rgb(r, g, b) or rgba(r, g, b, a)");
  if (s.empty() || s.back() != ')') return fail("Colour must end with \")\"");
  s.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = s.find(',');
    parts.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (parts.size() != 3 && parts.size() != 4) return fail("Colour needs three components and an optional alpha");
  Rgba c;
  int* comps[3] = {&c.r, &c.g, &c.b};
  for (int i = 0; i < 3; ++i) {
    std::string_view p = parts[std::size_t(i)];
    long long v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size())
      return fail("Colour component \"" + std::string(p) + "\" is not a whole number");
    *comps[i] = int(std::clamp(v, 0LL, 255LL));
  }
  double alpha = 1;
  if (parts.size() == 4) {
    auto a = toDouble(parts[3]);
    if (!a) return fail("Alpha \"" + std::string(parts[3]) + "\" is not a number");
    alpha = std::clamp(*a, 0.0, 1.0);
  }
  c.a = int(std::round(alpha * 255));
  return c;
}

std::string rgbaText(const Rgba& c) {
  double a = std::round(c.a / 255.0 * 1000) / 1000;
  return "rgba(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
         numberText(a) + ")";
}

// ------------------------------------------------------ rotations and vectors

std::optional<double> component(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  return numberAt(value, key);
}

std::optional<std::array<double, 3>> eulerDegrees(const Json& q) {
  if (!q.is_object()) return std::nullopt;
  auto x = component(q, "x"), y = component(q, "y"), z = component(q, "z");
  if (!x || !y || !z) return std::nullopt;
  if (!q.contains("w")) return std::array<double, 3>{*x, *y, *z};
  auto w = component(q, "w");
  if (!w) return std::nullopt;
  constexpr double deg = 180.0 / 3.14159265358979323846;
  double ex = std::atan2(2 * (*w * *x + *y * *z), 1 - 2 * (*x * *x + *y * *y));
  double s = 2 * (*w * *y - *z * *x);
  double ey = std::fabs(s) >= 1 ? std::copysign(3.14159265358979323846 / 2, s) : std::asin(s);
  double ez = std::atan2(2 * (*w * *z + *x * *y), 1 - 2 * (*y * *y + *z * *z));
  auto r = [&](double v) {
    double d = std::round(v * deg);
    return d == 0 ? 0.0 : d;
  };
  return std::array<double, 3>{r(ex), r(ey), r(ez)};
}

Json quaternionFromDegrees(double x, double y, double z) {
  constexpr double rad = 3.14159265358979323846 / 180.0;
  double cx = std::cos(x * rad / 2), sx = std::sin(x * rad / 2);
  double cy = std::cos(y * rad / 2), sy = std::sin(y * rad / 2);
  double cz = std::cos(z * rad / 2), sz = std::sin(z * rad / 2);
  return {{"x", cz * cy * sx - sz * sy * cx},
          {"y", sz * cy * sx + cz * sy * cx},
          {"z", sz * cy * cx - cz * sy * sx},
          {"w", cz * cy * cx + sz * sy * sx}};
}

Json withComponent(const Json& current, const std::vector<std::string>& keys, std::size_t index, double v,
                   bool lockAll) {
  Json out = current.is_object() ? current : Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (lockAll || i == index)
      out[keys[i]] = v;
    else if (!out.contains(keys[i]) || !(out[keys[i]].is_number() || out[keys[i]].is_null()))
      out[keys[i]] = 0;
    // A null component stays null: several values differ there, and each keeps its own.
  }
  return out;
}

// -------------------------------------------------------------- transforms

Json identityTransform() {
  return {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}},
          {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}},
          {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
}

std::vector<std::string> transformSummary(const Json& value) {
  if (!value.is_object()) return {"No transform"};
  std::vector<std::string> lines;
  auto line = [&](const char* label, std::array<std::optional<double>, 3> c, double identity) {
    bool isIdentity = true;
    std::string text = label;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i) text += " /";
      text += ' ';
      text += c[i] ? fixed2(*c[i]) : "-";
      if (!c[i] || *c[i] != identity) isIdentity = false;
    }
    if (!isIdentity) lines.push_back(std::move(text));
  };
  // Missing position/rotation components read as 0, missing scale ones as
  // 1; a present null is a mixed value.
  auto comps = [](const Json& v, double missing) {
    std::array<std::optional<double>, 3> c;
    const char* keys[3] = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!v.is_object() || !v.contains(keys[i]))
        c[i] = missing;
      else
        c[i] = component(v, keys[i]);
    }
    return c;
  };
  const Json none;
  const Json& pos = value.contains("position") ? value["position"] : none;
  const Json& rot = value.contains("rotation") ? value["rotation"] : none;
  const Json& scale = value.contains("scale") ? value["scale"] : none;
  line("P:", comps(pos, 0), 0);
  std::array<std::optional<double>, 3> angles{0.0, 0.0, 0.0};
  if (rot.is_object()) {
    auto e = eulerDegrees(rot);
    if (e)
      angles = {(*e)[0], (*e)[1], (*e)[2]};
    else
      angles = {std::nullopt, std::nullopt, std::nullopt};
  }
  line("R:", angles, 0);
  line("S:", comps(scale, 1), 1);
  return lines;
}

// ------------------------------------------------------------------ layers

std::vector<int> layersFromValue(const Json& value) {
  std::vector<int> out;
  if (!value.is_array()) return out;
  const bool flags = !value.empty() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_boolean(); });
  for (std::size_t i = 0; i < value.size(); ++i) {
    int layer = -1;
    if (flags) {
      if (value[i].get<bool>()) layer = int(i);
    } else if (value[i].is_number()) {
      double d = value[i].get<double>();
      if (d >= 0 && d == std::floor(d)) layer = int(d);
    }
    if (layer >= 0 && layer < kMaxLayers && std::find(out.begin(), out.end(), layer) == out.end()) out.push_back(layer);
  }
  return out;
}

std::vector<std::string> layerOptionTitles(const std::vector<std::string>& titles) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < titles.size() && i < std::size_t(kMaxLayers); ++i)
    out.push_back(titles[i].empty() ? "<Layer " + std::to_string(i + 1) + ">" : titles[i]);
  return out;
}

int matrixLayerCount(const std::vector<std::string>& titles) {
  int n = int(std::min<std::size_t>(titles.size(), kMaxLayers));
  while (n > 0 && titles[std::size_t(n - 1)].empty()) --n;
  return n;
}

bool matrixChecked(const Json& value, int n, int row, int col) {
  if (!value.is_array() || row < 0 || std::size_t(row) >= value.size()) return false;
  const Json& list = value[std::size_t(row)];
  if (!list.is_array()) return false;
  int j = matrixLayerAt(n, col);
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_number() && v.get<double>() == j; });
}

Json matrixToggled(const Json& value, int n, int row, int col) {
  Json out = Json::array();
  for (int r = 0; r < n; ++r) {
    Json list = value.is_array() && std::size_t(r) < value.size() && value[std::size_t(r)].is_array()
                    ? value[std::size_t(r)]
                    : Json::array();
    out.push_back(std::move(list));
  }
  if (row < 0 || row >= n || col < 0 || col >= n - row) return out;
  const int j = matrixLayerAt(n, col);
  Json& list = out[std::size_t(row)];
  bool removed = false;
  for (std::size_t i = 0; i < list.size();) {
    if (list[i].is_number() && list[i].get<double>() == j) {
      list.erase(i);
      removed = true;
    } else {
      ++i;
    }
  }
  if (!removed) list.push_back(j);
  return out;
}

// ------------------------------------------------------------------- lists

std::optional<Json> normalizedBoolList(const Json& value, std::size_t length) {
  if (value.is_array() && value.size() == length) return std::nullopt;
  Json out = Json::array();
  for (std::size_t i = 0; i < length; ++i) {
    bool v = value.is_array() && i < value.size() && value[i].is_boolean() && value[i].get<bool>();
    out.push_back(v);
  }
  return out;
}

Json normalizedAnimations(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& a : list) {
    if (!a.is_object()) continue;
    out.push_back({{"name", a.value("name", Json(""))},
                   {"weight", a.value("weight", Json(1))},
                   {"timeScale", a.value("timeScale", Json(1))},
                   {"clampWhenFinished", a.contains("clampWhenFinished") && a["clampWhenFinished"].is_boolean()
                                             ? a["clampWhenFinished"]
                                             : Json(false)}});
  }
  return out;
}

bool addTag(Json& tags, std::string_view entry) {
  std::string t(trim(entry));
  if (t.empty()) return false;
  if (!tags.is_array()) tags = Json::array();
  for (const Json& v : tags)
    if (v.is_string() && v.get_ref<const std::string&>() == t) return false;
  tags.push_back(t);
  return true;
}

// ------------------------------------------------------------------- links

std::optional<std::string> linkRefusal(const Json& linkableTypes, std::string_view type, std::string_view packageType) {
  if (!linkableTypes.is_array() || linkableTypes.empty()) return std::nullopt;
  auto has = [&](std::string_view t) {
    return std::any_of(linkableTypes.begin(), linkableTypes.end(),
                       [&](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == t; });
  };
  if (has(type)) return std::nullopt;
  if (type == "Package" && !packageType.empty() && has(packageType)) return std::nullopt;
  std::string types;
  for (const Json& v : linkableTypes) {
    if (!types.empty()) types += ",";
    types += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return "Item type is not valid for this link: " + std::string(type) + ". Valid types are: " + types;
}

// -------------------------------------------------------- separator groups

std::vector<model::FieldInstance*> separatorFields(model::FieldGroup& group, const model::FieldInstance& separator) {
  std::vector<model::FieldInstance*> out;
  bool inside = false;
  for (auto& f : group.fields) {
    if (&f == &separator) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (f.type() == model::FieldKind::Separator) break;
    out.push_back(&f);
  }
  return out;
}

Json copyGroup(const std::vector<model::FieldInstance*>& fields) {
  Json out = Json::object();
  for (auto* f : fields) {
    if (f->type() == model::FieldKind::Attribute)
      out[f->name()] = f->value;
    else if (f->type() == model::FieldKind::Link)
      out[f->name()] = f->linked ? Json(f->linked->id) : (f->value.is_string() ? f->value : Json());
  }
  return out;
}

std::optional<std::string> pasteGroup(model::ItemRepo& repo, const std::vector<model::FieldInstance*>& fields,
                                      std::string_view text) {
  if (trim(text).empty()) return std::nullopt;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::string("Clipboard contents invalid!");
  for (auto* f : fields) {
    auto it = parsed->find(f->name());
    if (it == parsed->end()) continue;
    if (f->type() == model::FieldKind::Attribute) {
      repo.setFieldValue(*f, *it);
    } else if (f->type() == model::FieldKind::Link) {
      if (it->is_null())
        repo.setLinkValue(*f, nullptr);
      else if (it->is_string())
        repo.setLinkValue(*f, repo.getLoadedItem(it->get_ref<const std::string&>()));
    }
  }
  return std::nullopt;
}

void applyPreset(model::ItemRepo& repo, const std::vector<model::FieldInstance*>& fields, const Json& preset) {
  const Json& values = preset.is_object() && preset.contains("fields") ? preset["fields"] : Json();
  if (!values.is_object()) return;
  for (auto* f : fields) {
    auto it = values.find(f->name());
    if (it != values.end() && f->type() == model::FieldKind::Attribute) repo.setFieldValue(*f, *it);
  }
}

// --------------------------------------------------------------- field info

std::string scriptingName(std::string_view name) {
  std::string s(name);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<std::string> fieldInfoLines(const model::FieldInstance& field, bool inspectorRow) {
  std::vector<std::string> lines{field.displayName()};
  if (!field.fieldSpec->info.empty()) lines.push_back("Info: " + field.fieldSpec->info);
  if (inspectorRow) {
    const std::string n = scriptingName(field.name());
    lines.push_back("Scripting name: " + n);
    lines.push_back("(Double click to copy)");
    lines.push_back("Usage examples:");
    lines.push_back("obj." + n + " = value");
    lines.push_back("obj:set(\"" + n + "\", value)");
    lines.push_back("local value = obj:get(\"" + n + "\")");
  }
  return lines;
}

}  // namespace q::ui::fields
