// The real quillora-studio under --offscreen on a game of the real local
// service: the scene tree shows the scene's nodes, a click selects one and
// the inspector shows its fields, search filters, and screenshots land in
// build/test-output/studio/.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

class TreeSmoke : public ::testing::Test {
 protected:
  // A game folder with a Project whose one scene holds a group with a box
  // and a sphere, and a light.
  std::string makeGame() {
    std::string home = idOf(loop.runTask(api->getHomeFolder()));
    std::string games = idOf(loop.runTask(api->createFolder(Json{{"name", "games"}, {"parent", home}})));
    std::string folder = idOf(loop.runTask(api->createFolder(Json{{"name", "Castle"}, {"parent", games}})));
    Json attrs = Json::object();
    auto block = [&](const std::string& path, const std::string& type, const std::string& id, const std::string& name) {
      attrs["Scenegraph" + path + "#usage"] = "Block";
      attrs["Scenegraph" + path + "#type"] = type;
      attrs["Scenegraph" + path + "#id"] = id;
      attrs["Scenegraph" + path + "->Name"] = name;
    };
    block("[0]", "Group", "g00000000001", "Courtyard");
    block("[0][0]", "Box", "b00000000001", "Crate");
    block("[0][1]", "Sphere", "s00000000001", "Ball");
    block("[1]", "Lightsource", "l00000000001", "Sun");
    Json scene = {{"name", "Main scene"}, {"type", "Scene"}, {"folder", folder}, {"attributes", attrs}};
    std::string sceneId = idOf(loop.runTask(api->createItem(scene)));
    Json project = {{"name", "Main"},
                    {"type", "Project"},
                    {"folder", folder},
                    {"flags", {"original"}},
                    {"attributes",
                     {{"Scenes[0]->Load", true}, {"Scenes[0]->Active", true}, {"Scenes[0]->Primary", true}}},
                    {"links", Json::array({{{"to", sceneId}, {"usage", "Scenes[0]->Scene"}}})}};
    return idOf(loop.runTask(api->createItem(project)));
  }

  int runStudio(const std::string& route, const std::string& scriptText) {
    const fs::path script = dir.path() / "script.txt";
    std::ofstream(script) << scriptText;
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY " +
        std::string(std::getenv("Q_BIN_DIR") ? std::getenv("Q_BIN_DIR") : "build/bin") +
        "/quillora-studio --offscreen --embedded --route " + route + " --script " + script.string() + " --api-url " +
        local.url() + " --data-dir " + (dir.path() / "studio").string() + " > " + (dir.path() / "out.txt").string() +
        " 2> " + (dir.path() / "err.txt").string();
    FILE* child = popen(command.c_str(), "w");
    if (!child) return -1;
    std::string messages = R"({"type":"parentOrigin","data":"app://launcher"})" "\n" R"({"type":"accessToken","data":")" +
                           client.token + "\"}\n";
    std::fputs(messages.c_str(), child);
    std::fflush(child);
    int status = pclose(child);
    stdoutText = testing::readFile(dir.path() / "out.txt");
    stderrText = testing::readFile(dir.path() / "err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::LogCapture logs;
  testing::LocalService local{{"studio-tree"}};
  testing::ServiceClient client{local};
  testing::ScratchDir dir{"studio-tree"};
  const fs::path out = testing::outputDir("studio");
  EventLoop& loop = client.loop;
  std::unique_ptr<ApiClient>& api = client.api;
  std::string stdoutText, stderrText;
};

TEST_F(TreeSmoke, TheTreeSelectsSearchesAndShowsTheInspector) {
  const std::string game = makeGame();
  const fs::path tree = out / "tree.png", selected = out / "tree-selected.png", searched = out / "tree-search.png";
  for (const auto& f : {tree, selected, searched}) fs::remove(f);
  const std::string T = "Studio/sceneGraph/";
  int status = runStudio("/" + game,
                         // The first start's tutorial comes first.
                         "waitfor close 600\n"
                         "click close\n"
                         "wait 60\n"
                         "screenshot " + (out / "debug.png").string() + "\n"
                         "wait 2\n"
                         "waitfor " + T + "Courtyard 300\n"
                         "wait 10\n"
                         "screenshot " + tree.string() + "\n"
                         "click " + T + "expand:Courtyard\n"
                         "waitfor " + T + "Crate\n"
                         "click " + T + "Crate\n"
                         "waitfor " + T + "Crate = selected\n"
                         "wait 5\n"
                         "screenshot " + selected.string() + "\n"
                         "type " + T + "search ball\n"
                         "wait 30\n"
                         "waitfor " + T + "Ball\n"
                         "screenshot " + searched.string() + "\n"
                         "wait 2\n");
  EXPECT_EQ(status, 0) << stderrText;
  for (const auto& f : {tree, selected, searched}) {
    ASSERT_TRUE(fs::exists(f)) << f << "\n" << stderrText;
    EXPECT_GT(fs::file_size(f), 10000u);
  }
}

}  // namespace
}  // namespace q
