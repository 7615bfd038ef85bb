// Per-type behaviour of the nodes: Lod levels, cameras, lights, snapshots.
#include "engine/player/player_events.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "platform/model/content.hpp"

namespace q::engine::testing {
namespace {

Json block(const std::string& type, const std::string& id) {
  Json b = Json::object();
  b["type"] = type;
  b["id"] = id;
  return b;
}

// Stored keys for blocks given as {type, id, fields, children} records.
void storeBlocks(Json& attrs, const std::string& path, const Json& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    std::string p = path + "[" + std::to_string(i) + "]";
    attrs[p + "#usage"] = "Block";
    attrs[p + "#type"] = b["type"];
    attrs[p + "#id"] = b["id"];
    if (b.contains("fields"))
      for (auto it = b["fields"].begin(); it != b["fields"].end(); ++it) attrs[p + "->" + it.key()] = it.value();
    if (b.contains("children")) storeBlocks(attrs, p, b["children"]);
  }
}

class SceneNodesTest : public SceneTest {
 protected:
  SceneGraph* show(const std::string& sceneId, const Json& blocks) {
    Json attrs = Json::object();
    storeBlocks(attrs, "Scenegraph", blocks);
    return showScene(addItem(sceneId, "Scene", attrs));
  }
};

TEST_F(SceneNodesTest, LodLevelsFollowDistancesAndTheCameraChoosesOne) {
  Json lod = block("Lod", "lod000000001");
  lod["fields"]["Distances"] = "10, ,x,20";
  lod["children"] = Json::array({block("Box", "lodlevel0001"), block("Box", "lodlevel0002"), block("Box", "lodlevel0003")});
  auto* graph = show("5c00000000000000000001a1", Json::array({lod}));
  auto* node = dynamic_cast<LodNode*>(graph->findItemByBlockId("lod000000001").node);
  ASSERT_NE(node, nullptr);
  auto levels = node->levels();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], (std::pair<int, double>{0, 10}));
  EXPECT_EQ(levels[1], (std::pair<int, double>{1, 20}));
  EXPECT_EQ(levels[2], (std::pair<int, double>{2, 20}));
  // The levels hang in the Lod object, not in the node's container directly.
  for (const auto& c : node->getChildren()) EXPECT_EQ(c->getContainer()->parent(), node->getObject().get());

  render::PerspectiveCamera camera(50, 1, 0.1f, 1000);
  struct Case {
    float distance;
    int chosen;
  } cases[] = {{15, 0}, {5, 0}, {25, 2}};
  for (const auto& c : cases) {
    camera.position = {0, 0, c.distance};
    camera.updateMatrixWorld(true);
    node->beforeRender(&camera);
    EXPECT_EQ(node->chosenLevel(), c.chosen) << c.distance;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(node->getChildren()[i]->getContainer()->visible, i == c.chosen) << c.distance << " " << i;
  }
  // Picking sees only the chosen level: the box picked is that level's.
  camera.position = {0, 0, 15};
  camera.updateMatrixWorld(true);
  EXPECT_EQ(collection().pick(camera, {0, 0}), node->getChildren()[0].get());
}

TEST_F(SceneNodesTest, CamerasTakeTheirDefaultsAndJoinTheEngineWhileActive) {
  Json active = block("Camera", "camera000001");
  active["fields"]["FieldOfView"] = 0;  // unusable: the default is used
  Json inactive = block("Camera", "camera000002");
  inactive["fields"]["Active"] = false;
  inactive["fields"]["Type"] = "Orthographic";
  inactive["fields"]["Left"] = -4;
  auto* graph = show("5c00000000000000000001b1", Json::array({active, inactive}));
  auto* a = dynamic_cast<CameraNode*>(graph->findItemByBlockId("camera000001").node);
  auto* b = dynamic_cast<CameraNode*>(graph->findItemByBlockId("camera000002").node);
  ASSERT_TRUE(a && b);
  auto* perspective = dynamic_cast<render::PerspectiveCamera*>(a->camera().get());
  ASSERT_NE(perspective, nullptr);
  EXPECT_EQ(perspective->fov, 60);
  EXPECT_FLOAT_EQ(perspective->far, 1000);
  auto* ortho = dynamic_cast<render::OrthographicCamera*>(b->camera().get());
  ASSERT_NE(ortho, nullptr);
  EXPECT_EQ(ortho->left, -4);
  EXPECT_EQ(engine_->cameras(), std::vector<SgItem*>{a});

  repo().setFieldValue(*a->getField("FieldOfView"), 30);
  EXPECT_EQ(perspective->fov, 30);  // applied in place
  EXPECT_EQ(a->camera().get(), perspective);

  a->destroyAndRemove();
  EXPECT_TRUE(engine_->cameras().empty());
}

// The editor's output picker lists the cameras of the main collection: a
// graph's own when it joins, one created later, none once it leaves.
TEST_F(SceneNodesTest, CamerasAreEditorOutputOptionsWhileInTheMainCollection) {
  auto options = [&] {
    std::vector<std::string> out;
    for (const auto& o : engine_->renderer().getEditorOutputOptions()) out.push_back(o.id + "|" + o.name);
    return out;
  };
  int announced = 0;
  engine_->eventBus().on<OutputOptionsChanged>([&](const OutputOptionsChanged&) { ++announced; });
  Json front = block("Camera", "camera000011");
  front["fields"]["Name"] = "Front";
  auto* graph = show("5c00000000000000000001b9", Json::array({front}));
  EXPECT_EQ(options(), (std::vector<std::string>{"freecam|Free camera", "camera_camera000011|Camera: Front"}));

  announced = 0;
  SgItem* added = run(graph->createBlock("Camera", Json{{"Name", "Side"}}, nullptr));
  ASSERT_NE(added, nullptr);
  EXPECT_GE(announced, 1);
  EXPECT_EQ(options().size(), 3u);
  EXPECT_EQ(options().back(), "camera_" + added->getId() + "|Camera: Side");
  announced = 0;
  run(graph->createBlock("Sphere", Json::object(), nullptr));
  EXPECT_EQ(announced, 0) << "only cameras change the list";

  collection().removeSceneGraph(graph);
  EXPECT_EQ(options(), std::vector<std::string>{"freecam|Free camera"});
}

TEST_F(SceneNodesTest, LightsApplyShadowsAndAimWithoutATarget) {
  Json light = block("Lightsource", "light0000001");
  light["fields"]["Type"] = "Directional";
  light["fields"]["CastShadows"] = true;
  light["fields"]["ShadowBias"] = 0.5;
  light["fields"]["ShadowSize"] = 1024;
  Json broken = block("Lightsource", "light0000002");
  broken["fields"]["Type"] = "Laser";
  auto* graph = show("5c00000000000000000001c1", Json::array({light, broken}));
  auto* node = dynamic_cast<LightNode*>(graph->findItemByBlockId("light0000001").node);
  ASSERT_NE(node, nullptr);
  auto* dir = dynamic_cast<render::DirectionalLight*>(node->light().get());
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->castShadow);
  EXPECT_FLOAT_EQ(dir->shadow.bias, 0.0005f);
  EXPECT_EQ(dir->shadow.mapSize, 1024);
  ASSERT_NE(dir->target, nullptr);
  EXPECT_EQ(dir->target->name, "DefaultLightTarget");
  EXPECT_EQ(dir->target->position, (math::Vec3{0, -1, 0}));

  repo().setFieldValue(*node->getField("Intensity"), 3);
  EXPECT_EQ(node->light().get(), dir);  // values apply to the live light
  EXPECT_EQ(dir->intensity, 3);
  repo().setFieldValue(*node->getField("Type"), "Point");
  settle();
  EXPECT_NE(dynamic_cast<render::PointLight*>(node->light().get()), nullptr);  // a new type rebuilds

  // An invalid type fails that node only.
  auto* bad = graph->findItemByBlockId("light0000002").node;
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->getObject(), nullptr);
}

TEST_F(SceneNodesTest, SnapshotsRestoreFieldsAndTransformsOfTheSubtree) {
  Json parent = block("Group", "snapgroup001");
  parent["children"] = Json::array({block("Box", "snapbox00001")});
  auto* graph = show("5c00000000000000000001d1", Json::array({parent}));
  auto* group = graph->findItemByBlockId("snapgroup001").node;
  auto* box = graph->findItemByBlockId("snapbox00001").node;
  ASSERT_TRUE(group && box);
  NodeSnapshot snapshot = group->takeSnapshot();
  repo().setFieldValue(*box->getField("Transform"), transformJson(7, 0, 0));
  repo().setFieldValue(*box->getField("Name"), "moved");
  box->setActive(false);
  group->rollbackSnapshot(snapshot);
  EXPECT_EQ(box->getContainer()->position.x, 0);
  EXPECT_EQ(box->getName(), "");
  EXPECT_TRUE(box->isActive());
}

}  // namespace
}  // namespace q::engine::testing
