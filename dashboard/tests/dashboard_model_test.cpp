// The dashboard's logic: context rules, formats, names, selection, clicks
// and drags as tables; content updates and folder dialogs against the real
// local platform service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "dashboard/dashboard_model.hpp"
#include "dashboard/filebrowser_store.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/client_caches.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::dashboard {
namespace {

TEST(DashboardContextRules, RouteQueriesSelectTheWorkspace) {
  struct Case {
    Query query;
    std::optional<std::string> defaultGroup;
    DashboardContext expected;
    bool isDefault;
  } cases[] = {
      {{}, std::nullopt, {"user", std::nullopt, "games", std::nullopt}, true},
      {{}, "g1", {"group", "g1", "games", std::nullopt}, true},
      {{{"type", "user"}}, "g1", {"user", std::nullopt, "games", std::nullopt}, false},
      {{{"type", "group"}, {"groupID", "g2"}}, "g1", {"group", "g2", "games", std::nullopt}, false},
      // A group without its id falls back to the default, or the user.
      {{{"type", "group"}}, "g1", {"group", "g1", "games", std::nullopt}, true},
      {{{"type", "group"}}, std::nullopt, {"user", std::nullopt, "games", std::nullopt}, true},
      {{{"view", "assets"}, {"folder", "f1"}}, std::nullopt, {"user", std::nullopt, "assets", "f1"}, true},
      {{{"view", "other"}, {"folder", ""}}, std::nullopt, {"user", std::nullopt, "games", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    DashboardContext ctx = contextFromQuery(c.query, c.defaultGroup);
    EXPECT_EQ(ctx, c.expected) << Json(c.query).dump();
    EXPECT_EQ(isDefaultContext(ctx, c.defaultGroup), c.isDefault) << Json(c.query).dump();
  }

  Query q{{"type", "group"}, {"groupID", "g1"}, {"folder", "f"}, {"view", "assets"}};
  EXPECT_EQ(queryForTab(q, {"user", std::nullopt, "Me", ""}), (Query{{"type", "user"}, {"view", "assets"}}));
  EXPECT_EQ(queryForTab(q, {"group", "g9", "G", ""}),
            (Query{{"type", "group"}, {"groupID", "g9"}, {"view", "assets"}}));
  EXPECT_EQ(queryForView(q, "games"), (Query{{"type", "group"}, {"groupID", "g1"}}));
  EXPECT_EQ(queryForView(Query{}, "assets"), (Query{{"view", "assets"}}));
  EXPECT_EQ(queryForFolder(Query{}, "f2"), (Query{{"folder", "f2"}}));
}

TEST(DashboardContextRules, TheDefaultGroupSurvivesInItsOwnStore) {
  testing::ScratchDir dir("dashboard");
  {
    DefaultGroupStore store(dir);
    EXPECT_FALSE(store.get());
    store.markDefault({"group", "g7", "games", std::nullopt});
  }
  DefaultGroupStore again(dir);
  EXPECT_EQ(again.get(), "g7");
  again.markDefault({"user", std::nullopt, "games", std::nullopt});
  EXPECT_FALSE(again.get());
}

TEST(DashboardFormats, SizesAndDates) {
  struct SizeCase {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0.00 KB"},           {999, "1.00 KB"},          {1000000, "1.00 MB"},
               {1234567, "1.23 MB"},     {999999999, "1000.00 MB"}, {1000000000, "1.00 GB"},
               {2500000000ull, "2.50 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;

  setenv("TZ", "UTC", 1);
  tzset();
  const double now = *parseIsoTime("2026-12-15T10:00:00.000Z");
  struct DateCase {
    const char* iso;
    const char* text;
  } dates[] = {
      {"2026-12-15T00:00:01.000Z", "today"},    {"2026-12-14T23:59:59.999Z", "yesterday"},
      {"2026-12-13T12:00:00.000Z", "Dec 13, 2026"}, {"2026-12-18T12:00:00.000Z", "Dec 18, 2026"},
      {"2025-01-02T00:00:00Z", "Jan 2, 2025"},  {"garbage", "garbage"},
  };
  for (const auto& c : dates) EXPECT_EQ(formatUpdateTime(c.iso, now), c.text) << c.iso;
  EXPECT_FALSE(parseIsoTime("2026-13-01T00:00:00Z"));
}

TEST(DashboardNames, RulesAndDialogSubmission) {
  const std::string thirty(30, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Field is required"},
      {"   ", "Field is required"},
      {"Level", std::nullopt},
      {thirty, std::nullopt},
      {thirty + "a", "Must be at most 30 character long."},
      // Thirty characters of two bytes each still pass.
      {[] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xC3\xA9";
         return s;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checkName(c.name, nameRules()), c.error) << c.name;
  std::vector<NameRule> extra{{NameRule::MinLength, 3, {}, ""}, {NameRule::NotValue, 0, "Main", "Name taken"}};
  EXPECT_EQ(checkName("ab", extra), "Must be at least 3 character long.");
  EXPECT_EQ(checkName("Main", extra), "Name taken");

  FolderDialog d;
  d.kind = DialogKind::Duplicate;
  d.type = "game";
  d.name = thirty + "a";
  EXPECT_FALSE(d.canSubmit());
  EXPECT_EQ(d.title(), "Duplicate game");
  d.kind = DialogKind::CreateFolder;
  d.name = "";
  EXPECT_TRUE(d.canSubmit());  // the create dialog has no rules
}

class BrowserLogic : public ::testing::Test {
 protected:
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ApiClient api{loop.executor(), clock, bus};
  FilebrowserStore store{api};

  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d", "e"}) store.folders.push_back({id, id, "", "", 0});
    store.items.push_back({"i1", "g1", "Game"});
    store.breadcrumbs = {{"root", "Games", true}, {"a", "a", false}, {"cur", "cur", false}};
  }
  std::vector<std::string> selected() const { return store.selectedElements ? store.selectedElements->ids : std::vector<std::string>{}; }
};

TEST_F(BrowserLogic, SelectionWithAnchorCtrlAndShift) {
  store.select("folders", "b", SelectMode::Ctrl);  // first click: a new selection whatever the mode
  EXPECT_EQ(selected(), (std::vector<std::string>{"b"}));
  store.select("folders", "d", SelectMode::Shift);
  EXPECT_EQ(selected(), (std::vector<std::string>{"b", "c", "d"}));
  store.select("folders", "c", SelectMode::Ctrl);
  EXPECT_EQ(selected(), (std::vector<std::string>{"b", "d"}));
  // Shift from the same anchor upwards and downwards gives the same range.
  store.select("folders", "d", SelectMode::Normal);
  store.select("folders", "b", SelectMode::Shift);
  auto up = selected();
  store.select("folders", "b", SelectMode::Normal);
  store.select("folders", "d", SelectMode::Shift);
  std::sort(up.begin(), up.end());
  EXPECT_EQ(up, selected());
  // A card of the other kind starts over.
  store.select("items", "g1", SelectMode::Shift);
  EXPECT_EQ(store.selectedElements->type, "items");
  EXPECT_EQ(selected(), (std::vector<std::string>{"g1"}));
}

TEST_F(BrowserLogic, DragsCarryTheSelectionAndNeverDropOnThemselves) {
  store.select("folders", "a", SelectMode::Normal);
  store.select("folders", "b", SelectMode::Ctrl);
  EXPECT_EQ(store.startDrag("folders", "a").ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(store.canDropOnFolder("a"));
  EXPECT_FALSE(store.canDropOnFolder("b"));
  EXPECT_TRUE(store.canDropOnFolder("c"));
  EXPECT_TRUE(store.canDropOnBreadcrumb(0));
  EXPECT_FALSE(store.canDropOnBreadcrumb(1));  // a dragged folder
  EXPECT_FALSE(store.canDropOnBreadcrumb(2));  // the current folder
  store.endDrag();
  EXPECT_FALSE(store.canDropOnFolder("c"));
  // An unselected card drags alone.
  EXPECT_EQ(store.startDrag("folders", "e").ids, (std::vector<std::string>{"e"}));

  EXPECT_EQ(dragLabel("folders", "games", {"a", "b"}, ""), "2 Folders");
  EXPECT_EQ(dragLabel("items", "assets", {"a", "b", "c"}, ""), "3 Assets");
  EXPECT_EQ(dragLabel("items", "games", {"a"}, "Castle"), "Castle");
  EXPECT_EQ(parseDragPayload(dragPayload({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"", "{", "[]", R"({"ids":"a"})", R"({"ids":[1]})"}) EXPECT_TRUE(parseDragPayload(bad).empty()) << bad;
}

TEST_F(BrowserLogic, OurOwnDoubleClickIsTwoClicksWithin300Ms) {
  ClickTracker clicks(clock);
  EXPECT_FALSE(clicks.click("a"));
  clock.advance(299);
  EXPECT_TRUE(clicks.click("a"));
  clock.advance(300);
  EXPECT_FALSE(clicks.click("a"));
  clock.advance(100);
  EXPECT_FALSE(clicks.click("b"));  // another card keeps its own time
}

// ---- against the service

class DashboardWithService : public ::testing::Test {
 protected:
  explicit DashboardWithService(bool seed = false) : local(serviceOptions(seed)), client(local) {}
  void SetUp() override { browser = std::make_unique<FilebrowserStore>(*api); }
  void TearDown() override { browser.reset(); }

  static testing::LocalServiceOptions serviceOptions(bool seed) {
    testing::LocalServiceOptions o;
    o.area = "dashboard";
    o.seedExamples = seed;
    return o;
  }

  std::string folder(const std::string& name, const std::string& parent) {
    Json r = loop.runTask(api->createFolder(Json{{"name", name}, {"parent", parent}}));
    return r.is_string() ? r.get<std::string>() : r.value("_id", "");
  }
  // A game: a folder holding a main item flagged "original".
  std::string game(const std::string& name, const std::string& parent) {
    std::string f = folder(name, parent);
    loop.runTask(api->createItem(Json{{"name", "Main"}, {"type", "Project"}, {"folder", f}, {"flags", {"original"}}}));
    return f;
  }
  void show(DashboardContext ctx) { loop.runTask(browser->update(std::move(ctx))); }

  testing::LogCapture logs;
  testing::LocalService local;
  testing::ServiceClient client;
  EventLoop& loop = client.loop;
  RealClock& clock = client.clock;
  std::unique_ptr<ApiClient>& api = client.api;
  std::unique_ptr<FilebrowserStore> browser;
};

class SeededService : public DashboardWithService {
 protected:
  SeededService() : DashboardWithService(true) {}
};

TEST_F(SeededService, ANewAccountSeesAnExampleGameAndAsset) {
  show({});
  std::vector<std::string> names;
  for (const auto& it : browser->items) names.push_back(it.name);
  ASSERT_EQ(names, (std::vector<std::string>{"Example Game", "Physics Example"}));
  // The game opens with its scene.
  Json game = loop.runTask(api->getItem(browser->items[0].id));
  EXPECT_EQ(game.value("type", ""), "Project");
  EXPECT_EQ(game.value("links", Json::array()).size(), 1u);
  show({"user", std::nullopt, "assets", std::nullopt});
  ASSERT_EQ(browser->folders.size(), 1u);
  EXPECT_EQ(browser->folders[0].name, "materials");
  show({"user", std::nullopt, "assets", browser->folders[0].id});
  ASSERT_EQ(browser->items.size(), 1u);
  EXPECT_EQ(browser->items[0].name, "Gold");
  EXPECT_FALSE(browser->items[0].isGame);
}

TEST_F(SeededService, CreateGameMakesAGameFromEveryPreset) {
  show({});
  const std::string games = *browser->mainFolder;
  // The ids as the shipped configuration names them (the starters the
  // local service publishes); the empty game uses the service's template.
  CreateGameDialog dialog(*api, clock, "", "5174a2b0c0de000000000001", "5174a2b0c0de000000000002");
  dialog.pollMs = 20;
  struct Case {
    std::string preset, name, folder;
  };
  const std::vector<Case> cases{{"empty", "My Game", "My Game"},
                                {"tower_blocks", "My Tower", "My Tower"},
                                {"bee_game", "Rolling", "Rolling"},
                                {"bee_game", "Rolling", "Rolling (1)"},
                                {"bee_game", "Rolling", "Rolling (2)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    dialog.open(games);
    dialog.preset = c.preset;
    dialog.next();
    ASSERT_EQ(dialog.step, CreateGameDialog::Step::Name);
    dialog.name = c.name;
    ASSERT_TRUE(loop.runTask(dialog.create())) << dialog.error;
    EXPECT_EQ(dialog.step, CreateGameDialog::Step::Success);
    Json main = loop.runTask(api->getItem(dialog.createdId));
    EXPECT_EQ(main["name"], "Main");
    EXPECT_EQ(main["type"], "Project");
    EXPECT_NE(main.value("flags", Json::array()).dump().find("original"), std::string::npos);
    Json folder = loop.runTask(api->getFolder(jsonString(main, "folder")));
    EXPECT_EQ(folder["name"], c.folder);
    EXPECT_FALSE(folder.value("hidden", false));
    EXPECT_EQ(folder["parent"], games);
  }
  show({});
  EXPECT_EQ(browser->items.size(), 7u);  // the two example games and the five new ones

  // A package that cannot be unpacked: the error step, the folder stays hidden.
  CreateGameDialog broken(*api, clock, "", "0123456789abcdef01234567", "");
  broken.pollMs = 20;
  broken.open(games);
  broken.preset = "tower_blocks";
  broken.next();
  broken.name = "Broken";
  EXPECT_FALSE(loop.runTask(broken.create()));
  EXPECT_EQ(broken.step, CreateGameDialog::Step::Error);
  Json listing = loop.runTask(api->getFoldersInFolderList(games));
  bool hiddenLeft = false;
  for (const auto& f : listing["children"])
    if (f["name"] == "Broken") hiddenLeft = f.value("hidden", false);
  EXPECT_TRUE(hiddenLeft);
}

TEST_F(DashboardWithService, FirstVisitCreatesTheViewFolderThenListsGamesAndFolders) {
  show({});
  EXPECT_FALSE(browser->isLoading);
  ASSERT_TRUE(browser->mainFolder);
  ASSERT_EQ(browser->breadcrumbs.size(), 1u);
  EXPECT_EQ(browser->breadcrumbs[0].name, "Games");
  EXPECT_TRUE(browser->breadcrumbs[0].isRoot);
  EXPECT_FALSE(browser->hasContent());
  const std::string games = *browser->mainFolder;
  // A second visit finds the same folder instead of creating another.
  show({});
  EXPECT_EQ(browser->mainFolder, games);

  game("Castle", games);
  game("Racer", games);
  std::string levels = folder("Levels", games);
  show({});
  ASSERT_EQ(browser->items.size(), 2u);
  EXPECT_EQ(browser->items[0].name, "Racer");  // newest first
  EXPECT_TRUE(browser->items[0].isGame);
  // The card's size is the game's stored size, not 0.
  EXPECT_GT(browser->items[0].totalSize, 100u);
  EXPECT_FALSE(browser->items[0].hasPreview());
  ASSERT_EQ(browser->folders.size(), 1u);
  EXPECT_EQ(browser->folders[0].id, levels);

  // Inside a subfolder the breadcrumbs lead back to the root.
  std::string inner = folder("Inner", levels);
  show({"user", std::nullopt, "games", inner});
  ASSERT_EQ(browser->breadcrumbs.size(), 3u);
  EXPECT_EQ(browser->breadcrumbs[1].name, "Levels");
  EXPECT_EQ(browser->breadcrumbs[2].id, inner);
  EXPECT_EQ(browser->currentFolder, inner);

  // The assets view has its own root.
  show({"user", std::nullopt, "assets", std::nullopt});
  EXPECT_EQ(browser->breadcrumbs[0].name, "Assets");
  EXPECT_NE(browser->mainFolder, games);
}

TEST_F(DashboardWithService, OnlyTheNewestOfTwoQuickUpdatesIsShown) {
  Pending<void> first, second;
  asio::co_spawn(loop.context(), browser->update({}), [first](std::exception_ptr e) mutable {
    e ? first.reject(e) : first.resolve();
  });
  asio::co_spawn(loop.context(), browser->update({"user", std::nullopt, "assets", std::nullopt}),
                 [second](std::exception_ptr e) mutable { e ? second.reject(e) : second.resolve(); });
  ASSERT_TRUE(loop.runUntil(first));
  ASSERT_TRUE(loop.runUntil(second));
  EXPECT_NO_THROW(first.get());  // the superseded one ends quietly
  EXPECT_EQ(browser->breadcrumbs.at(0).name, "Assets");
  EXPECT_FALSE(browser->isLoading);
}

TEST_F(DashboardWithService, AGroupWithoutFolderFails) {
  try {
    show({"group", "0123456789abcdef01234567", "games", std::nullopt});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("0123456789abcdef01234567"), std::string::npos) << e.what();
  }
  // A failed update ends the loading state (a bar that never ends otherwise).
  EXPECT_FALSE(browser->isLoading);
}

TEST_F(DashboardWithService, FolderDialogsChangeTheContent) {
  show({});
  const std::string games = *browser->mainFolder;
  FolderDialogs dialogs(*api, clock, nullptr);

  dialogs.openCreateFolder(browser->currentFolder);
  dialogs.dialog.name = "Levels";
  EXPECT_TRUE(loop.runTask(dialogs.submit(browser->currentFolder)));
  EXPECT_FALSE(dialogs.dialog.open());
  show({});
  ASSERT_EQ(browser->folders.size(), 1u);
  const std::string levels = browser->folders[0].id;

  // A colliding name fails with the service's text; the dialog stays open.
  dialogs.openCreateFolder(browser->currentFolder);
  dialogs.dialog.name = "Levels";
  EXPECT_FALSE(loop.runTask(dialogs.submit(browser->currentFolder)));
  EXPECT_TRUE(dialogs.dialog.open());
  EXPECT_FALSE(dialogs.dialog.busy);
  EXPECT_EQ(dialogs.dialog.error, "Folder or item with that name already exists");

  dialogs.openRename(levels, "folder", "Levels");
  EXPECT_EQ(dialogs.dialog.title(), "Rename folder");
  dialogs.dialog.name = "Worlds";
  EXPECT_TRUE(loop.runTask(dialogs.submit(browser->currentFolder)));
  show({});
  EXPECT_EQ(browser->folders.at(0).name, "Worlds");

  // Drop one folder into another.
  std::string other = folder("Other", games);
  show({});
  EXPECT_TRUE(loop.runTask(browser->drop({other, levels}, levels, {})));
  ASSERT_EQ(browser->folders.size(), 1u);
  show({"user", std::nullopt, "games", levels});
  ASSERT_EQ(browser->folders.size(), 1u);
  EXPECT_EQ(browser->folders[0].name, "Other");

  // Duplicate proposes a name and runs the clone job beside the original.
  show({});
  dialogs.openDuplicate(levels, "folder", "Level");
  EXPECT_EQ(dialogs.dialog.name, "Level (Copy)");
  dialogs.pollMs = 10;
  EXPECT_TRUE(loop.runTask(dialogs.submit(browser->currentFolder))) << dialogs.dialog.error;
  show({});
  ASSERT_EQ(browser->folders.size(), 2u);
  std::string copy;
  for (const auto& f : browser->folders)
    if (f.name == "Level (Copy)") copy = f.id;
  ASSERT_FALSE(copy.empty());
  show({"user", std::nullopt, "games", copy});
  ASSERT_EQ(browser->folders.size(), 1u);
  EXPECT_EQ(browser->folders[0].name, "Other");

  // A job that fails ends with its error text and the buttons back.
  dialogs.openDuplicate(levels, "folder", "Worlds");
  dialogs.dialog.name = "Inside";
  EXPECT_FALSE(loop.runTask(dialogs.submit(levels + "-gone")));
  EXPECT_FALSE(dialogs.dialog.error.empty());
  EXPECT_FALSE(dialogs.dialog.busy);

  show({});
  dialogs.openDelete(levels, "folder", "Worlds");
  EXPECT_TRUE(loop.runTask(dialogs.submit(browser->currentFolder)));
  show({});
  ASSERT_EQ(browser->folders.size(), 1u);
  EXPECT_EQ(browser->folders[0].name, "Level (Copy)");
}

// Alice and Bob share a group folder; a folder Bob brought in from his home
// keeps his rights only, so Alice's drag moves her own folder and not his.
TEST_F(DashboardWithService, ADropThatMovesFewerFoldersThanDraggedSaysSo) {
  server::addUser(local.dataDir(), {"bob", "bob's password", "Bob", false, std::nullopt});
  const std::string group = server::addGroup(local.dataDir(), "Team", {testing::kAccount, "bob"});
  ApiClientOptions bobOptions;
  bobOptions.environment = "local";
  EventBus bobBus{loop.executor()};
  ApiClient bob(loop.executor(), clock, bobBus, bobOptions);
  bob.setApiBaseUrl(local.url());
  bob.setAccessToken(local.signIn(loop, bob, "bob", "bob's password"));

  const std::string team = loop.runTask(api->getGroupFolder(group)).get<std::string>();
  const std::string mine = folder("Mine", team);
  const std::string dest = folder("Dest", team);
  Json bobsHome = loop.runTask(bob.getHomeFolder());
  Json made = loop.runTask(bob.createFolder(Json{{"name", "Bob's"}, {"parent", bobsHome.value("_id", "")}}));
  const std::string bobs = made.is_string() ? made.get<std::string>() : made.value("_id", "");
  Json record = {{"folders", {bobs}}, {"dest", team}};
  ASSERT_EQ(loop.runTask(bob.moveFolders(record)), 1);

  EXPECT_FALSE(loop.runTask(browser->drop({mine, bobs}, dest, {})));
  EXPECT_EQ(std::string(kNotAllMoved), "Not all items could be moved. Most likely due to permissions.");
  // What could move did; the rest stayed where it was.
  EXPECT_EQ(loop.runTask(api->getFolder(mine)).value("parent", ""), dest);
  EXPECT_EQ(loop.runTask(bob.getFolder(bobs)).value("parent", ""), team);
  EXPECT_FALSE(browser->isLoading);

  // Bob may move both: nothing to report.
  DashboardContext none;
  FilebrowserStore bobsBrowser(bob);
  EXPECT_TRUE(loop.runTask(bobsBrowser.drop({bobs}, dest, none)));
}

// A second start shows the kept preview without the service; a card whose
// item changed is fetched again, past the copy in the client's memory.
TEST_F(DashboardWithService, CardPreviewsAreKeptOnDiskAndRevalidatedByTheListing) {
  testing::ScratchDir dir("dashboard-previews");
  std::optional<cache::ClientCaches> caches;
  caches.emplace(*api, dir / "client", 64);
  loop.runTask(caches->initCaches());
  show({});
  game("Castle", *browser->mainFolder);
  show({});
  ASSERT_EQ(browser->items.size(), 1u);
  const std::string id = browser->items[0].id;
  auto upload = [&](const std::string& bytes) {
    loop.runTask(api->uploadAttachment(id, "preview", std::string("360"), 0, FormData{"p.png", "image/png", bytes, {}}));
  };
  upload("first preview");
  show({});
  const ItemCard card = browser->items.at(0);
  ASSERT_TRUE(card.hasPreview());

  std::optional<PreviewCache> previews;
  previews.emplace(*api);
  EXPECT_EQ(loop.runTask(previews->get(card)), "first preview");
  upload("second preview");
  ItemCard changed = card;
  changed.updatedAt = "2100-01-01T00:00:00.000Z";
  EXPECT_EQ(loop.runTask(previews->get(changed)), "second preview");

  // The next start, with the service gone: the kept copy of the version the
  // listing names is served from disk; the older version cannot be had.
  local.stop();
  previews.reset();
  caches.reset();
  caches.emplace(*api, dir / "client", 64);
  loop.runTask(caches->initCaches());
  previews.emplace(*api);
  EXPECT_EQ(loop.runTask(previews->get(changed)), "second preview");
  EXPECT_THROW(loop.runTask(previews->get(card)), std::exception);
}

}  // namespace
}  // namespace q::dashboard
