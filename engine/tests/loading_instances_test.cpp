// Item instances over real files from the local service (PNG textures with
// level-of-detail attachments, a GLB mesh) and over raw records (projects,
// variable sets, materials, scripts).
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "engine/loaders/loaders.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/material_instance.hpp"
#include "engine/loading/instances/mesh_instance.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/loading/instances/variable_set_instance.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/tests/loading_fixture.hpp"
#include "engine/tests/model_fixtures.hpp"
#include "engine/variables.hpp"
#include "platform/event_bus.hpp"

namespace q::engine::test {
namespace {

std::string png(int w, int h) {
  loaders::ImageData img;
  img.width = w;
  img.height = h;
  img.channels = 4;
  img.pixels.assign(static_cast<std::size_t>(w) * h * 4, 200);
  auto bytes = loaders::encodePng(img);
  EXPECT_TRUE(bytes.ok()) << bytes.error;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string triangleGlb() {
  loaders::ModelData m = triangleModel();
  loaders::NodeData node;
  node.mesh = 0;
  m.nodes.push_back(node);
  m.sceneRoots = {0};
  return glbBytes(m);
}

Json record(const std::string& id, const std::string& name, const std::string& type,
            Json attributes = Json::object()) {
  Json r = Json::object();
  r["_id"] = id;
  r["name"] = name;
  r["type"] = type;
  r["attributes"] = std::move(attributes);
  r["links"] = Json::array();
  return r;
}

// A field of a list entry of an item.
model::FieldInstance* item(model::PreparedItem* it, const std::string& list, std::size_t entry,
                           const std::string& field) {
  auto* l = it->field(list);
  return l && entry < l->blocks.size() ? l->blocks[entry]->findField(field) : nullptr;
}

class TextureLoading : public LoadingTest {
 protected:
  // A 64x32 image with a "lod" attachment 0 at half size.
  std::string imageWithLod() {
    std::string id = upload("wall.png", "image/png", png(64, 32));
    run(client->api->uploadAttachment(id, "lod", std::string("0"), 0, FormData{"lod0.png", "image/png", png(32, 16), {}}));
    return id;
  }
  model::PreparedItem* loadIntoRepo(const std::string& id) { return run(repo().loadItem(id)); }
};

TEST_F(TextureLoading, APngFromTheServiceBecomesATextureAndFinishesWithoutLodAttachments) {
  std::string id = upload("brick.png", "image/png", png(8, 4));
  auto* item = loadIntoRepo(id);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->type, "Image");
  int finished = 0;
  client->bus.on("loadingManager:finishedForUse", [&](const EventArgs&) { ++finished; });
  lm().initFromItem(item);
  auto inst = run(lm().loadById("ROOT", id));
  auto* tex = dynamic_cast<TextureInstance*>(inst.get());
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->getType(), "Texture");
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished || inst->state() == ReadyState::Error; }));
  ASSERT_EQ(inst->state(), ReadyState::Finished) << "one level only: finished as soon as it is ready";
  ASSERT_TRUE(tex->texture());
  EXPECT_EQ(tex->texture()->width, 8);
  EXPECT_EQ(tex->texture()->height, 4);
  EXPECT_FALSE(tex->texture()->srgb) << "Encoding defaults to linear";
  EXPECT_EQ(tex->getGpuMemUsage(), 8 * 4 * 4);
  EXPECT_EQ(lm().entry(id)->state, LoadingState::DONE);
  EXPECT_EQ(lm().getProgressPercent(), 100);
  advance(20);
  EXPECT_EQ(finished, 1);
}

TEST_F(TextureLoading, WithNoBudgetATextureStopsAtItsFirstLevelRightAfterReady) {
  makeEngine(0, LodMode::StartLowAndIncrement);
  std::string id = imageWithLod();
  auto* item = loadIntoRepo(id);
  int ready = 0, finished = 0;
  client->bus.on("loadingManager:readyForUse", [&](const EventArgs&) { ++ready; });
  client->bus.on("loadingManager:finishedForUse", [&](const EventArgs&) { ++finished; });
  lm().initFromItem(item);
  auto inst = run(lm().loadImage("ROOT", item));
  ASSERT_EQ(inst->lodLevels().size(), 2u);
  EXPECT_EQ(inst->lodLevels()[0].index, 0);
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Alive; }));
  auto* tex = dynamic_cast<TextureInstance*>(inst.get());
  EXPECT_EQ(tex->texture()->width, 32) << "the coarse attachment first";
  EXPECT_TRUE(lm().entry(id)->readyForLodIncrease);
  advance(11);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(finished, 0);
  advance(60);  // one level-of-detail step, then the readiness check
  EXPECT_EQ(inst->state(), ReadyState::Finished);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(tex->texture()->width, 32) << "no budget: no higher level";
}

TEST_F(TextureLoading, WithBudgetTheTextureRisesToItsOwnFile) {
  makeEngine(512, LodMode::StartLowAndIncrement);
  std::string id = imageWithLod();
  auto* item = loadIntoRepo(id);
  lm().initFromItem(item);
  auto inst = run(lm().loadImage("ROOT", item));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Alive; }));
  advance(70);
  auto* tex = dynamic_cast<TextureInstance*>(inst.get());
  ASSERT_TRUE(pumpUntil([&] { return tex->texture()->width == 64; }));
  advance(15);
  EXPECT_EQ(inst->state(), ReadyState::Finished);
  EXPECT_EQ(inst->activeLodLevel(), 1);
}

TEST_F(LoadingTest, LodUsageFollowsTheStoredSizeAndRefusesUnknownLevels) {
  Json r = record("5e0000000000000000000001", "Big", "Image");
  r["filesize"] = 1000;
  r["properties"] = Json{{"width", 512}, {"height", 256}};
  Json atts = Json::array();
  for (int i : {0, 1}) {
    Json a = Json::object();
    a["name"] = "lod";
    a["queryParam"] = std::to_string(i);
    a["hash"] = "h" + std::to_string(i);
    atts.push_back(a);
  }
  r["attachments"] = atts;
  auto* item = add(r);
  ASSERT_TRUE(item);

  struct Case {
    LodMode mode;
    int active;
    double next;
  };
  const Case cases[] = {
      {LodMode::StartLowAndIncrement, 0, 256.0 * 128 * 4},  // level 1 (attachment 0)
      {LodMode::LowestThenHighest, 0, 512.0 * 256 * 4},     // straight to the own file
      {LodMode::OnlyLowestLod, 0, 0},                       // current (nothing loaded)
      {LodMode::OnlyHighestLod, 2, 0},                      // already at the last level
  };
  for (const auto& c : cases) {
    auto inst = makeItemInstance("Image", *engine, item, c.mode);
    ASSERT_EQ(inst->lodLevels().size(), 3u);
    EXPECT_EQ(inst->lodLevels().front().index, 1);
    EXPECT_EQ(inst->lodLevels().back().index, -1);
    EXPECT_EQ(inst->activeLodLevel(), c.active);
    EXPECT_EQ(inst->getNextLodLevelGpuMemUsage(), c.next) << static_cast<int>(c.mode);
    EXPECT_EQ(inst->getGpuMemUsage(0), 128.0 * 64 * 4);
    EXPECT_EQ(inst->getGpuMemUsage(2), 512.0 * 256 * 4);
    for (int bad : {3, -1}) {
      try {
        inst->getGpuMemUsage(bad);
        ADD_FAILURE() << "level " << bad;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid LOD Level: " + std::to_string(bad) + ". Object has 3 LOD Levels");
      }
    }
  }
}

TEST_F(LoadingTest, AGlbMeshFromTheServiceShowsItsModel) {
  std::string id = upload("tri.glb", "model/gltf-binary", triangleGlb());
  auto* item = run(repo().loadItem(id));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->type, "Mesh");
  auto inst = run(lm().loadMesh("ROOT", item));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished || inst->state() == ReadyState::Error; }));
  ASSERT_EQ(inst->state(), ReadyState::Finished);
  auto* mesh = dynamic_cast<MeshInstance*>(inst.get());
  EXPECT_TRUE(mesh->isReadyForUse());
  EXPECT_EQ(mesh->getGpuMemUsage(), 4.0 * (9 + 9));  // positions and normals
  auto box = mesh->getBoundingBox();
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->max.y, 4, 1e-5);
  EXPECT_NEAR(mesh->centerPivot().x, -1, 1e-5);
  EXPECT_NEAR(mesh->centerPivot().y, -2, 1e-5);
}

// The session outlives an engine: a download that is still running when the
// engine goes must not report its progress into it.
TEST_F(LoadingTest, AnEngineGoneDuringADownloadHearsNothingMore) {
  std::string bytes(6 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  std::string id = upload("big.glb", "model/gltf-binary", std::move(bytes));
  auto* item = run(repo().loadItem(id));
  ASSERT_TRUE(item);
  lm().initFromItem(item);
  spawn(client->loop.executor(), [](LoadingManager* m, std::string id) -> Task<void> {
    try {
      co_await m->loadById("ROOT", id);
    } catch (...) {
    }
  }(&lm(), id));
  ASSERT_TRUE(pumpUntil([&] { return lm().entry(id) && lm().entry(id)->state == LoadingState::LOADING; }));
  engine.reset();
  // The rest of the download arrives with no engine to tell.
  client->loop.runFor(std::chrono::milliseconds(1500));
  SUCCEED();
}

TEST_F(LoadingTest, AMeshInAnUnknownFormatFailsAndTheBoundingBoxPropertyIsChecked) {
  std::string id = upload("notes.usdz", "model/vnd.usdz+zip", "not a model");
  auto* item = run(repo().loadItem(id));
  ASSERT_TRUE(item);
  auto inst = run(lm().loadMesh("ROOT", item));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Error; }));
  EXPECT_TRUE(logs.contains("Format model/vnd.usdz+zip not supported"));

  EXPECT_TRUE(parseBoundingBoxProperty("0;0;0;1;2;3"));
  EXPECT_FALSE(parseBoundingBoxProperty("0;0;0;1;2"));
  EXPECT_TRUE(logs.contains("Bounding box info broken: 0;0;0;1;2"));
}

TEST_F(LoadingTest, AProjectKeepsExactlyThirtyLayerNames) {
  for (int count : {35, 4}) {
    Json names = Json::array();
    for (int i = 0; i < count; ++i) names.push_back("L" + std::to_string(i));
    Json attrs = Json::object();
    attrs["LayerNames"] = names;
    auto* item = add(record("5e00000000000000000001" + std::to_string(count), "Game", "Project", attrs));
    ASSERT_TRUE(item);
    auto inst = run(lm().loadProject("ROOT" + std::to_string(count), item));
    ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished; }));
    auto stored = item->field("LayerNames")->value;
    ASSERT_EQ(stored.size(), 30u);
    EXPECT_EQ(stored[0], "L0");
    EXPECT_EQ(stored[29], count > 30 ? "L29" : "");
    EXPECT_EQ(stored[3], "L3");
  }
}

// A game of two scenes (the first loaded, active and primary, the second
// not loaded) and a variable set.
Json gameWithTwoScenes() {
  Json project = record("5e0000000000000000000060", "Game", "Project");
  project["attributes"]["Scenes[0]->Load"] = true;
  project["attributes"]["Scenes[0]->Active"] = true;
  project["attributes"]["Scenes[0]->Primary"] = true;
  project["attributes"]["Scenes[1]->Load"] = false;
  project["attributes"]["VariableSets[0]->Name"] = "Globals";
  Json links = Json::array();
  for (auto [usage, to] : {std::pair{"Scenes[0]->Scene", "5e0000000000000000000061"},
                           std::pair{"Scenes[1]->Scene", "5e0000000000000000000062"},
                           std::pair{"VariableSets[0]->VariableSet", "5e0000000000000000000063"}}) {
    Json l = Json::object();
    l["usage"] = usage;
    l["to"] = to;
    links.push_back(l);
  }
  project["links"] = links;
  Json vars = Json::object();
  vars["Variables[0]->Name"] = "Score";
  vars["Variables[0]->Type"] = "Integer";
  vars["Variables[0]->IntegerValue"] = 7;
  Json list = Json::array();
  list.push_back(project);
  list.push_back(record("5e0000000000000000000061", "Level 1", "Scene"));
  list.push_back(record("5e0000000000000000000062", "Level 2", "Scene"));
  list.push_back(record("5e0000000000000000000063", "Vars", "Variable Set", vars));
  return list;
}

TEST_F(LoadingTest, AProjectLoadsItsScenesAndRegistersItsVariableSets) {
  auto items = repo().addRawItems(gameWithTwoScenes());
  ASSERT_EQ(items.size(), 4u);

  std::vector<std::string> activated;
  client->bus.on("project:sceneActivated", [&](const EventArgs& a) {
    if (auto id = eventArg<std::string>(a, 0)) activated.push_back(*id);
  });
  auto inst = run(lm().loadProject("ROOT", items[0]));
  ASSERT_TRUE(pumpUntil([&] { return inst->aggregateState() == ReadyState::Finished; }));
  auto* p = dynamic_cast<ProjectInstance*>(inst.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(engine->project(), p);
  auto scenes = p->scenes();
  ASSERT_EQ(scenes.size(), 2u);
  ASSERT_TRUE(scenes[0].scene);
  EXPECT_EQ(scenes[0].scene->getName(), "Level 1");
  EXPECT_TRUE(scenes[0].active);
  EXPECT_FALSE(scenes[1].scene) << "Load is off";
  ASSERT_TRUE(pumpUntil([&] { return activated.size() == 1; }));
  EXPECT_EQ(engine->mainSceneGraphCollection().size(), 1u);
  EXPECT_EQ(lm().getItemInstancesOfType("Scene").size(), 1u);

  ASSERT_EQ(p->variableSets().count("Globals"), 1u);
  auto* score = engine->variables().find("Globals#Score");
  ASSERT_TRUE(score);
  EXPECT_EQ(score->value, Json(7));

  // Turning Active off takes the graph out of the main collection.
  repo().setFieldValue(*item(items[0], "Scenes", 0, "Active"), false);
  ASSERT_TRUE(pumpUntil([&] { return engine->mainSceneGraphCollection().size() == 0; }));
  inst->destroy();
  EXPECT_FALSE(engine->variables().hasSet("Globals"));
}

// Shutdown takes the scene graphs down before the instances; the project's
// active scene must not be taken out of a collection that no longer has it.
TEST_F(LoadingTest, ShutdownWithAnActiveSceneTakesItDownOnce) {
  auto items = repo().addRawItems(gameWithTwoScenes());
  ASSERT_EQ(items.size(), 4u);
  auto inst = run(lm().loadProject("ROOT", items[0]));
  ASSERT_TRUE(pumpUntil([&] { return engine->mainSceneGraphCollection().size() == 1u; }));
  run(engine->shutdown());
  EXPECT_EQ(engine->mainSceneGraphCollection().size(), 0u);
  inst.reset();
}
TEST_F(LoadingTest, VariableNamesStayUniqueWithinASet) {
  Json attrs = Json::object();
  attrs["Variables[0]->Name"] = "Speed";
  attrs["Variables[1]->Name"] = "Speed";
  attrs["Variables[2]->Name"] = "Speed (1)";
  attrs["Variables[2]->Type"] = "Float";
  attrs["Variables[2]->FloatValue"] = 2.5;
  auto* item = add(record("5e0000000000000000000030", "Vars", "Variable Set", attrs));
  auto inst = run(lm().load("ROOT", item, "VariableSet"));
  auto* set = dynamic_cast<VariableSetInstance*>(inst.get());
  ASSERT_TRUE(set);
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished; }));
  EXPECT_TRUE(set->makeNamesUnique());
  EXPECT_TRUE(logs.contains("Variable name \"Speed\" was already taken. Renaming to \"Speed (2)\"."));
  std::vector<std::string> names;
  for (auto& b : item->field("Variables")->blocks) names.push_back(b->findField("Name")->value.get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Speed", "Speed (2)", "Speed (1)"}));
  EXPECT_EQ(VariableSetInstance::baseName("Speed (12)"), "Speed");
  bool sawFloat = false;
  for (const auto& [id, v] : set->variables())
    if (v.type == "Float") sawFloat = v.value == Json(2.5);
  EXPECT_TRUE(sawFloat);
}

TEST_F(LoadingTest, MaterialFieldsMapOntoTheRendererMaterial) {
  Json attrs = Json::object();
  attrs["MaterialType"] = "Glass";
  attrs["PointSize"] = 5;
  attrs["AttenuationDistance"] = 0;
  attrs["Culling"] = "Front";
  attrs["Blending"] = "Sparkle";
  attrs["DiffuseColor"] = Json{{"r", 255}, {"g", 128}, {"b", 0}, {"a", 255}};
  auto* item = add(record("5e0000000000000000000040", "Paint", "Material", attrs));
  auto inst = run(lm().loadMaterial("ROOT", item));
  auto* mat = dynamic_cast<MaterialInstance*>(inst.get());
  ASSERT_TRUE(mat && mat->material());
  auto& m = *mat->material();
  EXPECT_TRUE(logs.contains("Material type not supported: Glass"));
  EXPECT_TRUE(logs.contains("Defaulting to physical material."));
  EXPECT_EQ(m.type, render::MaterialType::Physical);
  EXPECT_FLOAT_EQ(m.pointSize, 0.005f);
  EXPECT_EQ(m.attenuationDistance, 0) << "0 means no attenuation";
  EXPECT_EQ(m.side, render::Side::Back) << "front faces culled";
  EXPECT_TRUE(logs.contains("Material.setBlending(): Unknown blend mode: Sparkle"));
  EXPECT_EQ(m.blending, render::Blending::Normal) << "an unknown value leaves the setting";
  EXPECT_NEAR(m.color.y, math::srgbToLinear(128 / 255.0f), 1e-5);

  // A field change rebuilds the model.
  repo().setFieldValue(*item->field("MaterialType"), "Basic");
  EXPECT_EQ(mat->material()->type, render::MaterialType::Basic);
}

TEST_F(LoadingTest, AScriptFromTheServiceIsEditedAndSavedBack) {
  std::string id = upload("main.lua", "text/x-lua", "print(1)");
  auto inst = run(lm().loadById("ROOT", id));
  ASSERT_TRUE(inst);
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished || inst->state() == ReadyState::Error; }));
  auto* script = dynamic_cast<ScriptItemInstance*>(inst.get());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->getCode(), "print(1)");
  ASSERT_TRUE(script->setCode("print(2)"));
  const std::string oldHash = repo().getLoadedItem(id)->record.value("hash", "");
  run(script->saveFileContent());
  EXPECT_FALSE(script->isFileContentModified());
  EXPECT_EQ(run(client->api->downloadItem(id)).blob, "print(2)");
  // The record takes the new hash, so the session's file cache (which holds
  // the first version) answers the saved file.
  EXPECT_NE(repo().getLoadedItem(id)->record.value("hash", ""), oldHash);
  model::ItemFile again = run(session->loadItemFile(id));
  ASSERT_TRUE(again.bytes);
  EXPECT_EQ(*again.bytes, "print(2)");
}

TEST_F(LoadingTest, ScriptImportsFollowARename) {
  auto* item = add(record("5e0000000000000000000050", "Main", "Script"));
  auto inst = run(lm().loadScript("ROOT", item));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished; }));
  EXPECT_TRUE(logs.contains("Could not load script. No URL found!"));
  EXPECT_EQ(engine->getScript(item->id), inst.get());
  auto* script = dynamic_cast<ScriptItemInstance*>(inst.get());
  std::string updated;
  client->bus.on<ScriptCodeUpdated>([&](const ScriptCodeUpdated& e) { updated = e.code; });
  ASSERT_TRUE(script->setCode("local a = import(\"Util\")\nlocal b = import('lib/Util')\nlocal c = import(\"Utility\")\n"));
  EXPECT_TRUE(script->isFileContentModified());
  EXPECT_TRUE(item->isDirty);
  EXPECT_TRUE(script->renameImports("Util", "Tools"));
  EXPECT_EQ(script->getCode(), "local a = import(\"Tools\")\nlocal b = import('lib/Tools')\nlocal c = import(\"Utility\")\n");
  EXPECT_EQ(updated, script->getCode());
  EXPECT_FALSE(script->setCode(script->getCode())) << "unchanged";
}

}  // namespace
}  // namespace q::engine::test
