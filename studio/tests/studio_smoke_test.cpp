// The real quillora-studio under --offscreen, signed in by a parent process
// through --embedded's accessToken message, opened on a scene of the real
// local service and driven by a UI script through the studio: menus,
// dialogs, selecting, editing, undoing, saving, playing and stopping.
// Screenshots go to build/test-output/studio/.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace fs = std::filesystem;

namespace q {
namespace {

std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.value("_id", ""); }

Json transform(double x, double y, double z) {
  return {{"position", {{"x", x}, {"y", y}, {"z", z}}},
          {"rotation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
          {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
}

class StudioSmoke : public ::testing::Test {
 protected:
  void SetUp() override { home = idOf(loop.runTask(api->getHomeFolder())); }

  // A scene with a lit box, made through the REST API.
  std::string makeScene() {
    Json record = {{"name", "Courtyard"}, {"type", "Scene"}, {"folder", home}};
    std::string id = idOf(loop.runTask(api->createItem(record)));
    Json a = Json::object();
    a["BackgroundMode"] = "Color";
    a["BackgroundColor"] = {{"r", 40}, {"g", 60}, {"b", 90}, {"a", 255}};
    a["Scenegraph[0]#usage"] = "Block";
    a["Scenegraph[0]#type"] = "Group";
    a["Scenegraph[0]#id"] = "b00000000000";
    a["Scenegraph[0][0]#usage"] = "Block";
    a["Scenegraph[0][0]#type"] = "Box";
    a["Scenegraph[0][0]#id"] = "b00000000001";
    a["Scenegraph[0][0]->Name"] = "Crate";
    a["Scenegraph[0][0]->Transform"] = transform(0, 0, 0);
    a["Scenegraph[0][1]#usage"] = "Block";
    a["Scenegraph[0][1]#type"] = "Lightsource";
    a["Scenegraph[0][1]#id"] = "b00000000002";
    a["Scenegraph[0][1]->Type"] = "Ambient";
    a["Scenegraph[0][1]->Intensity"] = 3;
    a["Scenegraph[0][1]->Transform"] = transform(3, 3, 3);
    loop.runTask(api->updateItem(Json{{"_id", id}, {"attributes", a}}));
    return id;
  }

  // Runs the studio on the route with the script; its exit status.
  int runStudio(const std::string& route, const std::string& scriptText) {
    const fs::path script = dir.path() / "script.txt";
    std::ofstream(script) << scriptText;
    const std::string bin = std::getenv("Q_BIN_DIR") ? std::getenv("Q_BIN_DIR") : "build/bin";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 " + bin +
                                "/quillora-studio --offscreen --embedded --script " + script.string() +
                                " --api-url " + url + " --route " + route + " --data-dir " +
                                (dir.path() / "studio").string() + " > " + (dir.path() / "stdout.txt").string() +
                                " 2> " + (dir.path() / "stderr.txt").string();
    FILE* child = popen(command.c_str(), "w");
    if (!child) return -1;
    const std::string messages = R"({"type":"parentOrigin","data":"app://launcher"})" "\n"
                                 R"({"type":"accessToken","data":")" + token + "\"}\n";
    std::fputs(messages.c_str(), child);
    std::fflush(child);
    const int status = pclose(child);
    stderrText = testing::readFile(dir.path() / "stderr.txt");
    stdoutText = testing::readFile(dir.path() / "stdout.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::LocalService local{{"studio"}};
  testing::ServiceClient client{local};
  testing::ScratchDir dir{"studio"};
  const fs::path out = testing::outputDir("studio");
  const std::string url = local.url();
  const std::string& token = client.token;
  EventLoop& loop = client.loop;
  std::unique_ptr<ApiClient>& api = client.api;
  std::string home;
  std::string stderrText, stdoutText;
};

TEST_F(StudioSmoke, OpensASceneAndClicksThroughTheStudio) {
  const std::string scene = makeScene();
  const std::string T = "Studio/Toolbar/";
  std::string script =
      // The first start shows the tutorial.
      "waitfor Studio/Tutorial/close 60\n"
      "click Studio/Tutorial/close\n"
      "waitfor Studio/renderer/translate 120\n"
      "wait 10\n"
      "screenshot " + (out / "opened.png").string() + "\n"
      // Every menu and its dialogs once.
      "click " + T + "file\n"
      "waitfor " + T + "FileMenu/import\n"
      "click " + T + "FileMenu/import\n"
      "waitfor Studio/Later/close\n"
      "click Studio/Later/close\n"
      "click " + T + "publishing\n"
      "waitfor " + T + "PublishingMenu/publish\n"
      "click " + T + "PublishingMenu/publish\n"
      "waitfor Studio/Later/close\n"
      "click Studio/Later/close\n"
      "click " + T + "publishing\n"
      "waitfor " + T + "PublishingMenu/export\n"
      "click " + T + "PublishingMenu/export\n"
      "waitfor Studio/Later/close\n"
      "click Studio/Later/close\n";
  for (const char* entry : {"settings", "images", "project", "inspect"}) {
    script += "click " + T + "settings\n"
              "waitfor " + T + "SettingsMenu/" + entry + "\n"
              "click " + T + "SettingsMenu/" + entry + "\n"
              "waitfor Studio/Later/close\n"
              "click Studio/Later/close\n";
  }
  script +=
      "click " + T + "tutorials\n"
      "waitfor " + T + "TutorialsMenu/howto\n"
      "click " + T + "TutorialsMenu/howto\n"
      "waitfor Studio/Tutorial/close\n"
      "click Studio/Tutorial/close\n"
      "click " + T + "feedback\n"
      "waitfor Studio/Feedback/message\n"
      "type Studio/Feedback/message The gizmo is lovely\n"
      "expect Studio/Feedback/counter = 19 / 400\n"
      "click Studio/Feedback/send\n"
      "waitfor " + T + "about\n"
      "click " + T + "about\n"
      "waitfor About/close\n"
      "screenshot " + (out / "about.png").string() + "\n"
      "click About/close\n"
      // Layout presets: Coding, then back to Default.
      "click " + T + "Presets/coding\n"
      "wait 3\n"
      "click " + T + "Presets/default\n"
      "wait 3\n"
      // Select the box in the tree, rename it in the inspector, undo, redo.
      "click Studio/sceneGraph/expand:Group\n"
      "waitfor Studio/sceneGraph/Crate\n"
      "click Studio/sceneGraph/Crate\n"
      "waitfor Studio/sceneGraph/Crate = selected\n"
      "type Name/value Barrel\n"
      "key Enter\n"
      "waitfor Studio/sceneGraph/Barrel\n"
      "waitfor " + T + "undoSteps = 1\n"
      "waitfor " + T + "title = Courtyard *\n"
      "click " + T + "undo\n"
      "waitfor Name/value = Crate\n"
      "waitfor " + T + "redoSteps = 1\n"
      "click " + T + "redo\n"
      "waitfor Name/value = Barrel\n"
      "screenshot " + (out / "edited.png").string() + "\n"
      // Save: the unsaved mark goes.
      "click " + T + "file\n"
      "waitfor " + T + "FileMenu/save\n"
      "click " + T + "FileMenu/save\n"
      "waitfor " + T + "title = Courtyard\n"
      // Play, pause, continue, stop.
      "click " + T + "play\n"
      "waitfor " + T + "playState = playing\n"
      "click " + T + "pause\n"
      "waitfor " + T + "playState = paused\n"
      "screenshot " + (out / "paused.png").string() + "\n"
      "click " + T + "pause\n"
      "waitfor " + T + "playState = playing\n"
      "click " + T + "stop\n"
      "waitfor " + T + "playState = stopped\n"
      // Close: nothing is unsaved, so no question.
      "click " + T + "file\n"
      "waitfor " + T + "FileMenu/close\n"
      "click " + T + "FileMenu/close\n"
      "waitfor Dashboard/logout 60\n";
  const int status = runStudio("/" + scene, script);
  EXPECT_EQ(status, 0) << stderrText;
  EXPECT_TRUE(fs::exists(out / "opened.png"));
  // The rename was saved to the service.
  Json saved = loop.runTask(api->getItem(scene));
  EXPECT_EQ(saved["attributes"].value("Scenegraph[0][0]->Name", ""), "Barrel") << saved.dump();
  EXPECT_NE(stderrText.find("Playback has started."), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("Playback has stopped."), std::string::npos) << stderrText;
}

TEST_F(StudioSmoke, AnUnknownGameSaysSoAndLeadsBack) {
  const int status = runStudio("/0123456789abcdef01234567",
                               "waitfor Studio/error 60\n"
                               "screenshot " + (out / "missing.png").string() + "\n"
                               "click Studio/back\n"
                               "waitfor Dashboard/logout 60\n");
  EXPECT_EQ(status, 0) << stderrText;
}

}  // namespace
}  // namespace q
