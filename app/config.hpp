// The runtime configuration read from config/config.json at boot and kept
// unchanged until the app reloads. Every value is a string compared as text;
// a key that is absent, null or not a string has no value.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api_client.hpp"

namespace q {

class RuntimeConfig {
 public:
  RuntimeConfig() = default;
  // Throws InvalidArgumentException when the text is not a JSON object.
  static RuntimeConfig parse(std::string_view json);

  std::optional<std::string> get(std::string_view key) const;
  std::string value(std::string_view key, std::string_view fallback = {}) const;

  // The environment id; absent or null means "auto".
  std::string environment() const;
  bool jailMode() const { return get("jailMode") == "true"; }
  // The two keys with opposite defaults: help is off unless "true", closing
  // is allowed unless "false".
  bool helpDockEnabled() const { return get("helpDockEnabled") == "true"; }
  bool allowStudioClose() const { return get("allowStudioClose") != "false"; }
  bool publishingEnabled() const { return get("publishingEnabled") != "false"; }
  bool importingEnabled() const { return get("importingEnabled") != "false"; }
  // The help page only when it is a web address.
  std::optional<std::string> helpDockUrl() const;
  bool allowSwitchTheme(std::string_view pageUrl, bool desktopMode) const;
  bool allowManualJobs(std::string_view pageUrl) const;
  std::string defaultTheme() const { return value("defaultTheme"); }

  const std::map<std::string, std::optional<std::string>, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

// The platform hosts per environment, kept in DATA_DIR/environments.json:
//   {"prod": {"apiHost": "api.example.com", "viewerHost": "...", "collabHost": "..."},
//    "dev": {"apiHost": "dev.example.com:8443"}}
// Ids are "prod", "dev" and "local"; hosts are "name[:port]" without a
// scheme; apiHost is required, the others default to it. A bad entry is
// left out with an error; a file that is not a JSON object gives nothing.
struct EnvironmentsFile {
  std::map<std::string, EnvironmentHosts> hosts;
  std::vector<std::string> errors;
};
inline constexpr const char* kEnvironmentsFileName = "environments.json";
EnvironmentsFile parseEnvironmentsFile(std::string_view json);
// A missing file is no error.
EnvironmentsFile readEnvironmentsFile(const std::filesystem::path& file);

}  // namespace q
