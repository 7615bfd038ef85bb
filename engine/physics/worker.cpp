#include "engine/physics/worker.hpp"

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace q::physics {
namespace {

constexpr double kTick = 1.0 / 60.0;
constexpr double kPi = 3.14159265358979323846;

btVector3 bt(Vec3 v) { return {v.x, v.y, v.z}; }
btQuaternion bt(Quat q) { return {q.x, q.y, q.z, q.w}; }
Vec3 fromBt(const btVector3& v) { return {float(v.x()), float(v.y()), float(v.z())}; }
Quat fromBt(const btQuaternion& q) { return {float(q.x()), float(q.y()), float(q.z()), float(q.w())}; }

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

const char* commandName(std::size_t index) {
  static const char* names[] = {"setDebugMode", "reset", "start", "stop", "pause", "resume", "setGravity", "clear",
                                "addBody", "removeBody", "resetBody", "setTransform", "setVector", "setScalar",
                                "setFlag", "apply", "clearForces", "setDeactivation", "addConstraint",
                                "removeConstraint", "addVehicle", "removeVehicle", "controlVehicle", "raycast",
                                "convexSweepTest", "step", "flush"};
  return index < std::size(names) ? names[index] : "unknown";
}

class DebugDrawer : public btIDebugDraw {
 public:
  std::vector<float> vertices, colors;
  int mode = 0;
  void drawLine(const btVector3& from, const btVector3& to, const btVector3& color) override {
    // Preallocated to the limit; lines past it are not drawn.
    if (vertices.size() + 6 > kDebugBufferFloats) return;
    vertices.insert(vertices.end(), {float(from.x()), float(from.y()), float(from.z()), float(to.x()),
                                     float(to.y()), float(to.z())});
    colors.insert(colors.end(), {float(color.x()), float(color.y()), float(color.z()), float(color.x()),
                                 float(color.y()), float(color.z())});
  }
  void drawContactPoint(const btVector3& p, const btVector3& normal, btScalar, int, const btVector3& color) override {
    drawLine(p, p + normal * 0.1f, color);
  }
  void reportErrorWarning(const char*) override {}
  void draw3dText(const btVector3&, const char*) override {}
  void setDebugMode(int m) override { mode = m; }
  int getDebugMode() const override { return mode; }
};

// Wheel rays that honour the vehicle's group and mask (the mask drops bit 0
// so that the rays never hit the vehicle's own chassis).
class FilteredRaycaster : public btVehicleRaycaster {
 public:
  FilteredRaycaster(btDynamicsWorld* world, int group, int mask) : world_(world), group_(group), mask_(mask) {}
  void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override {
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    cb.m_collisionFilterGroup = group_;
    cb.m_collisionFilterMask = mask_;
    world_->rayTest(from, to, cb);
    if (!cb.hasHit()) return nullptr;
    const btRigidBody* body = btRigidBody::upcast(cb.m_collisionObject);
    if (!body || !body->hasContactResponse()) return nullptr;
    result.m_hitPointInWorld = cb.m_hitPointWorld;
    result.m_hitNormalInWorld = cb.m_hitNormalWorld.normalized();
    result.m_distFraction = cb.m_closestHitFraction;
    return const_cast<btRigidBody*>(body);
  }

 private:
  btDynamicsWorld* world_;
  int group_, mask_;
};

}  // namespace

// The Bullet world and everything in it. Lives on the worker thread only.
class World {
 public:
  World(WorkerOptions options, Worker::Sink& sink) : options_(options), sink_(sink) { build(options.softBodies); }
  ~World() { teardown(); }

  void handle(Command& c);
  // One timed tick: the wall time since the last one, in at most 10 steps.
  void tick(double elapsed, int maxSteps);
  bool stepping() const { return running_ && !paused_ && !userPaused_; }

 private:
  struct Entry {
    BodyDesc desc;
    std::unique_ptr<btTriangleMesh> mesh;
    std::unique_ptr<btCollisionShape> shape;
    std::unique_ptr<btDefaultMotionState> motion;
    std::unique_ptr<btRigidBody> rigid;
    std::unique_ptr<btPairCachingGhostObject> ghost;
    std::unique_ptr<btSoftBody> soft;
    bool drivenByVehicle = false;
    bool reportedAwake = true;
    btCollisionObject* object() const {
      if (rigid) return rigid.get();
      if (ghost) return ghost.get();
      return soft.get();
    }
  };
  struct Constraint {
    std::unique_ptr<btTypedConstraint> c;
  };
  struct Vehicle {
    VehicleDesc desc;
    std::unique_ptr<FilteredRaycaster> raycaster;
    std::unique_ptr<btRaycastVehicle> vehicle;
    Entry* chassis = nullptr;
  };

  void build(bool soft);
  void teardown();
  void clearObjects();
  void log(bool warning, std::string message) { sink_(out::Log{warning, std::move(message)}); }
  Entry* find(const std::string& id, bool quiet = false) {
    auto it = bodies_.find(id);
    if (it != bodies_.end()) return it->second.get();
    if (!quiet) log(true, "[PHYSICS] Body to send message to not found!");
    return nullptr;
  }
  std::unique_ptr<btCollisionShape> makeShape(const BodyDesc& d, std::unique_ptr<btTriangleMesh>& mesh);
  void addBody(BodyDesc d);
  void addRigid(std::unique_ptr<Entry> e);
  void addGhost(std::unique_ptr<Entry> e);
  void addSoft(std::unique_ptr<Entry> e);
  void removeBody(const std::string& id);
  void removeConstraintsOf(const Entry* e);
  void addConstraint(const ConstraintDesc& c);
  void addVehicle(const VehicleDesc& v);
  void removeVehicle(const std::string& id);
  void raycast(const cmd::Raycast& r);
  void sweep(const cmd::Sweep& s);
  void collect(const Timing& timing);
  void collectCollisions(out::Data& data);
  void postDebug();

  WorkerOptions options_;
  Worker::Sink& sink_;
  bool softWorld_ = false;
  std::unique_ptr<btCollisionConfiguration> config_;
  std::unique_ptr<btCollisionDispatcher> dispatcher_;
  std::unique_ptr<btBroadphaseInterface> broadphase_;
  std::unique_ptr<btSequentialImpulseConstraintSolver> solver_;
  std::unique_ptr<btGhostPairCallback> ghostCallback_;
  std::unique_ptr<btDiscreteDynamicsWorld> world_;
  btSoftRigidDynamicsWorld* softWorld() { return softWorld_ ? static_cast<btSoftRigidDynamicsWorld*>(world_.get()) : nullptr; }
  std::unordered_map<std::string, std::unique_ptr<Entry>> bodies_;
  std::map<std::string, Constraint> constraints_;
  std::map<std::string, Vehicle> vehicles_;
  DebugDrawer debug_;
  Vec3 gravity_{0, -9.81f, 0};
  bool running_ = false, paused_ = false, userPaused_ = false;
  double clock_ = 0, totalTime_ = 0, stepCpu_ = 0, collectCpu_ = 0;
  // Reused for every message instead of allocating.
  btTransform tmpTransform_;
};

void World::build(bool soft) {
  softWorld_ = soft;
  if (soft)
    config_ = std::make_unique<btSoftBodyRigidBodyCollisionConfiguration>();
  else
    config_ = std::make_unique<btDefaultCollisionConfiguration>();
  dispatcher_ = std::make_unique<btCollisionDispatcher>(config_.get());
  btGImpactCollisionAlgorithm::registerAlgorithm(dispatcher_.get());
  broadphase_ = std::make_unique<btDbvtBroadphase>();
  solver_ = std::make_unique<btSequentialImpulseConstraintSolver>();
  ghostCallback_ = std::make_unique<btGhostPairCallback>();
  broadphase_->getOverlappingPairCache()->setInternalGhostPairCallback(ghostCallback_.get());
  if (soft) {
    auto* w = new btSoftRigidDynamicsWorld(dispatcher_.get(), broadphase_.get(), solver_.get(), config_.get());
    world_.reset(w);
    auto& info = w->getWorldInfo();
    info.m_dispatcher = dispatcher_.get();
    info.m_broadphase = broadphase_.get();
    info.m_sparsesdf.Initialize();
    log(false, "[PHYSICS] Soft rigid dynamics world created.");
  } else {
    world_ = std::make_unique<btDiscreteDynamicsWorld>(dispatcher_.get(), broadphase_.get(), solver_.get(),
                                                       config_.get());
    log(false, "[PHYSICS] Discrete dynamics world created.");
  }
  world_->setDebugDrawer(&debug_);
  world_->setGravity(bt(gravity_));
  if (auto* sw = softWorld()) sw->getWorldInfo().m_gravity = bt(gravity_);
}

void World::clearObjects() {
  if (!world_) return;
  for (auto& [id, c] : constraints_) world_->removeConstraint(c.c.get());
  constraints_.clear();
  for (auto& [id, v] : vehicles_) world_->removeAction(v.vehicle.get());
  vehicles_.clear();
  for (auto& [id, e] : bodies_) {
    if (e->rigid) world_->removeRigidBody(e->rigid.get());
    else if (e->soft) softWorld()->removeSoftBody(e->soft.get());
    else if (e->ghost) world_->removeCollisionObject(e->ghost.get());
  }
  bodies_.clear();
  if (auto* sw = softWorld()) sw->getWorldInfo().m_sparsesdf.Reset();
}

void World::teardown() {
  clearObjects();
  world_.reset();
  ghostCallback_.reset();
  solver_.reset();
  broadphase_.reset();
  dispatcher_.reset();
  config_.reset();
}

std::unique_ptr<btCollisionShape> World::makeShape(const BodyDesc& d, std::unique_ptr<btTriangleMesh>& mesh) {
  const ShapeDesc& s = d.shape;
  auto hull = [](const std::vector<btVector3>& points) {
    auto h = std::make_unique<btConvexHullShape>();
    for (auto& p : points) h->addPoint(p, false);
    h->recalcLocalAabb();
    return h;
  };
  if (s.type == "box") return std::make_unique<btBoxShape>(bt(s.size) * 0.5f);
  if (s.type == "bbox") {
    std::vector<btVector3> pts;
    for (int i = 0; i < 8; ++i)
      pts.emplace_back(i & 1 ? s.max.x : s.min.x, i & 2 ? s.max.y : s.min.y, i & 4 ? s.max.z : s.min.z);
    return hull(pts);
  }
  if (s.type == "sphere") return std::make_unique<btSphereShape>(btScalar(s.radius));
  if (s.type == "bsphere") {
    std::vector<btVector3> pts;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) {
        double polar = i * kPi / 20, az = j * 2 * kPi / 20;
        pts.push_back(bt(s.center) + btVector3(btScalar(std::sin(polar) * std::cos(az)), btScalar(std::cos(polar)),
                                               btScalar(std::sin(polar) * std::sin(az))) *
                                         btScalar(s.radius));
      }
    return hull(pts);
  }
  if (s.type == "cylinder")
    return std::make_unique<btCylinderShape>(btVector3(btScalar(s.radius), btScalar(s.height / 2), btScalar(s.radius)));
  if (s.type == "bcylinder") {
    std::vector<btVector3> pts;
    for (int top = 0; top < 2; ++top)
      for (int j = 0; j < 20; ++j) {
        double a = j * 2 * kPi / 20;
        pts.push_back(bt(s.baseCenter) + btVector3(btScalar(std::cos(a) * s.radius), btScalar(top * s.height),
                                                   btScalar(std::sin(a) * s.radius)));
      }
    return hull(pts);
  }
  if (s.type == "cone") return std::make_unique<btConeShape>(btScalar(s.radius), btScalar(s.height));
  if (s.type == "capsule")
    return std::make_unique<btCapsuleShape>(btScalar(s.radius), btScalar(std::max(0.0, s.height - 2 * s.radius)));
  if (s.type == "mesh" || s.type == "customMesh") {
    if (s.vertices.empty() || s.vertices.size() % 9 != 0)
      throw std::runtime_error("To add a mesh rigid body, vertices needs to be an array and have non-zero length");
    mesh = std::make_unique<btTriangleMesh>();
    const auto& v = s.vertices;
    for (std::size_t i = 0; i + 8 < v.size(); i += 9)
      mesh->addTriangle({v[i], v[i + 1], v[i + 2]}, {v[i + 3], v[i + 4], v[i + 5]}, {v[i + 6], v[i + 7], v[i + 8]});
    if (d.mass != 0) {
      auto g = std::make_unique<btGImpactMeshShape>(mesh.get());
      g->updateBound();
      return g;
    }
    return std::make_unique<btBvhTriangleMeshShape>(mesh.get(), true);
  }
  if (s.type == "convexHull" || s.type == "customConvexHull") {
    if (s.vertices.size() < 3) throw std::runtime_error("A convex hull needs at least one point");
    std::vector<btVector3> pts;
    for (std::size_t i = 0; i + 2 < s.vertices.size(); i += 3)
      pts.emplace_back(s.vertices[i], s.vertices[i + 1], s.vertices[i + 2]);
    return hull(pts);
  }
  return nullptr;
}

void World::addBody(BodyDesc d) {
  if (bodies_.count(d.id)) removeBody(d.id);
  auto e = std::make_unique<Entry>();
  e->desc = std::move(d);
  if (e->desc.kind == BodyKind::Soft) return addSoft(std::move(e));
  e->shape = makeShape(e->desc, e->mesh);
  if (!e->shape) {
    log(true, "[PHYSICS] Unknown shape: " + e->desc.shape.type);
    return;
  }
  if (e->desc.kind == BodyKind::Ghost) return addGhost(std::move(e));
  addRigid(std::move(e));
}

void World::addRigid(std::unique_ptr<Entry> e) {
  const BodyDesc& d = e->desc;
  tmpTransform_.setIdentity();
  tmpTransform_.setOrigin(bt(d.position));
  tmpTransform_.setRotation(bt(d.rotation));
  const btScalar mass = d.isKinematic ? 0 : btScalar(d.mass);
  btVector3 inertia(0, 0, 0);
  if (mass != 0) e->shape->calculateLocalInertia(mass, inertia);
  if (d.margin >= 0) e->shape->setMargin(btScalar(d.margin));
  e->motion = std::make_unique<btDefaultMotionState>(tmpTransform_);
  btRigidBody::btRigidBodyConstructionInfo info(mass, e->motion.get(), e->shape.get(), inertia);
  e->rigid = std::make_unique<btRigidBody>(info);
  auto* body = e->rigid.get();
  if (d.isKinematic) body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
  body->setRestitution(btScalar(d.restitution));
  body->setFriction(btScalar(d.friction));
  body->setRollingFriction(btScalar(d.rollingFriction));
  body->setSpinningFriction(btScalar(d.spinningFriction));
  body->setLinearFactor(bt(d.linearFactor));
  body->setAngularFactor(bt(d.angularFactor));
  if (mass != 0) {
    body->setLinearVelocity(bt(d.linearVelocity));
    body->setAngularVelocity(bt(d.angularVelocity));
  }
  body->setDamping(btScalar(d.linearDamping), btScalar(d.angularDamping));
  if (d.disableDeactivation || d.isKinematic) body->setActivationState(DISABLE_DEACTIVATION);
  body->setUserPointer(e.get());
  world_->addRigidBody(body, d.group, d.mask);
  bodies_[d.id] = std::move(e);
}

void World::addGhost(std::unique_ptr<Entry> e) {
  const BodyDesc& d = e->desc;
  e->ghost = std::make_unique<btPairCachingGhostObject>();
  tmpTransform_.setIdentity();
  tmpTransform_.setOrigin(bt(d.position));
  tmpTransform_.setRotation(bt(d.rotation));
  e->ghost->setWorldTransform(tmpTransform_);
  e->ghost->setCollisionShape(e->shape.get());
  e->ghost->setCollisionFlags(e->ghost->getCollisionFlags() | btCollisionObject::CF_NO_CONTACT_RESPONSE);
  e->ghost->setUserPointer(e.get());
  world_->addCollisionObject(e->ghost.get(), d.group, d.mask);
  bodies_[d.id] = std::move(e);
}

void World::addSoft(std::unique_ptr<Entry> e) {
  auto* sw = softWorld();
  if (!sw) {
    log(true, "Cannot add soft body since we do not have a SoftRigidDynamicsWorld.");
    return;
  }
  const BodyDesc& d = e->desc;
  const auto& v = d.shape.vertices;
  if (v.size() < 9 || v.size() % 3 || d.indices.size() < 3 || d.indices.size() % 3)
    throw std::runtime_error("A soft body needs vertices and triangles");
  const int nodes = int(v.size() / 3);
  for (int i : d.indices)
    if (i < 0 || i >= nodes) throw std::runtime_error("A soft body's triangle index is out of range");
  std::vector<btScalar> verts(v.begin(), v.end());
  btSoftBody* raw = btSoftBodyHelpers::CreateFromTriMesh(sw->getWorldInfo(), verts.data(), d.indices.data(),
                                                         int(d.indices.size() / 3), true);
  e->soft.reset(raw);
  auto& cfg = raw->m_cfg;
  cfg.viterations = 40;
  cfg.piterations = 40;
  cfg.collisions = 0x11;
  cfg.kDF = 0.1f;
  cfg.kDP = 0.01f;
  if (d.pressure != 0) cfg.kPR = btScalar(d.pressure);
  raw->m_materials[0]->m_kLST = 0.9f;
  raw->m_materials[0]->m_kAST = 0.9f;
  if (d.mass != 0) raw->setTotalMass(btScalar(d.mass), false);
  if (d.margin >= 0) raw->getCollisionShape()->setMargin(btScalar(d.margin));
  if (d.disableDeactivation) raw->setActivationState(DISABLE_DEACTIVATION);
  raw->setUserPointer(e.get());
  sw->addSoftBody(raw, d.group, d.mask);
  bodies_[d.id] = std::move(e);
}

void World::removeConstraintsOf(const Entry* e) {
  for (auto it = constraints_.begin(); it != constraints_.end();) {
    auto* c = it->second.c.get();
    if (&c->getRigidBodyA() == e->rigid.get() || &c->getRigidBodyB() == e->rigid.get()) {
      world_->removeConstraint(c);
      it = constraints_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = vehicles_.begin(); it != vehicles_.end();) {
    if (it->second.chassis == e) {
      world_->removeAction(it->second.vehicle.get());
      it = vehicles_.erase(it);
    } else {
      ++it;
    }
  }
}

void World::removeBody(const std::string& id) {
  Entry* e = find(id);
  if (!e) return;
  if (e->rigid) {
    removeConstraintsOf(e);
    world_->removeRigidBody(e->rigid.get());
  } else if (e->soft) {
    softWorld()->removeSoftBody(e->soft.get());
  } else if (e->ghost) {
    world_->removeCollisionObject(e->ghost.get());
  }
  bodies_.erase(id);
}

void World::addConstraint(const ConstraintDesc& c) {
  Entry* a = find(c.body1, true);
  Entry* b = find(c.body2, true);
  if (!a || !b || !a->rigid || !b->rigid) return;
  auto frame = [](Quat q, Vec3 t) { return btTransform(bt(q), bt(t)); };
  std::unique_ptr<btTypedConstraint> made;
  if (c.type == "pointToPoint")
    made = std::make_unique<btPoint2PointConstraint>(*a->rigid, *b->rigid, bt(c.pivot1), bt(c.pivot2));
  else if (c.type == "hinge")
    made = std::make_unique<btHingeConstraint>(*a->rigid, *b->rigid, bt(c.pivot1), bt(c.pivot2), bt(c.axis1),
                                                bt(c.axis2), c.useReferenceFrameA);
  else if (c.type == "slider")
    made = std::make_unique<btSliderConstraint>(*a->rigid, *b->rigid, frame(c.quat1, c.trans1),
                                                 frame(c.quat2, c.trans2), c.useLinearReferenceFrameA);
  else if (c.type == "coneTwist")
    made = std::make_unique<btConeTwistConstraint>(*a->rigid, *b->rigid, frame(c.quat1, c.trans1),
                                                    frame(c.quat2, c.trans2));
  if (!made) return;
  if (auto old = constraints_.find(c.id); old != constraints_.end()) world_->removeConstraint(old->second.c.get());
  world_->addConstraint(made.get(), c.disableCollisions);
  constraints_[c.id].c = std::move(made);
}

void World::addVehicle(const VehicleDesc& v) {
  Entry* chassis = find(v.chassis, true);
  if (!chassis || !chassis->rigid) {
    log(true, "Chassis for vehicle not found: " + v.chassis);
    return;
  }
  removeVehicle(v.id);
  Vehicle& out = vehicles_[v.id];
  out.desc = v;
  out.chassis = chassis;
  out.raycaster = std::make_unique<FilteredRaycaster>(world_.get(), v.group, v.mask & ~1);
  btRaycastVehicle::btVehicleTuning tuning;
  out.vehicle = std::make_unique<btRaycastVehicle>(tuning, chassis->rigid.get(), out.raycaster.get());
  out.vehicle->setCoordinateSystem(0, 1, 2);
  chassis->rigid->setActivationState(DISABLE_DEACTIVATION);
  for (const WheelDesc& w : v.wheels) {
    btWheelInfo& info = out.vehicle->addWheel(bt(w.pos), {0, -1, 0}, {-1, 0, 0}, btScalar(w.suspensionRestLength),
                                              btScalar(w.radius), tuning, w.isFront);
    info.m_suspensionStiffness = btScalar(w.suspensionStiffness);
    info.m_wheelsDampingRelaxation = btScalar(w.suspensionDamping);
    info.m_wheelsDampingCompression = btScalar(w.suspensionCompression);
    info.m_frictionSlip = btScalar(w.friction);
    info.m_rollInfluence = btScalar(w.rollInfluence);
  }
  for (int i = 0; i < int(v.wheels.size()); ++i) {
    out.vehicle->setSteeringValue(btScalar(v.wheels[i].steering), i);
    out.vehicle->setBrake(btScalar(v.wheels[i].brakes), i);
    out.vehicle->applyEngineForce(btScalar(v.wheels[i].acceleration), i);
  }
  world_->addAction(out.vehicle.get());
  // The vehicle reports the chassis from now on.
  chassis->drivenByVehicle = true;
}

void World::removeVehicle(const std::string& id) {
  auto it = vehicles_.find(id);
  if (it == vehicles_.end()) return;
  world_->removeAction(it->second.vehicle.get());
  if (it->second.chassis) it->second.chassis->drivenByVehicle = false;
  vehicles_.erase(it);
}

void World::raycast(const cmd::Raycast& r) {
  out::QueryResult res;
  res.requestId = r.requestId;
  res.allHits = r.type == RaycastType::AllHits;
  res.starts = r.starts;
  res.ends = r.ends;
  auto ownerOf = [](const btCollisionObject* o) {
    auto* e = o ? static_cast<const Entry*>(o->getUserPointer()) : nullptr;
    return e ? e->desc.ownerId : std::string();
  };
  for (std::size_t i = 0; i < r.starts.size() && i < r.ends.size(); ++i) {
    btVector3 from = bt(r.starts[i]), to = bt(r.ends[i]);
    std::vector<out::Hit> hits;
    if (r.type == RaycastType::Closest) {
      btCollisionWorld::ClosestRayResultCallback cb(from, to);
      cb.m_collisionFilterGroup = -1;
      cb.m_collisionFilterMask = r.mask;
      world_->rayTest(from, to, cb);
      if (cb.hasHit())
        hits.push_back({true, ownerOf(cb.m_collisionObject), fromBt(cb.m_hitPointWorld), fromBt(cb.m_hitNormalWorld)});
    } else {
      btCollisionWorld::AllHitsRayResultCallback cb(from, to);
      cb.m_collisionFilterGroup = -1;
      cb.m_collisionFilterMask = r.mask;
      world_->rayTest(from, to, cb);
      for (int k = 0; k < cb.m_collisionObjects.size(); ++k)
        hits.push_back({true, ownerOf(cb.m_collisionObjects[k]), fromBt(cb.m_hitPointWorld[k]),
                        fromBt(cb.m_hitNormalWorld[k])});
    }
    res.rays.push_back(std::move(hits));
  }
  sink_(std::move(res));
}

void World::sweep(const cmd::Sweep& s) {
  out::QueryResult res;
  res.requestId = s.requestId;
  res.sweep = true;
  res.starts = s.starts;
  res.ends = s.ends;
  const bool known = s.shape == "Sphere";
  if (!known) log(true, "Convex sweep shape type unknown: " + s.shape);
  btSphereShape sphere(btScalar(s.radius > 0 ? s.radius : 1));
  for (std::size_t i = 0; i < s.starts.size() && i < s.ends.size(); ++i) {
    std::vector<out::Hit> hits;
    if (known && s.starts[i] != s.ends[i]) {
      btTransform from(btQuaternion::getIdentity(), bt(s.starts[i])), to(btQuaternion::getIdentity(), bt(s.ends[i]));
      btCollisionWorld::ClosestConvexResultCallback cb(from.getOrigin(), to.getOrigin());
      cb.m_collisionFilterGroup = -1;
      cb.m_collisionFilterMask = s.mask;
      world_->convexSweepTest(&sphere, from, to, cb);
      if (cb.hasHit()) {
        auto* e = static_cast<const Entry*>(cb.m_hitCollisionObject->getUserPointer());
        hits.push_back({true, e ? e->desc.ownerId : std::string(), fromBt(cb.m_hitPointWorld),
                        fromBt(cb.m_hitNormalWorld)});
      }
    }
    res.rays.push_back(std::move(hits));
  }
  sink_(std::move(res));
}

void World::tick(double elapsed, int maxSteps) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = threadCpu();
  int steps = world_->stepSimulation(btScalar(elapsed), maxSteps, btScalar(kTick));
  const double cpu1 = threadCpu();
  stepCpu_ += cpu1 - cpu0;
  clock_ += elapsed;
  Timing t;
  t.time = clock_;
  t.steps = steps;
  t.timeCalculated = steps * kTick;
  t.timeLeft = std::max(0.0, elapsed - t.timeCalculated);
  t.alpha = t.timeLeft * 60;
  t.stepCpu = stepCpu_;
  t.collectCpu = collectCpu_;
  collect(t);
  collectCpu_ += threadCpu() - cpu1;
  totalTime_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (debug_.mode) postDebug();
}

void World::collect(const Timing& timing) {
  out::Data data;
  data.timing = timing;
  data.timing.totalTime = totalTime_;
  const auto& objects = world_->getCollisionObjectArray();
  data.objects.reserve(objects.size());
  for (int i = 0; i < objects.size(); ++i) {
    const btCollisionObject* o = objects[i];
    auto* e = static_cast<const Entry*>(o->getUserPointer());
    if (!e) continue;
    if (e->rigid) {
      // Static, kinematic and vehicle-driven bodies are the loop's to move.
      if (e->rigid->isStaticOrKinematicObject() || e->drivenByVehicle) continue;
      // A sleeping body keeps the pose it was last reported with.
      const bool awake = e->rigid->isActive();
      if (!awake && !e->reportedAwake) continue;
      const_cast<Entry*>(e)->reportedAwake = awake;
      ObjectUpdate u;
      u.handle = e->desc.handle;
      // The body's own transform: the motion state's is interpolated and
      // trails a step behind when ticks land exactly on the fixed step.
      const btTransform& tr = e->rigid->getWorldTransform();
      u.position = fromBt(tr.getOrigin());
      u.rotation = fromBt(tr.getRotation());
      if (e->desc.watchLinearVelocity) {
        u.hasLinearVelocity = true;
        u.linearVelocity = fromBt(e->rigid->getLinearVelocity());
      }
      if (e->desc.watchAngularVelocity) {
        u.hasAngularVelocity = true;
        u.angularVelocity = fromBt(e->rigid->getAngularVelocity());
      }
      data.objects.push_back(std::move(u));
    } else if (e->soft) {
      ObjectUpdate u;
      u.handle = e->desc.handle;
      u.id = e->desc.id;
      u.type = UpdateType::SoftBody;
      u.positions.assign(e->desc.originalAttributeArrayLen, 0.f);
      u.normals.assign(e->desc.originalAttributeArrayLen, 0.f);
      auto& nodes = e->soft->m_nodes;
      for (int n = 0; n < nodes.size() && n < int(e->desc.indexAssociation.size()); ++n)
        for (int at : e->desc.indexAssociation[n]) {
          std::size_t k = std::size_t(at) * 3;
          if (k + 2 >= u.positions.size()) continue;
          for (int c = 0; c < 3; ++c) {
            u.positions[k + c] = float(nodes[n].m_x[c]);
            u.normals[k + c] = float(nodes[n].m_n[c]);
          }
        }
      data.objects.push_back(std::move(u));
    } else if (e->ghost) {
      const int n = e->ghost->getNumOverlappingObjects();
      if (n == 0) continue;
      ObjectUpdate u;
      u.handle = e->desc.handle;
      u.id = e->desc.id;
      u.type = UpdateType::GhostCollision;
      for (int k = 0; k < n; ++k) {
        auto* other = e->ghost->getOverlappingObject(k);
        auto* oe = static_cast<const Entry*>(other->getUserPointer());
        if (oe && oe->rigid) u.bodies.push_back(oe->desc.id);
      }
      data.objects.push_back(std::move(u));
    }
  }
  for (auto& [id, v] : vehicles_) {
    VehicleUpdate u;
    u.id = id;
    u.speed = v.vehicle->getCurrentSpeedKmHour();
    const btTransform& tr = v.chassis->rigid->getWorldTransform();
    u.position = fromBt(tr.getOrigin());
    u.rotation = fromBt(tr.getRotation());
    for (int w = 0; w < v.vehicle->getNumWheels(); ++w) {
      v.vehicle->updateWheelTransform(w, true);
      const btTransform& wt = v.vehicle->getWheelTransformWS(w);
      u.wheels.push_back({fromBt(wt.getOrigin()), fromBt(wt.getRotation())});
    }
    data.vehicles.push_back(std::move(u));
  }
  try {
    collectCollisions(data);
  } catch (const std::exception& ex) {
    log(false, std::string("[PHYSICS] Error processing collisions: ") + ex.what());
  }
  sink_(std::move(data));
}

void World::collectCollisions(out::Data& data) {
  const int manifolds = dispatcher_->getNumManifolds();
  for (int i = 0; i < manifolds; ++i) {
    btPersistentManifold* m = dispatcher_->getManifoldByIndexInternal(i);
    auto* a = static_cast<const Entry*>(m->getBody0()->getUserPointer());
    auto* b = static_cast<const Entry*>(m->getBody1()->getUserPointer());
    if (!a || !b) continue;
    if (!a->desc.watchCollisions && !b->desc.watchCollisions) continue;
    const int contacts = m->getNumContacts();
    if (contacts == 0 && a->desc.filterPotentialCollisions && b->desc.filterPotentialCollisions) continue;
    Collision c;
    c.manifoldIndex = i;
    c.id1 = a->desc.id;
    c.id2 = b->desc.id;
    if (a->rigid) c.velocity1 = fromBt(a->rigid->getLinearVelocity());
    if (b->rigid) c.velocity2 = fromBt(b->rigid->getLinearVelocity());
    c.contactCount = contacts;
    c.reported = a->desc.reportContactPoints || b->desc.reportContactPoints;
    if (c.reported)
      for (int k = 0; k < contacts; ++k) {
        const btManifoldPoint& p = m->getContactPoint(k);
        c.points.push_back({p.getDistance(), fromBt(p.getPositionWorldOnA()), fromBt(p.m_localPointA),
                            fromBt(p.getPositionWorldOnB()), fromBt(p.m_localPointB), fromBt(p.m_normalWorldOnB)});
      }
    data.collisions.push_back(std::move(c));
  }
}

void World::postDebug() {
  debug_.vertices.clear();
  debug_.colors.clear();
  debug_.vertices.reserve(kDebugBufferFloats);
  debug_.colors.reserve(kDebugBufferFloats);
  world_->debugDrawWorld();
  sink_(out::Debug{debug_.vertices, debug_.colors});
}

void World::handle(Command& command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::SetDebugMode>) {
          // Raycast lines are drawn by the loop; the world draws nothing then.
          int m = c.mode == DebugMode::Wireframe ? btIDebugDraw::DBG_DrawWireframe
                  : c.mode == DebugMode::Slider  ? btIDebugDraw::DBG_DrawAabb
                                                 : 0;
          debug_.setDebugMode(m);
        } else if constexpr (std::is_same_v<T, cmd::Reset>) {
          teardown();
          build(c.softBodies);
          running_ = paused_ = userPaused_ = false;
        } else if constexpr (std::is_same_v<T, cmd::Start>) {
          running_ = true;
          paused_ = userPaused_ = false;
          clock_ = totalTime_ = stepCpu_ = collectCpu_ = 0;
        } else if constexpr (std::is_same_v<T, cmd::Stop>) {
          running_ = paused_ = userPaused_ = false;
        } else if constexpr (std::is_same_v<T, cmd::Pause>) {
          if (running_) (c.user ? userPaused_ : paused_) = true;
        } else if constexpr (std::is_same_v<T, cmd::Resume>) {
          if (running_) (c.user ? userPaused_ : paused_) = false;
        } else if constexpr (std::is_same_v<T, cmd::SetGravity>) {
          gravity_ = c.g;
          world_->setGravity(bt(c.g));
          if (auto* sw = softWorld()) sw->getWorldInfo().m_gravity = bt(c.g);
        } else if constexpr (std::is_same_v<T, cmd::Clear>) {
          clearObjects();
        } else if constexpr (std::is_same_v<T, cmd::AddBody>) {
          addBody(std::move(c.body));
        } else if constexpr (std::is_same_v<T, cmd::RemoveBody>) {
          removeBody(c.id);
        } else if constexpr (std::is_same_v<T, cmd::ResetBody>) {
          if (Entry* e = find(c.id)) {
            if (e->rigid) {
              e->rigid->setLinearVelocity({0, 0, 0});
              e->rigid->setAngularVelocity({0, 0, 0});
              e->rigid->clearForces();
            }
            e->object()->activate(true);
          }
        } else if constexpr (std::is_same_v<T, cmd::SetTransform>) {
          if (Entry* e = find(c.id)) {
            tmpTransform_.setIdentity();
            tmpTransform_.setOrigin(bt(c.position));
            tmpTransform_.setRotation(bt(c.rotation));
            e->desc.position = c.position;
            e->desc.rotation = c.rotation;
            if (e->rigid) {
              e->rigid->setWorldTransform(tmpTransform_);
              e->motion->setWorldTransform(tmpTransform_);
              e->rigid->setInterpolationWorldTransform(tmpTransform_);
              e->rigid->activate(true);
            } else if (e->ghost) {
              e->ghost->setWorldTransform(tmpTransform_);
            }
            if (!e->soft) world_->updateSingleAabb(e->object());
          }
        } else if constexpr (std::is_same_v<T, cmd::SetVector>) {
          Entry* e = find(c.id);
          if (!e || !e->rigid) return;
          auto* b = e->rigid.get();
          const btVector3 v = bt(c.value);
          switch (c.prop) {
            case cmd::VectorProp::LinearVelocity: b->setLinearVelocity(v); break;
            case cmd::VectorProp::LinearFactor: b->setLinearFactor(v); break;
            case cmd::VectorProp::AngularVelocity: b->setAngularVelocity(v); break;
            case cmd::VectorProp::AngularFactor: b->setAngularFactor(v); break;
            case cmd::VectorProp::CentralImpulse: b->applyCentralImpulse(v); break;
            case cmd::VectorProp::CentralPushImpulse: b->applyCentralPushImpulse(v); break;
            case cmd::VectorProp::Torque: b->applyTorque(v); break;
          }
          b->activate(true);
        } else if constexpr (std::is_same_v<T, cmd::SetScalar>) {
          Entry* e = find(c.id);
          if (!e) return;
          auto* o = e->object();
          const btScalar v = btScalar(c.value);
          switch (c.prop) {
            case cmd::ScalarProp::Restitution: o->setRestitution(v); break;
            case cmd::ScalarProp::Friction: o->setFriction(v); break;
            case cmd::ScalarProp::RollingFriction: o->setRollingFriction(v); break;
            case cmd::ScalarProp::SpinningFriction: o->setSpinningFriction(v); break;
            case cmd::ScalarProp::LinearDamping:
              e->desc.linearDamping = c.value;
              if (e->rigid) e->rigid->setDamping(v, e->rigid->getAngularDamping());
              break;
            case cmd::ScalarProp::AngularDamping:
              e->desc.angularDamping = c.value;
              if (e->rigid) e->rigid->setDamping(e->rigid->getLinearDamping(), v);
              break;
          }
        } else if constexpr (std::is_same_v<T, cmd::SetFlag>) {
          Entry* e = find(c.id);
          if (!e) return;
          auto& d = e->desc;
          switch (c.prop) {
            case cmd::FlagProp::WatchCollisions: d.watchCollisions = c.value; break;
            case cmd::FlagProp::ReportContactPoints: d.reportContactPoints = c.value; break;
            case cmd::FlagProp::FilterPotentialCollisions: d.filterPotentialCollisions = c.value; break;
            case cmd::FlagProp::WatchLinearVelocity: d.watchLinearVelocity = c.value; break;
            case cmd::FlagProp::WatchAngularVelocity: d.watchAngularVelocity = c.value; break;
          }
        } else if constexpr (std::is_same_v<T, cmd::Apply>) {
          Entry* e = find(c.id);
          if (!e || !e->rigid) return;
          auto* b = e->rigid.get();
          switch (c.kind) {
            case cmd::ApplyKind::Force: b->applyForce(bt(c.vector), bt(c.relPos)); break;
            case cmd::ApplyKind::Impulse: b->applyImpulse(bt(c.vector), bt(c.relPos)); break;
            case cmd::ApplyKind::PushImpulse: b->applyPushImpulse(bt(c.vector), bt(c.relPos)); break;
          }
          b->activate(true);
        } else if constexpr (std::is_same_v<T, cmd::ClearForces>) {
          if (Entry* e = find(c.id); e && e->rigid) e->rigid->clearForces();
        } else if constexpr (std::is_same_v<T, cmd::SetDeactivation>) {
          if (Entry* e = find(c.id)) {
            if (c.disabled) e->object()->setActivationState(DISABLE_DEACTIVATION);
            else e->object()->forceActivationState(ACTIVE_TAG);
          }
        } else if constexpr (std::is_same_v<T, cmd::AddConstraint>) {
          addConstraint(c.c);
        } else if constexpr (std::is_same_v<T, cmd::RemoveConstraint>) {
          if (auto it = constraints_.find(c.id); it != constraints_.end()) {
            world_->removeConstraint(it->second.c.get());
            constraints_.erase(it);
          }
        } else if constexpr (std::is_same_v<T, cmd::AddVehicle>) {
          addVehicle(c.v);
        } else if constexpr (std::is_same_v<T, cmd::RemoveVehicle>) {
          removeVehicle(c.id);
        } else if constexpr (std::is_same_v<T, cmd::ControlVehicle>) {
          auto it = vehicles_.find(c.id);
          if (it == vehicles_.end()) {
            log(true, "[PHYSICS] Vehicle to send message to not found!");
            return;
          }
          auto* v = it->second.vehicle.get();
          for (auto [index, value] : c.wheels) {
            if (index < 0 || index >= v->getNumWheels()) continue;
            if (c.control == cmd::VehicleControl::Steer) v->setSteeringValue(btScalar(value), index);
            else if (c.control == cmd::VehicleControl::Brake) v->setBrake(btScalar(value), index);
            else v->applyEngineForce(btScalar(value), index);
          }
        } else if constexpr (std::is_same_v<T, cmd::Raycast>) {
          raycast(c);
        } else if constexpr (std::is_same_v<T, cmd::Sweep>) {
          sweep(c);
        } else if constexpr (std::is_same_v<T, cmd::Step>) {
          for (int i = 0; i < c.ticks && stepping(); ++i) tick(kTick, 1);
        } else if constexpr (std::is_same_v<T, cmd::Flush>) {
          c.done->set_value();
        }
      },
      command);
}

// ---- the thread

Worker::Worker(WorkerOptions options, Sink sink) : options_(options), sink_(std::move(sink)) {
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::send(Command command) {
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(command));
  }
  wake_.notify_one();
}

void Worker::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  send(cmd::Flush{done});
  future.wait();
}

void Worker::run() {
  std::unique_ptr<World> world;
  try {
    world = std::make_unique<World>(options_, sink_);
  } catch (const std::exception& e) {
    sink_(out::Fatal{e.what()});
    return;
  }
  sink_(out::Ready{options_.softBodies});
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kTick));
  auto next = clock::now() + period;
  auto last = clock::now();
  std::deque<Command> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (options_.stepMode)
        wake_.wait(lock, [&] { return quit_ || !inbox_.empty(); });
      else
        wake_.wait_until(lock, next, [&] { return quit_ || !inbox_.empty(); });
      if (quit_) break;
      batch.swap(inbox_);
    }
    for (auto& c : batch) {
      try {
        world->handle(c);
      } catch (const std::exception& e) {
        sink_(out::Log{false, std::string("[PHYSICS]: exception while executing: ") + commandName(c.index()) +
                                  " (" + e.what() + ")"});
      }
    }
    batch.clear();
    if (options_.stepMode) continue;
    const auto now = clock::now();
    if (now < next) continue;
    next = now - next > period ? now + period : next + period;
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    if (world->stepping()) {
      try {
        world->tick(elapsed, 10);
      } catch (const std::exception& e) {
        sink_(out::Log{false, std::string("[PHYSICS]: exception while executing: tick (") + e.what() + ")"});
      }
    }
  }
  world.reset();
}

}  // namespace q::physics
