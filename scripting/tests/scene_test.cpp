// Scripts against scene nodes and items: the field value rules, and the
// Lua files lua/sceneapi/*_scene.lua run in a ScriptEngine whose engine
// shows a scene (built by the real ItemRepo from stored blocks).
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/loaders/loaders.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/tests/model_fixtures.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/libs/scene_fields.hpp"
#include "scripting/tests/script_env.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"

namespace q::scripting {
namespace {

namespace fs = std::filesystem;

// ---- field values

TEST(SceneFieldValues, EachDataTypeTakesItsFormAndRefusesOthers) {
  const Json options = Json::array({"Free", Json{{"value", "Look at"}}});
  struct Case {
    const char* type;
    Json value;
    Json stored;         // null: refused
    const char* error;   // part of the refusal
  } cases[] = {
      {"Float", 2.5, 2.5, ""},
      {"Float", "2.5", 2.5, ""},
      {"Float", "heavy", 0.0, ""},
      {"Float", Json::object(), 0.0, ""},
      {"Integer", 7.9, 7, ""},
      {"Integer", "-3", -3, ""},
      {"Boolean", 0, true, ""},  // Lua truth: only nil and false are false
      {"Boolean", false, false, ""},
      {"Layers", Json::array({1, 2, 40, -5}), Json::array({0, 1, 31, 0}), ""},
      {"Layers", 3, nullptr, "has type 'Layers' which needs to be an array of numbers. Your submitted value has type number"},
      {"Tags", Json::array({"a", 2}), Json::array({"a", "2"}), ""},
      {"BooleanList", Json::array({1, false}), Json::array({true, false}), ""},
      {"Enum", "Look at", "Look at", ""},
      {"Enum", "Bogus", nullptr,
       "needs a valid entry of the enum options. Your submitted value 'Bogus' is invalid. Possible values: Free, Look at"},
      {"Vector3d", Json{{"x", 1}, {"y", 2}, {"z", 3}}, Json{{"x", 1}, {"y", 2}, {"z", 3}}, ""},
      {"Vector3d", Json{{"x", 1}, {"y", 2}}, nullptr,
       "has type 'Vector3'. Your submitted value has the wrong format. Use Vector3.new(x, y, z)"},
      {"Quaternion", Json{{"x", 0}, {"y", 0}, {"z", 0}}, nullptr, "Use Quaternion.new"},
      {"Color", Json{{"r", 1}, {"g", 2}, {"b", 3}, {"a", 0.5}}, Json{{"r", 1}, {"g", 2}, {"b", 3}}, ""},
      {"Transform", Json{{"position", 1}}, nullptr, "has type 'Transform'"},
      {"String", 12, nullptr, "has type 'string'. Your submitted value is of type number"},
      {"Formula", "t * 2", "t * 2", ""},
      {"Animations", Json::array(), nullptr, "has unknown datatype 'Animations' and cannot be set through script"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto stored = scriptValueForField("F", c.type, c.value, options, error);
    if (c.stored.is_null()) {
      EXPECT_FALSE(stored) << c.type << " " << c.value.dump();
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.rfind("The field 'F' ", 0), 0u) << error;
    } else {
      ASSERT_TRUE(stored) << c.type << " " << c.value.dump() << ": " << error;
      EXPECT_EQ(*stored, c.stored) << c.type << " " << c.value.dump();
    }
  }
}

// ---- Lua against a scene

fs::path luaDir() {
  const char* src = std::getenv("Q_SOURCE_DIR");
  return fs::path(src ? src : Q_SOURCE_DIR_FALLBACK) / "scripting" / "tests" / "lua";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> luaFiles(const std::string& suffix) {
  std::vector<std::string> files;
  fs::path dir = luaDir() / "sceneapi";
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().ends_with(suffix))
      files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

Json block(const std::string& type, const std::string& id, Json fields = Json::object(), Json children = Json::array()) {
  return Json{{"type", type}, {"id", id}, {"fields", std::move(fields)}, {"children", std::move(children)}};
}

void storeBlocks(Json& attrs, const std::string& path, const Json& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    std::string p = path + "[" + std::to_string(i) + "]";
    attrs[p + "#usage"] = "Block";
    attrs[p + "#type"] = b["type"];
    attrs[p + "#id"] = b["id"];
    for (auto it = b["fields"].begin(); it != b["fields"].end(); ++it) attrs[p + "->" + it.key()] = it.value();
    storeBlocks(attrs, p, b["children"]);
  }
}

constexpr const char* kMaterialId = "5c00000000000000000a7e01";

// The scene the Lua files describe in their heading.
class SceneScript : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Json blocks = Json::array({
        block("Group", "grp000000001", Json{{"Name", "Holder"}, {"Tags", Json::array({"holder"})}},
              Json::array({block("Box", "box000000001", Json{{"Name", "Crate"}, {"Tags", Json::array({"crate", "wood"})}}),
                           block("Box", "box000000002", Json{{"Name", "Crate"}})})),
        block("Box", "box000000003", Json{{"Name", "Crate"}}),
        block("Camera", "cam000000001", Json{{"Name", "Cam"}}),
        block("Sphere", "sph000000001", Json{{"Name", "Ball"}}),
        block("ScriptedMesh", "smesh0000001", Json{{"Name", "Strip"}}),
    });
    Json attrs = Json::object();
    storeBlocks(attrs, "Scenegraph", blocks);
    // The third box links a material that nothing has loaded yet.
    Json links = Json::array({Json{{"to", kMaterialId}, {"usage", "Scenegraph[1]->Material"}}});
    Json raw = Json{{"_id", "5c0000000000000000005ce1"}, {"name", "Scene"}, {"type", "Scene"},
                    {"attributes", attrs}, {"links", links}};
    Json material = Json{{"_id", kMaterialId}, {"name", "Rust"}, {"type", "Material"},
                         {"attributes", Json{{"RoughnessIntensity", 0.75}}}, {"links", Json::array()}};
    auto& repo = env_.session->itemRepo();
    repo.addRawItems(Json::array({material, raw}));
    model::PreparedItem* item = repo.getLoadedItem("5c0000000000000000005ce1");
    ASSERT_NE(item, nullptr);
    auto graph = std::make_unique<engine::SceneGraph>(*env_.engine);
    model::Block* root = item->field("Scenegraph")->blocks.front().get();
    env_.loop.runTask(graph->createFromScene(std::make_shared<render::Scene>(), root, item));
    auto& col = env_.engine->mainSceneGraphCollection();
    graph_ = col.addSceneGraph(std::move(graph));
    col.setPrimarySceneGraph(graph_);
    env_.settle();
  }

  testing::ScriptEnv env_;
  engine::SceneGraph* graph_ = nullptr;
};

int readCount(lua_State* L, const char* key) {
  lua_getglobal(L, "__testlib_results");
  lua_getfield(L, -1, key);
  int n = lua_istable(L, -1) ? int(luaL_len(L, -1)) : int(lua_tointeger(L, -1));
  lua_pop(L, 2);
  return n;
}

// Runs a Lua test file in the env's script engine; failures are reported
// with the file, the test and the log.
void runLuaFile(testing::ScriptEnv& env, const std::string& file) {
  q::testing::LogCapture log;
  ScriptEngine& se = *env.scripts;
  lua_State* L = se.lua().state();
  std::string testlib = slurp(luaDir() / "testlib.lua");
  ASSERT_EQ(luaL_loadbufferx(L, testlib.data(), testlib.size(), "=testlib.lua", "t"), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "testlib");
  lua_pop(L, 3);

  std::string code = slurp(luaDir() / "sceneapi" / file) + "\n;require('testlib').finish()\n";
  bool started = se.runCode(code, file);
  bool finished = env.pumpUntil([&] {
    lua_getglobal(L, "__testlib_results");
    lua_getfield(L, -1, "done");
    bool done = lua_toboolean(L, -1);
    lua_pop(L, 2);
    return done;
  });
  std::string logged;
  for (const auto& line : log.lines()) logged += "  " + line + "\n";
  EXPECT_TRUE(started) << file << " raised an error:\n" << logged;
  EXPECT_TRUE(finished) << file << " did not run to its end:\n" << logged;
  lua_getglobal(L, "__testlib_results");
  lua_getfield(L, -1, "failures");
  for (lua_Integer i = 1, n = luaL_len(L, -1); i <= n; ++i) {
    lua_rawgeti(L, -1, i);
    ADD_FAILURE() << file << ": " << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?") << "\nlog:\n" << logged;
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  EXPECT_GT(readCount(L, "passed"), 0) << file << " ran no test";
}

TEST_P(SceneScript, Passes) { runLuaFile(env_, GetParam()); }

// Inline Lua against the scene, run until it sets __done.
class SceneCode : public SceneScript {
 protected:
  bool runLua(const std::string& code) {
    if (!env_.scripts->runCode(code, "play.lua")) return false;
    lua_State* L = env_.scripts->lua().state();
    return env_.pumpUntil([&] {
      lua_getglobal(L, "__done");
      bool done = lua_toboolean(L, -1);
      lua_pop(L, 1);
      return done;
    });
  }
};

// What a script changes while the game plays is the playing game's: the
// stop puts fields, deleted nodes and made nodes back as they were.
TEST_F(SceneCode, StoppingTheGameRollsBackWhatScriptsChanged) {
  auto& player = env_.engine->player();
  ASSERT_TRUE(env_.loop.runTask(player.play()));
  ASSERT_TRUE(runLua(R"(
    local SceneObject = require("engine/sceneobject")
    local box = SceneObject.findById("box000000001")
    box.castShadow = true
    box:setPosition(4, 5, 6)
    SceneObject.findById("sph000000001"):delete()
    require("engine/sceneobjects/sgbox").create({ name = "Temp" }):next(function(made)
      __made = made ~= nil
      __done = true
    end)
  )"));
  lua_State* L = env_.scripts->lua().state();
  lua_getglobal(L, "__made");
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  EXPECT_NE(graph_->findItemByName("Temp"), nullptr);
  EXPECT_EQ(graph_->findItemByBlockId("sph000000001").node, nullptr);

  env_.loop.runTask(player.stop());
  env_.settle();
  engine::SgItem* box = graph_->findItemByBlockId("box000000001").node;
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->getFieldValue("CastShadow"), Json(false));
  EXPECT_EQ(box->getTransform()["position"], (Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}));
  EXPECT_NE(graph_->findItemByBlockId("sph000000001").node, nullptr);
  EXPECT_EQ(graph_->findItemByName("Temp"), nullptr);
}

// Items by path, resolved by the real local service from the project's
// folder: the item of the right type, a wrong type and a missing path.
TEST(SceneLoader, LoadsItemsByPathFromTheProjectFolder) {
  q::testing::LocalService service;
  q::testing::ServiceClient client(service);
  q::testing::ScratchDir cache{"scripting-scene", "cache"}, data{"scripting-scene", "data"};
  WorkerPool workers{1};
  session::ClientSession session(*client.api, session::SessionOptions{cache.path(), 64});
  client.loop.runTask(session.open());
  auto eng = std::make_unique<engine::Engine>(
      engine::EngineDeps{client.loop.executor(), client.clock, session, workers, data.path()});
  ScriptEngine* se = ScriptEngine::install(*eng);
  client.loop.runTask(se->init());

  auto idOf = [](const Json& answer) {
    return answer.is_string() ? answer.get<std::string>() : answer.value("_id", std::string());
  };
  std::string home = idOf(client.loop.runTask(client.api->getHomeFolder()));
  std::string resources = idOf(client.loop.runTask(client.api->createFolder(Json{{"name", "resources"}, {"parent", home}})));
  ASSERT_FALSE(resources.empty());
  std::string rust = idOf(client.loop.runTask(
      client.api->createItem(Json{{"name", "Rust"}, {"type", "Material"}, {"folder", resources}})));
  std::string game = idOf(client.loop.runTask(client.api->createItem(Json{{"name", "Game"}, {"type", "Project"}, {"folder", home}})));
  ASSERT_FALSE(rust.empty());
  model::PreparedItem* project = client.loop.runTask(session.itemRepo().loadItem(game));
  ASSERT_NE(project, nullptr);
  auto projectInstance = client.loop.runTask(eng->loadingManager().loadProject("ROOT", project));
  ASSERT_NE(eng->project(), nullptr);

  q::testing::LogCapture log;
  ASSERT_TRUE(se->runCode(R"(
    local loader = require("engine/loader")
    local mat = loader.loadMaterial("resources/Rust"):await()
    __name = mat and mat:getName()
    __type = mat and mat:getType()
    __wrongType = loader.loadMesh("resources/Rust"):await()
    __missing = loader.loadImage("resources/Nothing"):await()
    __left = loader.getItemCountToLoad()
    __done = true
  )", "loader.lua"));
  lua_State* L = se->lua().state();
  auto global = [&](const char* name) {
    lua_getglobal(L, name);
    Json v = lua_isstring(L, -1) && !lua_isnumber(L, -1) ? Json(lua_tostring(L, -1))
             : lua_isnumber(L, -1)                      ? Json(lua_tonumber(L, -1))
             : lua_isnil(L, -1)                         ? Json()
                                                        : Json(lua_toboolean(L, -1) != 0);
    lua_pop(L, 1);
    return v;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (global("__done") != Json(true) && std::chrono::steady_clock::now() < deadline)
    client.loop.runFor(std::chrono::milliseconds(5));
  ASSERT_EQ(global("__done"), Json(true)) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(global("__name"), Json("Rust"));
  EXPECT_EQ(global("__type"), Json("Material"));
  EXPECT_EQ(global("__wrongType"), Json());
  EXPECT_EQ(global("__missing"), Json());
  EXPECT_EQ(global("__left"), Json(0.0));
  EXPECT_TRUE(log.contains("Item has not the expected type 'Mesh' but is of type 'Material': resources/Rust"));
  EXPECT_TRUE(log.contains("Item was not found: resources/Nothing"));
  projectInstance->destroy();
  eng.reset();
}

// A copy made by a script takes the script property values given for it:
// by script name, or for every script with such a property.
TEST_F(SceneCode, CopiesTakeScriptPropertyValues) {
  auto& repo = env_.session->itemRepo();
  repo.addRawItems(Json::array({Json{{"_id", "5c00000000000000000005c1"}, {"name", "Mover"}, {"type", "Script"},
                                     {"attributes", Json::object()}, {"links", Json::array()}}}));
  model::PreparedItem* scriptItem = repo.getLoadedItem("5c00000000000000000005c1");
  ASSERT_NE(scriptItem, nullptr);
  engine::SgItem* src = graph_->findItemByBlockId("box000000002").node;
  ASSERT_NE(src, nullptr);
  model::ScriptInstance* script = repo.createNewScript(*src->block(), std::nullopt, scriptItem);
  for (const char* name : {"speed", "label"}) {
    auto f = std::make_unique<model::ScriptField>();
    f->name = name;
    f->value = 1;
    repo.addScriptField(*script, std::move(f));
  }
  ASSERT_TRUE(runLua(R"(
    local src = require("engine/sceneobject").findById("box000000002")
    src:createFromThis({ name = "ByName" }, nil, { Mover = { speed = 5 } }):next(function(a)
      src:createFromThis({ name = "ForAll" }, nil, { label = "x" }):next(function(b)
        __done = a ~= nil and b ~= nil
      end)
    end)
  )"));
  auto fieldOf = [&](const char* node, const char* name) {
    engine::SgItem* n = graph_->findItemByName(node);
    if (!n || n->block()->scripts.empty()) return Json("missing");
    for (auto& f : n->block()->scripts.front()->fields)
      if (f->name == name) return f->value;
    return Json("missing");
  };
  EXPECT_EQ(fieldOf("ByName", "speed"), Json(5));
  EXPECT_EQ(fieldOf("ByName", "label"), Json(1));
  EXPECT_EQ(fieldOf("ForAll", "label"), Json("x"));
  EXPECT_EQ(fieldOf("ForAll", "speed"), Json(1));
}

// A Mesh node over a GLB uploaded to the real local service: its clips
// played, weighted, scaled, clamped and read back from scripts.
TEST(SceneMesh, ScriptsDriveTheClipsOfAMeshNode) {
  q::testing::LocalService service;
  q::testing::ServiceClient client(service);
  q::testing::ScratchDir cache{"scripting-mesh", "cache"}, data{"scripting-mesh", "data"};
  WorkerPool workers{1};
  session::ClientSession session(*client.api, session::SessionOptions{cache.path(), 64});
  client.loop.runTask(session.open());
  auto eng = std::make_unique<engine::Engine>(
      engine::EngineDeps{client.loop.executor(), client.clock, session, workers, data.path()});
  ScriptEngine* se = ScriptEngine::install(*eng);
  client.loop.runTask(se->init());

  Json home = client.loop.runTask(client.api->getHomeFolder());
  std::string folder = home.is_string() ? home.get<std::string>() : home.value("_id", std::string());
  Json uploaded = client.loop.runTask(
      client.api->uploadAndCreate(folder, FormData{"slide.glb", "model/gltf-binary", engine::test::slidingTriangleGlb(), {}}));
  ASSERT_TRUE(uploaded.is_string());
  const std::string meshId = uploaded.get<std::string>();
  auto& repo = session.itemRepo();
  ASSERT_NE(client.loop.runTask(repo.loadItem(meshId)), nullptr);
  Json attrs = Json::object();
  storeBlocks(attrs, "Scenegraph", Json::array({block("Mesh", "meshblock001", Json{{"Name", "Slider"}})}));
  Json raw = Json{{"_id", "5c00000000000000000003a1"}, {"name", "Scene"}, {"type", "Scene"}, {"attributes", attrs},
                  {"links", Json::array({Json{{"to", meshId}, {"usage", "Scenegraph[0]->Mesh"}}})}};
  repo.addRawItems(Json::array({raw}));
  model::PreparedItem* item = repo.getLoadedItem("5c00000000000000000003a1");
  auto graph = std::make_unique<engine::SceneGraph>(*eng);
  client.loop.runTask(graph->createFromScene(std::make_shared<render::Scene>(), item->field("Scenegraph")->blocks.front().get(), item));
  engine::SceneGraph* g = eng->mainSceneGraphCollection().addSceneGraph(std::move(graph));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto meshNode = [&] { return dynamic_cast<engine::MeshNode*>(g->findItemByBlockId("meshblock001").node); };
  while ((!meshNode() || meshNode()->animationNames().empty()) && std::chrono::steady_clock::now() < deadline)
    client.loop.runFor(std::chrono::milliseconds(5));
  ASSERT_TRUE(meshNode() && !meshNode()->animationNames().empty());

  q::testing::LogCapture log;
  ASSERT_TRUE(se->runCode(R"(
    local mesh = require("engine/sceneobject").findById("meshblock001")
    local r = {}
    r.isMesh = mesh._isSgMesh
    r.before = mesh:getAnimationWeight("Slide")
    r.duration = mesh:getAnimationDuration("Slide")
    mesh:playAnimation("Slide")
    r.played = mesh:getAnimationWeight("Slide")
    r.playedScale = mesh:getAnimationTimeScale("Slide")
    mesh:setAnimationTimeScale("Slide", -2)
    r.scale = mesh:getAnimationTimeScale("Slide")
    mesh:setAnimationWeight("Slide", 0.5, 0, 0.25)
    r.weight = mesh:getAnimationWeight("Slide")
    mesh:stopAnimation("Slide")
    r.stopped = mesh:getAnimationWeight("Slide")
    mesh:clampAnimation("Slide")
    r.clamped = mesh.animations[1].clampWhenFinished
    mesh:unclampAnimation("Slide")
    r.unclamped = mesh.animations[1].clampWhenFinished
    r.unknown = mesh:getAnimationWeight("Nope")
    mesh:playAnimation("Nope")
    __r = r
  )", "mesh.lua"));
  lua_State* L = se->lua().state();
  lua_getglobal(L, "__r");
  ASSERT_TRUE(lua_istable(L, -1)) << ::testing::PrintToString(log.lines());
  auto field = [&](const char* k) {
    lua_getfield(L, -1, k);
    Json v = lua_isboolean(L, -1) ? Json(lua_toboolean(L, -1) != 0)
             : lua_isnumber(L, -1) ? Json(lua_tonumber(L, -1))
                                   : Json();
    lua_pop(L, 1);
    return v;
  };
  EXPECT_EQ(field("isMesh"), Json(true));
  EXPECT_EQ(field("before"), Json(0.0));
  EXPECT_EQ(field("duration"), Json(1.0));
  EXPECT_EQ(field("played"), Json(1.0));
  EXPECT_EQ(field("playedScale"), Json(1.0));
  EXPECT_EQ(field("scale"), Json(-2.0));
  EXPECT_EQ(field("weight"), Json(0.5));
  EXPECT_EQ(field("stopped"), Json(0.0));
  EXPECT_EQ(field("clamped"), Json(true));
  EXPECT_EQ(field("unclamped"), Json(false));
  EXPECT_EQ(field("unknown"), Json());
  lua_pop(L, 1);
  eng.reset();
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Lua, SceneScript, ::testing::ValuesIn(luaFiles("_scene.lua")), testName);

// A game with a project: scene "Level 1" (loaded, shown, primary) and
// "Level 2" (not loaded), as the Lua files *_project.lua expect.
class ProjectScript : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto record = [](const char* id, const char* name, const char* type, Json attrs, Json links) {
      return Json{{"_id", id}, {"name", name}, {"type", type}, {"attributes", std::move(attrs)}, {"links", std::move(links)}};
    };
    Json attrs = Json::object();
    attrs["Scenes[0]->Load"] = true;
    attrs["Scenes[0]->Active"] = true;
    attrs["Scenes[0]->Primary"] = true;
    attrs["Scenes[1]->Load"] = false;
    attrs["Gravity"] = Json{{"x", 0}, {"y", -9.81}, {"z", 0}};
    Json links = Json::array({Json{{"usage", "Scenes[0]->Scene"}, {"to", "5e0000000000000000000a61"}},
                              Json{{"usage", "Scenes[1]->Scene"}, {"to", "5e0000000000000000000a62"}}});
    Json level1 = Json::object();
    storeBlocks(level1, "Scenegraph", Json::array({block("Box", "lvl1box00001", Json{{"Name", "Crate"}})}));
    auto& repo = env_.session->itemRepo();
    auto items = repo.addRawItems(Json::array({record("5e0000000000000000000a60", "Game", "Project", attrs, links),
                                               record("5e0000000000000000000a61", "Level 1", "Scene", level1, Json::array()),
                                               record("5e0000000000000000000a62", "Level 2", "Scene", Json::object(), Json::array())}));
    ASSERT_EQ(items.size(), 3u);
    project_ = env_.loop.runTask(env_.engine->loadingManager().loadProject("ROOT", items[0]));
    ASSERT_TRUE(env_.pumpUntil([&] { return project_->aggregateState() == engine::ReadyState::Finished; }));
    ASSERT_TRUE(env_.pumpUntil([&] { return env_.engine->mainSceneGraphCollection().size() == 1; }));
  }
  void TearDown() override {
    if (project_) project_->destroy();
  }

  testing::ScriptEnv env_;
  std::shared_ptr<engine::ItemInstance> project_;
};

TEST_P(ProjectScript, Passes) { runLuaFile(env_, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Lua, ProjectScript, ::testing::ValuesIn(luaFiles("_project.lua")), testName);

}  // namespace
}  // namespace q::scripting
