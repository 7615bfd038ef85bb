// The runtime configuration read from config/config.json at boot and kept
// unchanged until the app reloads. Every value is a string compared as text;
// a key that is absent, null or not a string has no value.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace q
