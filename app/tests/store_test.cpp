// The application store against the real local platform service: session
// restore from the encrypted settings, environments with remembered tokens,
// the injected token, logout, job notices and the embedding messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/store.hpp"
#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/cache/kv_store.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q {
namespace {

// Parses the given JSON into a RuntimeConfig; the default "{}" sets nothing, so setup falls back
// to its own defaults.
RuntimeConfig config(const std::string& json = "{}") { return RuntimeConfig::parse(json); }

// Runs against a real local service with a scratch data folder, and rebuilds the store through
// open() to act like a restart, while the loop, clock, bus and notices outlive every store in a
// test.
class StoreWithService : public ::testing::Test {
 protected:
  // Destroys the store in TearDown, while the loop, bus and service it was built on still exist.
  void TearDown() override { store.reset(); }

  std::string baseUrl() const { return local.url(); }

  // A fresh store on the same data folder, as after a restart.
  void open(bool desktop = true, EmbedOptions embed = {}) {
    // The old store goes first, so two stores never have the data folder open at the same time.
    store.reset();
    AppStoreOptions o;
    // The environments test sets caseDir so that each case restarts from its own folder.
    o.dataDir = caseDir.empty() ? dataDir.path() : caseDir;
    o.apiUrl = baseUrl();
    o.desktopMode = desktop;
    o.embed = std::move(embed);
    // Every store built in a test shares these, so events and notices from one run and the run
    // after it land in the same places.
    store = std::make_unique<AppStore>(loop.executor(), clock, bus, notices, o);
    // Records navigation instead of performing it; the logout tests check for exactly one
    // "/login".
    store->setNavigator([this](const std::string& path) { navigated.push_back(path); });
  }

  // Runs the loop until the event is emitted.
  template <class E>
  void waitFor() {
    // The listener is registered before the loop runs, so an event emitted during the wait cannot
    // be missed; resolving the captured copy ends runUntil on seen, and the event name is reported
    // if ten seconds pass.
    Pending<void> seen;
    auto id = bus.once<E>([seen](const E&) { Pending<void> p = seen; p.resolve(); });
    ASSERT_TRUE(loop.runUntil(seen, std::chrono::seconds(10))) << E::name;
    bus.off<E>(id);
  }

  // Fifty runs of 5 ms, about 250 ms, let background work such as opening caches finish without
  // waiting for a particular event.
  void settle() {
    for (int i = 0; i < 50; ++i) loop.runFor(std::chrono::milliseconds(5));
  }

  // Gets a fresh token for the test account from the local service, using the store's own API
  // client.
  std::string signIn() { return local.signIn(loop, store->apiClient()); }

  testing::LogCapture logs;
  testing::LocalService local{{"store"}};
  testing::ScratchDir dataDir{"store"};
  std::filesystem::path caseDir;  // set: used instead of dataDir
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  Notifications notices;
  std::unique_ptr<AppStore> store;
  std::vector<std::string> navigated;
};

TEST_F(StoreWithService, SignInIsRestoredAfterRestartFromTheSealedStore) {
  open();
  // An empty configuration in desktop mode, with no environments file in the data folder.
  loop.runTask(store->setup(config()));
  // Without configured hosts for the platform, the desktop program talks to
  // the local service; jail mode is on in desktop mode.
  EXPECT_EQ(store->activeEnvironment(), "local");
  EXPECT_FALSE(store->authenticated());
  EXPECT_TRUE(store->jailActive());

  std::string token = signIn();
  // Signing in starts loading permissions and the home folder in the background; the test waits
  // for each update event before reading them.
  store->setAuthenticated(true, token);
  waitFor<PermissionsUpdate>();
  EXPECT_EQ(store->me().value("account", ""), "alice");
  ASSERT_TRUE(store->activeClient());
  // The chosen client becomes the client id that the API client sends with its requests.
  EXPECT_EQ(store->apiClient().getRequestClientId(), store->activeClient());
  waitFor<HomefolderUpdate>();
  EXPECT_TRUE(store->homefolder().is_object());
  settle();
  EXPECT_FALSE(store->clients().empty());
  EXPECT_FALSE(store->activeClientName().empty());

  // The token is on disk, but only sealed.
  store.reset();
  // Joins the bytes of every file under the data folder; the raw token must not appear anywhere in
  // them.
  std::string onDisk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir)) {
    if (e.is_regular_file()) onDisk += testing::readFile(e.path());
  }
  EXPECT_EQ(onDisk.find(token), std::string::npos);

  // The restart: setup alone must bring back both the authenticated state and the same token.
  open();
  loop.runTask(store->setup(config()));
  EXPECT_TRUE(store->authenticated());
  EXPECT_EQ(store->token(), token);
  waitFor<PermissionsUpdate>();
  EXPECT_EQ(store->me().value("account", ""), "alice");
}

TEST_F(StoreWithService, EnvironmentsRememberTheirTokensAndTheInjectedTokenWins) {
  open();
  loop.runTask(store->setup(config()));
  std::string token = signIn();
  store->setAuthenticated(true, token);
  waitFor<PermissionsUpdate>();

  // dev has no token remembered, so switching to it leaves the store signed out with no active
  // client.
  loop.runTask(store->setEnvironment("dev", true, false));
  EXPECT_EQ(store->activeEnvironment(), "dev");
  EXPECT_FALSE(store->authenticated());
  EXPECT_FALSE(store->activeClient());
  // Switching back brings in the token remembered for local, both in the store and in the API
  // client.
  loop.runTask(store->setEnvironment("local", true, false));
  EXPECT_TRUE(store->authenticated());
  EXPECT_EQ(store->token(), token);
  EXPECT_EQ(store->apiClient().getAccessToken(), token);

  // Same id without force: nothing happens.
  store->setAuthenticated(false, std::nullopt);
  loop.runTask(store->setEnvironment("local", false, false));
  EXPECT_FALSE(store->authenticated());

  // An unknown id changes nothing.
  EXPECT_THROW(loop.runTask(store->setEnvironment("mars", false, false)), std::exception);
  EXPECT_EQ(store->activeEnvironment(), "local");

  // The injected token overrides each environment's remembered token, including environments where
  // none was ever stored.
  store->setInjectedToken("injected-token");
  for (const char* env : {"dev", "local", "prod"}) {
    loop.runTask(store->setEnvironment(env, false, false));
    EXPECT_TRUE(store->authenticated()) << env;
    EXPECT_EQ(store->token(), "injected-token") << env;
  }
  settle();
}

// The desktop program restarts on the environment it was left on only when
// DATA_DIR/environments.json gives that environment hosts; a bad file or
// entry is reported, kept as it is, and costs only what it configured.
TEST_F(StoreWithService, TheDesktopKeepsTheStoredEnvironmentOnlyWhenItHasHosts) {
  // Example: "only prod configured" stores dev, but the file gives hosts only to prod, so on
  // restart dev has none and the program starts on local.
  struct Case {
    const char* what;
    const char* file;  // null: no file
    const char* stored;
    const char* expected;
    const char* error;  // part of the one notice; null: no notice
  } cases[] = {
      {"no file", nullptr, "prod", "local", nullptr},
      {"prod configured", R"({"prod": {"apiHost": "platform.example.test"}})", "prod", "prod", nullptr},
      {"only prod configured", R"({"prod": {"apiHost": "platform.example.test"}})", "dev", "local", nullptr},
      {"unknown id beside dev", R"({"dev": {"apiHost": "dev.example.test:8443"}, "mars": {"apiHost": "m"}})", "dev",
       "dev", "\"mars\" is unknown"},
      {"address with scheme", R"({"prod": {"apiHost": "https://platform.example.test"}})", "prod", "local",
       "apiHost must be a host name"},
      {"no apiHost", R"({"prod": {"viewerHost": "viewer.example.test"}})", "prod", "local", "apiHost is missing"},
      {"corrupt", R"({"prod": {"apiHost": )", "prod", "local", "is not valid JSON"},
      {"not a record", R"(["prod"])", "prod", "local", "must hold a JSON object"},
      {"stored id unknown", nullptr, "mars", "local", nullptr},
  };
  // Each case gets a numbered folder under this root, so no file or setting carries over from one
  // case to the next.
  const testing::ScratchDir root{"store-env"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caseDir = root.path() / std::to_string(n++);
    std::filesystem::create_directories(caseDir);
    const auto file = caseDir / "environments.json";
    if (c.file) testing::writeFile(file, c.file);
    // The stored environment, as a previous run left it.
    open();
    loop.runTask(store->setup(config()));
    // setEnvironment throws for an unknown id, so "mars" is written straight into the stored
    // settings.
    if (std::string(c.stored) == "mars") {
      store->settings().setActiveEnvironment("mars");
      store->settings().saveActiveEnvironment();
    } else {
      loop.runTask(store->setEnvironment(c.stored, false, true));
    }
    settle();  // the caches open in the background
    // Clears the notices of the first run, so only those from the restart are counted.
    notices.clear();

    // The restart whose environment choice is under test.
    open();
    loop.runTask(store->setup(config()));
    EXPECT_EQ(store->activeEnvironment(), c.expected);
    if (c.error) {
      // A bad file gives exactly one negative notice, and its error text is written to the log as
      // well.
      ASSERT_EQ(notices.items().size(), 1u);
      EXPECT_EQ(notices.items()[0].kind, "negative");
      EXPECT_NE(notices.items()[0].text.find(c.error), std::string::npos) << notices.items()[0].text;
      EXPECT_TRUE(logs.contains(c.error));
    } else {
      EXPECT_TRUE(notices.items().empty()) << notices.items().front().text;
    }
    if (c.file) {
      // The file is left exactly as the case wrote it, even when it was rejected.
      EXPECT_EQ(testing::readFile(file), c.file);
    }
    settle();
    notices.clear();
  }
}

TEST_F(StoreWithService, ConfiguredHostsReachTheClientAndTheSessionSurvivesTheRestart) {
  // Written before open(), so the store reads the file while it is being built.
  testing::writeFile(dataDir / "environments.json",
                     R"({"prod": {"apiHost": "platform.example.test", "collabHost": "collab.example.test"}})");
  open();
  const Environment prod = store->apiClient().getEnvironmentById("prod");
  EXPECT_EQ(prod.hosts.apiHost, "platform.example.test");
  // The file gives prod no viewer host, and prod's viewerHost comes back equal to its apiHost.
  EXPECT_EQ(prod.hosts.viewerHost, "platform.example.test");
  EXPECT_EQ(prod.hosts.collabHost, "collab.example.test");
  EXPECT_TRUE(store->environmentHasHosts("prod"));
  EXPECT_FALSE(store->environmentHasHosts("dev"));
  // local has hosts without any file; dev and the unknown mars do not.
  EXPECT_TRUE(store->environmentHasHosts("local"));
  EXPECT_FALSE(store->environmentHasHosts("mars"));
  EXPECT_EQ(store->environmentsFile(), dataDir.path() / "environments.json");
  settle();

  // Signed in on prod (the fixed address leads to the test's service).
  loop.runTask(store->setup(config()));
  // Nothing was stored before this, yet setup starts on prod, the environment that the file gave
  // hosts.
  ASSERT_EQ(store->activeEnvironment(), "prod");
  std::string token = signIn();
  store->setAuthenticated(true, token);
  waitFor<PermissionsUpdate>();
  settle();

  open();
  loop.runTask(store->setup(config()));
  EXPECT_EQ(store->activeEnvironment(), "prod");
  EXPECT_TRUE(store->authenticated());
  EXPECT_EQ(store->token(), token);
}

TEST_F(StoreWithService, LogoutForgetsTheSessionAcrossARestart) {
  open();
  loop.runTask(store->setup(config()));
  store->setAuthenticated(true, signIn());
  waitFor<PermissionsUpdate>();
  // A round trip through dev and back leaves per-environment settings behind, so the checks below
  // show that logout clears those too.
  loop.runTask(store->setEnvironment("dev", false, false));
  loop.runTask(store->setEnvironment("local", false, false));
  ASSERT_TRUE(store->authenticated());
  settle();
  // A card preview the dashboard kept.
  std::filesystem::create_directories(store->previewCacheDir());
  testing::writeFile(store->previewCacheDir() / "thumbs.sqlite", "kept preview");

  loop.runTask(store->logout());
  EXPECT_FALSE(store->authenticated());
  // Logout deletes the whole preview cache folder, clears the environment settings and the
  // profile, and navigates to "/login" exactly once.
  EXPECT_FALSE(std::filesystem::exists(store->previewCacheDir()));
  EXPECT_TRUE(store->environmentSettings().empty());
  EXPECT_EQ(navigated, std::vector<std::string>{"/login"});
  EXPECT_TRUE(store->me().is_null());

  // After a restart, neither setup nor a switch away and back restores the sign-in.
  open();
  loop.runTask(store->setup(config()));
  EXPECT_FALSE(store->authenticated());
  loop.runTask(store->setEnvironment("dev", false, false));
  loop.runTask(store->setEnvironment("local", false, false));
  EXPECT_FALSE(store->authenticated());
}

TEST_F(StoreWithService, OneClientSessionLivesWhileSignedInAndLogoutLeavesNoCachedDataBehind) {
  open();
  loop.runTask(store->setup(config()));
  // Before sign-in there is no client session, and the API client has no item repository attached.
  EXPECT_EQ(store->session(), nullptr);
  EXPECT_EQ(store->apiClient().getItemRepo(), nullptr);

  store->setAuthenticated(true, signIn());
  waitFor<PermissionsUpdate>();
  session::ClientSession* session = store->session();
  ASSERT_NE(session, nullptr);
  ApiClient& api = store->apiClient();
  // The API client uses the session's own repository and caches, not copies of them.
  EXPECT_EQ(api.getItemRepo(), &session->itemRepo());
  EXPECT_EQ(api.getItemCache(), &session->itemCache());
  EXPECT_EQ(api.getAttachmentCache(), &session->attachmentCache());
  // A new token for the same user and a forced switch keep the one session.
  store->setAuthenticated(true, signIn());
  loop.runTask(store->setEnvironment("local", false, true));
  settle();
  EXPECT_EQ(store->session(), session);

  Json home = loop.runTask(api.getHomeFolder());
  // Uploads the three bytes "abc" into the home folder, then reads them back through the session.
  Json id = loop.runTask(
      api.uploadAndCreate(jsonString(home, "_id"), FormData{"level.bin", "application/octet-stream", "abc", {}}));
  EXPECT_EQ(*loop.runTask(session->loadItemFile(id.get<std::string>())).bytes, "abc");

  // The next start signs in from the stored token and finds the file kept.
  open();
  loop.runTask(store->setup(config()));
  ASSERT_NE(store->session(), nullptr);
  settle();
  const cache::CacheEntry* kept = store->session()->itemCache().findObject(id.get<std::string>());
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->inMemory());

  // Logout ends the session, detaches the repository and cache from the API client, and leaves the
  // cache folder missing or empty.
  loop.runTask(store->logout());
  EXPECT_EQ(store->session(), nullptr);
  EXPECT_EQ(store->apiClient().getItemRepo(), nullptr);
  EXPECT_EQ(store->apiClient().getItemCache(), nullptr);
  const std::filesystem::path cacheDir = dataDir.path() / "cache";
  EXPECT_TRUE(!std::filesystem::exists(cacheDir) || std::filesystem::is_empty(cacheDir));
}

// Another connection holds the settings database, so sign-out cannot
// delete it: the user is told and stays signed in, and nothing the
// database remembers signs them in at the next start.
TEST_F(StoreWithService, ALogoutThatCannotDeleteTheSettingsKeepsTheSessionButNotTheStoredSignIn) {
  open();
  loop.runTask(store->setup(config()));
  std::string token = signIn();
  store->setAuthenticated(true, token);
  waitFor<PermissionsUpdate>();
  loop.runTask(store->setEnvironment("dev", false, false));
  loop.runTask(store->setEnvironment("local", false, false));
  ASSERT_TRUE(store->authenticated());
  settle();

  {
    // A second connection opened on the settings database and read from holds it, so logout cannot
    // delete it; the holder closes at the end of this block.
    cache::KvStore holder(dataDir, UserSettings::kDatabaseName);
    holder.find("token");
    loop.runTask(store->logout());
  }
  // Blocked logout keeps the token in memory, does not navigate, and reports exactly the text that
  // deleteBlockedText gives.
  EXPECT_TRUE(store->authenticated());
  EXPECT_EQ(store->token(), token);
  EXPECT_TRUE(navigated.empty());
  ASSERT_FALSE(notices.items().empty());
  EXPECT_EQ(notices.items().back().kind, "negative");
  EXPECT_EQ(notices.items().back().text, cache::deleteBlockedText(UserSettings::kDatabaseName));
  // The kept token still works against the service.
  EXPECT_EQ(loop.runTask(store->apiClient().me()).value("account", ""), "alice");

  // Yet after the restart nothing stored signs the user in, in this environment or after a switch
  // away and back.
  open();
  loop.runTask(store->setup(config()));
  EXPECT_FALSE(store->authenticated());
  loop.runTask(store->setEnvironment("dev", false, false));
  loop.runTask(store->setEnvironment("local", false, false));
  EXPECT_FALSE(store->authenticated());
}

TEST_F(StoreWithService, AnInvalidInjectedTokenAuthenticatesUntilTheFirst401) {
  open();
  loop.runTask(store->setup(config()));
  Pending<void> unauthorized;
  // The listener goes on the API client's own events, and is registered before the bad token
  // arrives.
  store->apiClient().events().once<ClientUnauthorized>([unauthorized](const ClientUnauthorized&) {
    Pending<void> p = unauthorized;
    p.resolve();
  });
  // The token is accepted without being checked, so the store counts as signed in at once.
  store->receiveMessageLine(R"({"type":"accessToken","data":"not-a-real-token"})");
  EXPECT_TRUE(store->authenticated());
  // The first request that uses the token gets a 401, which the listener records.
  ASSERT_TRUE(loop.runUntil(unauthorized, std::chrono::seconds(10)));
  settle();
  // The profile is never loaded from the rejected token.
  EXPECT_TRUE(store->me().is_null());
}

// ---- without a service

class StoreOffline : public ::testing::Test {
 protected:
  // Destroys the store while the loop and bus it was built on still exist.
  void TearDown() override { store.reset(); }
  void open(bool desktop, EmbedOptions embed = {}) {
    AppStoreOptions o;
    o.dataDir = dataDir;
    o.desktopMode = desktop;
    o.embed = std::move(embed);
    // Nothing listens here: requests fail fast.
    o.apiUrl = "http://127.0.0.1:9";
    store = std::make_unique<AppStore>(loop.executor(), clock, bus, notices, o);
  }
  // Runs queued handlers until a poll finds none; time does not move, so timers fire only through
  // clock.advance.
  void drain() {
    while (loop.poll() > 0) {
    }
  }
  // Sends a job update synchronously, so its effect shows at once; the tests map state 1 to
  // Running, 2 to Failed and 3 to Done.
  void jobUpdate(int state, double progress = 0) {
    Json msg = {{"type", "Job"}, {"operation", "update"}, {"job", {{"state", state}, {"progress", progress}}}};
    bus.emitSync(ClientElementUpdate{msg});
  }

  EventLoop loop;
  // Virtual time moves only when the test advances it, which makes the five second delay exact.
  VirtualClock clock;
  EventBus bus{loop.executor()};
  Notifications notices;
  testing::LogCapture logs;
  testing::ScratchDir dataDir{"store"};
  std::unique_ptr<AppStore> store;
};

TEST_F(StoreOffline, JobNoticesClearFiveSecondsAfterTheEndUnlessWorkResumes) {
  open(false);
  // An insert notice only sets the status message.
  bus.emitSync(ClientElementUpdate{Json{{"type", "Job"}, {"operation", "insert"}}});
  EXPECT_EQ(store->message(), "Job created");

  jobUpdate(1, 40);
  EXPECT_EQ(store->job().state, "Running");
  EXPECT_EQ(store->job().progress, 40);

  jobUpdate(3);
  EXPECT_EQ(store->job().state, "Done");
  // Done sets progress to 100, even though the update said 0.
  EXPECT_EQ(store->job().progress, 100);
  // 4999 ms is one short of the five seconds, so Done is still shown.
  clock.advance(4999);
  EXPECT_EQ(store->job().state, "Done");
  // Work resumes: the pending reset is cancelled.
  jobUpdate(1, 10);
  // The reset was cancelled, so even 6000 ms later the job still shows as Running.
  clock.advance(6000);
  EXPECT_EQ(store->job().state, "Running");

  jobUpdate(2);
  EXPECT_EQ(store->job().state, "Failed");
  // Exactly 5000 ms after Failed, the job state is cleared.
  clock.advance(5000);
  EXPECT_FALSE(store->job().state);

  // Malformed notices change nothing.
  for (const char* bad : {R"({"type":"Job","operation":"update"})", R"({"type":"Job","operation":"update","job":7})",
                          R"({"type":"Job","operation":"update","job":{"state":"3"}})", R"([1,2])"}) {
    // A missing job, a job that is a number, a state given as a string and an array at the top
    // level are each ignored.
    bus.emitSync(ClientElementUpdate{*parseJson(bad)});
    EXPECT_FALSE(store->job().state) << bad;
  }
}

TEST_F(StoreOffline, JailModeFollowsDesktopModeAndTheConfiguration) {
  struct Case {
    bool desktop;
    const char* config;
    bool jail;
  } cases[] = {
      {true, R"({"jailMode":"false"})", true},
      {false, R"({"jailMode":"true"})", true},
      {false, R"({"jailMode":"false"})", false},
      {false, "{}", false},
  };
  for (const auto& c : cases) {
    // This fixture's open() does not reset the store, so the loop does it first.
    store.reset();
    open(c.desktop);
    bool emitted = false;
    // Registered before setup; drain() then runs the queued emit.
    auto id = bus.on<JailModeChanged>([&](const JailModeChanged&) { emitted = true; });
    loop.runTask(store->setup(RuntimeConfig::parse(c.config)));
    drain();
    EXPECT_EQ(store->jailActive(), c.jail) << c.config;
    EXPECT_EQ(emitted, c.jail) << c.config;
    bus.off<JailModeChanged>(id);
  }
}

TEST_F(StoreOffline, EmbeddedMessagesComeOnlyFromTheParentAndGoOnlyToAKnownOrigin) {
  std::vector<Json> out;
  EmbedOptions embed;
  embed.toParent = [&](const Json& m) { out.push_back(m); };
  open(false, embed);
  // "ready" goes out at once, before the parent has named its origin.
  store->initModuleCommunication();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "ready");

  // Before the parent named its origin, outgoing messages are dropped.
  bus.emitSync(RouterPush{"/abc"});
  EXPECT_EQ(out.size(), 1u);

  // Once the origin is known, router and close events are forwarded to the parent as typed
  // messages.
  store->receiveMessageLine(R"({"type":"parentOrigin","data":"app://launcher"})");
  EXPECT_EQ(store->parentOrigin(), "app://launcher");
  bus.emitSync(RouterPush{"/abc"});
  bus.emitSync(RouterGoBackOrPush{"/"});
  bus.emitSync(CloseRequest{});
  // "ready" plus the three forwarded messages.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], (Json{{"type", "routerPush"}, {"data", "/abc"}}));
  EXPECT_EQ(out[2], (Json{{"type", "routerGoBackOrPush"}, {"data", "/"}}));
  EXPECT_EQ(out[3]["type"], "close");

  // Messages from anyone but the parent, and garbage, change nothing.
  store->receiveMessage(Json{{"type", "accessToken"}, {"data", "t1"}}, MessageSource::Self);
  store->receiveMessage(Json{{"type", "accessToken"}, {"data", "t1"}}, MessageSource::Other);
  for (const char* bad : {"not json", "[]", R"({"type":"accessToken","data":5})", R"({"type":"unknown"})", ""}) {
    store->receiveMessageLine(bad);
  }
  EXPECT_FALSE(store->authenticated());

  std::vector<std::string> mounted;
  bus.on<JailMountFolders>([&](const JailMountFolders& e) { mounted = e.folders; });
  // Entries that are not strings, such as 3, are dropped; the rest reach both the event and the
  // jail state.
  store->receiveMessageLine(R"({"type":"jailMountFolders","data":["a1","b2",3]})");
  EXPECT_EQ(mounted, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(store->jail().mountedFolders, mounted);

  // testMode marks the first-start tutorial as already played.
  store->receiveMessageLine(R"({"type":"testMode"})");
  EXPECT_TRUE(store->settings().firstStartTutorialPlayed());

  store->receiveMessageLine(R"({"type":"environment","data":{"id":"local","force":true}})");
  drain();
  EXPECT_EQ(store->activeEnvironment(), "local");

  // A token from the parent signs in and is also stored as the injected token.
  store->receiveMessageLine(R"({"type":"accessToken","data":"t2"})");
  EXPECT_TRUE(store->authenticated());
  EXPECT_EQ(store->token(), "t2");
  EXPECT_EQ(store->injectedToken(), "t2");
  drain();
}

TEST_F(StoreOffline, WithoutAParentTheWindowHearsItself) {
  open(false);
  store->initModuleCommunication();
  // "ready" goes to the window itself and is not a message it acts on.
  drain();
  // With no parent, what the window posts comes back to itself; here it names itself as the parent
  // origin.
  store->postToParent(Json{{"type", "parentOrigin"}, {"data", "self"}}, true);
  drain();
  EXPECT_EQ(store->parentOrigin(), "self");
  // With the origin set to "self", a token the window posts to itself signs it in.
  store->postToParent(Json{{"type", "accessToken"}, {"data", "mine"}});
  drain();
  EXPECT_EQ(store->token(), "mine");
}

TEST_F(StoreOffline, MutationsThatChangeNothingDoNothing) {
  open(false);
  int dark = 0;
  bus.on<DarkModeUpdate>([&](const DarkModeUpdate&) { ++dark; });
  // Dark mode starts off, so setting it off emits nothing, and setting it on twice emits only
  // once.
  store->setDarkMode(false);
  EXPECT_EQ(dark, 0);
  store->setDarkMode(true);
  store->setDarkMode(true);
  EXPECT_EQ(dark, 1);

  // Setting the same client twice leaves it active and the API client's request id in step.
  store->setActiveClient(std::string("c1"));
  EXPECT_EQ(store->apiClient().getRequestClientId(), "c1");
  store->setActiveClient(std::string("c1"));
  EXPECT_EQ(store->activeClient(), "c1");

  std::string theme;
  bus.on<CodeEditorThemeChanged>([&](const CodeEditorThemeChanged& e) { theme = e.theme; });
  // A theme change reaches listeners synchronously through the bus.
  store->setCodeEditorTheme("monokai");
  EXPECT_EQ(theme, "monokai");
  drain();
}

}  // namespace
}  // namespace q
