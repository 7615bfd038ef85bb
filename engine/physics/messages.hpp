// What the loop and the physics worker say to each other. They share no
// state: every command and every answer is one of these values, moved
// through a queue and handled in order on the receiving side.
#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/math.hpp"

namespace q::physics {

using math::Quat;
using math::Vec3;

enum class BodyKind { Rigid, Soft, Ghost };
enum class DebugMode { Off = 0, Wireframe = 1, Slider = 2, Raycast = 3 };
enum class RaycastType { AllHits, Closest };

// A collider: `type` is one of box, bbox, sphere, bsphere, cylinder,
// bcylinder, cone, capsule, mesh, customMesh, convexHull, customConvexHull.
struct ShapeDesc {
  std::string type;
  Vec3 size{1, 1, 1};
  Vec3 min, max, center, baseCenter;
  double radius = 1, height = 1;
  std::vector<float> vertices;  // triangle corners (mesh) or points (hull), xyz
};

struct BodyDesc {
  std::string id, ownerId;
  std::uint32_t handle = 0;  // the loop's slot for this body: results name it without a string
  BodyKind kind = BodyKind::Rigid;
  ShapeDesc shape;
  Vec3 position;
  Quat rotation;
  double mass = 1, margin = -1;  // margin < 0: Bullet's default
  bool isKinematic = false;
  double restitution = 0, friction = 0.5, rollingFriction = 0, spinningFriction = 0;
  Vec3 linearFactor{1, 1, 1}, angularFactor{1, 1, 1};
  Vec3 linearVelocity, angularVelocity;
  double linearDamping = 0, angularDamping = 0;
  double pressure = 0;  // soft bodies
  bool watchCollisions = false, reportContactPoints = false, filterPotentialCollisions = false;
  bool watchLinearVelocity = false, watchAngularVelocity = false, disableDeactivation = false;
  int group = 1, mask = -1;
  // Soft bodies: unique simulation nodes (xyz), triangles over them, and for
  // each node the renderer vertices it drives.
  std::vector<int> indices;
  std::vector<std::vector<int>> indexAssociation;
  std::size_t originalAttributeArrayLen = 0;
};

struct ConstraintDesc {
  std::string id, type, body1, body2;
  bool disableCollisions = false;
  Vec3 pivot1, pivot2, axis1{0, 1, 0}, axis2{0, 1, 0};
  bool useReferenceFrameA = false, useLinearReferenceFrameA = false;
  Quat quat1, quat2;
  Vec3 trans1, trans2;
};

struct WheelDesc {
  Vec3 pos;
  double radius = 0.5;
  bool isFront = false;
  double suspensionRestLength = 0.6, suspensionStiffness = 20, suspensionDamping = 2.3,
         suspensionCompression = 4.4, friction = 1000, rollInfluence = 0.1;
  double steering = 0, brakes = 0, acceleration = 0;
};

struct VehicleDesc {
  std::string id, chassis, ownerId;
  std::vector<WheelDesc> wheels;
  int group = 1, mask = -1;
};

// ---- loop -> worker
namespace cmd {
struct SetDebugMode { DebugMode mode; };
struct Reset { bool softBodies; };
struct Start {};
struct Stop {};
struct Pause { bool user; };
struct Resume { bool user; };
struct SetGravity { Vec3 g; };
struct Clear {};
struct AddBody { BodyDesc body; };
struct RemoveBody { std::string id; };
struct ResetBody { std::string id; };
struct SetTransform { std::string id; Vec3 position; Quat rotation; };
enum class VectorProp { LinearVelocity, LinearFactor, AngularVelocity, AngularFactor,
                        CentralImpulse, CentralPushImpulse, Torque };
struct SetVector { std::string id; VectorProp prop; Vec3 value; };
enum class ScalarProp { Restitution, Friction, RollingFriction, SpinningFriction, LinearDamping, AngularDamping };
struct SetScalar { std::string id; ScalarProp prop; double value; };
enum class FlagProp { WatchCollisions, ReportContactPoints, FilterPotentialCollisions,
                      WatchLinearVelocity, WatchAngularVelocity };
struct SetFlag { std::string id; FlagProp prop; bool value; };
enum class ApplyKind { Force, Impulse, PushImpulse };
struct Apply { std::string id; ApplyKind kind; Vec3 vector, relPos; };
struct ClearForces { std::string id; };
struct SetDeactivation { std::string id; bool disabled; };
struct AddConstraint { ConstraintDesc c; };
struct RemoveConstraint { std::string id; };
struct AddVehicle { VehicleDesc v; };
struct RemoveVehicle { std::string id; };
enum class VehicleControl { Steer, Brake, Accelerate };
struct ControlVehicle { std::string id; VehicleControl control; std::vector<std::pair<int, double>> wheels; };
struct Raycast { std::uint64_t requestId; std::vector<Vec3> starts, ends; RaycastType type; int mask; };
struct Sweep { std::uint64_t requestId; std::vector<Vec3> starts, ends; std::string shape; double radius; int mask; };
// Step mode: simulate exactly `ticks` ticks of 1/60 s now.
struct Step { int ticks; };
// Answered once every command before it was handled.
struct Flush { std::shared_ptr<std::promise<void>> done; };
}  // namespace cmd

using Command = std::variant<cmd::SetDebugMode, cmd::Reset, cmd::Start, cmd::Stop, cmd::Pause, cmd::Resume,
                             cmd::SetGravity, cmd::Clear, cmd::AddBody, cmd::RemoveBody, cmd::ResetBody,
                             cmd::SetTransform, cmd::SetVector, cmd::SetScalar, cmd::SetFlag, cmd::Apply,
                             cmd::ClearForces, cmd::SetDeactivation, cmd::AddConstraint, cmd::RemoveConstraint,
                             cmd::AddVehicle, cmd::RemoveVehicle, cmd::ControlVehicle, cmd::Raycast, cmd::Sweep,
                             cmd::Step, cmd::Flush>;

// ---- worker -> loop
enum class UpdateType { RigidBody, SoftBody, GhostCollision };
struct ObjectUpdate {
  std::uint32_t handle = 0;
  std::string id;  // soft bodies and ghosts (rigid bodies go by handle alone)
  UpdateType type = UpdateType::RigidBody;
  Vec3 position;
  Quat rotation;
  bool hasLinearVelocity = false, hasAngularVelocity = false;
  Vec3 linearVelocity, angularVelocity;
  std::vector<float> positions, normals;  // soft bodies, renderer order
  std::vector<std::string> bodies;        // ghost overlaps
};

struct ContactPoint {
  double distance = 0;
  Vec3 worldPos1, localPos1, worldPos2, localPos2, normal2;
};

struct Collision {
  int manifoldIndex = 0;
  std::string id1, id2;
  Vec3 velocity1, velocity2;
  int contactCount = 0;
  bool reported = false;  // contact points listed
  std::vector<ContactPoint> points;
};

struct WheelPose { Vec3 position; Quat rotation; };
struct VehicleUpdate {
  std::string id;
  double speed = 0;  // km/h
  Vec3 position;
  Quat rotation;
  std::vector<WheelPose> wheels;
};

struct Timing {
  double time = 0, timeCalculated = 0, timeLeft = 0, totalTime = 0, alpha = 0;
  // The worker thread's processor time since start: stepping, and gathering results.
  double stepCpu = 0, collectCpu = 0;
  int steps = 0;
};

namespace out {
struct Ready { bool softBodies; };
struct Fatal { std::string message; };
struct Data {
  std::vector<ObjectUpdate> objects;
  std::vector<Collision> collisions;
  std::vector<VehicleUpdate> vehicles;
  Timing timing;
};
struct Debug { std::vector<float> vertices, colors; };
struct Hit {
  bool hit = false;
  std::string object;  // owner id, empty for none
  Vec3 point, normal;
};
struct QueryResult {
  std::uint64_t requestId = 0;
  bool sweep = false;
  bool allHits = false;
  std::vector<Vec3> starts, ends;
  // One list per ray: the closest hit (one entry) or all hits.
  std::vector<std::vector<Hit>> rays;
};
struct Log { bool warning; std::string message; };
}  // namespace out

using Message = std::variant<out::Ready, out::Fatal, out::Data, out::Debug, out::QueryResult, out::Log>;

// Debug line buffers: 3,000,000 floats each, so at most 1,000,000 vertices.
constexpr std::size_t kDebugBufferFloats = 3'000'000;

}  // namespace q::physics
