// The application shell: runs the boot sequence, keeps the configuration,
// themes, router, store and notices, and gives views their accessors
// (eventBus(), apiClient(), engine(), shortcuts(), env()).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/boot.hpp"
#include "app/config.hpp"
#include "app/notifications.hpp"
#include "app/router.hpp"
#include "app/store.hpp"
#include "app/themes.hpp"
#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "platform/event_bus.hpp"

namespace q {

class HostApi;

struct EnvRecord {
  bool desktopMode = false;
};

struct AppOptions {
  // Reads a file of the front end by absolute path ("/config/config.json");
  // nothing when it does not exist. Defaults to the embedded asset table.
  std::function<std::optional<std::string>(std::string_view)> fetch;
  // The desktop host, or null (player, tests): its presence is desktop mode.
  HostApi* host = nullptr;
  // The route to start on.
  std::string startPath = "/";
  // Where settings and caches live.
  std::filesystem::path dataDir;
  // The address the app counts as its own page (localhost rules).
  std::string pageUrl = "app://quillora-studio/";
  // The clock for timers; null: real time on the loop.
  Clock* clock = nullptr;
  // Platform client settings (environment hosts, storage size).
  ApiClientOptions api;
  // A fixed API address ("--api-url"); empty: the environment's.
  std::string apiUrl;
  // The embedding program's channel; empty: the window is its own parent.
  EmbedOptions embed;
  // Where the local platform service delivers sign-in codes, shown on the
  // code step while the environment is "local"; empty: a generic hint.
  std::string localCodeHint;
};

enum class AppState { Created, Booting, Mounted, Failed, Redirected };

class App {
 public:
  App(EventLoop& loop, AppOptions options);
  ~App();

  // Runs the eight boot steps and mounts the root view.
  Task<void> boot();

  AppState state() const { return state_; }
  const BootResult& bootResult() const { return bootResult_; }

  EventLoop& loop() { return loop_; }
  Clock& clock() { return clock_; }
  EventBus& eventBus() { return bus_; }
  const EnvRecord& env() const { return env_; }
  const RuntimeConfig& config() const { return config_; }
  ThemeRegistry& themes() { return themes_; }
  Router& router() { return router_; }
  AppStore& store() { return store_; }
  Notifications& notifications() { return notices_; }
  HostApi* host() const { return options_.host; }
  const AppOptions& options() const { return options_; }
  bool darkScheme() const { return darkScheme_; }
  // Engine and shortcuts exist only while a studio is open.
  void* engine() const { return nullptr; }
  void* shortcuts() const { return nullptr; }

  // The boot steps in their order (exposed for tests).
  std::vector<BootStep> bootSteps();

 private:
  void mount();

  // Declared first so it goes last, after the store closed its files.
  struct TempDir {
    std::filesystem::path path;
    ~TempDir();
  } tempDataDir_;
  EventLoop& loop_;
  AppOptions options_;
  std::unique_ptr<Clock> ownClock_;
  Clock& clock_;
  EventBus bus_;
  RuntimeConfig config_;
  ThemeRegistry themes_;
  Router router_;
  Notifications notices_;
  AppStore store_;
  EnvRecord env_;
  AppState state_ = AppState::Created;
  BootResult bootResult_;
  bool darkScheme_ = false;
};

}  // namespace q
