#include "engine/variables.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

// The leading number of a text, as the games' scripts have always read it:
// whitespace skipped, then an optional sign and digits (and for floats a
// fraction and exponent); nothing numeric gives 0.
double parseLeading(const std::string& s, bool allowFraction) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (allowFraction) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        i = j;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
    }
  }
  if (!digits) return 0;
  double v = std::strtod(s.substr(start, i - start).c_str(), nullptr);
  return std::isfinite(v) ? v : 0;
}

std::string numberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  Json j = v;
  return j.dump();
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    double d = v.get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;  // arrays and records
}

double asNumber(const Json& v, bool allowFraction) {
  if (v.is_number_integer()) return static_cast<double>(v.get<long long>());
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return 0;
    return allowFraction ? d : std::trunc(d);
  }
  if (v.is_string()) return parseLeading(v.get_ref<const std::string&>(), allowFraction);
  return 0;
}

}  // namespace

Json Variable::toJson() const {
  Json j = Json::object();
  j["set"] = set;
  j["name"] = name;
  j["type"] = type;
  j["value"] = value;
  j["initialValue"] = initialValue;
  return j;
}

Json Variables::coerce(const std::string& type, const Json& value) {
  if (type == "Integer") {
    double d = asNumber(value, false);
    return Json(static_cast<long long>(std::trunc(d)));
  }
  if (type == "Float") return Json(asNumber(value, true));
  if (type == "Boolean") return Json(truthy(value));
  // "String" and anything unknown keep text.
  if (value.is_null()) return Json("");
  if (value.is_string()) return value;
  if (value.is_boolean()) return Json(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return Json(numberText(value.get<double>()));
  return Json(value.dump());
}

void Variables::registerSet(const std::string& setName, std::vector<VariableDef> defs) {
  sets_[setName] = std::move(defs);
  rebuild();
}

void Variables::unregisterSet(const std::string& setName) {
  if (sets_.erase(setName)) rebuild();
}

void Variables::renameSet(const std::string& oldName, const std::string& newName) {
  auto it = sets_.find(oldName);
  if (it == sets_.end()) {
    log::warn("Variable set not found to rename");
    return;
  }
  auto defs = std::move(it->second);
  sets_.erase(it);
  sets_[newName] = std::move(defs);
  rebuild();
}

void Variables::rebuild() {
  variables_.clear();
  auto& bus = engine_.eventBus();
  for (const auto& [setName, defs] : sets_) {
    for (const auto& d : defs) {
      Variable v;
      v.set = setName;
      v.name = d.name;
      v.type = d.type;
      v.initialValue = coerce(d.type, d.value);
      v.value = v.initialValue;
      std::string key = setName + "#" + d.name;
      Json record = v.toJson();
      variables_[key] = std::move(v);
      bus.emit(VariablesAdded{key, std::move(record)});
    }
  }
  Json all = Json::object();
  for (const auto& [key, v] : variables_) all[key] = v.toJson();
  bus.emit(VariablesUpdate{std::move(all)});
}

const Variable* Variables::find(const std::string& key) const {
  auto it = variables_.find(key);
  return it == variables_.end() ? nullptr : &it->second;
}

Json Variables::get(const std::string& key) const {
  const Variable* v = find(key);
  if (!v) {
    log::warn("Variable not found: " + key);
    return nullptr;
  }
  return v->value;
}

void Variables::changed(const Variable& v, const std::string& key) {
  engine_.eventBus().emit(VariablesUpdated{key, v.set, v.name, v.value});
  if (auto* host = engine_.scriptEngine()) {
    Json ev = Json::object();
    ev["type"] = "variableChanged";
    ev["set"] = v.set;
    ev["name"] = v.name;
    ev["value"] = v.value;
    host->pushEvent(ev);
  }
  std::vector<std::function<void(const Json&)>> fns;
  for (const auto& [id, w] : watchers_)
    if (w.key == key) fns.push_back(w.fn);
  for (auto& fn : fns) fn(v.value);
}

bool Variables::set(const std::string& key, const Json& value) {
  auto it = variables_.find(key);
  if (it == variables_.end()) {
    log::warn("Variable not found: " + key);
    return false;
  }
  it->second.value = coerce(it->second.type, value);
  changed(it->second, key);
  return true;
}

bool Variables::add(const std::string& key, double amount) {
  auto it = variables_.find(key);
  if (it == variables_.end()) {
    log::warn("Variable not found: " + key);
    return false;
  }
  Variable& v = it->second;
  if (v.type != "Integer" && v.type != "Float") {
    log::warn("Variable " + key + " cannot be added to. It has type " + v.type);
    return false;
  }
  double now = v.value.is_number() ? v.value.get<double>() : 0;
  v.value = coerce(v.type, Json(now + amount));
  changed(v, key);
  return true;
}

bool Variables::reset(const std::string& key) {
  auto it = variables_.find(key);
  if (it == variables_.end()) {
    log::warn("Variable not found: " + key);
    return false;
  }
  it->second.value = it->second.initialValue;
  changed(it->second, key);
  return true;
}

std::uint64_t Variables::watch(const std::string& key, std::function<void(const Json&)> fn) {
  std::uint64_t id = nextWatcher_++;
  watchers_[id] = Watcher{key, std::move(fn)};
  return id;
}

void Variables::unwatch(std::uint64_t id) { watchers_.erase(id); }

void Variables::play() { rebuild(); }

void Variables::stop() {
  watchers_.clear();
  rebuild();
  engine_.eventBus().emit(VariablesCleared{});
}

}  // namespace q::engine
