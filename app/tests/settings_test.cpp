// User settings: the table of keys, loading and saving through the sealed
// store, what is logged, and damaged databases.
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "platform/cache/kv_store.hpp"
#include "platform/cache/secret_box.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

// The table lists 21 keys in load order; a fresh folder loads successfully and every getter
// returns its default.
TEST(UserSettings, TableListsTheKeysInLoadOrderWithTheirDefaults) {
  auto table = userSettingsTable();
  ASSERT_EQ(table.size(), 21u);
  EXPECT_STREQ(table.front().key, "studioDockingState");
  EXPECT_STREQ(table.back().key, "activeEnvironment");

  ScratchDir dir{"app"};
  UserSettings s(dir);
  ASSERT_TRUE(s.loadUserSettings()) << s.error();
  EXPECT_TRUE(s.studioDockingState().is_null());
  EXPECT_EQ(s.shortcuts(), Json::array());
  EXPECT_FALSE(s.useTransparentUi());
  EXPECT_DOUBLE_EQ(s.dockTransparency(), 0.5);
  EXPECT_DOUBLE_EQ(s.dockTransparencyHover(), 0.9);
  EXPECT_TRUE(s.clearLogOnPlay());
  EXPECT_EQ(s.physicsDebugMode(), 0);
  EXPECT_DOUBLE_EQ(s.masterVolume(), 1.0);
  EXPECT_TRUE(s.antialiasing());
  EXPECT_TRUE(s.keepCustomViewOnLinkJump());
  EXPECT_FALSE(s.firstStartTutorialPlayed());
  EXPECT_EQ(s.snapValues(), Json::object());
  EXPECT_EQ(s.activeEnvironment(), "prod");
  // With nothing saved, the token, dark mode and active client loads all come back empty or false.
  EXPECT_FALSE(s.loadToken());
  EXPECT_FALSE(s.loadDarkMode());
  EXPECT_FALSE(s.loadActiveClient());
}

// The first instance writes and is destroyed at the end of its block; a second instance on the
// same folder must read every value back.
TEST(UserSettings, EverySavingKindPersistsAsStructuredValues) {
  ScratchDir dir{"app"};
  {
    UserSettings s(dir);
    s.setShortcuts(Json::array({{{"name", "Save"}, {"keys", "Ctrl+S"}}}));
    s.setMasterVolume(0.25);
    s.setPhysicsDebugMode(3);
    s.setMuted(true);
    s.setStudioDockingState(Json{{"preset", 2}});
    s.saveLastEditorCameraTransform("game1", Json{{"position", {1, 2, 3}}});
    s.setEditedItem(Json{{"_id", "scene7"}});
    // Stores the edited item's _id under the game key, so "scene7" is read back under "game1".
    s.saveLastEditedItem("game1");
    s.setScenegraphUiState("game1", Json{{"expanded", {"a"}}});
    s.saveModifiedScenegraphUiStatesToStorage();
    s.setSnapValues("game1", Json{{"translate", 0.5}});
    // Memory only until saved:
    EXPECT_FALSE(s.store().find("SnapValues"));
    s.saveModifiedSnapValuesToStorage();
    s.setActiveEnvironment("local");
    s.saveActiveEnvironment();
    s.saveDarkMode(true);
    s.saveActiveClient("client9");
    EXPECT_EQ(s.error(), "");
    // Stored as values, not text.
    EXPECT_TRUE(s.store().get("MasterVolume").is_number());
    EXPECT_TRUE(s.store().get("Muted").is_boolean());
  }
  UserSettings s(dir);
  ASSERT_TRUE(s.loadUserSettings());
  EXPECT_EQ(s.shortcuts()[0]["keys"], "Ctrl+S");
  EXPECT_DOUBLE_EQ(s.masterVolume(), 0.25);
  EXPECT_EQ(s.physicsDebugMode(), 3);
  EXPECT_TRUE(s.muted());
  EXPECT_EQ(s.studioDockingState()["preset"], 2);
  EXPECT_EQ(s.lastEditorCameraTransforms()["game1"]["position"][2], 3);
  EXPECT_EQ(s.lastEditedItemIds()["game1"], "scene7");
  EXPECT_EQ(s.scenegraphUiStates()["game1"]["expanded"][0], "a");
  EXPECT_EQ(s.snapValues()["game1"]["translate"], 0.5);
  EXPECT_EQ(s.activeEnvironment(), "local");
  EXPECT_TRUE(s.loadDarkMode());
  EXPECT_EQ(s.loadActiveClient(), "client9");
}

TEST(UserSettings, PerItemSaveLogsWhetherTheStoredValueChangedAndWritesEitherWay) {
  ScratchDir dir{"app"};
  UserSettings s(dir);
  LogCapture logs;
  s.saveLastEditorCameraTransform("g", Json{{"p", 1}});
  EXPECT_TRUE(logs.has("Saving editor camera transform: Changes detected"));
  // The second save of an equal value logs "No changes" but, as the test name says, writes anyway.
  s.saveLastEditorCameraTransform("g", Json{{"p", 1}});
  EXPECT_TRUE(logs.has("Saving editor camera transform: No changes"));
  s.saveModifiedScenegraphUiStatesToStorage();
  // The first save compares an empty map with a record that is not stored yet and reports a
  // change.
  EXPECT_TRUE(logs.has("Saving scenegraph UI states: Changes detected")) << "nothing stored yet vs {}";
  s.saveLastEditedItem("g");
  // Without setEditedItem, an error is logged but the save still writes, leaving an empty object.
  EXPECT_TRUE(logs.has("Could not set last edited item. Edited item is not set!"));
  EXPECT_TRUE(logs.has("Saving last edited item: Changes detected"));
  EXPECT_EQ(s.store().get("LastEditedItemIds"), Json::object());
}

TEST(UserSettings, TokensAreSealedAtRestAndPlainOnesStillRead) {
  ScratchDir dir{"app"};
  {
    UserSettings s(dir);
    s.saveToken(std::string("session-token"));
    s.setEnvironmentToken("prod", std::string("prod-token"));
    s.setEnvironmentToken("local", std::nullopt);
    s.saveEnvironmentSettings();
    EXPECT_EQ(s.error(), "");
    // Nothing of either token appears in the database file.
    s.store().close();
    // Reads the raw database and its WAL file to prove that neither token text appears in either.
    std::string raw = testing::readFile(dir.path() / "tessel.sqlite") +
                      testing::readFile(dir.path() / "tessel.sqlite-wal");
    EXPECT_EQ(raw.find("session-token"), std::string::npos);
    EXPECT_EQ(raw.find("prod-token"), std::string::npos);
    EXPECT_TRUE(cache::SecretBox::isSealed(s.store().get("token")));
    EXPECT_TRUE(cache::SecretBox::isSealed(s.store().get("environmentSettings")["prod"]["token"]));
    // A null token stays null and is not sealed.
    EXPECT_TRUE(s.store().get("environmentSettings")["local"]["token"].is_null());
  }
  UserSettings s(dir);
  ASSERT_TRUE(s.loadUserSettings());
  EXPECT_EQ(s.loadToken(), "session-token");
  EXPECT_EQ(s.environmentToken("prod"), "prod-token");
  EXPECT_EQ(s.environmentToken("local"), std::nullopt);

  // Records written in plain form by an earlier version.
  s.store().set("token", "plain-token");
  s.store().set("environmentSettings", Json{{"dev", {{"id", "dev"}, {"token", "plain-dev"}}}});
  UserSettings again(dir);
  ASSERT_TRUE(again.loadUserSettings());
  EXPECT_EQ(again.loadToken(), "plain-token");
  EXPECT_EQ(again.environmentToken("dev"), "plain-dev");
}

TEST(UserSettings, UnreadableSecretsAndWrongKindsFallBackWithoutFailing) {
  ScratchDir dir{"app"};
  {
    UserSettings s(dir);
    s.saveToken(std::string("t"));
    s.store().set("MasterVolume", "loud");
    s.store().set("Shortcuts", Json{{"not", "a list"}});
    s.store().set("DockTransparency", 0.3);
    // The value 1e300 does not fit the integer setting, so loading falls back to 0.
    s.store().set("PhysicsDebugMode", 1e300);
  }
  // The key is lost (a copied profile without its key file).
  std::filesystem::remove(dir.path() / "secret.key");
  UserSettings s(dir);
  ASSERT_TRUE(s.loadUserSettings());
  EXPECT_FALSE(s.loadToken());
  // The string "loud" is the wrong kind, so the default 1.0 is kept, and the object given for
  // Shortcuts falls back to an empty list.
  EXPECT_DOUBLE_EQ(s.masterVolume(), 1.0);
  EXPECT_EQ(s.shortcuts(), Json::array());
  EXPECT_DOUBLE_EQ(s.dockTransparency(), 0.3) << "later keys are still read";
  EXPECT_EQ(s.physicsDebugMode(), 0);
}

TEST(UserSettings, FailedReadStopsLoadingAndFailedWriteKeepsMemory) {
  ScratchDir dir{"app"};
  {
    // A foreign writer left a table of another shape behind.
    q::Database db = q::Database::open(dir.path() / "tessel.sqlite", "CREATE TABLE kv_data (key TEXT)");
  }
  UserSettings s(dir);
  // Loading stops, returns false and records an error; settings it did not read keep their
  // defaults.
  EXPECT_FALSE(s.loadUserSettings());
  EXPECT_FALSE(s.error().empty());
  EXPECT_DOUBLE_EQ(s.dockTransparency(), 0.5) << "unread settings keep their defaults";
  s.clearError();
  s.setDockTransparency(0.2);
  // After clearError, the failed write sets a new error, but memory keeps the new value; loadToken
  // throws KvError rather than returning empty.
  EXPECT_FALSE(s.error().empty());
  EXPECT_DOUBLE_EQ(s.dockTransparency(), 0.2) << "memory keeps the change";
  EXPECT_THROW(s.loadToken(), cache::KvError);
}

TEST(UserSettings, DamagedDatabaseIsReportedAndStartsOverWithDefaults) {
  ScratchDir dir{"app"};
  {
    UserSettings s(dir);
    s.setMuted(true);
  }
  // Overwrites the database with 4096 'z' bytes and removes the WAL. Loading still returns true
  // but reports "damaged" and starts from defaults; a new write then persists and reopens with no
  // error.
  testing::writeFile(dir.path() / "tessel.sqlite", std::string(4096, 'z'));
  std::filesystem::remove(dir.path() / "tessel.sqlite-wal");
  UserSettings s(dir);
  EXPECT_TRUE(s.loadUserSettings());
  EXPECT_NE(s.error().find("damaged"), std::string::npos) << s.error();
  EXPECT_FALSE(s.muted());
  s.setMuted(true);
  UserSettings again(dir);
  ASSERT_TRUE(again.loadUserSettings());
  EXPECT_TRUE(again.muted());
  EXPECT_EQ(again.error(), "");
}

TEST(UserSettings, LogoutDeletesTheDatabaseSoTheNextStartHasDefaults) {
  ScratchDir dir{"app"};
  {
    UserSettings s(dir);
    s.saveToken(std::string("t"));
    s.setMuted(true);
    s.setEnvironmentToken("prod", std::string("p"));
    s.saveEnvironmentSettings();
    {
      UserSettings other(dir);
      other.loadUserSettings();
      // deleteDatabase throws KvError while another instance holds the database open; once that
      // instance is destroyed at the end of the block, the delete succeeds.
      EXPECT_THROW(s.deleteDatabase(), cache::KvError);
    }
    s.deleteDatabase();
  }
  UserSettings s(dir);
  ASSERT_TRUE(s.loadUserSettings());
  EXPECT_FALSE(s.loadToken());
  EXPECT_FALSE(s.muted());
  // The next start finds no token, default settings and empty environment settings.
  EXPECT_EQ(s.environmentSettings(), Json::object());
}

}  // namespace
}  // namespace q
