// The application store: the front end's single state container. It holds
// the session and reports notices. This is its boot-time core; the platform
// session (ApiClient, environments, tokens, settings) joins it later.
#pragma once
#include <string>

#include "app/notifications.hpp"
#include "core/task.hpp"

namespace q {

class RuntimeConfig;

class AppStore {
 public:
  explicit AppStore(Notifications& notices) : notices_(notices) {}

  Task<void> setup(const RuntimeConfig& config);

  bool authenticated() const { return authenticated_; }
  const std::string& token() const { return token_; }
  void setAuthenticated(bool authenticated, std::string token);
  bool jailActive() const { return jailActive_; }
  void setJailActive(bool on) { jailActive_ = on; }
  bool darkMode() const { return darkMode_; }
  void setDarkMode(bool on) { darkMode_ = on; }

  void setError(std::string text) { notices_.negative(std::move(text)); }
  void setMessage(std::string text) { notices_.info(std::move(text)); }

 private:
  Notifications& notices_;
  bool authenticated_ = false;
  std::string token_;
  bool jailActive_ = false;
  bool darkMode_ = false;
};

}  // namespace q
