// The physics bridge against Bullet alone, in one run, over the same 300
// ticks of 3,000 boxes falling onto a floor and coming to rest:
//   DirectBulletTick  baseline: stepping the world by 1/60 s
//   BridgeTick        one tick through the bridge: the worker steps the
//                     world and posts the poses, the loop applies them to
//                     the 3,000 scene nodes' Transform fields
// Goal: the bridge costs at most 1.2 times the baseline
// (engine/physics/README.md has the figures).
#include <benchmark/benchmark.h>

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <ctime>
#include <filesystem>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/physics/physics.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"

using namespace q;
using namespace q::model;

namespace {

constexpr int kBoxes = 3000;

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
constexpr int kTicks = 300;
constexpr int kRow = 55;

// Box i stands on a grid 2 apart, 5 to 8 above the floor.
btVector3 boxPosition(int i) { return {float(i % kRow) * 2 - kRow, 5 + float(i % 7) * 0.5f, float(i / kRow) * 2 - kRow}; }

Json transformAt(btVector3 p) {
  return Json{{"position", {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}}},
              {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}},
              {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
}

void DirectBulletTick(benchmark::State& state) {
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btGImpactCollisionAlgorithm::registerAlgorithm(&dispatcher);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btSoftRigidDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
  world.setGravity({0, -9.81f, 0});
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> motions;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  auto add = [&](btVector3 half, btVector3 at, float mass) {
    shapes.push_back(std::make_unique<btBoxShape>(half));
    btVector3 inertia(0, 0, 0);
    if (mass != 0) shapes.back()->calculateLocalInertia(mass, inertia);
    shapes.back()->setMargin(0.04f);
    motions.push_back(std::make_unique<btDefaultMotionState>(btTransform(btQuaternion::getIdentity(), at)));
    bodies.push_back(std::make_unique<btRigidBody>(
        btRigidBody::btRigidBodyConstructionInfo(mass, motions.back().get(), shapes.back().get(), inertia)));
    bodies.back()->setFriction(0.1f);
    bodies.back()->setRestitution(0.1f);
    bodies.back()->setRollingFriction(0.1f);
    bodies.back()->setSpinningFriction(0.1f);
    world.addRigidBody(bodies.back().get(), 2, 3);
  };
  add({100, 0.5f, 100}, {0, 0, 0}, 0);
  for (int i = 0; i < kBoxes; ++i) add({0.5f, 0.5f, 0.5f}, boxPosition(i), 1);
  for (auto _ : state) world.stepSimulation(1.0f / 60, 1, 1.0f / 60);
  for (auto& b : bodies) world.removeRigidBody(b.get());
}

// An engine over a session that never goes to the network.
struct Bridge {
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  WorkerPool workers{1};
  std::unique_ptr<engine::Engine> engine;
  physics::Physics* physics = nullptr;
  Bridge() {
    log::setStderrEnabled(false);
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine::EngineDeps deps{loop.executor(), clock, *session, workers, std::filesystem::temp_directory_path()};
    engine = std::make_unique<engine::Engine>(deps);
    auto owned = std::make_unique<physics::Physics>(*engine, physics::PhysicsOptions{true, true});
    physics = owned.get();
    engine->setPhysics(std::move(owned));
    loop.runTask(physics->init());
  }
  ~Bridge() {
    engine.reset();
    session.reset();
    api.reset();
  }
};

void BridgeTick(benchmark::State& state) {
  Bridge b;
  auto& repo = b.session->itemRepo();
  repo.setUndoRecording(false);
  PreparedItem* item = repo.createItem("Scene");
  Block& root = *item->field("Scenegraph")->blocks[0];
  auto addBox = [&](btVector3 at, btVector3 size, double mass) {
    Block* box = repo.addBlockToParent(
        repo.createNewBlock(TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box"), &root, item), root);
    repo.setFieldValue(*box->findField("Transform"), transformAt(at));
    repo.setFieldValue(*box->findField("Size"), Json{{"x", size.x()}, {"y", size.y()}, {"z", size.z()}});
    repo.setFieldValue(*box->findField("Mass"), mass);
    repo.setFieldValue(*box->findField("PhysicsEnabled"), true);
  };
  addBox({0, 0, 0}, {200, 1, 200}, 0);
  for (int i = 0; i < kBoxes; ++i) addBox(boxPosition(i), {1, 1, 1}, 1);
  auto graph = std::make_unique<engine::SceneGraph>(*b.engine);
  b.loop.runTask(graph->createFromScene(std::make_shared<render::Scene>(), &root, item));
  b.engine->mainSceneGraphCollection().addSceneGraph(std::move(graph));
  b.loop.poll();
  b.physics->flush();
  b.physics->start(0, -9.81, 0);
  b.physics->flush();
  physics::Timing timing;
  b.physics->setTickObserver([&](const physics::out::Data& d) { timing = d.timing; });
  const double loopCpu0 = threadCpu();
  for (auto _ : state) {
    b.physics->stepTicks(1);
    b.physics->applyResults();
  }
  state.counters["loopCpuMs"] = (threadCpu() - loopCpu0) * 1000 / double(state.iterations());
  if (b.physics->framesCalculated() != std::uint64_t(state.iterations())) state.SkipWithError("ticks went missing");
  // The worker thread's processor time: Bullet's step, and gathering results.
  state.counters["stepCpuMs"] = timing.stepCpu * 1000 / double(state.iterations());
  state.counters["collectCpuMs"] = timing.collectCpu * 1000 / double(state.iterations());
  b.physics->stop();
}

}  // namespace

BENCHMARK(DirectBulletTick)->Unit(benchmark::kMillisecond)->Iterations(kTicks)->MeasureProcessCPUTime();
BENCHMARK(BridgeTick)->Unit(benchmark::kMillisecond)->Iterations(kTicks)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
