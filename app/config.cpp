#include "app/config.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"

namespace q {

RuntimeConfig RuntimeConfig::parse(std::string_view json) {
  std::string error;
  auto doc = parseJson(json, &error);
  if (!doc) throw InvalidArgumentException("config/config.json is not valid JSON: " + error);
  if (!doc->is_object()) throw InvalidArgumentException("config/config.json must hold a JSON object");
  RuntimeConfig c;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) {
      c.values_[it.key()] = it->get<std::string>();
    } else {
      c.values_[it.key()] = std::nullopt;
    }
  }
  return c;
}

std::optional<std::string> RuntimeConfig::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string RuntimeConfig::value(std::string_view key, std::string_view fallback) const {
  auto v = get(key);
  return v ? *v : std::string(fallback);
}

std::string RuntimeConfig::environment() const { return value("environment", "auto"); }

std::optional<std::string> RuntimeConfig::helpDockUrl() const {
  auto v = get("helpDockUrl");
  if (v && v->rfind("http", 0) == 0) return v;
  return std::nullopt;
}

bool RuntimeConfig::allowSwitchTheme(std::string_view pageUrl, bool desktopMode) const {
  if (get("allowSwitchTheme") == "true") return true;
  return !desktopMode && pageUrl.rfind("http://localhost", 0) == 0;
}

bool RuntimeConfig::allowManualJobs(std::string_view pageUrl) const {
  return get("allowManualJobs") == "true" || pageUrl.rfind("http://localhost", 0) == 0;
}

}  // namespace q
