// The real quillora-studio under --offscreen on a scene whose box carries a
// script: the script shows in the Code widget, typed text reaches the item
// (undo and redo through the toolbar restore and re-apply it), saving
// uploads the edited file, and the editor refuses input during play. Screenshots go to build/test-output/studio/.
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
#include "testsupport/scratch.hpp"

namespace fs = std::filesystem;

namespace q {
namespace {

std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.value("_id", ""); }

class CodeSmoke : public ::testing::Test {
 protected:
  void SetUp() override { home = idOf(loop.runTask(api->getHomeFolder())); }

  int runStudio(const std::string& route, const std::string& scriptText) {
    const fs::path script = dir.path() / "script.txt";
    std::ofstream(script) << scriptText;
    const std::string bin = std::getenv("Q_BIN_DIR") ? std::getenv("Q_BIN_DIR") : "build/bin";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 " + bin +
                                "/quillora-studio --offscreen --embedded --script " + script.string() +
                                " --api-url " + local.url() + " --route " + route + " --data-dir " +
                                (dir.path() / "studio").string() + " > " + (dir.path() / "stdout.txt").string() +
                                " 2> " + (dir.path() / "stderr.txt").string();
    FILE* child = popen(command.c_str(), "w");
    if (!child) return -1;
    const std::string messages = R"({"type":"parentOrigin","data":"app://launcher"})" "\n"
                                 R"({"type":"accessToken","data":")" + client.token + "\"}\n";
    std::fputs(messages.c_str(), child);
    std::fflush(child);
    const int status = pclose(child);
    stderrText = testing::readFile(dir.path() / "stderr.txt") + testing::readFile(dir.path() / "stdout.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::LocalService local{{"studio-code"}};
  testing::ServiceClient client{local};
  testing::ScratchDir dir{"studio-code"};
  const fs::path out = testing::outputDir("studio");
  EventLoop& loop = client.loop;
  std::unique_ptr<ApiClient>& api = client.api;
  std::string home, stderrText;
};

TEST_F(CodeSmoke, AScriptIsEditedUndoneRedoneAndSaved) {
  // One line, so the UI script can compare it; a behaviour class, so the
  // game plays with it.
  const std::string code = "print('spin') return Class.new(Behaviour)";
  FormData file{"spin.lua", "text/x-lua", code, {}};
  const Json created = loop.runTask(api->uploadAndCreate(home, file));
  const std::string script = idOf(created.is_array() ? created[0] : created);
  ASSERT_FALSE(script.empty()) << created.dump();
  const std::string name = loop.runTask(api->getItem(script)).value("name", "");
  Json a = Json::object();
  a["Scenegraph[0]#usage"] = "Block";
  a["Scenegraph[0]#type"] = "Box";
  a["Scenegraph[0]#id"] = "b00000000001";
  a["Scenegraph[0]->Name"] = "Crate";
  a["Scenegraph[0]#scripts[0]#usage"] = "Script";
  a["Scenegraph[0]#scripts[0]#id"] = "s00000000001";
  const Json record = {{"name", "Courtyard"}, {"type", "Scene"}, {"folder", home}, {"attributes", a},
                       {"links", Json::array({{{"to", script}, {"usage", "Scenegraph[0]#scripts[0]#item"}}})}};
  const std::string scene = idOf(loop.runTask(api->createItem(record)));

  const std::string T = "Studio/Toolbar/", C = "Studio/code/";
  const std::string edited = code + "--edited";
  const int status = runStudio(
      "/" + scene,
      "waitfor Studio/Tutorial/close 60\n"
      "click Studio/Tutorial/close\n"
      "click " + T + "Presets/coding\n"
      "waitfor " + C + "list/" + name + " 120\n"
      "waitfor " + C + "editor/code = " + code + "\n"
      "click " + C + "editor/code\n"
      "key End\n"
      "typefocused --edited\n"
      "waitfor " + C + "editor/code = " + edited + "\n"
      "waitfor " + C + "list/" + name + " = Script (unsaved)\n"
      "screenshot " + (out / "code-edited.png").string() + "\n"
      "click " + T + "undo\n"
      "waitfor " + C + "editor/code = " + code + "\n"
      "click " + T + "redo\n"
      "waitfor " + C + "editor/code = " + edited + "\n"
      "click " + T + "file\n"
      "waitfor " + T + "FileMenu/save\n"
      "click " + T + "FileMenu/save\n"
      "waitfor " + C + "list/" + name + " = Script\n"
      // While the game plays the editor takes no input; after Stop it does.
      "click " + T + "play\n"
      "waitfor " + T + "playState = playing\n"
      "click " + C + "editor/code\n"
      "typefocused zz\n"
      "wait 5\n"
      "expect " + C + "editor/code = " + edited + "\n"
      "click " + T + "stop\n"
      "waitfor " + T + "playState = stopped\n"
      "click " + C + "editor/code\n"
      "key End\n"
      "typefocused zz\n"
      "waitfor " + C + "editor/code = " + edited + "zz\n"
      "wait 5\n");
  EXPECT_EQ(status, 0) << stderrText;
  EXPECT_EQ(loop.runTask(api->downloadItem(script)).blob, edited);
}

}  // namespace
}  // namespace q
