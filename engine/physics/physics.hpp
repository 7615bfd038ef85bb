// The engine side of physics: turns the physics fields of scene nodes into
// body descriptions for the worker thread, applies the newest tick's poses
// to the nodes once a played frame, turns collisions into script events and
// answers raycasts and sweeps by request id. Runs on the loop thread; the
// Bullet world lives on the worker (worker.hpp) and is reached only by
// messages.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/pending.hpp"
#include "engine/physics/collision_matrix.hpp"
#include "engine/physics/messages.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/subsystems.hpp"

namespace q::engine {
class Engine;
class SgItem;
}  // namespace q::engine
namespace q::model {
struct FieldInstance;
}
namespace q::render {
class Object3D;
class Lines;
class Mesh;
}  // namespace q::render

namespace q::physics {

class Worker;

struct PhysicsOptions {
  bool stepMode = false;  // ticks only on stepTicks (deterministic tests)
  bool softBodies = true;
};

// What the worker made of a node: one body per node (a sub-item).
struct SubItem {
  std::string id;
  BodyDesc data;  // creation data, kept up to date by the setters
  Vec3 linearVelocity, angularVelocity;  // last reported
  // The node's Transform field and container (both live as long as the block).
  model::FieldInstance* transformField = nullptr;
  render::Object3D* container = nullptr;
  bool applied = false;  // a pose was written to the node since the body was made
  Vec3 appliedPosition;
  Quat appliedRotation;
  std::shared_ptr<render::Mesh> softMesh;
  std::vector<float> originalPositions, originalNormals;  // soft bodies, for the stop
};

class Physics final : public engine::PhysicsWorld, public engine::ScriptPhysics {
 public:
  explicit Physics(engine::Engine& engine, PhysicsOptions options = {});
  ~Physics() override;

  // ---- PhysicsWorld
  Task<void> init() override;
  void start(double gx, double gy, double gz) override;
  void stop() override;
  void pause() override;
  void resume() override;
  void applyResults() override;
  void setDebugMode(const std::string& mode) override;
  void clearDebugDrawing() override;
  Task<void> runFrames(int frames) override;
  void updateNode(engine::SgItem& node) override;
  void removeNode(engine::SgItem& node) override;
  void destroy() override;

  bool ready() const { return ready_; }
  bool running() const { return running_; }
  void userPause() override;
  void userResume() override;
  void setGravity(Vec3 g);
  void clear();

  // ---- layers
  void setCollisionMatrix(const Json& matrix);
  const CollisionMatrix& collisionMatrix() const { return matrix_; }
  // -1 (everything) for no names or names that match no layer.
  int getMaskFromLayerNames(const std::vector<std::string>& names) const;
  void setLayerNames(std::vector<std::string> names) { layerNames_ = std::move(names); }

  // ---- bodies by id (the scripts' calls)
  std::vector<std::string> bodyIds(const engine::SgItem& node) const;
  const SubItem* subItem(const std::string& bodyId) const;
  std::string resolveOwnerId(const std::string& bodyId) const;
  // The owner of the body a tick result names by handle (empty when gone).
  std::string ownerOfHandle(std::uint32_t handle) const;
  void resetBody(const std::string& id);
  void setPosition(const std::string& id, Vec3 v);
  void setRotation(const std::string& id, Quat q);
  void setVector(const std::string& id, cmd::VectorProp prop, Vec3 v);
  void setScalar(const std::string& id, cmd::ScalarProp prop, double v);
  void setFlag(const std::string& id, cmd::FlagProp prop, bool v);
  void apply(const std::string& id, cmd::ApplyKind kind, Vec3 vector, Vec3 relPos);
  void clearForces(const std::string& id);
  void disableDeactivation(const std::string& id);
  std::optional<Json> bodyCall(engine::SgItem& node, const std::string& method, const Json& args) override;
  Pending<Json> scriptQuery(const std::string& method, const Json& args) override;

  // ---- constraints and vehicles; ids are fresh GUIDs
  std::string addConstraint(const std::string& type, const Json& data);
  void removeConstraint(const std::string& id);
  std::string addVehicle(const std::string& chassisBodyId, std::vector<WheelDesc> wheels);
  void removeVehicle(const std::string& id);
  void controlVehicle(const std::string& id, cmd::VehicleControl control, const Json& wheels);
  const VehicleUpdate* vehicleState(const std::string& id) const;

  // ---- queries, answered when the worker replies
  Pending<Json> raycast(Vec3 start, Vec3 end, const std::string& type, const std::vector<std::string>& layers = {});
  Pending<Json> raycastMany(std::vector<Vec3> starts, std::vector<Vec3> ends, const std::string& type,
                            const std::vector<std::string>& layers = {});
  Pending<Json> convexSweepTest(Vec3 start, Vec3 end, const Json& shape, const std::vector<std::string>& layers = {});
  Pending<Json> convexSweepTestMany(std::vector<Vec3> starts, std::vector<Vec3> ends, const Json& shape,
                                    const std::vector<std::string>& layers = {});

  // ---- debug drawing
  std::string getDebugMode() const;
  // The line mesh "PhysicsDebugMesh" (made on first use in the main root scene).
  std::shared_ptr<render::Lines> debugMesh() const { return debugMesh_; }
  void renderDebugInfo();

  // ---- step mode and tests
  // Simulates `ticks` ticks now and takes in their results (step mode).
  void stepTicks(int ticks);
  // Waits for the worker to handle everything sent and takes in its answers.
  void flush();
  const Json& lastCollisions() const { return lastCollisions_; }
  // Sees every tick result that arrives while running (tools and tests).
  void setTickObserver(std::function<void(const out::Data&)> fn) { tickObserver_ = std::move(fn); }
  std::uint64_t framesCalculated() const { return framesCalculated_; }

 private:
  struct Shared;
  struct NodeEntry {
    engine::SgItem* node = nullptr;
    std::shared_ptr<bool> life;
    std::list<SubItem> subs;  // stable addresses: the handle slots point here
    std::string listenerKey;
    Vec3 scale{1, 1, 1};
  };
  void send(Command c);
  void shutdownWorker();
  void drain();
  void handle(Message& m);
  void takeData(out::Data& d);
  void applyData(out::Data& d);
  void writePose(engine::SgItem& node, SubItem& sub, Vec3 position, Quat rotation);
  void answer(out::QueryResult& r);
  std::optional<BodyDesc> describe(engine::SgItem& node, std::vector<float>* originalPositions,
                                   std::vector<float>* originalNormals, std::shared_ptr<render::Mesh>* softMesh);
  bool physicsEnabled(engine::SgItem& node) const;
  void addNode(engine::SgItem& node);
  void dropNode(engine::SgItem* node, bool keepListener);
  void onField(engine::SgItem* node, const std::shared_ptr<bool>& life, const std::string& field);
  void syncTransform(engine::SgItem& node);
  void restoreSoft(SubItem& sub);
  void readdAll();
  SubItem* findSub(const std::string& id);
  Pending<Json> query(Command c, std::uint64_t id);
  void finishWaitFrames();

  engine::Engine& engine_;
  PhysicsOptions options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Worker> worker_;
  Pending<void> readyPending_;
  bool ready_ = false, running_ = false, started_ = false, applying_ = false, destroyed_ = false;
  std::map<engine::SgItem*, NodeEntry> nodes_;
  std::unordered_map<std::string, engine::SgItem*> bodyMap_;  // body id -> owner node
  // Handle -> body; handles are never reused, so a late result of a removed
  // body finds an empty slot rather than another body.
  struct Slot {
    engine::SgItem* node = nullptr;
    SubItem* sub = nullptr;
  };
  std::vector<Slot> slots_{Slot{}};
  std::map<std::string, ConstraintDesc> constraintMap_;
  std::map<std::string, VehicleDesc> vehiclesMap_;
  std::map<std::string, VehicleUpdate> vehicleStates_;
  std::map<std::uint64_t, Pending<Json>> workerPromises_;
  std::set<std::uint64_t> singleRequests_;  // answered with one result, not a list
  std::uint64_t nextRequest_ = 1;
  CollisionMatrix matrix_;
  std::vector<std::string> layerNames_;
  DebugMode debugMode_ = DebugMode::Off;
  std::optional<out::Data> lastPhysicsData_;
  std::vector<Collision> pendingCollisions_;
  Json lastCollisions_ = Json::array();
  std::vector<float> debugVertices_, debugColors_, raycastVertices_, raycastColors_;
  std::shared_ptr<render::Lines> debugMesh_;
  std::uint64_t framesCalculated_ = 0;
  int waitForFramesAndStop_ = 0;
  std::optional<Pending<void>> waitStopped_;
  std::function<void(const out::Data&)> tickObserver_;
};

}  // namespace q::physics
