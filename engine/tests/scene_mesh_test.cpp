// Mesh nodes over a GLB Mesh item from the local service: the three nested
// objects, origin modes, sub-nodes with blocks hanging on them, animations.
#include <chrono>

#include "engine/loaders/loaders.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/nodes/nodes.hpp"
#include "engine/subsystems.hpp"
#include "engine/tests/model_fixtures.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "platform/model/content.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine::testing {
namespace {

// Stands in for the physics worker, which is not part of this build: it
// records which nodes asked for a new body.
struct RecordingPhysics : PhysicsWorld {
  std::shared_ptr<std::vector<std::string>> updated = std::make_shared<std::vector<std::string>>();
  Task<void> init() override { co_return; }
  void start(double, double, double) override {}
  void stop() override {}
  void pause() override {}
  void resume() override {}
  void applyResults() override {}
  void setDebugMode(const std::string&) override {}
  void clearDebugDrawing() override {}
  Task<void> runFrames(int) override { co_return; }
  void updateNode(SgItem& node) override { updated->push_back(node.getId()); }
  void removeNode(SgItem&) override {}
  void destroy() override {}
};

class MeshNodeTest : public SceneTest {
 protected:
  std::string uploadMesh() {
    auto& api = *SharedService::get().client.api;
    Json home = run(api.getHomeFolder());
    std::string folder = home.is_string() ? home.get<std::string>() : home.value("_id", std::string());
    static int counter = 0;
    std::string name = "slide-" + std::to_string(++counter) + ".glb";
    Json id = run(api.uploadAndCreate(folder, FormData{name, "model/gltf-binary", engine::test::slidingTriangleGlb(), {}}));
    return id.get<std::string>();
  }
  template <class Pred>
  bool pumpUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop_->runFor(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(MeshNodeTest, AMeshNodeShowsItsOwnCopyWithPartsOriginAndAnimations) {
  const std::string meshId = uploadMesh();
  model::PreparedItem* meshItem = run(repo().loadItem(meshId));
  ASSERT_NE(meshItem, nullptr);
  ASSERT_EQ(meshItem->type, "Mesh");
  const std::string bodyPath = "meshblock001.Root.Body";
  Json attrs = Json::object();
  attrs[key(0, "#usage")] = "Block";
  attrs[key(0, "#type")] = "Mesh";
  attrs[key(0, "#id")] = "meshblock001";
  attrs[key(0, "->Name")] = "Slider";
  attrs[key(0, "[0]#usage")] = "Block";
  attrs[key(0, "[0]#type")] = "Group";
  attrs[key(0, "[0]#id")] = "onbody000001";
  attrs[key(0, "[0]#subnodeid")] = subNodeIdHash(bodyPath);
  Json links = Json::array({Json{{"to", meshId}, {"usage", key(0, "->Mesh")}}});
  auto* graph = showScene(addItem("5c00000000000000000002a1", "Scene", attrs, links));
  auto* node = dynamic_cast<MeshNode*>(graph->findItemByBlockId("meshblock001").node);
  ASSERT_NE(node, nullptr);
  // The model decodes on the workers; the node rebuilds when it arrives.
  ASSERT_TRUE(pumpUntil([&] { return node->findSubNodeById(subNodeIdHash(bodyPath)) != nullptr; }));

  auto transformable = node->getObject();
  ASSERT_NE(transformable, nullptr);
  EXPECT_EQ(transformable->name, "Transformable: Slider");
  ASSERT_EQ(transformable->children().size(), 1u);
  EXPECT_EQ(transformable->children()[0]->name, "Pivot: Slider");
  EXPECT_EQ(node->meshObject()->name, meshItem->name);
  auto* body = node->findSubNodeById(subNodeIdHash(bodyPath));
  ASSERT_NE(body->object, nullptr);
  EXPECT_EQ(body->object->userData.owner, node);  // a copy owned by the node, not the item's object
  // The child block names the body part: its container hangs there.
  auto* child = graph->findItemByBlockId("onbody000001").node;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->getContainer()->parent(), body->object.get());
  // Walks over the collection reach the parts only when asked to.
  std::vector<std::string> parts;
  node->traverseSubNodes([&](SubNode& s) { parts.push_back(s.id); });
  for (bool withSubNodes : {false, true}) {
    std::vector<std::string> seen;
    collection().forEachItem(
        [&](SgItem& n, SubNode* sub) {
          if (!sub) return;
          EXPECT_EQ(&n, node);
          seen.push_back(sub->id);
        },
        true, withSubNodes);
    EXPECT_EQ(seen, withSubNodes ? parts : std::vector<std::string>{}) << withSubNodes;
  }
  EXPECT_NE(std::find(parts.begin(), parts.end(), subNodeIdHash(bodyPath)), parts.end());

  // Origin modes move the pivot group in place.
  repo().setFieldValue(*node->getField("OriginMode"), "Center");
  EXPECT_NEAR(node->pivot()->position.x, -1, 1e-5);
  EXPECT_NEAR(node->pivot()->position.y, -2, 1e-5);
  repo().setFieldValue(*node->getField("CustomPivot"), Json{{"x", 1}, {"y", 1}, {"z", 1}});
  repo().setFieldValue(*node->getField("OriginMode"), "Custom");
  EXPECT_EQ(node->pivot()->position, (math::Vec3{-1, -1, -1}));

  // Every clip is an action at weight 0, written to the field.
  ASSERT_EQ(node->animationNames(), std::vector<std::string>{"Slide"});
  Json animations = node->getFieldValue("Animations");
  ASSERT_TRUE(animations.is_array());
  ASSERT_EQ(animations.size(), 1u);
  EXPECT_EQ(animations[0]["name"], "Slide");
  EXPECT_EQ(animations[0]["weight"], 0);
  node->playAnimation("Slide");
  EXPECT_EQ(node->getFieldValue("Animations")[0]["weight"], 1);
  node->update(500);
  EXPECT_NEAR(body->object->position.x, 5, 1e-3);
  run(node->stop());
  EXPECT_NEAR(body->object->position.x, 0, 1e-3);

  q::testing::LogCapture log;
  node->playAnimation("Nope");
  EXPECT_TRUE(log.contains("Could not find animation: Nope"));
  node->setAnimationTime("Slide", 2);
  EXPECT_TRUE(log.contains("Animation time must be between 0 and 1!"));
}

// The Mesh item's DefaultTransform moves the node's transformable; only a
// scale change beyond 0.001 on some axis asks physics for a new body.
TEST_F(MeshNodeTest, DefaultTransformScaleChangesReAddTheBody) {
  const std::string meshId = uploadMesh();
  model::PreparedItem* meshItem = run(repo().loadItem(meshId));
  ASSERT_NE(meshItem, nullptr);
  Json attrs = Json::object();
  attrs[key(0, "#usage")] = "Block";
  attrs[key(0, "#type")] = "Mesh";
  attrs[key(0, "#id")] = "meshblock002";
  Json links = Json::array({Json{{"to", meshId}, {"usage", key(0, "->Mesh")}}});
  auto* graph = showScene(addItem("5c00000000000000000002a2", "Scene", attrs, links));
  auto* node = dynamic_cast<MeshNode*>(graph->findItemByBlockId("meshblock002").node);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return node->transformable() != nullptr; }));
  auto physics = std::make_unique<RecordingPhysics>();
  auto updated = physics->updated;
  engine_->setPhysics(std::move(physics));

  auto transform = [](float px, float s) {
    return Json{{"position", {{"x", px}, {"y", 0}, {"z", 0}}},
                {"rotation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
                {"scale", {{"x", 1}, {"y", s}, {"z", 1}}}};
  };
  struct Case {
    float position, scale;
    bool reAdded;
  };
  const std::vector<Case> cases = {
      {3, 1, false},        // moved only
      {3, 1.0005f, false},  // within the tolerance
      {3, 2, true},         // rescaled
      {3, 2, false},        // the same value again
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    updated->clear();
    repo().setFieldValue(*meshItem->field("DefaultTransform"), transform(cases[i].position, cases[i].scale));
    EXPECT_NEAR(node->transformable()->position.x, cases[i].position, 1e-5) << i;
    EXPECT_NEAR(node->transformable()->scale.y, cases[i].scale, 1e-5) << i;
    EXPECT_EQ(*updated, cases[i].reAdded ? std::vector<std::string>{"meshblock002"} : std::vector<std::string>{}) << i;
  }
}

}  // namespace
}  // namespace q::engine::testing
