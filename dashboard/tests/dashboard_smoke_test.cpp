// The real quillora-studio under --offscreen, signed in by a parent process
// through --embedded's accessToken message: it answers "ready" on stdout,
// shows the dashboard with a game of the real local service, and saves a
// screenshot of it to the build folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace fs = std::filesystem;

namespace q {
namespace {

std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.value("_id", ""); }

// A real service with alice signed in through a client, and the studio
// program run against it with a UI script.
class DashboardSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = idOf(loop.runTask(api->getHomeFolder()));
    games = idOf(loop.runTask(api->createFolder(Json{{"name", "games"}, {"parent", home}})));
  }

  std::string folder(const std::string& name, const std::string& parent) {
    return idOf(loop.runTask(api->createFolder(Json{{"name", name}, {"parent", parent}})));
  }
  std::string game(const std::string& name) {
    std::string f = folder(name, games);
    Json item = {{"name", "Main"}, {"type", "Project"}, {"folder", f}, {"flags", {"original"}}};
    loop.runTask(api->createItem(item));
    return f;
  }

  // Runs the studio signed in through --embedded with the script; answers
  // its exit status, stdout in `stdoutText`, stderr in `stderrText`.
  int runStudio(const std::string& scriptText) {
    const fs::path script = dir / "script.txt";
    std::ofstream(script) << scriptText;
    const fs::path stdoutFile = dir / "stdout.txt";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " +
                                std::string(std::getenv("Q_BIN_DIR") ? std::getenv("Q_BIN_DIR") : "build/bin") +
                                "/quillora-studio --offscreen --embedded --script " + script.string() + " --api-url " +
                                url + " --data-dir " + (dir / "studio").string() + " > " + stdoutFile.string() +
                                " 2> " + (dir / "stderr.txt").string();
    FILE* child = popen(command.c_str(), "w");
    if (!child) return -1;
    std::string messages = R"({"type":"parentOrigin","data":"app://launcher"})" "\n" R"({"type":"accessToken","data":")" +
                           token + "\"}\n";
    std::fputs(messages.c_str(), child);
    std::fflush(child);
    int status = pclose(child);
    stdoutText = testing::readFile(stdoutFile);
    stderrText = testing::readFile(dir / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::LogCapture logs;
  testing::LocalService local{{"dashboard"}};
  testing::ServiceClient client{local};
  testing::ScratchDir dir{"dashboard"};
  const fs::path out = testing::outputDir("dashboard");
  const std::string url = local.url();
  const std::string& token = client.token;
  EventLoop& loop = client.loop;
  std::unique_ptr<ApiClient>& api = client.api;
  std::string games;
  std::string stdoutText, stderrText;
};

TEST_F(DashboardSmoke, EmbeddedSignInShowsTheDashboard) {
  std::string castle = game("Castle");
  folder("Levels", games);
  const fs::path shot = out / "dashboard.png";
  fs::remove(shot);
  int status = runStudio("waitfor Dashboard/Content/Items/grid/" + castle + " 900\n"
                         "wait 5\n"
                         "screenshot " + shot.string() + "\n"
                         "wait 2\n");
  EXPECT_EQ(status, 0) << stderrText;
  // stdout carries only the messages: the first is "ready".
  EXPECT_EQ(stdoutText.substr(0, stdoutText.find('\n')), R"({"data":null,"type":"ready"})") << stdoutText;
  // The token itself is never logged.
  EXPECT_EQ(stderrText.find(token), std::string::npos);
  EXPECT_NE(stderrText.find("[MSG] Access token set."), std::string::npos) << stderrText;
  ASSERT_TRUE(fs::exists(shot)) << stderrText;
  EXPECT_GT(fs::file_size(shot), 10000u);
}

// Every menu, context menu and dialog of the dashboard once, with the
// pointer and the keyboard; ImGui's own checks stay fatal in scripted runs,
// so a bookkeeping fault in any of them fails this.
TEST_F(DashboardSmoke, EveryMenuAndDialogOnce) {
  std::string castle = game("Castle");
  std::string keep = game("Keep");
  std::string levels = folder("Levels", games);
  std::string attic = folder("Attic", games);
  const std::string D = "Dashboard/", F = "Dashboard/Content/Folders/grid/", I = "Dashboard/Content/Items/grid/";
  std::string script =
      "waitfor " + I + castle + " 900\n"
      // The about dialog.
      "click " + D + "about\n"
      "waitfor About/close\n"
      "expect About/packages/editor/value = 26.5.5\n"
      "click About/close\n"
      // Folder card: rename with the keyboard (the name field has the focus).
      "rightclick " + F + levels + "\n"
      "waitfor " + F + "Menu/rename\n"
      "expect " + F + "Menu/duplicate\n"
      "expect " + F + "Menu/delete\n"
      "click " + F + "Menu/rename\n"
      "waitfor " + D + "FolderDialog/name\n"
      "typefocused Dungeon\n"
      "expect " + D + "FolderDialog/name = Dungeon\n"
      "key Enter\n"
      "waitfor " + F + levels + " = Dungeon\n"
      // Folder card: duplicate and delete dialogs.
      "rightclick " + F + levels + "\n"
      "waitfor " + F + "Menu/duplicate\n"
      "click " + F + "Menu/duplicate\n"
      "waitfor " + D + "FolderDialog/name\n"
      "click " + D + "FolderDialog/close\n"
      "rightclick " + F + attic + "\n"
      "waitfor " + F + "Menu/delete\n"
      "click " + F + "Menu/delete\n"
      "waitfor " + D + "FolderDialog/submit\n"
      "click " + D + "FolderDialog/submit\n"
      "waitfor " + F + levels + "\n"
      "wait 20\n"
      // Game card: every entry, Continue Editing last (it leaves the page).
      "rightclick " + I + keep + "\n"
      "waitfor " + I + "Menu/rename\n"
      "click " + I + "Menu/rename\n"
      "waitfor " + D + "FolderDialog/name\n"
      "typefocused Tower\n"
      "click " + D + "FolderDialog/submit\n"
      "waitfor " + I + keep + " = Tower\n"
      "rightclick " + I + keep + "\n"
      "waitfor " + I + "Menu/duplicate\n"
      "click " + I + "Menu/duplicate\n"
      "waitfor " + D + "FolderDialog/close\n"
      "click " + D + "FolderDialog/close\n"
      "rightclick " + I + keep + "\n"
      "waitfor " + I + "Menu/delete\n"
      "click " + I + "Menu/delete\n"
      "waitfor " + D + "FolderDialog/close\n"
      "click " + D + "FolderDialog/close\n"
      // New Folder and New Game dialogs.
      "click " + D + "Browser/newFolder\n"
      "waitfor " + D + "FolderDialog/name\n"
      "typefocused Props\n"
      "key Enter\n"
      "wait 30\n"
      "click " + D + "Browser/newGame\n"
      "waitfor " + D + "CreateGame/Presets/empty\n"
      "click " + D + "CreateGame/Presets/empty\n"
      "click " + D + "CreateGame/select\n"
      "waitfor " + D + "CreateGame/name\n"
      "typefocused Arena\n"
      "expect " + D + "CreateGame/name = Arena\n"
      "click " + D + "CreateGame/create\n"
      "waitfor " + D + "CreateGame/success 20\n"
      "click " + D + "CreateGame/close\n"
      // The developer tools (Ctrl and Shift held), workspace switches.
      "modifiers ctrl shift\n"
      "waitfor " + D + "devtools\n"
      "click " + D + "devtools\n"
      "modifiers none\n"
      "waitfor " + D + "DevTools/close\n"
      "click " + D + "DevTools/close\n"
      "expect " + D + "Heading/markDefault = Current Default\n"
      "click " + D + "Toggle/assets\n"
      "wait 30\n"
      "click " + D + "Toggle/games\n"
      "waitfor " + I + castle + " 20\n"
      "rightclick " + I + castle + "\n"
      "waitfor " + I + "Menu/continue\n"
      "click " + I + "Menu/continue\n"
      // The studio opens the game; the first start shows the tutorial.
      "waitfor Studio/Toolbar/title\n"
      "waitfor Studio/Tutorial/close 120\n"
      "click Studio/Tutorial/close\n"
      "click Studio/Toolbar/file\n"
      "waitfor Studio/Toolbar/FileMenu/saveAndClose\n"
      "click Studio/Toolbar/FileMenu/saveAndClose\n"
      // The dashboard loads its content again (slowly under load).
      "waitfor " + D + "logout 60\n"
      "waitfor " + I + castle + " 60\n"
      "click " + D + "logout\n"
      "waitfor Login/login 20\n";
  int status = runStudio(script);
  EXPECT_EQ(status, 0) << stderrText;

  // What the clicks did, read back from the service.
  Json listing = loop.runTask(api->getFoldersInFolderList(games, FolderListingOptions::none()));
  std::set<std::string> names;
  for (const auto& c : listing.value("children", Json::array())) names.insert(c.value("name", ""));
  for (const char* name : {"Dungeon", "Tower", "Props", "Arena", "Castle"}) EXPECT_TRUE(names.count(name)) << name;
  EXPECT_FALSE(names.count("Attic"));
  EXPECT_FALSE(names.count("Levels"));
}

}  // namespace
}  // namespace q
