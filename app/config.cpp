/*
 * Parses the runtime configuration and the per-environment host file. RuntimeConfig::parse keeps
 * every top-level key, storing string values as text and anything else as an empty value, and the
 * accessors compare those texts against fixed words. parseEnvironmentsFile checks each environment
 * entry on its own, so one bad entry adds an error while the rest still load.
 */
#include "app/config.hpp"

#include <fstream>
#include <iterator>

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
    // Numbers and booleans are not converted: {"jailMode": true} stores no value, so jailMode() is
    // false; only the string "true" turns it on.
    if (it->is_string()) {
      c.values_[it.key()] = it->get<std::string>();
    } else {
      c.values_[it.key()] = std::nullopt;
    }
  }
  return c;
}

std::optional<std::string> RuntimeConfig::get(std::string_view key) const {
  // The map's std::less<> comparator lets a string_view key be looked up without building a
  // string.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A key present with a non-string value also yields nullopt here.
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
  // Unlike allowSwitchTheme, desktop mode plays no part here.
  return get("allowManualJobs") == "true" || pageUrl.rfind("http://localhost", 0) == 0;
}

namespace {

// A host is what follows the scheme: no scheme, path, blank or user part.
bool validHost(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

EnvironmentsFile parseEnvironmentsFile(std::string_view json) {
  EnvironmentsFile out;
  std::string error;
  auto doc = parseJson(json, &error);
  if (!doc) {
    out.errors.push_back(std::string(kEnvironmentsFileName) + " is not valid JSON: " + error);
    return out;
  }
  if (!doc->is_object()) {
    out.errors.push_back(std::string(kEnvironmentsFileName) + " must hold a JSON object of environments");
    return out;
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string id = it.key();
    const std::string where = std::string(kEnvironmentsFileName) + ": environment \"" + id + "\"";
    // Unknown ids and malformed entries add an error and go on with the next entry instead of
    // failing the whole file.
    if (id != "prod" && id != "dev" && id != "local") {
      out.errors.push_back(where + " is unknown (known: prod, dev, local)");
      continue;
    }
    if (!it->is_object()) {
      out.errors.push_back(where + " must be a record of apiHost, viewerHost and collabHost");
      continue;
    }
    EnvironmentHosts hosts;
    std::string bad;
    for (auto [key, field] : {std::pair{"apiHost", &hosts.apiHost}, std::pair{"viewerHost", &hosts.viewerHost},
                              std::pair{"collabHost", &hosts.collabHost}}) {
      auto v = it->find(key);
      // An absent or null host is allowed here; the first field of the wrong kind ends the check
      // of this entry.
      if (v == it->end() || v->is_null()) continue;
      if (!v->is_string() || !validHost(v->get<std::string>())) {
        bad = std::string(key) + " must be a host name with an optional port, such as api.example.com:8443";
        break;
      }
      *field = v->get<std::string>();
    }
    // Reported only when no field was bad, so each entry gets at most one error.
    if (bad.empty() && hosts.apiHost.empty()) bad = "apiHost is missing";
    if (!bad.empty()) {
      out.errors.push_back(where + ": " + bad);
      continue;
    }
    // Example: {"dev": {"apiHost": "dev.example.com:8443"}} gives dev all three hosts as
    // dev.example.com:8443.
    if (hosts.viewerHost.empty()) hosts.viewerHost = hosts.apiHost;
    if (hosts.collabHost.empty()) hosts.collabHost = hosts.apiHost;
    out.hosts[id] = hosts;
  }
  return out;
}

EnvironmentsFile readEnvironmentsFile(const std::filesystem::path& file) {
  std::error_code ec;
  // A failed existence check counts as no file and gives an empty result without errors.
  if (!std::filesystem::exists(file, ec)) return {};
  // Far more than any list of three environments needs.
  if (std::filesystem::file_size(file, ec) > (1u << 20) || ec) {
    // The braces fill hosts then errors: no hosts and one error.
    return {{}, {file.string() + " is too large or unreadable"}};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return {{}, {file.string() + " could not be read"}};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseEnvironmentsFile(text);
}

}  // namespace q
