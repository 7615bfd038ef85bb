// The loading manager: sharing by reference id, the grace period, the
// readiness table and its debounced events, load errors, the report.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/player/renderer.hpp"
#include "engine/tests/loading_fixture.hpp"
#include "platform/client_events.hpp"
#include "platform/event_bus.hpp"

namespace q::engine::test {
namespace {

Json record(const std::string& id, const std::string& name, const std::string& type,
            Json attributes = Json::object(), Json links = Json::array()) {
  Json r = Json::object();
  r["_id"] = id;
  r["name"] = name;
  r["type"] = type;
  r["attributes"] = std::move(attributes);
  r["links"] = std::move(links);
  return r;
}

Json link(const std::string& usage, const std::string& to) {
  Json l = Json::object();
  l["usage"] = usage;
  l["to"] = to;
  return l;
}

TEST(ReadyStates, AggregateFollowsTheTable) {
  using S = ReadyState;
  struct Case {
    S own, children, expected;
  };
  const Case cases[] = {
      {S::Alive, S::Alive, S::Alive},          {S::Alive, S::Finished, S::Alive},
      {S::Alive, S::Created, S::Created},      {S::Alive, S::None, S::Created},
      {S::Alive, S::Error, S::Created},        {S::Finished, S::Finished, S::Finished},
      {S::Finished, S::Alive, S::Alive},       {S::Finished, S::Created, S::Created},
      {S::Finished, S::None, S::Created},      {S::Created, S::Finished, S::Created},
      {S::None, S::Finished, S::None},         {S::Error, S::Finished, S::Error},
      {S::Destroyed, S::Alive, S::Destroyed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(combineReadyStates(c.own, c.children), c.expected)
        << readyStateName(c.own) << " / " << readyStateName(c.children);
  EXPECT_EQ(readyStateName(static_cast<ReadyState>(7)), "<unknown(7)>");
}

TEST_F(LoadingTest, LoadRefusesBadRequestsWithTheirMessages) {
  auto* scene = add(record("5d0000000000000000000001", "Level", "Scene"));
  ASSERT_TRUE(scene);
  struct Case {
    std::string ref, type, message;
  };
  const Case cases[] = {
      {"", "Scene", "LoadingManager: Cannot request a resource from loading manager without a valid reference ID"},
      {"ref", "Nope", "Item type not known: Nope"},
      {"ref", "Image|Composition", "Fitting item type not found!"},
  };
  for (const auto& c : cases) {
    try {
      run(lm().load(c.ref, scene, c.type));
      ADD_FAILURE() << "no error for " << c.type;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Candidates pick the item's own type.
  auto inst = run(lm().load("ref", scene, "Prefab|Scene"));
  EXPECT_EQ(inst->getType(), "Scene");
}

TEST_F(LoadingTest, SharedInstancesAreSharedAndPrivateOnesAreNot) {
  auto* scene = add(record("5d0000000000000000000002", "Level", "Scene"));
  auto a = run(lm().load("node-a", scene, "Scene"));
  auto b = run(lm().load("node-b", scene, "Scene"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(lm().entry(scene->id)->references.size(), 2u);

  InstanceOptions priv;
  priv.recreate = true;
  auto p = run(lm().load("prefab-node", scene, "Scene", priv));
  EXPECT_NE(p, a);
  EXPECT_EQ(lm().entry(scene->id)->itemPrivateInstances.size(), 1u);
  lm().unload("prefab-node", p.get());
  EXPECT_EQ(p->state(), ReadyState::Destroyed);
  EXPECT_TRUE(lm().entry(scene->id)->itemPrivateInstances.empty());

  // A reference that was never taken is only a warning.
  lm().unload("stranger", a.get());
  EXPECT_TRUE(logs.contains("tried to remove reference from item " + scene->id + " but does not have one."));
}

TEST_F(LoadingTest, ReleasedInstancesLiveOnForTheGracePeriod) {
  auto* set = add(record("5d0000000000000000000003", "Vars", "Variable Set"));
  lm().initFromItem(set);
  auto first = run(lm().load("a", set, "VariableSet"));
  lm().unload("a", first.get());
  advance(5000);
  auto again = run(lm().load("b", set, "VariableSet"));
  EXPECT_EQ(again, first) << "taken again within 10 s";

  lm().unload("b", again.get());
  advance(11500);
  EXPECT_FALSE(lm().isItemLoaded(set->id));
  EXPECT_EQ(first->state(), ReadyState::Destroyed);
  auto fresh = run(lm().load("c", set, "VariableSet"));
  EXPECT_NE(fresh, first);
}

// Compositions are editor output options from the moment their instance is
// stored until the clean-up drops it.
TEST_F(LoadingTest, CompositionsComeAndGoAsEditorOutputOptions) {
  auto* comp = add(record("5d0000000000000000000031", "Glow", "Composition"));
  lm().initFromItem(comp);
  auto options = [&] {
    std::vector<std::string> out;
    for (const auto& o : engine->renderer().getEditorOutputOptions()) out.push_back(o.id + "|" + o.name);
    return out;
  };
  auto inst = run(lm().load("a", comp, "Composition"));
  ASSERT_TRUE(inst);
  EXPECT_EQ(options(), (std::vector<std::string>{"freecam|Free camera", "composition_" + comp->id + "|Composition: Glow"}));
  lm().unload("a", inst.get());
  advance(11500);
  EXPECT_FALSE(lm().isItemLoaded(comp->id));
  EXPECT_EQ(options(), std::vector<std::string>{"freecam|Free camera"});
}

TEST_F(LoadingTest, ReadinessIsCheckedOnceAfterABurstOfStateChanges) {
  auto* scene = add(record("5d0000000000000000000004", "Level", "Scene"));
  int ready = 0, finished = 0;
  client->bus.on("loadingManager:readyForUse", [&](const EventArgs&) { ++ready; });
  client->bus.on("loadingManager:finishedForUse", [&](const EventArgs&) { ++finished; });
  lm().initFromItem(scene);
  auto inst = run(lm().load("ROOT", scene, "Scene"));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished; }));
  // More state reports keep pushing the check back.
  advance(5);
  client->bus.emit(ItemStateChanged{inst.get()});
  advance(8);
  EXPECT_EQ(finished, 0) << "still inside the 10 ms after the last change";
  advance(3);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(lm().isAllFinishedForUse());
  EXPECT_TRUE(logs.contains("[TIMING] Seconds to ready: "));
  EXPECT_TRUE(logs.contains("[TIMING] Seconds to finished: "));
  // Later bursts do not announce again.
  client->bus.emit(ItemStateChanged{inst.get()});
  advance(20);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(finished, 1);
}

TEST_F(LoadingTest, DebugModeLogsProgressAndTheInstanceTree) {
  makeEngine(512, LodMode::OnlyHighestLod, true);
  auto* scene = add(record("5d0000000000000000000005", "Level", "Scene"));
  lm().initFromItem(scene);
  auto inst = run(lm().load("ROOT", scene, "Scene"));
  ASSERT_TRUE(pumpUntil([&] { return inst->state() == ReadyState::Finished; }));
  advance(11);
  EXPECT_TRUE(logs.contains("Creating Scene Level took: "));
  EXPECT_TRUE(logs.has("Level(Scene): DONE - Remaining: 0"));
  EXPECT_TRUE(logs.has("Loading manager debug output"));
  EXPECT_TRUE(logs.has("Level TYPE: Scene OWN: Finished ACU: Finished"));
}

TEST_F(LoadingTest, ASceneLoadsItsLinksAndWaitsForThem) {
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Color";
  attrs["BackgroundColor"] = Json{{"r", 255}, {"g", 0}, {"b", 0}, {"a", 255}};
  attrs["ShadowType"] = "VSM Shadow Map";
  Json links = Json::array();
  links.push_back(link("Composition", "5d0000000000000000000011"));
  links.push_back(link("BackgroundShader", "5d0000000000000000000012"));
  Json list = Json::array();
  list.push_back(record("5d0000000000000000000010", "Level", "Scene", attrs, links));
  list.push_back(record("5d0000000000000000000011", "Post", "Composition"));
  list.push_back(record("5d0000000000000000000012", "Sky", "Background Shader"));
  list.push_back(record("5d0000000000000000000013", "Box", "Prefab"));
  auto items = repo().addRawItems(std::move(list));
  ASSERT_EQ(items.size(), 4u);

  lm().initFromItem(items[0]);
  EXPECT_EQ(lm().entries().size(), 3u) << "the scene and its two links are registered";
  EXPECT_EQ(lm().entries().front()->item->name, "Level") << "entries sorted by name";

  auto inst = run(lm().loadScene("ROOT", items[0]));
  auto* scene = dynamic_cast<SceneInstance*>(inst.get());
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->scene()->name, "Level");
  ASSERT_TRUE(scene->scene()->backgroundColor);
  EXPECT_NEAR(scene->scene()->backgroundColor->x, 1.0f, 1e-5);
  EXPECT_EQ(scene->shadowType(), "VSM Shadow Map");
  ASSERT_TRUE(pumpUntil([&] { return inst->aggregateState() == ReadyState::Finished; }));
  ASSERT_TRUE(scene->composition());
  ASSERT_TRUE(scene->backgroundShader());
  EXPECT_EQ(scene->composition()->getType(), "Composition");
  EXPECT_EQ(inst->dependencies().size(), 2u);
  EXPECT_TRUE(lm().entry(items[1]->id)->references.count(inst->instanceId() + "/Composition"));

  auto prefab = run(lm().loadSceneOrPrefab("node", items[3]));
  EXPECT_EQ(prefab->getObject()->name, "Prefab: 'Box'");

  // Destroying the scene releases what it linked.
  inst->destroy();
  EXPECT_TRUE(lm().entry(items[1]->id)->references.empty());
}

TEST_F(LoadingTest, CreateMakesANewItemAndLoadsItFinished) {
  Json values = Json::object();
  values["MaterialType"] = "Basic";
  values["Opacity"] = 0.5;
  auto inst = run(lm().create("ref", "Material", values));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->state(), ReadyState::Finished);
  EXPECT_EQ(inst->getItem()->type, "Material");
  EXPECT_EQ(inst->getFieldValue("Opacity"), Json(0.5));
  EXPECT_EQ(run(lm().loadById("ref", "5dffffffffffffffffffffff")), nullptr) << "no such item";
}

TEST_F(LoadingTest, RenamesReachTheEntryAndTheReportListsEveryEntry) {
  auto* set = add(record("5d0000000000000000000020", "Vars", "Variable Set"));
  lm().initFromItem(set);
  int updated = 0;
  client->bus.on("loadingManager:updated", [&](const EventArgs&) { ++updated; });
  client->bus.emit(ItemRename{set->id, "Globals", "Vars"});
  EXPECT_EQ(lm().entry(set->id)->item->name, "Globals");
  EXPECT_EQ(updated, 1);

  auto lines = lm().report();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Loading manager report:");
  EXPECT_EQ(lines[1], std::string(36, '-'));
  EXPECT_EQ(lines[2], "Globals (Variable Set) of size 0: NONE (time: 0ms)");
  EXPECT_EQ(lines[3], "Items in list           : 1");
  EXPECT_EQ(lines[5], "Total filesize          : 0.00 MiB");

  lm().removeItem("unknown");
  EXPECT_TRUE(logs.contains("LoadingManager: Tried to remove item unknown but it is not in map."));
}

}  // namespace
}  // namespace q::engine::test
