// The dashboard page clicked through in the headless harness against the
// real local platform service: the view root is created, a folder is made
// through the dialog, entered with a double click and left by its
// breadcrumb; a game opens the studio route.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "dashboard/dashboard_view.hpp"
#include "platform/api_client.hpp"
#include "testsupport/booted_app.hpp"
#include "testsupport/log_capture.hpp"
#include "ui/harness.hpp"

namespace q::dashboard {
namespace {

std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.value("_id", ""); }

class DashboardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    booted.start("dashboard", "/");
    ASSERT_EQ(app->state(), AppState::Mounted) << app->bootResult().error;
    booted.signIn();
    view = std::make_unique<DashboardView>(*app, nullptr);
    ui.setView([this] {
      ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->Pos);
      ImGui::SetNextWindowSize(vp->Size);
      ImGui::Begin("##root", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      view->draw(vp->Pos, vp->Size, nullptr);
      ImGui::End();
    });
    ui.setBetweenFrames([this] { loop.runFor(std::chrono::milliseconds(2)); });
  }
  void TearDown() override {
    view.reset();
    booted.stop();
  }

  bool shows(std::string_view path) {
    return ui.runUntil([&] { return ui.find(path) != nullptr; }, 2000);
  }

  testing::LogCapture logs;
  testing::BootedApp booted;
  EventLoop& loop = booted.loop;
  std::unique_ptr<App>& app = booted.app;
  std::unique_ptr<DashboardView> view;
  ui::UiHarness ui;
};

TEST_F(DashboardPage, MakeAFolderEnterItAndComeBack) {
  ASSERT_TRUE(shows("Dashboard/Content/empty")) << ui.probe().dump();
  ASSERT_TRUE(ui.runUntil([&] {
    auto* e = ui.find("Dashboard/Content/empty");
    return e && e->label == "You don't have any games yet.";
  }, 2000)) << ui.probe().dump();
  EXPECT_EQ(ui.find("Dashboard/Heading/markDefault")->label, "Current Default");

  ASSERT_TRUE(ui.runUntil([&] { return ui.find("Dashboard/Browser/newFolder")->enabled; }));
  ASSERT_TRUE(ui.click("Dashboard/Browser/newFolder"));
  ASSERT_TRUE(shows("name")) << ui.probe().dump();
  ASSERT_TRUE(ui.typeInto("name", "Levels"));
  ui.press(ImGuiKey_Enter);
  ASSERT_TRUE(ui.runUntil([&] {
    for (const auto* e : ui.probe().under("Dashboard/Content/Folders")) {
      if (e->kind == "card" && e->label == "Levels") return true;
    }
    return false;
  }, 2000)) << ui.probe().dump();

  std::string cardPath;
  for (const auto* e : ui.probe().under("Dashboard/Content/Folders")) {
    if (e->kind == "card") cardPath = e->path;
  }
  // Our own double click: two clicks within 300 ms open the folder.
  ASSERT_TRUE(ui.click(cardPath));
  ASSERT_TRUE(ui.click(cardPath));
  ASSERT_TRUE(ui.runUntil([&] { return app->router().current().query.count("folder") == 1; }));
  ASSERT_TRUE(shows("Dashboard/Breadcrumbs/1")) << ui.probe().dump();
  ASSERT_TRUE(ui.runUntil([&] {
    auto* e = ui.find("Dashboard/Content/empty");
    return e && e->label == "This folder is empty.";
  }, 2000)) << ui.probe().dump();

  ASSERT_TRUE(ui.click("Dashboard/Breadcrumbs/0"));
  ASSERT_TRUE(ui.runUntil([&] { return app->router().current().query.count("folder") == 0; }));
}

TEST_F(DashboardPage, AGameCardOpensTheStudio) {
  ApiClient& api = app->store().apiClient();
  ASSERT_TRUE(ui.runUntil([&] { return ui.find("Dashboard/Browser/newFolder") && !view->busy(); }, 2000));
  Json home = loop.runTask(api.getHomeFolder());
  Json games = loop.runTask(api.getFoldersInFolderList(idOf(home), FolderListingOptions::none()));
  std::string gamesId;
  for (const auto& c : games["children"]) {
    if (c.value("name", "") == "games") gamesId = c.value("_id", "");
  }
  ASSERT_FALSE(gamesId.empty());
  Json folder = loop.runTask(api.createFolder(Json{{"name", "Castle"}, {"parent", gamesId}}));
  Json item = loop.runTask(api.createItem(
      Json{{"name", "Main"}, {"type", "Project"}, {"folder", idOf(folder)}, {"flags", {"original"}}}));
  // Switching the view away and back shows the new game.
  ASSERT_TRUE(ui.click("Dashboard/Toggle/assets"));
  ASSERT_TRUE(ui.runUntil([&] { return !view->busy(); }, 2000));
  ASSERT_TRUE(ui.click("Dashboard/Toggle/games"));
  std::string card;
  ASSERT_TRUE(ui.runUntil([&] {
    for (const auto* e : ui.probe().under("Dashboard/Content/Items")) {
      if (e->kind == "card" && e->label == "Castle") card = e->path;
    }
    return !card.empty();
  }, 2000)) << ui.probe().dump();
  EXPECT_NE(ui.find(card)->value.find("today"), std::string::npos) << ui.find(card)->value;
  ASSERT_TRUE(ui.click(card));
  ASSERT_TRUE(shows(card + "/action")) << ui.probe().dump();
  ASSERT_TRUE(ui.click(card + "/action"));
  ASSERT_TRUE(ui.runUntil([&] { return app->router().current().name == "StudioView"; }));
  EXPECT_EQ(app->router().current().params.at("id"), idOf(item));
}

TEST_F(DashboardPage, NewGameMakesAnEmptyGameAndRefusesATakenName) {
  ASSERT_TRUE(ui.runUntil([&] { return ui.find("Dashboard/Browser/newGame") && !view->busy(); }, 2000));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ui.click("Dashboard/Browser/newGame"));
    ASSERT_TRUE(shows("Presets/empty")) << ui.probe().dump();
    EXPECT_FALSE(ui.find("select")->enabled);
    ASSERT_TRUE(ui.click("Presets/empty"));
    ASSERT_TRUE(ui.runUntil([&] { return ui.find("select")->enabled; }));
    ASSERT_TRUE(ui.click("select"));
    ASSERT_TRUE(shows("name"));
    ASSERT_TRUE(ui.typeInto("name", "Castle"));
    ui.press(ImGuiKey_Enter);
    if (round == 0) {
      ASSERT_TRUE(shows("success")) << ui.probe().dump();
      ASSERT_TRUE(ui.click("close"));
      ASSERT_TRUE(ui.runUntil([&] {
        for (const auto* e : ui.probe().under("Dashboard/Content/Items")) {
          if (e->kind == "card" && e->label == "Castle") return true;
        }
        return false;
      }, 2000)) << ui.probe().dump();
    } else {
      // The same name again: back at the name with the message.
      ASSERT_TRUE(ui.runUntil([&] {
        auto* f = ui.find("name");
        return f && ui.probe().dump().find("This name is not unique in the current folder") != std::string::npos;
      }, 2000)) << ui.probe().dump();
      EXPECT_FALSE(ui.find("create")->enabled);
    }
  }
}

}  // namespace
}  // namespace q::dashboard
