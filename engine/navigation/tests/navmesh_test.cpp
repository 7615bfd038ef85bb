// Navigation meshes built by Recast from small scenes: a floor, and a floor
// split by a wall with gaps at both ends.
#include <gtest/gtest.h>

#include <cmath>

#include "core/asio.hpp"
#include "core/worker_pool.hpp"
#include "engine/navigation/navmesh.hpp"

namespace q::navigation {
namespace {

// An axis-aligned box as twelve triangles, wound so its outside faces out.
void addBox(Geometry& g, Vec3 lo, Vec3 hi) {
  std::vector<float> v;
  for (int i = 0; i < 8; ++i) {
    v.push_back(i & 1 ? hi[0] : lo[0]);
    v.push_back(i & 2 ? hi[1] : lo[1]);
    v.push_back(i & 4 ? hi[2] : lo[2]);
  }
  g.add(v, {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1, 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3});
}

// A 20 x 20 floor at y = 0 (upward facing).
Geometry floorOnly() {
  Geometry g;
  g.add({-10, 0, -10, 10, 0, -10, 10, 0, 10, -10, 0, 10}, {0, 2, 1, 0, 3, 2});
  return g;
}

// Each call rebuilds a few tiles; scripts call again until it reports done.
bool settle(NavMesh& nav, std::string& error) {
  for (int i = 0; i < 10; ++i)
    if (nav.updateTileCache(error)) return true;
  return false;
}

// The floor with a wall along z from -8 to 8 at x = 0: walking from x = -5
// to x = 5 has to go round one of its ends.
Geometry floorWithWall() {
  Geometry g = floorOnly();
  addBox(g, {-0.5f, 0, -8}, {0.5f, 3, 8});
  return g;
}

float length(const std::vector<Vec3>& path) {
  float total = 0;
  for (std::size_t i = 1; i < path.size(); ++i)
    total += std::hypot(path[i][0] - path[i - 1][0], path[i][2] - path[i - 1][2]);
  return total;
}

NavSettings settingsFor(const std::string& type) {
  NavSettings s;
  s.type = type;
  s.cellSize = 0.2f;
  s.walkableRadius = 0.4f;
  return s;
}

TEST(NavMeshBuild, EveryTypeRoutesRoundTheWallAndAnswersPointQueries) {
  for (const char* type : {"Solo", "Tiled", "Tile cache"}) {
    SCOPED_TRACE(type);
    NavMesh nav;
    std::string error;
    ASSERT_TRUE(nav.build(floorWithWall(), settingsFor(type), error)) << error;
    EXPECT_EQ(nav.tileCache() != nullptr, std::string(type) == "Tile cache");

    auto path = nav.computePath({-5, 0, 0}, {5, 0, 0}, error);
    ASSERT_TRUE(path) << error;
    float widest = 0;
    for (const auto& p : *path) widest = std::max(widest, std::abs(p[2]));
    EXPECT_GT(widest, 8) << "the path must pass an end of the wall";
    EXPECT_GT(length(*path), 2 * std::hypot(5.f, 8.f) - 0.5f);
    EXPECT_NEAR(path->back()[0], 5, 0.1);
    EXPECT_NEAR(path->back()[2], 0, 0.1);

    auto closest = nav.findClosestPoint({3, 0.7f, 3}, error);
    ASSERT_TRUE(closest) << error;
    EXPECT_NEAR((*closest)[0], 3, 0.05);
    EXPECT_NEAR((*closest)[1], 0, 0.3);
    EXPECT_NEAR((*closest)[2], 3, 0.05);

    for (int i = 0; i < 20; ++i) {
      auto random = nav.findRandomPointAroundCircle({-5, 0, 0}, 2, error);
      ASSERT_TRUE(random) << error;
      EXPECT_LT((*random)[0], -0.5f) << "stays on the start's side of the wall";
      EXPECT_NEAR((*random)[1], 0, 0.3);
    }

    error.clear();
    EXPECT_FALSE(nav.findClosestPoint({100, 0, 100}, error));
    EXPECT_NE(error.find("no navmesh polygon near"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(nav.computePath({-5, 0, 0}, {0, 50, 100}, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(NavMeshBuild, BadInputFailsWithAReason) {
  struct Case {
    const char* what;
    Geometry geometry;
    NavSettings settings;
    const char* error;
  };
  Geometry badIndex = floorOnly();
  badIndex.tris.push_back(99);
  badIndex.tris.push_back(0);
  badIndex.tris.push_back(1);
  NavSettings zeroCell;
  zeroCell.cellSize = 0;
  NavSettings unknown;
  unknown.type = "Hex";
  Geometry wallOnly;
  addBox(wallOnly, {0, 0, 0}, {0.1f, 3, 0.1f});
  const Case cases[] = {
      {"no triangles", Geometry{}, NavSettings{}, "the sources have no triangles"},
      {"index out of range", badIndex, NavSettings{}, "a triangle index is out of range"},
      {"zero cell size", floorOnly(), zeroCell, "invalid navmesh settings"},
      {"unknown type", floorOnly(), unknown, "Unknown navmesh type: Hex"},
      {"nothing walkable", wallOnly, NavSettings{}, "nothing walkable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NavMesh nav;
    std::string error;
    EXPECT_FALSE(nav.build(c.geometry, c.settings, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(nav.built());
  }
}

TEST(NavMeshBuild, QueriesWithoutAMeshSayThereIsNone) {
  NavMesh nav;
  std::string e1, e2, e3, e4, e5;
  EXPECT_FALSE(nav.computePath({0, 0, 0}, {1, 0, 1}, e1));
  EXPECT_FALSE(nav.findClosestPoint({0, 0, 0}, e2));
  EXPECT_FALSE(nav.findRandomPointAroundCircle({0, 0, 0}, 1, e3));
  for (auto* e : {&e1, &e2, &e3}) EXPECT_EQ(*e, "No navmesh available!");
  EXPECT_FALSE(nav.addAgent({0, 0, 0}, {}, e4));
  EXPECT_EQ(e4, "No default crowd available!");
  EXPECT_FALSE(nav.addCylinderObstacle({0, 0, 0}, 1, 1, e5));
  EXPECT_EQ(e5, "No tile cache available. Cannot do obstacle operations!");
  std::string e6;
  EXPECT_FALSE(nav.updateTileCache(e6));
  EXPECT_EQ(e6, "No tile cache available!");
}

TEST(NavMeshBuild, BuildsOnTheWorkerPool) {
  asio::io_context io;
  WorkerPool pool(2);
  NavMesh nav;
  std::string error;
  bool ok = false;
  asio::co_spawn(io, nav.buildOn(pool, io.get_executor(), floorWithWall(), settingsFor("Tiled"), error),
                 [&](std::exception_ptr e, bool r) { ok = !e && r; });
  io.run();
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(nav.computePath({-5, 0, 0}, {5, 0, 0}, error)) << error;
}

TEST(NavMeshCrowd, AgentWalksRoundTheWallToItsTarget) {
  NavSettings s = settingsFor("Solo");
  s.enableCrowd = true;
  s.maxAgentCount = 4;
  s.maxAgentRadius = 0.5f;
  NavMesh nav;
  std::string error;
  ASSERT_TRUE(nav.build(floorWithWall(), s, error)) << error;
  AgentParams p;
  p.radius = 0.4f;
  p.maxSpeed = 4;
  p.maxAcceleration = 8;
  auto id = nav.addAgent({-5, 0, 0}, p, error);
  ASSERT_TRUE(id) << error;
  ASSERT_TRUE(nav.moveAgent(*id, {5, 0, 0}, error)) << error;
  // About 19 m at 4 m/s: well under 10 s of 1/60 s steps.
  int steps = 0;
  Vec3 at{};
  while (steps < 600) {
    steps += nav.update(1.0 / 60);
    at = nav.getAgentInfo(*id, error)->position;
    if (std::hypot(at[0] - 5, at[2]) < 0.3f) break;
  }
  EXPECT_NEAR(at[0], 5, 0.3);
  EXPECT_NEAR(at[2], 0, 0.3);
  EXPECT_LT(steps, 600);

  EXPECT_FALSE(nav.moveAgent(*id + 1, {0, 0, 0}, error));
  EXPECT_EQ(error, "Agent not found!");
  EXPECT_TRUE(nav.removeAgent(*id, error));
  EXPECT_FALSE(nav.getAgentInfo(*id, error));
  EXPECT_EQ(error, "Agent not found!");
}

TEST(NavMeshCrowd, FixedStepsCappedAtTenAFrame) {
  NavSettings s = settingsFor("Solo");
  s.enableCrowd = true;
  NavMesh nav;
  std::string error;
  ASSERT_TRUE(nav.build(floorOnly(), s, error)) << error;
  struct Case {
    double delta;
    int steps;
  } cases[] = {{0.01, 0}, {0.01, 1}, {1.0 / 60, 1}, {0.5, 10}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(nav.update(c.delta), c.steps) << c.delta;
}

TEST(NavMeshObstacles, ABoxObstacleDivertsThePathUntilRemoved) {
  NavMesh nav;
  std::string error;
  ASSERT_TRUE(nav.build(floorOnly(), settingsFor("Tile cache"), error)) << error;
  auto straight = nav.computePath({-5, 0, 0}, {5, 0, 0}, error);
  ASSERT_TRUE(straight) << error;
  EXPECT_EQ(straight->size(), 2u);

  auto id = nav.addBoxObstacle({0, 0, 0}, {1, 2, 3}, 0, error);
  ASSERT_TRUE(id) << error;
  EXPECT_TRUE(settle(nav, error));
  auto around = nav.computePath({-5, 0, 0}, {5, 0, 0}, error);
  ASSERT_TRUE(around) << error;
  EXPECT_GT(around->size(), 2u);
  EXPECT_GT(length(*around), 10.5f);

  EXPECT_FALSE(nav.removeObstacle(*id + 7, error));
  EXPECT_EQ(error, "Obstacle not found!");
  EXPECT_TRUE(nav.removeObstacle(*id, error));
  EXPECT_TRUE(settle(nav, error));
  EXPECT_EQ(nav.computePath({-5, 0, 0}, {5, 0, 0}, error)->size(), 2u);

  NavMesh solo;
  ASSERT_TRUE(solo.build(floorOnly(), settingsFor("Solo"), error));
  EXPECT_FALSE(solo.addBoxObstacle({0, 0, 0}, {1, 1, 1}, 0, error));
  EXPECT_EQ(error, "No tile cache available. Cannot do obstacle operations!");
}

}  // namespace
}  // namespace q::navigation
