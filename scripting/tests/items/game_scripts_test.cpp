// Script instances on the nodes of a played game: their lifecycle over
// play, pause and stop, failures that stay with their script, error lines,
// imports, and scripts that come, go or change while the game plays.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/scene/scene_graph.hpp"
#include "items_env.hpp"

namespace q::scripting {
namespace {

using testing::ItemsEnv;
using testing::NodeSpec;

// Prints each hook once with its label.
constexpr const char* kProbe = R"(local Probe = Class.new(Behaviour)
Probe:addProperty("label", Property.String, "?")
function Probe:init() print("init " .. self.label) end
function Probe:update() if not self.seen then self.seen = true print("update " .. self.label) end end
function Probe:onpause() print("pause " .. self.label) end
function Probe:onresume() print("resume " .. self.label) end
function Probe:ondisable() print("disable " .. self.label) end
function Probe:onenable() print("enable " .. self.label) end
function Probe:ondestroy() print("destroy " .. self.label) end
return Probe
)";

std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    for (const auto& p : prefixes)
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class GameScriptsTest : public ItemsEnv {};

TEST_F(GameScriptsTest, InstancesLiveFromPlayToStopInOrder) {
  std::string probe = script("Probe", kProbe);
  load(scene({{"A", {{probe, {{"label", "a"}}}}}, {"B", {{probe, {{"label", "b"}}}}}}));
  // The public field became a typed field of each script record.
  auto* record = block(0)->scripts[0].get();
  auto label = std::find_if(record->fields.begin(), record->fields.end(), [](auto& f) { return f->name == "label"; });
  ASSERT_NE(label, record->fields.end());
  EXPECT_EQ((*label)->datatype, "String");

  ASSERT_TRUE(play());
  frame();
  frame();
  engine->player().pause();
  engine->player().resume();
  stop();
  EXPECT_EQ(only(printed(), {"init", "update", "pause", "resume", "destroy"}),
            (std::vector<std::string>{"init a", "init b", "update a", "update b", "pause a", "pause b", "resume a",
                                      "resume b", "destroy a", "destroy b"}));
  // Nothing of the game is left in the Lua host.
  EXPECT_EQ(se->lua().script_engine_get_stats().scripts, 0u);
  EXPECT_TRUE(items->entries().empty());
}

TEST_F(GameScriptsTest, AScriptFailingInUpdateLeavesTheOthersRunning) {
  std::string bad = script("Bad", R"(local Bad = Class.new(Behaviour)
function Bad:update() error("bad update") end
return Bad
)");
  std::string probe = script("Probe", kProbe);
  load(scene({{"A", {{bad, {}}, {probe, {{"label", "a"}}}}}}));
  ASSERT_TRUE(play());
  for (int i = 0; i < 3; ++i) frame();
  stop();
  auto lines = printed();
  EXPECT_TRUE(has(lines, "Bad:2: bad update")) << ::testing::PrintToString(lines);
  EXPECT_EQ(only(lines, {"update a"}).size(), 1u);
  EXPECT_EQ(only(lines, {"destroy a"}).size(), 1u);
}

// Line 3 of a script with two public fields, at the first and the second
// play (the code is prepared again at each play start).
TEST_F(GameScriptsTest, ErrorsNameTheScriptsOwnLines) {
  std::string s = script("Faulty", R"(local Faulty = Class.new(Behaviour)
Faulty:addProperty("a", Property.Number, 1)
function Faulty:init() error("broken here") end
Faulty:addProperty("b", Property.Number, 2)
return Faulty
)");
  load(scene({{"A", {{s, {}}}}}));
  for (int round = 0; round < 2; ++round) {
    log.clear();
    ASSERT_TRUE(play());
    stop();
    auto lines = printed();
    EXPECT_TRUE(has(lines, "Faulty:3: broken here")) << round << ": " << ::testing::PrintToString(lines);
  }
}

TEST_F(GameScriptsTest, ScriptsThatCannotLoadEndThePlayStart) {
  std::string broken = script("Broken", "local x = = 1\nreturn {}\n");
  std::string plain = script("Plain", "return 42\n");
  load(scene({{"A", {{broken, {}}}}}));
  loadScript(plain);
  struct Case {
    std::string item, message;
  };
  for (const Case& c : {Case{broken, "LUA ERROR: Broken:1:"}, Case{plain, "LUA ERROR: Script does not return a table!"}}) {
    repo().setScriptItem(*block(0)->scripts[0], repo().getLoadedItem(c.item));
    run(items->whenIdle());
    log.clear();
    EXPECT_FALSE(play());
    EXPECT_FALSE(engine->player().isPlaying());
    EXPECT_TRUE(log.contains("Could not load script")) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(items->entries().empty());
  }
}

TEST_F(GameScriptsTest, InjectedFieldsAndTheNodeTheScriptIsOn) {
  std::string s = script("Fields", R"(local Fields = Class.new(Behaviour)
Fields:addProperty("speed", Property.Number, 1)
Fields:addProperty("flag", Property.Bool, false)
function Fields:init()
  print("speed " .. tostring(self.speed) .. " flag " .. tostring(self.flag) .. " node " .. self:getNodeId())
end
return Fields
)");
  // A stored field called "node" must not move the script to another node.
  load(scene({{"A", {{s, {{"speed", 7}, {"flag", true}, {"node", "b00000000009"}}}}}}));
  ASSERT_TRUE(play());
  stop();
  EXPECT_EQ(only(printed(), {"speed"}), std::vector<std::string>{"speed 7 flag true node " + blockId(0)});
}

TEST_F(GameScriptsTest, ImportsLoadOnceAMissingOneFailsAloneAndACycleFailsClearly) {
  std::string util = script("Util", "local M = {}\nfunction M.twice(x) return x * 2 end\nreturn M\n");
  script("Ping", "local Pong = import(\"Pong\")\nreturn { name = \"ping\" }\n");
  script("Pong", "local Ping = import(\"Ping\")\nreturn { name = \"pong\" }\n");
  std::string user = script("User", R"(local Util = import("Util")
local Again = import('Util')
local Gone = import("Nothing")
-- local Old = import("Old")
print(import("Inline"))
local User = Class.new(Behaviour)
function User:init() print("twice " .. Util.twice(21) .. " same " .. tostring(Util == Again)) end
return User
)");
  std::string looper = script("Looper", R"(local Ping = import("Ping")
local Looper = Class.new(Behaviour)
return Looper
)");
  load(scene({{"A", {{user, {}}}}}));
  // One load per importer and path; lines that are not just an import load nothing.
  EXPECT_EQ(se->importedLibsPromises().size(), 2u);
  EXPECT_EQ(se->importedLibPathMap().at("#" + user + "#Util"), util);
  EXPECT_EQ(se->importedLibPathMap().count("#" + user + "#Nothing"), 0u);
  EXPECT_TRUE(items->isRegistered(user));
  EXPECT_FALSE(items->isRegistered(util));  // a module, not a behaviour

  ASSERT_TRUE(play()) << ::testing::PrintToString(log.lines());
  stop();
  EXPECT_EQ(only(printed(), {"twice"}), std::vector<std::string>{"twice 42 same true"});
  EXPECT_TRUE(log.contains("Could not resolve script path '#" + user + "#Nothing' to item Id."));

  // Ping and Pong import each other: loading ends, running fails clearly.
  loadScript(looper);
  ASSERT_NE(engine->getScript(looper), nullptr);
  repo().setScriptItem(*block(0)->scripts[0], repo().getLoadedItem(looper));
  run(items->whenIdle());
  EXPECT_EQ(se->importedLibsPromises().size(), 5u);
  log.clear();
  EXPECT_FALSE(play());
  EXPECT_TRUE(log.contains("the imports form a cycle")) << ::testing::PrintToString(log.lines());
}

TEST_F(GameScriptsTest, ScriptsAddedRemovedOrRelinkedWhilePlaying) {
  std::string probe = script("Probe", kProbe);
  std::string other = script("Other", R"(local Other = Class.new(Behaviour)
function Other:init() print("init other") end
return Other
)");
  load(scene({{"A", {{probe, {{"label", "a"}}}}}, {"B", {}}}));
  loadScript(other);
  model::PreparedItem* probeItem = repo().getLoadedItem(probe);
  model::PreparedItem* otherItem = repo().getLoadedItem(other);
  ASSERT_TRUE(probeItem && otherItem);

  // Added while stopped: starts with the next play only.
  repo().createNewScript(*block(1), std::nullopt, probeItem);
  settle();
  EXPECT_TRUE(only(printed(), {"init"}).empty());

  ASSERT_TRUE(play());
  EXPECT_EQ(only(printed(), {"init"}), (std::vector<std::string>{"init a", "init ?"}));
  log.clear();
  // Added while playing: initialised at once.
  model::ScriptInstance* added = repo().createNewScript(*block(1), std::nullopt, otherItem);
  settle();
  EXPECT_EQ(only(printed(), {"init"}), std::vector<std::string>{"init other"});
  // Deactivating a node disables its scripts; activating enables them.
  repo().setFieldValue(*block(0)->findField("Active"), false);
  repo().setFieldValue(*block(0)->findField("Active"), true);
  // Pointing a record at another script replaces the running instance.
  repo().setScriptItem(*block(0)->scripts[0], otherItem);
  settle();
  // Removing a record destroys its instance.
  repo().removeScript(*added);
  settle();
  // A copy's scripts start after the copy is complete, in order.
  repo().copyScripts(*block(1), *block(0), true);
  EXPECT_EQ(only(printed(), {"init ?"}).size(), 0u);
  settle();
  EXPECT_FALSE(block(0)->scripts.back()->deferInitCall);
  auto lines = only(printed(), {"init", "disable", "enable", "destroy"});
  EXPECT_EQ(lines, (std::vector<std::string>{"init other", "disable a", "enable a", "destroy a", "init other",
                                             "init ?"}));
  // A scene graph leaving the game takes its scripts along.
  log.clear();
  engine::SceneGraph* graph = nullptr;
  engine->mainSceneGraphCollection().forEachSceneGraph([&](engine::SceneGraph& g) {
    if (g.findItemByBlockId(blockId(0)).node) graph = &g;
  });
  ASSERT_NE(graph, nullptr);
  const std::string graphId = graph->id();
  engine->mainSceneGraphCollection().removeSceneGraph(graph);
  engine->eventBus().emitSync("project:sceneDeactivated", graphId);
  EXPECT_EQ(only(printed(), {"destroy"}), (std::vector<std::string>{"destroy ?", "destroy ?"}));
  EXPECT_TRUE(items->entries().empty());
  stop();
  // Everything the game changed is rolled back.
  EXPECT_EQ(block(0)->scripts[0]->itemId, Json(probe));
  EXPECT_EQ(block(1)->scripts.size(), 1u);
}

}  // namespace
}  // namespace q::scripting
