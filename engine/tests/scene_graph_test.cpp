// The scene graph: ids, layers, building from blocks, picking, selection,
// rebuilds and the ItemRepo events that change the tree.
#include <cmath>

#include "engine/engine_events.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "platform/model/content.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine::testing {
namespace {

TEST(SceneSubNodeIds, HashUtf16CodeUnitsOfThePath) {
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"", "811c9dc5"},                      // the offset basis
      {"a", "e40c292c"},
      {"b00000000001.Body[0]", "0d23c8c4"},
      {"b1.Caf\xc3\xa9", "7cb82ab7"},          // one code unit above 0x7f, not two bytes
      {"b1.\xf0\x9f\x98\x80", "91af2163"},     // a surrogate pair
  };
  for (const auto& c : cases) EXPECT_EQ(subNodeIdHash(c.path), c.id) << c.path;
}

TEST_F(SceneTest, LayersOfTheOlderFlagFormBecomeLayerZero) {
  struct Case {
    Json stored;
    Json expected;
  } cases[] = {
      {Json::array({true, false}), Json::array({0})},
      {Json("3"), Json::array({0})},
      {Json::array({2, 5}), Json::array({2, 5})},
  };
  Json attrs = Json::object();
  int i = 0;
  for (const auto& c : cases) {
    attrs[key(i, "#usage")] = "Block";
    attrs[key(i, "#type")] = "Group";
    attrs[key(i, "#id")] = "b0000000000" + std::to_string(i);
    attrs[key(i, "->Layers")] = c.stored;
    ++i;
  }
  auto* item = addItem("5c00000000000000000000a1", "Scene", attrs);
  ASSERT_NE(item, nullptr);
  auto* graph = showScene(item);
  for (i = 0; i < 3; ++i) {
    auto* node = graph->findItemByBlockId("b0000000000" + std::to_string(i)).node;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getField("Layers")->value, cases[i].expected) << i;
  }
  EXPECT_FALSE(item->isDirty);  // a repair of the stored form, not an edit
}

TEST_F(SceneTest, EveryNodeTypeBuildsFromABlock) {
  struct Case {
    const char* block;
    const char* type;  // getType()
  } cases[] = {
      {"Group", "Group"},         {"Mesh", "Mesh"},
      {"Points", "Points"},       {"Lightsource", "Lightsource"},
      {"Camera", "Camera"},       {"Prefab", "Prefab"},
      {"Box", "Box"},             {"Sphere", "Sphere"},
      {"Cylinder", "Cylinder"},   {"Cone", "Cone"},
      {"Plane", "Plane"},         {"Ring", "Ring"},
      {"Torus", "Torus"},         {"Text", "Text"},
      {"Ribbon", "Ribbon"},       {"Billboard", "Billboard"},
      {"Sky", "Sky"},             {"CircleShadow", "CircleShadow"},
      {"Lod", "Lod"},             {"ScriptedMesh", "ScriptedMesh"},
      {"NavMesh", "NavMesh"},     {"ParticleSystem", "Particles"},
      {"AudioListener", "AudioListener"}, {"Audio", "Audio"},
      {"PositionalAudio", "PositionalAudio"}, {"GaussianSplats", "GaussianSplats"},
      {"Vehicle", "Vehicle"},     {"GridMap", "GridMap"},
  };
  Json attrs = Json::object();
  int i = 0;
  for (const auto& c : cases) {
    attrs[key(i, "#usage")] = "Block";
    attrs[key(i, "#type")] = c.block;
    attrs[key(i, "#id")] = "t" + std::to_string(1000 + i);
    ++i;
  }
  q::testing::LogCapture log;
  auto* item = addItem("5c00000000000000000000a2", "Scene", attrs);
  ASSERT_NE(item, nullptr);
  auto* graph = showScene(item);
  ASSERT_NE(graph->root(), nullptr);
  EXPECT_EQ(graph->root()->getType(), "Scene");
  ASSERT_EQ(graph->root()->getChildren().size(), std::size(cases));
  i = 0;
  for (const auto& c : cases) {
    auto* node = graph->findItemByBlockId("t" + std::to_string(1000 + i++)).node;
    ASSERT_NE(node, nullptr) << c.block;
    EXPECT_EQ(node->getType(), c.type);
    EXPECT_TRUE(node->isCreated()) << c.block;
    EXPECT_EQ(node->getContainer()->parent(), graph->root()->getContainer().get()) << c.block;
  }
  EXPECT_FALSE(log.contains("Unknown element type")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("Error")) << ::testing::PrintToString(log.lines());
}

TEST_F(SceneTest, GraphsHangUnderTheRootSceneWhileEnabledEvenWhenAddedBeforeBuilt) {
  Json attrs = Json::object();
  attrs[key(0, "#usage")] = "Block";
  attrs[key(0, "#type")] = "Box";
  attrs[key(0, "#id")] = "early0000001";
  auto* item = addItem("5c00000000000000000000a9", "Scene", attrs);
  auto owned = std::make_unique<SceneGraph>(*engine_);
  SceneGraph* graph = collection().addSceneGraph(std::move(owned));  // as the engine's loadItem does
  run(graph->createFromScene(std::make_shared<render::Scene>(), item->field("Scenegraph")->blocks[0].get(), item));
  auto root = collection().rootScene();
  EXPECT_EQ(root->name, "RootScene");
  auto isUnderRoot = [&](const render::Object3D* o) {
    for (; o; o = o->parent())
      if (o == root.get()) return true;
    return false;
  };
  auto* box = graph->findItemByBlockId("early0000001").node;
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(isUnderRoot(box->getContainer().get()));
  EXPECT_EQ(graph->scene()->parent()->name, "SceneContainer");
  EXPECT_EQ(collection().primaryScene(), graph->scene());
  collection().enableSceneGraph(graph, false);
  EXPECT_FALSE(isUnderRoot(box->getContainer().get()));
  EXPECT_FALSE(collection().isEnabled(graph));
  collection().enableSceneGraph(graph, true);
  EXPECT_TRUE(isUnderRoot(box->getContainer().get()));
}

TEST_F(SceneTest, BadBlocksAreSkippedOrClampedAndTheRestBuilds) {
  Json attrs = Json::object();
  Json broken = transformJson(1, 2, 3);
  broken["position"]["x"] = std::nan("");
  broken["position"]["y"] = 1e30;
  broken["scale"]["z"] = 0;
  const std::pair<std::string, Json> blocks[] = {{"Box", broken}, {"Teleporter", Json()}, {"Sphere", transformJson(4, 5, 6)}};
  int i = 0;
  for (const auto& [type, transform] : blocks) {
    attrs[key(i, "#usage")] = "Block";
    attrs[key(i, "#type")] = type;
    attrs[key(i, "#id")] = "c" + std::to_string(2000 + i);
    if (!transform.is_null()) attrs[key(i, "->Transform")] = transform;
    ++i;
  }
  q::testing::LogCapture log;
  auto* graph = showScene(addItem("5c00000000000000000000a3", "Scene", attrs));
  auto* box = graph->findItemByBlockId("c2000").node;
  ASSERT_NE(box, nullptr);
  auto c = box->getContainer();
  EXPECT_EQ(c->position.x, 0);
  EXPECT_EQ(c->position.y, 1e7f);
  EXPECT_EQ(c->position.z, 3);
  EXPECT_GT(c->scale.z, 0);
  EXPECT_TRUE(log.contains("Invalid transform clamped on block c2000 (Box)"));
  EXPECT_EQ(graph->findItemByBlockId("c2001").node, nullptr);
  EXPECT_TRUE(log.contains("createSceneGraphElement(): Unknown element type: Teleporter"));
  auto* sphere = graph->findItemByBlockId("c2002").node;
  ASSERT_NE(sphere, nullptr);
  EXPECT_EQ(sphere->getContainer()->position.y, 5);
}

// A prefab with one box, shown by a Prefab node of a scene.
class PrefabSceneTest : public SceneTest {
 protected:
  SceneGraph* showPrefabScene(const std::string& prefabId, const std::string& sceneId, int prefabNodes = 1) {
    Json prefab = Json::object();
    prefab[key(0, "#usage")] = "Block";
    prefab[key(0, "#type")] = "Box";
    prefab[key(0, "#id")] = "pbox00000001";
    addItem(prefabId, "Prefab", prefab, Json::array(), "Crate");
    Json scene = Json::object();
    Json links = Json::array();
    for (int i = 0; i < prefabNodes; ++i) {
      scene[key(i, "#usage")] = "Block";
      scene[key(i, "#type")] = "Prefab";
      scene[key(i, "#id")] = "prefabnode0" + std::to_string(i);
      scene[key(i, "->Transform")] = transformJson(3 * i, 0, 0);
      links.push_back(Json{{"to", prefabId}, {"usage", key(i, "->Prefab")}});
    }
    return showScene(addItem(sceneId, "Scene", scene, links));
  }
};

TEST_F(PrefabSceneTest, PickingInsideAPrefabAnswersThePrefabNode) {
  auto* graph = showPrefabScene("5c00000000000000000000b1", "5c00000000000000000000b2", 2);
  auto* first = graph->findItemByBlockId("prefabnode00").node;
  auto* second = graph->findItemByBlockId("prefabnode01").node;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each Prefab node shows its own instance with its own node tree.
  ASSERT_NE(first->shownGraph(), nullptr);
  ASSERT_NE(second->shownGraph(), nullptr);
  EXPECT_NE(first->shownGraph(), second->shownGraph());
  auto boxes = collection().findItemsByType("Box");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0]->getId(), boxes[1]->getId());  // the second copy got fresh block ids
  EXPECT_EQ(boxes[0]->getTopLevelItem(), first);

  render::PerspectiveCamera camera(50, 1, 0.1f, 100);
  camera.position = {3, 0, 6};
  camera.updateMatrixWorld(true);
  EXPECT_EQ(collection().pick(camera, {0, 0}), second);
  camera.position = {0, 0, 6};
  camera.updateMatrixWorld(true);
  EXPECT_EQ(collection().pick(camera, {0, 0}), first);
  camera.position = {30, 0, 6};
  camera.updateMatrixWorld(true);
  EXPECT_EQ(collection().pick(camera, {0, 0}), nullptr);
}

TEST_F(PrefabSceneTest, APrefabThatContainsItselfIsStopped) {
  Json prefab = Json::object();
  prefab[key(0, "#usage")] = "Block";
  prefab[key(0, "#type")] = "Prefab";
  prefab[key(0, "#id")] = "selfprefab01";
  Json links = Json::array({Json{{"to", "5c00000000000000000000b3"}, {"usage", key(0, "->Prefab")}}});
  auto* item = addItem("5c00000000000000000000b3", "Prefab", prefab, links, "Loop");
  q::testing::LogCapture log;
  auto* graph = showScene(item);
  auto* node = graph->findItemByBlockId("selfprefab01").node;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->shownGraph(), nullptr);
  EXPECT_TRUE(log.contains("contains itself"));
}

TEST_F(SceneTest, ASelectionNamingAMeshPartSelectsThePartNotTheNode) {
  Json attrs = Json::object();
  attrs[key(0, "#usage")] = "Block";
  attrs[key(0, "#type")] = "Group";
  attrs[key(0, "#id")] = "meshnode0001";
  auto* graph = showScene(addItem("5c00000000000000000000c1", "Scene", attrs));
  auto* node = graph->findItemByBlockId("meshnode0001").node;
  ASSERT_NE(node, nullptr);
  // A loaded hierarchy: a named part and an unnamed one.
  auto model = std::make_shared<render::Group>();
  auto body = std::make_shared<render::Group>();
  body->name = "Body";
  model->add(body);
  model->add(std::make_shared<render::Group>());
  node->rebuildSubNodes(model);
  const std::string bodyId = subNodeIdHash("meshnode0001.Body");
  ASSERT_NE(node->findSubNodeById(bodyId), nullptr);
  ASSERT_NE(node->findSubNodeById(subNodeIdHash("meshnode0001[1]")), nullptr);

  auto selected = run(collection().setSelectedItems({bodyId}));
  EXPECT_TRUE(selected.empty());
  EXPECT_TRUE(node->findSubNodeById(bodyId)->selected);
  EXPECT_FALSE(node->selected());
  auto found = collection().findItemById(bodyId);
  EXPECT_EQ(found.node, node);
  ASSERT_NE(found.subNode, nullptr);
  EXPECT_EQ(found.subNode->name, "Body");

  selected = run(collection().setSelectedItems({"meshnode0001"}));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_TRUE(node->selected());
  EXPECT_FALSE(node->findSubNodeById(bodyId)->selected);
}

// A node whose build waits until the test lets it finish.
class GatedNode : public SgItem {
 public:
  GatedNode(Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i)
      : SgItem(e, g, b, p, i) {}
  Task<void> build() override {
    ++builds;
    gates.emplace_back();
    Pending<void> gate = gates.back();
    co_await gate.wait();
  }
  int builds = 0;
  std::vector<Pending<void>> gates;
};

TEST_F(SceneTest, ABurstOfRebuildsRunsTheCurrentOneAndOnlyTheLatest) {
  registerNodeType("GatedForTest", [](Engine& e, SceneGraph& g, model::Block* b, SgItem* p, std::optional<std::size_t> i) {
    return std::unique_ptr<SgItem>(new GatedNode(e, g, b, p, i));
  });
  auto* graph = showScene(addItem("5c00000000000000000000d1", "Scene", Json::object()));
  Pending<SgItem*> made;
  loop_->spawn([](SceneGraph* g, Pending<SgItem*> out) -> Task<void> {
    out.resolve(co_await g->createElement("GatedForTest", nullptr, nullptr, nullptr));
  }(graph, made));
  settle();
  auto* node = dynamic_cast<GatedNode*>(graph->root()->getChildren().at(0).get());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->builds, 1);
  node->gates.back().resolve();
  settle();
  ASSERT_TRUE(made.settled());
  ASSERT_TRUE(node->isCreated());

  int updates = 0;
  node->onUpdated([&](SgItem&) { ++updates; });
  for (int i = 0; i < 5; ++i) loop_->spawn(node->recreate());
  settle();
  EXPECT_EQ(node->builds, 2);  // the first request runs; four wait, and only the newest keeps waiting
  node->gates.back().resolve();
  settle();
  EXPECT_EQ(node->builds, 3);  // the latest one
  node->gates.back().resolve();
  settle();
  EXPECT_EQ(node->builds, 3);
  EXPECT_EQ(updates, 2);
  EXPECT_TRUE(node->isCreated());
}

class BoxSceneTest : public SceneTest {
 protected:
  SceneGraph* showBoxes(const std::string& sceneId, int count) {
    Json attrs = Json::object();
    for (int i = 0; i < count; ++i) {
      attrs[key(i, "#usage")] = "Block";
      attrs[key(i, "#type")] = "Box";
      attrs[key(i, "#id")] = "box00000000" + std::to_string(i);
      attrs[key(i, "->Transform")] = transformJson(2 * i, 0, 0);
    }
    item_ = addItem(sceneId, "Scene", attrs);
    return showScene(item_);
  }
  model::PreparedItem* item_ = nullptr;
};

TEST_F(BoxSceneTest, FieldChangesReachTheLiveNodeAndOnlyShapeFieldsRebuild) {
  auto* graph = showBoxes("5c00000000000000000000e1", 1);
  auto* node = dynamic_cast<GeometryNode*>(graph->findItemByBlockId("box000000000").node);
  ASSERT_NE(node, nullptr);
  auto mesh = node->mesh();
  ASSERT_NE(mesh, nullptr);
  auto ownMaterial = mesh->material;
  ASSERT_NE(ownMaterial, nullptr);
  EXPECT_EQ(ownMaterial->side, render::Side::Double);
  int rebuilds = 0;
  node->onUpdated([&](SgItem&) { ++rebuilds; });

  repo().setFieldValue(*node->getField("Transform"), transformJson(1, 2, 3));
  settle();
  EXPECT_EQ(node->getContainer()->position, (math::Vec3{1, 2, 3}));
  EXPECT_EQ(rebuilds, 0);

  auto* material = addItem("5c00000000000000000000e2", "Material", Json::object(), Json::array(), "Red");
  ASSERT_NE(material, nullptr);
  repo().setLinkValue(*node->getField("Material"), material);
  for (int i = 0; i < 20 && mesh->material == ownMaterial; ++i) settle();
  EXPECT_EQ(node->mesh(), mesh);  // the same mesh, another material
  EXPECT_NE(mesh->material, ownMaterial);
  EXPECT_EQ(rebuilds, 0);

  repo().setFieldValue(*node->getField("Size"), Json{{"x", 4}, {"y", 1}, {"z", 1}});
  settle();
  EXPECT_EQ(rebuilds, 1);
  ASSERT_NE(node->mesh(), nullptr);
  node->mesh()->geometry->computeBoundingBox();
  EXPECT_FLOAT_EQ(node->mesh()->geometry->boundingBox.size().x, 4);
  EXPECT_NE(node->mesh()->material, ownMaterial);  // the linked material stays
}

TEST_F(BoxSceneTest, ACloneCopiesTheBlockWithItsChildrenAndTakesTheGivenPosition) {
  auto* graph = showBoxes("5c00000000000000000000f3", 1);
  auto* box = graph->findItemByBlockId("box000000000").node;
  ASSERT_NE(box, nullptr);
  repo().setFieldValue(*box->getField("Size"), Json{{"x", 3}, {"y", 1}, {"z", 1}});
  Json child = Json::object();
  child["Name"] = "Lid";
  ASSERT_NE(run(graph->createBlock("Plane", child, box->block())), nullptr);
  settle();

  SgItem* copy = run(box->clone(5, std::nullopt, 7, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, box);
  EXPECT_NE(copy->getId(), box->getId());
  EXPECT_EQ(copy->getParent(), box->getParent());
  EXPECT_EQ(copy->getContainer()->position, (math::Vec3{5, 0, 7}));
  EXPECT_EQ(copy->getFieldValue("Size")["x"], 3);
  EXPECT_TRUE(copy->isCreated());
  ASSERT_EQ(copy->getChildren().size(), 1u);
  EXPECT_EQ(copy->getChildren()[0]->getName(), "Lid");
  EXPECT_EQ(box->getContainer()->position, (math::Vec3{0, 0, 0}));  // the original stays
  EXPECT_EQ(item_->field("Scenegraph")->blocks[0]->blocks.size(), 2u);
}

TEST_F(BoxSceneTest, ShiftClickOnEmptySpaceKeepsTheSelectionAndShiftTogglesNodes) {
  auto* graph = showBoxes("5c00000000000000000000f1", 2);
  auto* a = graph->findItemByBlockId("box000000000").node;
  auto* b = graph->findItemByBlockId("box000000001").node;
  std::vector<std::vector<std::string>> emitted;
  engine_->eventBus().on<SgItemSelected>([&](const SgItemSelected& e) { emitted.push_back(e.blockIds); }, this);
  auto selectedIds = [&] {
    std::vector<std::string> ids;
    for (auto* n : collection().getSelectedItems()) ids.push_back(n->getId());
    return ids;
  };
  engine_->eventBus().emit(SgItemSelected{{a->getId()}});
  settle();
  EXPECT_EQ(selectedIds(), std::vector<std::string>{a->getId()});

  struct Step {
    SgItem* hit;
    bool shift;
    std::vector<std::string> after;
  } steps[] = {
      {nullptr, true, {a->getId()}},              // Shift on empty space: nothing changes
      {b, true, {a->getId(), b->getId()}},        // Shift adds
      {a, true, {b->getId()}},                    // and removes
      {a, false, {a->getId()}},                   // a plain click selects only the hit
      {nullptr, false, {}},                       // empty space deselects
  };
  for (const auto& s : steps) {
    engine_->eventBus().emit(EngineRaycastResult{s.hit, s.shift});
    settle();
    EXPECT_EQ(selectedIds(), s.after);
  }
  EXPECT_EQ(emitted.size(), 5u);  // the first selection and four clicks; the Shift click on nothing emits nothing
  engine_->eventBus().offAllByOwner(this);
}

TEST_F(BoxSceneTest, ItemRepoBlockEventsAddMoveAndDeleteNodes) {
  auto* graph = showBoxes("5c00000000000000000000f2", 2);
  auto* a = graph->findItemByBlockId("box000000000").node;
  auto* b = graph->findItemByBlockId("box000000001").node;

  Json values = Json::object();
  values["Name"] = "Added";
  SgItem* added = run(graph->createBlock("Sphere", values, a->block()));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->getParent(), a);
  EXPECT_EQ(added->getName(), "Added");
  EXPECT_EQ(added->getContainer()->parent(), a->getContainer().get());

  repo().moveBlock(*added->block(), *b->block(), 0);
  settle();
  EXPECT_EQ(added->getParent(), b);
  EXPECT_EQ(added->getContainer()->parent(), b->getContainer().get());

  const std::string id = added->getId();
  repo().removeBlock(*added->block());
  settle();
  EXPECT_EQ(graph->findItemByBlockId(id).node, nullptr);
  EXPECT_TRUE(b->getChildren().empty());
}

}  // namespace
}  // namespace q::engine::testing
