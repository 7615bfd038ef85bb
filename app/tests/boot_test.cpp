/*
 * Tests the boot sequence at two levels. runBootSteps takes named steps, each a loader that
 * returns a BootStepFn, and reports an outcome, the steps that ran or were skipped, a failed step
 * with its error, or a redirect. The AppBoot fixture builds a whole App whose config fetch reads
 * an in-memory file map and whose desktop host is present only on request. It then checks the
 * theme, the route and the order of events after boot. The last test joins the four event
 * catalogues into one name-to-JSON table, which must not contain any name twice.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <map>

#include "app/app.hpp"
#include "app/app_events.hpp"
#include "app/host_api.hpp"
#include "core/asset_table.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/cache/cache_events.hpp"
#include "platform/client_events.hpp"
#include "testsupport/log_capture.hpp"

using namespace q;

namespace {

// Records the step's name so a test can compare which steps ran, and in what order, with the
// expected list; the context is unused.
Task<void> record(std::vector<std::string>* ran, std::string name, BootContext&) {
  ran->push_back(name);
  co_return;
}
// Throws before reaching co_return, which keeps this a coroutine, so the exception is raised while
// the boot awaits the step; the error text is expected as "RuntimeException: step broke", the type
// name, a colon and the message.
Task<void> fail(BootContext&) {
  throw RuntimeException("step broke");
  co_return;
}
// Asks the context to redirect; the redirect case shows that the boot then ends as Redirected with
// this URL and runs no later step.
Task<void> redirectTo(std::string url, BootContext& ctx) {
  ctx.redirect(url);
  co_return;
}

// Builds a step in two levels: the outer lambda is the loader, which a test can make throw or
// return empty, and the inner one is the step itself; both capture the vector pointer, which must
// outlive the boot.
BootStep step(std::vector<std::string>* ran, std::string name) {
  return {name, [ran, name]() -> BootStepFn { return [ran, name](BootContext& c) { return record(ran, name, c); }; }};
}

// A desktop host whose openUrl reports success; passing it to makeApp puts the App in desktop
// mode, as env().desktopMode confirms.
struct FakeHost : HostApi {
  bool openUrl(const std::string&) override { return true; }
};

}  // namespace

TEST(BootSteps, FailureRules) {
  q::testing::LogCapture quiet;
  EventLoop loop;
  std::vector<std::string> ran;

  // A step that cannot load is skipped; the others run in order.
  auto r = loop.runTask(runBootSteps({step(&ran, "a"), {"broken", []() -> BootStepFn { throw std::runtime_error("x"); }},
                                      {"empty", []() -> BootStepFn { return {}; }}, step(&ran, "b")}));
  // The loader that throws and the loader that returns an empty function are both listed as
  // skipped, in their order, and the boot still completes with "a" and "b" run.
  EXPECT_EQ(r.outcome, BootOutcome::Completed);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"broken", "empty"}));

  // A step that throws stops the boot.
  ran.clear();
  r = loop.runTask(runBootSteps({step(&ran, "a"), {"bad", [] { return BootStepFn(fail); }}, step(&ran, "b")}));
  EXPECT_EQ(r.outcome, BootOutcome::Failed);
  EXPECT_EQ(r.failedStep, "bad");
  EXPECT_EQ(r.error, "RuntimeException: step broke");
  // "b" is never reached because the failing step stopped the boot after "a".
  EXPECT_EQ(ran, std::vector<std::string>{"a"});

  // A redirect stops it too.
  ran.clear();
  // The redirecting step comes first, so "a" never runs.
  r = loop.runTask(runBootSteps(
      {{"go", [] { return BootStepFn([](BootContext& c) { return redirectTo("https://elsewhere/", c); }); }},
       step(&ran, "a")}));
  EXPECT_EQ(r.outcome, BootOutcome::Redirected);
  EXPECT_EQ(r.redirectUrl, "https://elsewhere/");
  EXPECT_TRUE(ran.empty());
}

class AppBoot : public ::testing::Test {
 protected:
  q::testing::LogCapture quiet;
  EventLoop loop;
  std::map<std::string, std::string> files;
  FakeHost host;

  // fetch returns the mapped text, or nullopt for an unmapped path, which is how a test simulates
  // a missing config file; startPath sets the route the boot starts on.
  std::unique_ptr<App> makeApp(std::string start, bool desktop) {
    AppOptions o;
    o.fetch = [this](std::string_view p) -> std::optional<std::string> {
      auto it = files.find(std::string(p));
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    o.host = desktop ? &host : nullptr;
    o.startPath = std::move(start);
    return std::make_unique<App>(loop, std::move(o));
  }
};

TEST_F(AppBoot, ShippedConfigMountsWithTheQuilloraTheme) {
  // Copies the embedded shipped config into the fake file map so the App boots against the real
  // file.
  files["/config/config.json"] = AssetTable::embedded().find("/config/config.json")->data;
  auto app = makeApp("/", false);
  std::vector<std::string> events;
  // catchAll records every event name in the order it is emitted.
  app->eventBus().catchAll([&](std::string_view e, const EventArgs&) { events.emplace_back(e); });
  loop.runTask(app->boot());
  EXPECT_EQ(app->state(), AppState::Mounted);
  EXPECT_EQ(app->themes().current().name, "quillora");
  EXPECT_EQ(app->bootResult().ran.size(), 8u);
  // The theme first, the store's settings before the app is created.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), ThemeChanged::name);
  auto settings = std::find(events.begin(), events.end(), SettingsLoaded::name);
  auto created = std::find(events.begin(), events.end(), AppCreated::name);
  // If SettingsLoaded were never emitted, find would return end(), which is not before created, so
  // this check also proves that SettingsLoaded fired.
  EXPECT_TRUE(settings < created && created != events.end());
  EXPECT_TRUE(app->darkScheme());
  // Outside desktop mode there is no redirect to the sign-in page.
  EXPECT_EQ(app->router().current().name, "UserDashboard");
  EXPECT_FALSE(app->env().desktopMode);
}

TEST_F(AppBoot, DesktopStartWithoutSessionEndsOnLogin) {
  files["/config/config.json"] = R"({"defaultTheme":"nonexistent"})";
  // Dashboard, studio item and login paths all end on Login in desktop mode when no session is
  // stored.
  for (const char* start : {"/", "/0123456789abcdef01234567", "/login"}) {
    auto app = makeApp(start, true);
    loop.runTask(app->boot());
    EXPECT_EQ(app->state(), AppState::Mounted) << start;
    EXPECT_TRUE(app->env().desktopMode);
    EXPECT_EQ(app->router().current().name, "Login") << start;
    // An unknown default theme is skipped silently.
    EXPECT_EQ(app->themes().current().name, "default");
  }
}

TEST_F(AppBoot, MissingOrBrokenConfigStopsBeforeTheStore) {
  // Two cases: an empty optional leaves the file unmapped, so fetch returns nullopt, and "{not
  // json" is present but unreadable.
  for (std::optional<std::string> content : {std::optional<std::string>{}, std::optional<std::string>{"{not json"}}) {
    files.clear();
    if (content) files["/config/config.json"] = *content;
    auto app = makeApp("/", true);
    bool created = false;
    app->eventBus().on<AppCreated>([&](const AppCreated&) { created = true; });
    loop.runTask(app->boot());
    EXPECT_EQ(app->state(), AppState::Failed);
    EXPECT_EQ(app->bootResult().failedStep, "configuration");
    EXPECT_FALSE(app->bootResult().error.empty());
    // The boot fails in the configuration step, so no step is recorded as run and AppCreated never
    // fires.
    EXPECT_TRUE(app->bootResult().ran.empty());
    EXPECT_FALSE(created);
  }
}

// The application's and the platform's catalogues share one name space: a
// name used twice would reach listeners of the wrong struct.
TEST(AppEventCatalogue, NamesAreUniqueAcrossAreasAndPayloadsBecomeJson) {
  using All = JoinedEvents<JoinedEvents<AppEvents, PlatformEvents>, JoinedEvents<ApiClientEvents, ItemCacheEvents>>;
  // The table maps each event name to a function that turns its EventArgs into Json; building it
  // over all four joined catalogues throws if any name appears twice.
  const auto table = payloadJsonTable(All{});  // throws on a name used twice
  struct Case {
    std::string_view name;
    EventArgs args;
    std::string json;
  };
  const std::vector<Case> cases = {
      {JailMountFolders::name, {std::any(JailMountFolders{{"a1", "b2"}})}, R"({"folders":["a1","b2"]})"},
      {RouterPush::name, {std::any(RouterPush{"/abc"})}, R"({"route":"/abc"})"},
      {DarkModeUpdate::name, {std::any(DarkModeUpdate{true})}, R"({"on":true})"},
      {AppCreated::name, {std::any(AppCreated{})}, "{}"},
  };
  // Looks up each name and dereferences the result, then compares the compact dump, for example
  // {"folders":["a1","b2"]} for JailMountFolders.
  for (const auto& c : cases) EXPECT_EQ((*table.find(c.name))(c.args).dump(), c.json) << c.name;
}
