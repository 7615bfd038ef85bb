/*
 * Builds the application shell and drives its start. The constructor settles the data folder,
 * clock, bus and store from the options. bootSteps() lists the eight named steps, and boot() runs
 * them through runBootSteps. Only when all of them complete does boot() mount the start route and
 * announce AppCreated on the bus. The configuration step fills config_ before the store step reads
 * it, so the list order matters; the steps capture this, so the App must outlive the boot.
 */
#include "app/app.hpp"

#include <stdlib.h>

#include <filesystem>

#include "app/app_events.hpp"
#include "core/asset_table.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace q {

namespace {

// Step bodies are free functions: a coroutine's state lives in its
// parameters, not in a lambda's captures.
Task<void> configurationStep(App* app, RuntimeConfig* config, BootContext&) {
  // A missing file throws, which runBootSteps turns into a Failed outcome that ends the boot here;
  // RuntimeConfig::parse throws the same way on text that is not a JSON object.
  auto text = app->options().fetch("/config/config.json");
  if (!text) throw RuntimeException("config/config.json could not be read");
  *config = RuntimeConfig::parse(*text);
  std::string theme = config->defaultTheme();
  // An unknown or absent defaultTheme is passed over without error, leaving the theme registry as
  // it was.
  if (app->themes().isKnown(theme)) co_await app->themes().apply(theme, app->eventBus());
}

Task<void> environmentStep(EnvRecord* env, bool desktop, BootContext&) {
  env->desktopMode = desktop;
  // The flag is logged twice, once as JSON and once as plain text.
  log::info("Environment variables; " + Json{{"desktopMode", env->desktopMode}}.dump());
  log::info(std::string("Desktop mode: ") + (env->desktopMode ? "true" : "false"));
  co_return;
}

Task<void> storeStep(AppStore* store, const RuntimeConfig* config, BootContext&) { co_await store->setup(*config); }

// Shared by the steps whose work needs nothing at boot.
Task<void> nothingToDo(BootContext&) { co_return; }

}  // namespace

namespace {

// An app without a data folder keeps its settings in a private temporary
// one (tests, the player).
std::filesystem::path ensureDataDir(AppOptions& options, std::filesystem::path& temp) {
  // Only an empty dataDir gets a temporary folder; when mkdtemp fails both temp and dataDir stay
  // empty, so TempDir has nothing to remove.
  if (options.dataDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillora-app-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) {
      temp = made;
      options.dataDir = temp;
    }
  }
  return options.dataDir;
}

Clock& chooseClock(AppOptions& options, std::unique_ptr<Clock>& own, EventLoop& loop) {
  if (options.clock) return *options.clock;
  // A clock is created only when the options bring none; ownClock_ then keeps it alive and clock_
  // refers to it.
  own = std::make_unique<RealClock>(loop.executor());
  return *own;
}

AppStoreOptions storeOptions(const AppOptions& o) {
  AppStoreOptions s;
  s.dataDir = o.dataDir;
  s.api = o.api;
  if (s.api.pageUrl.empty()) s.api.pageUrl = o.pageUrl;
  s.apiUrl = o.apiUrl;
  s.desktopMode = o.host != nullptr;
  s.embed = o.embed;
  return s;
}

}  // namespace

App::App(EventLoop& loop, AppOptions options)
    : tempDataDir_{},
      loop_(loop),
      options_((ensureDataDir(options, tempDataDir_.path), std::move(options))),
      clock_(chooseClock(options_, ownClock_, loop)),
      bus_(loop.executor()),
      store_(loop.executor(), clock_, bus_, notices_, storeOptions(options_)) {
  // The store navigates by pushing onto this app's router; the lambda holds this, and router_ is
  // declared before store_.
  store_.setNavigator([this](const std::string& path) { router_.push(path); });
  if (!options_.fetch) {
    options_.fetch = [](std::string_view path) -> std::optional<std::string> {
      if (auto a = AssetTable::embedded().find(path)) return a->data;
      return std::nullopt;
    };
  }
}

App::~App() = default;

App::TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  // Errors go to ec, so removal never throws from the destructor.
  std::filesystem::remove_all(path, ec);
}

std::vector<BootStep> App::bootSteps() {
  // Wraps a step function in a loader that always returns it, so none of these steps can fail to
  // load.
  auto fixed = [](BootStepFn fn) { return [fn]() { return fn; }; };
  return {
      {"configuration", fixed([this](BootContext& c) { return configurationStep(this, &config_, c); })},
      {"environment", fixed([this](BootContext& c) { return environmentStep(&env_, options_.host != nullptr, c); })},
      {"store", fixed([this](BootContext& c) { return storeStep(&store_, &config_, c); })},
      // The form controls and dialogs are compiled in; nothing to register.
      {"components", fixed(nothingToDo)},
      // The accessors are methods of App; they exist from construction.
      {"engine", fixed(nothingToDo)},
      // The code editor's language services run in-process.
      {"code editor", fixed(nothingToDo)},
      {"file-browser store", fixed(nothingToDo)},
      {"graph view", fixed(nothingToDo)},
  };
}

Task<void> App::boot() {
  state_ = AppState::Booting;
  bootResult_ = co_await runBootSteps(bootSteps());
  switch (bootResult_.outcome) {
    case BootOutcome::Failed:
      state_ = AppState::Failed;
      co_return;
    case BootOutcome::Redirected:
      state_ = AppState::Redirected;
      co_return;
    case BootOutcome::Completed:
      break;
  }
  // mount runs only when every step completed; a failed or redirected boot leaves the app
  // unmounted.
  mount();
  Pending<void> created = bus_.emit(AppCreated{});
  // boot() finishes only after waiting on the Pending returned by the AppCreated emission.
  co_await created.wait();
}

void App::mount() {
  // replace, not push, overwrites the history's initial "/" entry, so back() cannot return to a
  // dashboard that was never shown.
  router_.replace(options_.startPath);
  state_ = AppState::Mounted;
  darkScheme_ = true;
  // A desktop start without a session can only show the sign-in page.
  if (env_.desktopMode && !store_.authenticated() && !router_.current().allowAnonymous) {
    router_.push("/login");
  }
}

}  // namespace q
