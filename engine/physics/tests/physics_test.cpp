// The physics bridge against the real Bullet world on its worker thread,
// with scenes of real nodes over the local service. The worker runs in step
// mode, so every run sees the same numbers.
#include <cmath>

#include "engine/physics/physics.hpp"
#include "engine/player/player.hpp"
#include "engine/render/geometry.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/tests/player_env.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine::testing {
namespace {

using physics::Physics;

Json vec(double x, double y, double z) { return Json{{"x", x}, {"y", y}, {"z", z}}; }

// A block record: {type, id, fields}.
Json block(const std::string& type, const std::string& id, Json fields) {
  return Json{{"type", type}, {"id", id}, {"fields", std::move(fields)}};
}

Json body(double x, double y, double z, Json extra = Json::object()) {
  Json f = {{"PhysicsEnabled", true}, {"Transform", transformJson(x, y, z)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
  return f;
}

// A 10 x 1 x 10 static floor whose top is at y = 0.5.
Json ground(Json extra = Json::object()) {
  extra["Mass"] = 0;
  extra["Size"] = vec(10, 1, 10);
  return block("Box", "ground000001", body(0, 0, 0, extra));
}

class PhysicsTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    auto owned = std::make_unique<Physics>(*engine_, physics::PhysicsOptions{stepMode(), true});
    physics_ = owned.get();
    engine_->setPhysics(std::move(owned));
    run(physics_->init());
    physics_->setTickObserver([this](const physics::out::Data& d) {
      reported_.clear();
      for (auto& o : d.objects) reported_.push_back(physics_->ownerOfHandle(o.handle));
      ghostBodies_.clear();
      for (auto& o : d.objects)
        if (o.type == physics::UpdateType::GhostCollision) ghostBodies_ = o.bodies;
    });
  }

  virtual bool stepMode() const { return true; }

  SceneGraph* show(const Json& blocks) {
    static int counter = 0;
    Json attrs = Json::object();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Json& b = blocks[i];
      const std::string p = "Scenegraph[" + std::to_string(i) + "]";
      attrs[p + "#usage"] = "Block";
      attrs[p + "#type"] = b["type"];
      attrs[p + "#id"] = b["id"];
      for (auto it = b["fields"].begin(); it != b["fields"].end(); ++it) attrs[p + "->" + it.key()] = it.value();
    }
    char id[25];
    std::snprintf(id, sizeof id, "5c0000000000000000%06x", ++counter);
    graph_ = showScene(addItem(id, "Scene", attrs));
    settle();
    physics_->flush();
    return graph_;
  }
  SgItem* node(const std::string& blockId) { return graph_->findItemByBlockId(blockId).node; }
  double y(const std::string& blockId) { return node(blockId)->getTransform()["position"]["y"].get<double>(); }
  // Ticks and the frame that applies their newest result.
  void ticks(int n) {
    physics_->stepTicks(n);
    physics_->applyResults();
    settle();
  }
  Json answer(Pending<Json> p) {
    physics_->flush();
    EXPECT_TRUE(p.settled());
    return p.settled() ? p.get() : Json();
  }
  bool reported(const std::string& blockId) const {
    return std::find(reported_.begin(), reported_.end(), blockId) != reported_.end();
  }

  Physics* physics_ = nullptr;
  SceneGraph* graph_ = nullptr;
  std::vector<std::string> reported_, ghostBodies_;
};

// Semi-implicit Euler, as Bullet steps: y(n) = y0 - g dt^2 n (n + 1) / 2.
double freeFall(double y0, int n) { return y0 - 9.81 / 3600.0 * n * (n + 1) / 2; }

TEST_F(PhysicsTest, AFallingBoxFallsFreelyThenRestsOnTheFloorAndOnlyItIsReported) {
  show(Json::array({ground(), block("Box", "fallingbox01", body(0, 5, 0)),
                    block("Box", "kinematic001", body(3, 3, 0, {{"IsKinematic", true}}))}));
  physics_->start(0, -9.81, 0);
  ticks(30);
  EXPECT_NEAR(y("fallingbox01"), freeFall(5, 30), 1e-3);
  // Static and kinematic bodies are the nodes' to move: never reported.
  EXPECT_EQ(reported_, std::vector<std::string>{"fallingbox01"});
  ticks(170);
  EXPECT_NEAR(y("fallingbox01"), 1.0, 0.02);  // half a box above the floor's top
  EXPECT_DOUBLE_EQ(y("ground000001"), 0);
  EXPECT_DOUBLE_EQ(y("kinematic001"), 3);

  // The kinematic body follows its node: a ray down at its new place hits it.
  node("kinematic001")->setFieldValue("Transform", transformJson(-3, 2, 0));
  settle();
  Json hit = answer(physics_->raycast({-3, 10, 0}, {-3, -10, 0}, "Closest"));
  EXPECT_EQ(hit["object"], "kinematic001");
  EXPECT_NEAR(hit["point"]["y"].get<double>(), 2.5, 1e-3);
}

TEST_F(PhysicsTest, ScriptBodyCallsSetVelocitiesAndReadThemBack) {
  show(Json::array({ground(), block("Box", "scriptbox001", body(0, 5, 0))}));
  physics_->start(0, 0, 0);
  auto call = [&](const char* method, Json args = Json::object()) {
    auto a = physics_->bodyCall(*node("scriptbox001"), method, args);
    physics_->flush();
    return a;
  };
  call("getLinearVelocity");  // starts the watch
  call("setLinearVelocity", Json{{"value", vec(2, 0, 0)}});
  ticks(60);
  EXPECT_NEAR(call("getLinearVelocity")->at("x").get<double>(), 2, 1e-3);
  const double x = node("scriptbox001")->getTransform()["position"]["x"].get<double>();
  EXPECT_NEAR(x, 2, 0.05) << "a second at 2 units per second";
  call("applyCentralImpulse", Json{{"value", vec(0, 0, 3)}});
  ticks(2);
  EXPECT_GT(call("getLinearVelocity")->at("z").get<double>(), 0.1);

  q::testing::LogCapture log;
  EXPECT_TRUE(call("setLinearVelocity", Json{{"value", "fast"}})->is_null());
  EXPECT_TRUE(log.contains("must be a vector of three numbers"));
  EXPECT_EQ(*physics_->bodyCall(*node("ground000001"), "getAngularVelocity", Json::object()), vec(0, 0, 0));
  EXPECT_FALSE(call("fly")) << "not a body call";
}

TEST_F(PhysicsTest, TheSameScenePlaysTheSameNumbersEveryTime) {
  std::vector<double> runs;
  for (int i = 0; i < 2; ++i) {
    show(Json::array({ground(), block("Box", "tumbler00001",
                                      body(0.2, 3, 0.1, {{"AngularVelocity", vec(1, 2, 3)}}))}));
    physics_->start(0, -9.81, 0);
    ticks(90);
    runs.push_back(y("tumbler00001"));
    physics_->stop();
    collection().removeSceneGraph(graph_);
    settle();
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(PhysicsTest, LayersAndTheMatrixGiveGroupsAndMasks) {
  struct Case {
    Json matrix;
    std::vector<int> layers;
    int group, mask;
  };
  const Case cases[] = {
      {Json::array({Json::array({0})}), {0}, 0b10, 0b11},
      {Json::array({Json::array({0}), Json::array(), Json::array({2})}), {2}, 0b1000, 0b1001},
      {Json::array({Json::array({1})}), {0}, 0b10, 0b101},  // symmetric: 0 with 1 ...
      {Json::array({Json::array({1})}), {1}, 0b100, 0b11},  // ... and 1 with 0
      {Json::array({Json::array({0, 40, -1})}), {0, 29}, 0b10 | (1 << 30), 0b11},  // out of the table: ignored
  };
  for (const auto& c : cases) {
    physics::CollisionMatrix m;
    ASSERT_TRUE(m.set(c.matrix)) << c.matrix;
    auto gm = m.groupAndMask(c.layers);
    EXPECT_EQ(gm.group, c.group) << c.matrix;
    EXPECT_EQ(gm.mask, c.mask) << c.matrix;
  }
  struct Bad {
    Json matrix;
    const char* message;
  };
  const Bad bad[] = {{"[[0]]", "Collision matrix must be an array."},
                     {Json::array({Json::array({0}), 3}), "Collision matrix must be an array of arrays, containing integers"},
                     {Json::array({Json::array({0.5})}), "Collision matrix must be an array of arrays, containing integers"}};
  for (const auto& b : bad) {
    q::testing::LogCapture logs;
    physics::CollisionMatrix m;
    m.set(Json::array({Json::array({3})}));
    EXPECT_FALSE(m.set(b.matrix));
    EXPECT_TRUE(logs.has(b.message)) << b.matrix;
    EXPECT_TRUE(m.collides(0, 3));  // kept as it was
  }
  std::vector<std::string> names = {"Default", "Terrain", "Water"};
  EXPECT_EQ(physics::maskFromLayerNames({}, names), -1);
  EXPECT_EQ(physics::maskFromLayerNames({"Terrain", "Water"}, names), 0b1100);
  q::testing::LogCapture logs;
  EXPECT_EQ(physics::maskFromLayerNames({"Lava"}, names), -1);
  EXPECT_TRUE(logs.has("No layers matched the raycasting filter. Matching all layers."));
}

TEST_F(PhysicsTest, CollisionsReachTheScriptsAsOneEventPerFrame) {
  auto host = std::make_unique<RecordingScriptHost>();
  auto* events = host.get();
  engine_->setScriptHost(std::move(host));
  show(Json::array({ground(), block("Box", "watcher00001",
                                    body(0, 0.98, 0, {{"WatchCollisions", true}, {"ReportContactPoints", true}})),
                    block("Box", "silentbox001", body(4, 0.98, 0))}));
  physics_->start(0, -9.81, 0);
  ticks(1);
  ASSERT_EQ(events->types(), std::vector<std::string>{"physicsCollisions"});
  const Json& list = events->events[0]["data"];
  ASSERT_EQ(list.size(), 1u);  // the box that does not watch is not reported
  std::set<std::string> pair = {list[0]["object1"], list[0]["object2"]};
  EXPECT_EQ(pair, (std::set<std::string>{"ground000001", "watcher00001"}));
  ASSERT_TRUE(list[0]["contactPoints"].is_array());
  ASSERT_FALSE(list[0]["contactPoints"].empty());
  EXPECT_NEAR(list[0]["contactPoints"][0]["object2"]["worldPos"]["y"].get<double>(), 0.5, 0.05);

  // Without contact point reports only the count travels.
  node("watcher00001")->setFieldValue("ReportContactPoints", false);
  settle();
  ticks(1);
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_TRUE(events->events[1]["data"][0]["contactPoints"].is_number_integer());
  // Several ticks between two frames: the frame gets every tick's collisions.
  ticks(3);
  ASSERT_EQ(events->events.size(), 3u);
  EXPECT_EQ(events->events[2]["data"].size(), 3u);
}

TEST_F(PhysicsTest, QueriesAreAnsweredByRequestId) {
  show(Json::array({ground(), block("Box", "stacked00001", body(0, 1, 0, {{"Mass", 0}})),
                    block("Box", "layertwo0001", body(3, 1, 0, {{"Mass", 0}, {"Layers", Json::array({1})}}))}));
  // Two questions in flight; each answer goes to its own asker.
  auto miss = physics_->raycast({8, 10, 8}, {8, 5, 8}, "Closest");
  auto down = physics_->raycast({0, 10, 0}, {0, -10, 0}, "Closest");
  auto all = physics_->raycast({0, 10, 0}, {0, -10, 0}, "AllHits");
  auto many = physics_->raycastMany({{0, 10, 0}, {8, 10, 8}}, {{0, -10, 0}, {8, 5, 8}}, "Closest");
  EXPECT_EQ(answer(miss), (Json{{"hit", false}}));
  Json d = answer(down);
  EXPECT_EQ(d["object"], "stacked00001");
  EXPECT_NEAR(d["point"]["y"].get<double>(), 1.5, 1e-3);
  EXPECT_NEAR(d["normal"]["y"].get<double>(), 1, 1e-3);
  Json a = answer(all);
  ASSERT_EQ(a.size(), 2u);
  std::set<std::string> owners = {a[0]["object"], a[1]["object"]};
  EXPECT_EQ(owners, (std::set<std::string>{"stacked00001", "ground000001"}));
  Json m = answer(many);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[0]["hit"].get<bool>());
  EXPECT_FALSE(m[1]["hit"].get<bool>());

  // Layer filters: "Layer 2" is layer 1; unknown names hit everything.
  EXPECT_EQ(answer(physics_->raycast({3, 10, 0}, {3, -10, 0}, "Closest", {"Layer 2"}))["object"], "layertwo0001");
  EXPECT_FALSE(answer(physics_->raycast({0, 10, 0}, {0, -10, 0}, "Closest", {"Layer 2"}))["hit"].get<bool>());
  {
    q::testing::LogCapture logs;
    EXPECT_EQ(answer(physics_->raycast({0, 10, 0}, {0, -10, 0}, "Closest", {"Lava"}))["object"], "stacked00001");
    EXPECT_TRUE(logs.has("No layers matched the raycasting filter. Matching all layers."));
  }
  Json sweep = answer(physics_->convexSweepTest({0, 10, 0}, {0, -10, 0}, {{"type", "Sphere"}, {"radius", 0.5}}));
  EXPECT_EQ(sweep["object"], "stacked00001");
  EXPECT_NEAR(sweep["point"]["y"].get<double>(), 1.5, 1e-2);

  q::testing::LogCapture logs;
  EXPECT_EQ(answer(physics_->raycast({0, 10, 0}, {0, -10, 0}, "Sideways")), (Json{{"hit", false}}));
  EXPECT_TRUE(logs.has("Raycast type unknown: Sideways"));
  EXPECT_EQ(answer(physics_->convexSweepTest({0, 10, 0}, {0, -10, 0}, {{"type", "Cube"}})), (Json{{"hit", false}}));
  EXPECT_TRUE(logs.has("Convex sweep shape type unknown: Cube"));
}

TEST_F(PhysicsTest, QueriesBeforeTheWorkerIsReadyFail) {
  Physics fresh(*engine_, physics::PhysicsOptions{true, false});
  auto p = fresh.raycast({0, 1, 0}, {0, -1, 0}, "Closest");
  ASSERT_TRUE(p.failed());
  EXPECT_THROW(
      try { p.get(); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Physics engine not ready");
        throw;
      },
      std::runtime_error);
}

TEST_F(PhysicsTest, StoppingTheGameRollsNodesAndBodiesBack) {
  show(Json::array({ground(), block("Box", "fallingbox01", body(0, 5, 0))}));
  ASSERT_TRUE(run(engine_->player().play()));
  physics_->start(0, -9.81, 0);
  ticks(60);
  EXPECT_LT(y("fallingbox01"), 3);
  run(engine_->player().stop());
  settle();
  EXPECT_DOUBLE_EQ(y("fallingbox01"), 5);
  EXPECT_FALSE(physics_->running());
  // The body starts over from where the node stands.
  physics_->start(0, -9.81, 0);
  ticks(1);
  EXPECT_NEAR(y("fallingbox01"), freeFall(5, 1), 1e-4);
  physics_->stop();
}

TEST_F(PhysicsTest, ASoftBodyReturnsToItsShapeOnStop) {
  // A second box of the same size shares the geometry the soft body starts from.
  show(Json::array({ground(), block("Box", "softbox00001", body(0, 2, 0, {{"BodyType", "Soft body"}})),
                    block("Box", "plainbox0001", body(4, 0.5, 0, {{"PhysicsEnabled", false}}))}));
  auto mesh = std::dynamic_pointer_cast<render::Mesh>(node("softbox00001")->getObject());
  auto plain = std::dynamic_pointer_cast<render::Mesh>(node("plainbox0001")->getObject());
  ASSERT_TRUE(mesh && mesh->geometry && plain && plain->geometry);
  const std::vector<float> plainShape = plain->geometry->attr(render::Attrib::Position).data;
  const std::vector<float> original = mesh->geometry->attr(render::Attrib::Position).data;
  ASSERT_EQ(physics_->bodyIds(*node("softbox00001")).size(), 1u);
  physics_->start(0, -9.81, 0);
  ticks(60);
  const auto& moved = mesh->geometry->attr(render::Attrib::Position).data;
  ASSERT_EQ(moved.size(), original.size());
  EXPECT_NE(moved, original);
  EXPECT_EQ(plain->geometry->attr(render::Attrib::Position).data, plainShape);
  physics_->stop();
  EXPECT_EQ(mesh->geometry->attr(render::Attrib::Position).data, original);
}

TEST_F(PhysicsTest, BadNodesWarnByNameAndTheRestPlaysOn) {
  struct Case {
    Json block;
    std::string warning;
    bool getsBody;
  };
  const Case cases[] = {
      {block("Plane", "flatplane001", body(-3, 2, 0, {{"Width", 0}, {"Height", 0}})),
       "(flatplane001) has a degenerate collider mesh", false},
      {block("Box", "nohull000001", body(3, 2, 0, {{"Size", vec(0, 0, 0)}, {"ColliderType", "Convex Hull"}})),
       "(nohull000001) has a degenerate collider mesh", false},
      {block("Box", "badmass00001", body(-3, 2, 3, {{"Mass", -2}})), "(badmass00001) has an invalid mass", true},
      {block("Box", "zeromass0001", body(3, 2, 3, {{"Mass", 0}, {"LinearVelocity", vec(0, 5, 0)}})),
       "(zeromass0001) has a mass of 0 and stays static", true},
  };
  for (const auto& c : cases) {
    q::testing::LogCapture logs;
    show(Json::array({ground(), c.block, block("Box", "fallingbox01", body(0, 5, 0))}));
    EXPECT_TRUE(logs.contains(c.warning)) << c.warning;
    const std::string id = c.block["id"];
    EXPECT_EQ(physics_->bodyIds(*node(id)).size(), c.getsBody ? 1u : 0u) << id;
    physics_->start(0, -9.81, 0);
    ticks(30);
    EXPECT_NEAR(y("fallingbox01"), freeFall(5, 30), 1e-3) << id;
    EXPECT_FALSE(reported(id));
    physics_->stop();
    collection().removeSceneGraph(graph_);
    settle();
  }
  // Values that are not numbers, sent at run time, are refused and logged.
  show(Json::array({ground(), block("Box", "fallingbox01", body(0, 5, 0))}));
  const std::string id = physics_->bodyIds(*node("fallingbox01")).at(0);
  q::testing::LogCapture logs;
  physics_->setPosition(id, {NAN, 0, 0});
  physics_->setGravity({0, NAN, 0});
  physics_->setPosition("no-such-body", {0, 0, 0});
  EXPECT_TRUE(logs.has("[PHYSICS] A body's position must be three numbers."));
  EXPECT_TRUE(logs.has("[PHYSICS] Body to send message to not found!"));
  physics_->start(0, -9.81, 0);
  ticks(30);
  EXPECT_NEAR(y("fallingbox01"), freeFall(5, 30), 1e-3);
}

TEST_F(PhysicsTest, GhostsConstraintsAndVehicles) {
  show(Json::array({ground(), block("Box", "trigger00001", body(0, 2, 0, {{"BodyType", "Ghost object"},
                                                                          {"Size", vec(2, 2, 2)}})),
                    block("Box", "fallingbox01", body(0, 5, 0)),
                    block("Box", "anchor000001", body(5, 5, 5, {{"Mass", 0}})),
                    block("Box", "hanging00001", body(5, 3, 5)),
                    block("Box", "chassis00001", body(-3, 1.5, -3, {{"Size", vec(1, 0.5, 2)}, {"Mass", 100}}))}));
  const std::string anchor = physics_->bodyIds(*node("anchor000001")).at(0);
  const std::string hanging = physics_->bodyIds(*node("hanging00001")).at(0);
  physics_->addConstraint("pointToPoint", {{"bodyId1", anchor}, {"bodyId2", hanging},
                                           {"point1", vec(0, -1, 0)}, {"point2", vec(0, 1, 0)}});
  EXPECT_THROW(physics_->addConstraint("glue", {}), std::invalid_argument);
  std::vector<physics::WheelDesc> wheels;
  for (int i = 0; i < 4; ++i) {
    physics::WheelDesc w;
    w.pos = {i % 2 ? 0.6f : -0.6f, -0.1f, i < 2 ? 0.8f : -0.8f};
    w.radius = 0.3;
    w.isFront = i < 2;
    w.acceleration = 0;
    wheels.push_back(w);
  }
  const std::string vehicle = physics_->addVehicle(physics_->bodyIds(*node("chassis00001")).at(0), wheels);
  physics_->start(0, -9.81, 0);
  ticks(50);
  // The falling box is inside the trigger now; the ghost reports it.
  ASSERT_EQ(ghostBodies_.size(), 1u);
  EXPECT_EQ(physics_->resolveOwnerId(ghostBodies_[0]), "fallingbox01");
  EXPECT_NEAR(y("hanging00001"), 3, 0.05);  // held by the constraint
  physics_->controlVehicle(vehicle, physics::cmd::VehicleControl::Accelerate,
                           Json::array({{{"index", 2}, {"value", 800}}, {{"index", 3}, {"value", 800}}}));
  ticks(60);
  const auto* state = physics_->vehicleState(vehicle);
  ASSERT_NE(state, nullptr);
  EXPECT_GT(std::abs(state->speed), 1);
  EXPECT_GT(length(state->position - math::Vec3{-3, 1.5f, -3}), 0.5f);
  EXPECT_FALSE(reported("chassis00001"));  // the vehicle reports its chassis
}

TEST_F(PhysicsTest, DebugDrawingFillsTheLineMesh) {
  show(Json::array({ground(), block("Box", "fallingbox01", body(0, 5, 0))}));
  physics_->setDebugMode("Wireframe");
  physics_->start(0, -9.81, 0);
  ticks(1);
  auto mesh = physics_->debugMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->name, "PhysicsDebugMesh");
  EXPECT_EQ(mesh->parent(), collection().rootScene().get());
  EXPECT_TRUE(mesh->visible);
  EXPECT_FALSE(mesh->frustumCulled);
  EXPECT_GE(mesh->geometry->vertexCount(), 48u);  // two boxes' 12 edges at least

  // Raycast mode: one line per ray, green to the hit, red to the end of a miss.
  physics_->setDebugMode("Raycast");
  answer(physics_->raycast({0, 10, 0}, {0, -10, 0}, "Closest"));
  answer(physics_->raycast({8, 10, 8}, {8, 5, 8}, "Closest"));
  ticks(1);
  const auto& colors = mesh->geometry->attr(render::Attrib::Color).data;
  ASSERT_EQ(mesh->geometry->vertexCount(), 4u);
  EXPECT_EQ(std::vector<float>(colors.begin(), colors.begin() + 3), (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(std::vector<float>(colors.begin() + 6, colors.begin() + 9), (std::vector<float>{1, 0, 0}));
  ticks(1);  // drawn once, then forgotten
  EXPECT_FALSE(mesh->visible);
}

TEST_F(PhysicsTest, DebugLinesStopAtTheBufferLimit) {
  // 600 x 600 quads: 720,000 triangles, far more edges than the buffer holds.
  show(Json::array({block("Plane", "bigplane0001",
                          body(0, 0, 0, {{"Mass", 0}, {"Width", 100}, {"Height", 100}, {"WidthSegments", 600},
                                         {"HeightSegments", 600}}))}));
  ASSERT_EQ(physics_->bodyIds(*node("bigplane0001")).size(), 1u);
  physics_->setDebugMode("Wireframe");
  physics_->start(0, -9.81, 0);
  ticks(1);
  ASSERT_NE(physics_->debugMesh(), nullptr);
  EXPECT_EQ(physics_->debugMesh()->geometry->vertexCount(), physics::kDebugBufferFloats / 3);
}

// The worker on its own clock, as the player runs it: single-frame play lets
// physics run a number of ticks, each applied as it arrives, then stops it.
class PhysicsTimedTest : public PhysicsTest {
 protected:
  bool stepMode() const override { return false; }
};

TEST_F(PhysicsTimedTest, RunFramesAppliesThatManyTicksThenStops) {
  show(Json::array({ground(), block("Box", "fallingbox01", body(0, 5, 0))}));
  physics_->start(0, -9.81, 0);
  run(physics_->runFrames(6));
  EXPECT_FALSE(physics_->running());
  EXPECT_EQ(physics_->framesCalculated(), 6u);
  EXPECT_LT(y("fallingbox01"), 5);
  const double after = y("fallingbox01");
  // Ticks of a stopped world are dropped.
  physics_->flush();
  physics_->applyResults();
  EXPECT_EQ(y("fallingbox01"), after);
}

}  // namespace
}  // namespace q::engine::testing
