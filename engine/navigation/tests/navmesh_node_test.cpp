// The NavMesh node in a real scene graph: sources found by mode, their
// world-space triangles built into a mesh on the worker pool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/navigation/navmesh_node.hpp"
#include "engine/render/scene.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "testsupport/log_capture.hpp"

namespace q::navigation {
namespace {

using engine::testing::SceneTest;

Json block(const std::string& type, const std::string& id, Json fields = Json::object(),
           Json children = Json::array()) {
  return Json{{"type", type}, {"id", id}, {"fields", std::move(fields)}, {"children", std::move(children)}};
}

void storeBlocks(Json& attrs, const std::string& path, const Json& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    const std::string p = path + "[" + std::to_string(i) + "]";
    attrs[p + "#usage"] = "Block";
    attrs[p + "#type"] = b["type"];
    attrs[p + "#id"] = b["id"];
    for (auto it = b["fields"].begin(); it != b["fields"].end(); ++it) attrs[p + "->" + it.key()] = it.value();
    storeBlocks(attrs, p, b["children"]);
  }
}

class NavMeshNodeTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    registerNavMeshNode();
  }
  NavMeshNode* show(const std::string& sceneId, const Json& blocks, const std::string& navId) {
    Json attrs = Json::object();
    storeBlocks(attrs, "Scenegraph", blocks);
    auto* graph = showScene(addItem(sceneId, "Scene", attrs));
    return dynamic_cast<NavMeshNode*>(graph->findItemByBlockId(navId).node);
  }
};

TEST_F(NavMeshNodeTest, BuildsFromItsChildrenAndFindsAPathAcrossThem) {
  const Json floor = block("Box", "navfloor0001", {{"Size", {{"x", 20}, {"y", 1}, {"z", 20}}}});
  auto* node = show("5c00000000000000000002a1", Json::array({block("NavMesh", "navmesh00001", {}, {floor})}),
                    "navmesh00001");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->sourceNodes().size(), 1u);
  // The first build runs on a worker once the children exist.
  for (int i = 0; i < 200 && !node->nav().built(); ++i) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(node->nav().built()) << "built when the scene was created";
  ASSERT_TRUE(run(node->regenerateNavMesh()));
  std::string error;
  auto path = node->nav().computePath({-5, 0.5f, 0}, {5, 0.5f, 0}, error);
  ASSERT_TRUE(path) << error;
  EXPECT_NEAR(path->back()[0], 5, 0.1);
  EXPECT_FALSE(node->nav().findClosestPoint({50, 0, 50}, error));
}

TEST_F(NavMeshNodeTest, NoSourcesBuildsNothingAndSourcesWithoutTrianglesWarn) {
  q::testing::LogCapture log;
  auto* lonely = show("5c00000000000000000002a2", Json::array({block("NavMesh", "navmesh00002")}), "navmesh00002");
  ASSERT_NE(lonely, nullptr);
  EXPECT_FALSE(run(lonely->regenerateNavMesh()));
  EXPECT_FALSE(lonely->nav().built());

  auto* hollow = show("5c00000000000000000002a3",
                      Json::array({block("NavMesh", "navmesh00003", {{"Name", "Hollow"}}, {block("Group", "navgroup0001")})}),
                      "navmesh00003");
  ASSERT_NE(hollow, nullptr);
  EXPECT_FALSE(run(hollow->regenerateNavMesh()));
  EXPECT_TRUE(log.contains("the navmesh sources have no triangles")) << "warned";
  EXPECT_TRUE(log.contains("Hollow"));
}

TEST_F(NavMeshNodeTest, ScriptCallsQueryTheMeshAndWalkAgents) {
  q::testing::LogCapture log;
  const Json floor = block("Box", "navfloor0004", {{"Size", {{"x", 20}, {"y", 1}, {"z", 20}}}});
  auto* node = show("5c00000000000000000002a4",
                    Json::array({block("NavMesh", "navmesh00004", {{"EnableCrowd", true}}, {floor})}),
                    "navmesh00004");
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(run(node->regenerateNavMesh()));
  auto v = [](double x, double y, double z) { return Json{{"x", x}, {"y", y}, {"z", z}}; };

  Json path = *node->scriptCall("computePath", Json{{"from", v(-5, 0.5, 0)}, {"to", v(5, 0.5, 0)}});
  ASSERT_TRUE(path.is_array() && !path.empty()) << path;
  EXPECT_NEAR(path.back()["x"].get<double>(), 5, 0.1);

  // Bad arguments answer nil with a warning; nothing throws.
  struct Bad {
    const char* method;
    Json args;
    const char* warning;
  };
  const Bad bad[] = {
      {"computePath", Json{{"from", v(0, 0, 0)}}, "to must be a vector"},
      {"computePath", Json{{"from", v(0, 0, 0)}, {"to", Json{{"x", "1"}, {"y", 0}, {"z", 0}}}}, "to must be a vector"},
      {"findClosestPoint", Json::array(), "position must be a vector"},
      {"findRandomPointAroundCircle", Json{{"position", v(0, 0, 0)}, {"radius", -1}}, "radius must be"},
      {"moveAgent", Json{{"id", 999}, {"position", v(0, 0, 0)}}, "Agent not found!"},
      {"getAgentInfo", Json{{"id", "one"}}, "Agent not found!"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.method);
    auto answer = node->scriptCall(b.method, b.args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(log.contains(b.warning));
  }
  EXPECT_FALSE(node->scriptCall("fly", Json::object()));

  Json id = *node->scriptCall("addAgent", Json{{"position", v(-5, 0.5, 0)}, {"radius", 0.4}, {"height", 2},
                                               {"options", Json{{"maxSpeed", 3}}}});
  ASSERT_TRUE(id.is_number()) << id;
  node->scriptCall("moveAgent", Json{{"id", id}, {"position", v(5, 0.5, 0)}});
  for (int i = 0; i < 30; ++i) node->update(100);
  Json info = *node->scriptCall("getAgentInfo", Json{{"id", id}});
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_GT(info["position"]["x"].get<double>(), -4) << "the agent walked towards its target";
  node->scriptCall("removeAgent", Json{{"id", id}});
  EXPECT_TRUE(node->scriptCall("getAgentInfo", Json{{"id", id}})->is_null());
}

TEST_F(NavMeshNodeTest, AutoGenerateRebuildsOneSecondAfterTheLastSourceChange) {
  const Json floor = block("Box", "navfloor0005", {{"Size", {{"x", 10}, {"y", 1}, {"z", 10}}}});
  auto* node = show("5c00000000000000000002a5",
                    Json::array({block("NavMesh", "navmesh00005", {{"AutoGenerate", true}}, {floor})}),
                    "navmesh00005");
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(run(node->regenerateNavMesh()));
  std::string error;
  const Vec3 far{12, 0.5f, 0};
  auto reaches = [&] {
    auto p = node->nav().findClosestPoint(far, error);
    return p && (*p)[0] > 11;
  };
  ASSERT_FALSE(reaches());
  auto* src = node->sourceNodes().at(0);
  // Two changes in quick succession: one rebuild, a second after the last.
  src->setFieldValue("Size", Json{{"x", 20}, {"y", 1}, {"z", 10}});
  settle();
  clock_.advance(600);
  src->setFieldValue("Size", Json{{"x", 30}, {"y", 1}, {"z", 10}});
  settle();
  clock_.advance(600);
  settle();
  EXPECT_FALSE(reaches()) << "still waiting for the second change's second";
  clock_.advance(500);
  for (int i = 0; i < 200 && !reaches(); ++i) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaches()) << "rebuilt over the larger floor";
}

}  // namespace
}  // namespace q::navigation
