// quillora-player and scripts: `--run-lua` on Lua files, and the games of
// the local service's examples (the example game and the starter games)
// played by the real program with their scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/tests/run_player.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::runtime {
namespace {

std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST(RunLua, FilesRunAsChunksOrPlayedClasses) {
  q::testing::ScratchDir dir{"run-lua"};
  struct Case {
    const char* name;
    const char* code;
    std::vector<std::string> extra;
    int exitCode;
    std::vector<std::string> printed;  // stdout, in order
    const char* error;                 // part of stderr
  };
  const Case cases[] = {
      {"chunk.lua", "print('sum', 1 + 2)\nConsole.log('via console')\n", {}, 0, {"[LUA]: sum\t3", "[LUA]: via console"}, ""},
      {"broken.lua", "print('before')\nlocal t = nil\nprint(t.x)\n", {}, 1, {"[LUA]: before"}, "broken.lua:3:"},
      {"syntax.lua", "print('never'\n", {}, 1, {}, "syntax.lua:"},
      // Stopped by the instruction budget, and the run ends there.
      {"runaway.lua", "print('start')\nwhile true do end\n", {"--timeout", "120"}, 1, {"[LUA]: start"}, "runaway.lua:2"},
      {"spin.lua",
       "local Spin = Class.new(Behaviour)\n"
       "function Spin:init() print('init ' .. self.node:getName()) end\n"
       "function Spin:update(dt) print('update') end\n"
       "function Spin:ondestroy() print('destroy') end\n"
       "return Spin\n",
       {"--frames", "2"},
       0,
       {"[LUA]: init spin", "[LUA]: update", "[LUA]: update", "[LUA]: destroy"},
       ""},
  };
  for (const Case& c : cases) {
    const auto file = dir.path() / c.name;
    std::ofstream(file) << c.code;
    std::vector<std::string> args = {"--run-lua", file.string(), "--data-dir", (dir.path() / "data").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = runPlayer(args, dir.path());
    EXPECT_EQ(r.code, c.exitCode) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(lines(r.out, "[LUA]: "), c.printed) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("did not finish"), std::string::npos) << c.name << "\n" << r.err;
  }
  RunResult missing = runPlayer({"--run-lua", (dir.path() / "nothing.lua").string()}, dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

// A script reaches the physics world, the mixer and a navigation mesh it
// builds itself: ray answers arrive as promises, the path ends at its goal.
TEST(RunLua, ScriptsReachPhysicsAudioAndNavigation) {
  q::testing::ScratchDir dir{"run-lua-world"};
  const auto file = dir.path() / "world.lua";
  std::ofstream(file) <<
      "local physics = require(\"engine/physics\")\n"
      "local audio = require(\"engine/audio\")\n"
      "local Vector3 = require(\"engine/math/vector3\")\n"
      "local SgBox = require(\"engine/sceneobjects/sgbox\")\n"
      "local SgNavMesh = require(\"engine/sceneobjects/sgnavmesh\")\n"
      "local World = Class.new(Behaviour)\n"
      "function World:init()\n"
      "  print(\"bins \" .. #audio.getAnalysis())\n"
      "  SgNavMesh.create({ name = \"Nav\" }, self.node):next(function(nav)\n"
      "    self.nav = nav\n"
      "    return SgBox.create({ size = Vector3.new(20, 1, 20), physicsEnabled = true, mass = 0 }, nav)\n"
      "  end):next(function(box)\n"
      "    self.box = box\n"
      "    nav = self.nav\n"
      "    nav:regenerate()\n"
      "  end)\n"
      "end\n"
      "function World:update()\n"
      "  if self.box and not self.asked then\n"
      "    self.asked = true\n"
      "    physics.raycast(Vector3.new(1, 10, 0), Vector3.new(1, -10, 0)):next(function(r)\n"
      "      print(\"ray \" .. tostring(r.hit) .. \" \" .. string.format(\"%.2f\", r.point.y))\n"
      "    end)\n"
      "    physics.raycastMany({ Vector3.new(30, 10, 0), Vector3.new(0, 10, 0) },\n"
      "      { Vector3.new(30, -10, 0), Vector3.new(0, -10, 0) }):next(function(r)\n"
      "      print(\"many \" .. #r .. \" \" .. tostring(r[1].hit) .. \" \" .. tostring(r[2].hit))\n"
      "    end)\n"
      "  end\n"
      "  if self.nav and not self.path then\n"
      "    local path = self.nav:computePath(Vector3.new(-5, 0.5, 0), Vector3.new(5, 0.5, 0))\n"
      "    if path and #path > 0 then\n"
      "      self.path = path\n"
      "      print(\"path \" .. string.format(\"%.1f\", path[#path].x))\n"
      "    end\n"
      "  end\n"
      "end\n"
      "return World\n";
  RunResult r = runPlayer({"--run-lua", file.string(), "--frames", "60", "--data-dir", (dir.path() / "data").string()},
                          dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto printed = lines(r.out, "[LUA]: ");
  // The answers come from worker threads: their order is not fixed.
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{"[LUA]: bins 256", "[LUA]: many 2 false true", "[LUA]: path 5.0",
                                               "[LUA]: ray true 0.50"}))
      << r.err;
  EXPECT_EQ(r.err.find("are not available in this build"), std::string::npos) << r.err;
}

class ExampleGames : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    client = std::make_unique<q::testing::ServiceClient>(service);
    Json home = client->loop.runTask(client->api->getHomeFolder());
    homeId = home.is_string() ? home.get<std::string>() : home.value("_id", std::string());
  }
  std::string childFolder(const std::string& parent, const std::string& name) {
    Json list = client->loop.runTask(client->api->getFoldersInFolderList(parent));
    for (const auto& f : list.value("children", Json::array()))
      if (f.is_object() && f.value("name", "") == name) return f.value("_id", "");
    return {};
  }
  std::string itemOfType(const std::string& folder, const std::string& type) {
    Json list = client->loop.runTask(client->api->getItemsInFolderList(folder));
    if (!list.is_array()) return {};
    for (const auto& i : list)
      if (i.is_object() && i.value("type", "") == type) return i.value("_id", "");
    return {};
  }
  RunResult play(const std::string& itemId) {
    return runPlayer({"--api-url", service.url(), "--token", client->token, "--offscreen", "--frames", "5", "--width",
                      "160", "--height", "120", "--data-dir", (dir.path() / "data").string(), "--timeout", "60",
                      itemId},
                     dir.path());
  }

  q::testing::LocalService service{q::testing::LocalServiceOptions{"examples", 18151, true}};
  std::unique_ptr<q::testing::ServiceClient> client;
  std::string homeId;
  q::testing::ScratchDir dir{"examples"};
};

// The example game's box turns under its script; the starter games' scripts
// load and run their frames without a Lua error.
TEST_F(ExampleGames, PlayWithTheirScripts) {
  const std::string game = childFolder(childFolder(homeId, "games"), "Example Game");
  ASSERT_FALSE(game.empty());
  const std::string project = itemOfType(game, "Project");
  ASSERT_FALSE(project.empty());
  struct Case {
    std::string item;
    std::string printed;
  };
  const Case cases[] = {{project, "[LUA]: Spinner turns Spinning Box"},
                        {"5174a2b0c0de000000000001", ""},
                        {"5174a2b0c0de000000000002", ""}};
  for (const Case& c : cases) {
    RunResult r = play(c.item);
    EXPECT_EQ(r.code, 0) << c.item << "\n" << r.out << r.err;
    if (!c.printed.empty()) EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out << r.err;
    // Script errors and failed starts reach stderr.
    EXPECT_TRUE(lines(r.err, "[LUA]: ").empty()) << c.item << "\n" << r.err;
    EXPECT_EQ(r.err.find("Could not"), std::string::npos) << c.item << "\n" << r.err;
    EXPECT_EQ(r.err.find("compilation failed"), std::string::npos) << c.item << "\n" << r.err;
  }
}

// Boxes with bodies, a tone and an agent on a navigation mesh: the game
// plays with every one of them present and its script walks the agent.
TEST_F(ExampleGames, PhysicsSoundAndNavigationExamplePlays) {
  const std::string game = childFolder(childFolder(homeId, "games"), "Physics Example");
  ASSERT_FALSE(game.empty());
  const std::string project = itemOfType(game, "Project");
  ASSERT_FALSE(project.empty());
  RunResult r = play(project);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[LUA]: Walker walks on Navigation"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(lines(r.err, "[LUA]: ").empty()) << r.err;
  for (const char* bad : {"Could not", "are not available in this build", "does not decode", "has no physics body"})
    EXPECT_EQ(r.err.find(bad), std::string::npos) << bad << "\n" << r.err;
}

}  // namespace
}  // namespace q::runtime
