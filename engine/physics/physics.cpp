#include "engine/physics/physics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/project_instance.hpp"
#include "engine/physics/worker.hpp"
#include "engine/render/geometry.hpp"
#include "engine/render/material.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "platform/model/content.hpp"

namespace q::physics {

using engine::SgItem;
using math::Mat4;

// What the worker thread hands over; the loop takes it in `drain`.
struct Physics::Shared {
  std::mutex mutex;
  std::vector<Message> inbox;
  bool posted = false;
  Physics* owner = nullptr;
};

namespace {

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(Quat q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }

Json vecJson(Vec3 v) { return Json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
Json quatJson(Quat q) { return Json{{"x", q.x}, {"y", q.y}, {"z", q.z}, {"w", q.w}}; }

Vec3 jsonVec(const Json& j, Vec3 def = {}) {
  if (!j.is_object()) return def;
  auto n = [&](const char* k, float d) { return j.contains(k) && j[k].is_number() ? j[k].get<float>() : d; };
  return {n("x", def.x), n("y", def.y), n("z", def.z)};
}

Quat jsonQuat(const Json& j) {
  if (!j.is_object()) return {};
  auto n = [&](const char* k, float d) { return j.contains(k) && j[k].is_number() ? j[k].get<float>() : d; };
  return {n("x", 0), n("y", 0), n("z", 0), n("w", 1)};
}

std::string nodeName(const SgItem& node) { return node.getDisplayName() + " (" + node.getId() + ")"; }

// The node's own meshes (not those of child nodes hung inside its object).
template <class Fn>
void forOwnMeshes(const SgItem& node, Fn fn) {
  auto object = node.getObject();
  if (!object) return;
  object->updateWorldMatrix(true, true);
  const std::string id = node.getId();
  object->traverse([&](render::Object3D& o) {
    if (o.type() != render::ObjectType::Mesh || o.userData.helper) return;
    if (o.userData.owner != &node && o.userData.id != id) return;
    auto& mesh = static_cast<render::Mesh&>(o);
    if (mesh.geometry && mesh.geometry->has(render::Attrib::Position)) fn(mesh);
  });
}

// Triangle corners of the node's meshes in the body's frame: the node's world
// position and rotation taken out, every scale baked in.
std::vector<float> triangles(const SgItem& node, const Mat4& bodyInverse) {
  std::vector<float> out;
  forOwnMeshes(node, [&](render::Mesh& mesh) {
    const auto& g = *mesh.geometry;
    const auto& pos = g.attr(render::Attrib::Position).data;
    const Mat4 m = bodyInverse * mesh.matrixWorld;
    auto corner = [&](std::size_t v) {
      Vec3 p = m.transformPoint({pos[v * 3], pos[v * 3 + 1], pos[v * 3 + 2]});
      out.insert(out.end(), {p.x, p.y, p.z});
    };
    const std::size_t count = g.index.empty() ? g.vertexCount() : g.index.size();
    for (std::size_t i = 0; i + 2 < count; i += 3)
      for (std::size_t k = 0; k < 3; ++k) {
        std::size_t v = g.index.empty() ? i + k : g.index[i + k];
        if (v >= g.vertexCount()) return;
        corner(v);
      }
  });
  return out;
}

struct Bounds {
  bool empty = true;
  Vec3 min, max;
  void add(Vec3 p) {
    if (empty) {
      min = max = p;
      empty = false;
      return;
    }
    min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
    max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
  }
};

// A mesh with no triangle of any area, or with coordinates that are not
// numbers, would give Bullet nothing to collide with (or NaNs).
bool degenerate(const std::vector<float>& v, bool hull) {
  if (v.empty()) return true;
  for (float f : v)
    if (!std::isfinite(f)) return true;
  if (hull) {
    Bounds b;
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) b.add({v[i], v[i + 1], v[i + 2]});
    return b.empty || length(b.max - b.min) <= 1e-9f;
  }
  for (std::size_t i = 0; i + 8 < v.size(); i += 9) {
    Vec3 a{v[i], v[i + 1], v[i + 2]}, b{v[i + 3], v[i + 4], v[i + 5]}, c{v[i + 6], v[i + 7], v[i + 8]};
    if (length(cross(b - a, c - a)) > 1e-12f) return false;
  }
  return true;
}

const std::vector<std::string>& defaultLayerNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 1; i <= CollisionMatrix::kLayers; ++i) n.push_back("Layer " + std::to_string(i));
    return n;
  }();
  return names;
}

Json hitJson(const out::Hit& h) {
  Json j{{"hit", true}, {"point", vecJson(h.point)}, {"normal", vecJson(h.normal)}};
  j["object"] = h.object.empty() ? Json(nullptr) : Json(h.object);
  return j;
}

}  // namespace

Physics::Physics(engine::Engine& engine, PhysicsOptions options)
    : engine_(engine), options_(options), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  layerNames_ = defaultLayerNames();
  auto shared = shared_;
  auto ex = engine.executor();
  // Called on the worker thread: queue, and wake the loop once per batch.
  worker_ = std::make_unique<Worker>(WorkerOptions{options.stepMode, options.softBodies}, [shared, ex](Message m) {
    std::lock_guard lock(shared->mutex);
    shared->inbox.push_back(std::move(m));
    if (shared->posted) return;
    shared->posted = true;
    std::weak_ptr<Shared> weak = shared;
    asio::post(ex, [weak] {
      if (auto s = weak.lock())
        if (s->owner) s->owner->drain();
    });
  });
}

// The engine may be half gone here (its listener table is): the listeners
// only hold a weak handle and fall silent with `shared_`.
Physics::~Physics() { shutdownWorker(); }

void Physics::shutdownWorker() {
  worker_.reset();  // joins the thread before anything it reaches goes
  shared_->owner = nullptr;
  readyPending_.reject(std::make_exception_ptr(std::runtime_error("Physics engine not ready")));
}

void Physics::destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  shutdownWorker();
  for (auto& [node, e] : nodes_)
    if (!e.listenerKey.empty()) engine_.removeUpdateListener(e.listenerKey);
  nodes_.clear();
  bodyMap_.clear();
  slots_.assign(1, Slot{});
  if (debugMesh_) debugMesh_->removeFromParent();
}

void Physics::send(Command c) {
  if (worker_) worker_->send(std::move(c));
}

void Physics::drain() {
  std::vector<Message> batch;
  {
    std::lock_guard lock(shared_->mutex);
    batch.swap(shared_->inbox);
    shared_->posted = false;
  }
  for (auto& m : batch) handle(m);
}

void Physics::flush() {
  if (worker_) worker_->flush();
  drain();
}

void Physics::stepTicks(int ticks) {
  send(cmd::Step{ticks});
  flush();
}

Task<void> Physics::init() {
  auto ready = readyPending_;
  co_await ready.wait();
}

void Physics::handle(Message& m) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, out::Ready>) {
          ready_ = true;
          send(cmd::SetDebugMode{debugMode_ == DebugMode::Raycast ? DebugMode::Off : debugMode_});
          readyPending_.resolve();
        } else if constexpr (std::is_same_v<T, out::Fatal>) {
          log::error("[PHYSICS] " + msg.message);
          readyPending_.reject(std::make_exception_ptr(std::runtime_error("Fatal error in physics worker!")));
        } else if constexpr (std::is_same_v<T, out::Data>) {
          takeData(msg);
        } else if constexpr (std::is_same_v<T, out::Debug>) {
          if (debugMode_ == DebugMode::Off || debugMode_ == DebugMode::Raycast) return;
          debugVertices_ = std::move(msg.vertices);
          debugColors_ = std::move(msg.colors);
        } else if constexpr (std::is_same_v<T, out::QueryResult>) {
          answer(msg);
        } else if constexpr (std::is_same_v<T, out::Log>) {
          if (msg.warning) log::warn(msg.message);
          else log::info(msg.message);
        }
      },
      m);
}

// ---- life cycle

void Physics::start(double gx, double gy, double gz) {
  if (auto* project = engine_.project()) {
    Json matrix = project->getFieldValue("CollisionMatrix");
    if (!matrix.is_null()) setCollisionMatrix(matrix);
    setLayerNames(project->layerNames());
  }
  setGravity({float(gx), float(gy), float(gz)});
  for (auto& [node, e] : nodes_)
    for (auto& sub : e.subs) {
      sub.applied = false;
      send(cmd::ResetBody{sub.id});
    }
  lastPhysicsData_.reset();
  pendingCollisions_.clear();
  framesCalculated_ = 0;
  send(cmd::Start{});
  running_ = started_ = true;
}

void Physics::stop() {
  send(cmd::Stop{});
  running_ = false;
  if (waitStopped_) waitStopped_->resolve();
  waitStopped_.reset();
  // Nothing moved since the bodies were made: nothing to put back.
  if (!started_) return;
  started_ = false;
  waitForFramesAndStop_ = 0;
  lastPhysicsData_.reset();
  pendingCollisions_.clear();
  vehicleStates_.clear();
  // What scripts added during play goes with the play.
  for (auto& [id, c] : constraintMap_) send(cmd::RemoveConstraint{id});
  constraintMap_.clear();
  for (auto& [id, v] : vehiclesMap_) send(cmd::RemoveVehicle{id});
  vehiclesMap_.clear();
  // Every body starts again from its creation data.
  for (auto& [node, e] : nodes_)
    for (auto& sub : e.subs) {
      restoreSoft(sub);
      sub.applied = false;
      send(cmd::AddBody{sub.data});
    }
}

void Physics::pause() { send(cmd::Pause{false}); }
void Physics::resume() { send(cmd::Resume{false}); }
void Physics::userPause() { send(cmd::Pause{true}); }
void Physics::userResume() { send(cmd::Resume{true}); }

void Physics::setGravity(Vec3 g) {
  if (!finite(g)) {
    log::warn("[PHYSICS] Gravity must be three numbers; keeping the current gravity.");
    return;
  }
  send(cmd::SetGravity{g});
}

void Physics::clear() {
  send(cmd::Clear{});
  for (auto& [node, e] : nodes_) e.subs.clear();
  bodyMap_.clear();
  for (auto& slot : slots_) slot = {};
  constraintMap_.clear();
  vehiclesMap_.clear();
}

Task<void> Physics::runFrames(int frames) {
  if (!running_ || frames <= 0) co_return;
  waitForFramesAndStop_ = frames;
  waitStopped_ = Pending<void>();
  auto stopped = *waitStopped_;
  if (options_.stepMode) send(cmd::Step{frames});
  co_await stopped.wait();
}

void Physics::finishWaitFrames() {
  send(cmd::Stop{});
  running_ = false;
  waitForFramesAndStop_ = 0;
  if (waitStopped_) waitStopped_->resolve();
  waitStopped_.reset();
}

// ---- results

void Physics::takeData(out::Data& d) {
  if (!running_) return;  // a late tick of a stopped game
  ++framesCalculated_;
  if (tickObserver_) tickObserver_(d);
  if (waitForFramesAndStop_ > 0) {
    applyData(d);
    if (--waitForFramesAndStop_ == 0) finishWaitFrames();
    return;
  }
  // Newest poses win; collisions of every tick since the last frame count.
  for (auto& c : d.collisions) pendingCollisions_.push_back(std::move(c));
  d.collisions.clear();
  if (lastPhysicsData_) {
    // Bodies that went to sleep are not in the newer tick: keep their pose.
    std::unordered_set<std::uint32_t> newer;
    for (const auto& o : d.objects) newer.insert(o.handle);
    for (auto& o : lastPhysicsData_->objects)
      if (o.type == UpdateType::RigidBody && !newer.count(o.handle)) d.objects.push_back(std::move(o));
    std::unordered_set<std::string> vehicles;
    for (const auto& v : d.vehicles) vehicles.insert(v.id);
    for (auto& v : lastPhysicsData_->vehicles)
      if (!vehicles.count(v.id)) d.vehicles.push_back(std::move(v));
  }
  lastPhysicsData_ = std::move(d);
}

void Physics::applyResults() {
  if (!running_) return;
  drain();
  if (lastPhysicsData_) {
    out::Data d = std::move(*lastPhysicsData_);
    lastPhysicsData_.reset();
    d.collisions = std::move(pendingCollisions_);
    pendingCollisions_.clear();
    applyData(d);
  }
  renderDebugInfo();
}

// Thousands of bodies move every tick: the pose goes into the node's
// container and its Transform value in place, without a change event per
// body (the player's node snapshots roll the values back on stop).
void Physics::writePose(SgItem& node, SubItem& sub, Vec3 position, Quat rotation) {
  auto* field = sub.transformField;
  if (!field) return;
  Json& t = field->value;
  // In place, walking the few keys: no lookups, no allocation.
  Json* pos = nullptr;
  Json* rot = nullptr;
  if (t.is_object())
    for (auto& [key, value] : t.get_ref<Json::object_t&>()) {
      if (key == "position") pos = &value;
      else if (key == "rotation") rot = &value;
    }
  auto write = [](Json* obj, const float* v, std::size_t n) {
    static const char* keys[] = {"x", "y", "z", "w"};
    if (!obj || !obj->is_object()) return false;
    std::size_t written = 0;
    for (auto& [key, value] : obj->get_ref<Json::object_t&>())
      for (std::size_t i = 0; i < n; ++i)
        if (key == keys[i] && value.is_number()) {
          value = double(v[i]);
          ++written;
        }
    return written == n;
  };
  const float p[] = {position.x, position.y, position.z};
  const float r[] = {rotation.x, rotation.y, rotation.z, rotation.w};
  if (!write(pos, p, 3) || !write(rot, r, 4)) {
    node.setFieldValue("Transform", Json{{"position", vecJson(position)}, {"rotation", quatJson(rotation)},
                                         {"scale", vecJson(sub.container->scale)}});
    return;
  }
  sub.container->position = position;
  sub.container->quaternion = rotation;
}

void Physics::applyData(out::Data& d) {
  applying_ = true;
  render::Object3D* lastParent = reinterpret_cast<render::Object3D*>(1);
  Mat4 parentInverse;
  Quat parentRotation;
  for (auto& u : d.objects) {
    if (u.handle >= slots_.size() || !slots_[u.handle].sub) continue;
    SgItem& node = *slots_[u.handle].node;
    SubItem* sub = slots_[u.handle].sub;
    try {
      if (u.type == UpdateType::RigidBody) {
        if (!finite(u.position) || !finite(u.rotation)) continue;
        if (u.hasLinearVelocity) sub->linearVelocity = u.linearVelocity;
        if (u.hasAngularVelocity) sub->angularVelocity = u.angularVelocity;
        // A resting body reports the pose it already has.
        if (sub->applied && u.position == sub->appliedPosition && u.rotation == sub->appliedRotation) continue;
        // Most bodies share a parent: its inverse is worked out once a frame.
        render::Object3D* parent = sub->container->parent();
        if (parent != lastParent) {
          lastParent = parent;
          Mat4 world;
          if (parent) {
            parent->updateWorldMatrix(true, false);
            world = parent->matrixWorld;
          }
          Vec3 pp, ps;
          world.decompose(pp, parentRotation, ps);
          parentInverse = world.inverseOrIdentity();
          parentRotation = parentRotation.conjugate();
        }
        const Vec3 local = parentInverse.transformPoint(u.position);
        const Quat rot = (parentRotation * u.rotation).normalized();
        sub->applied = true;
        sub->appliedPosition = u.position;
        sub->appliedRotation = u.rotation;
        writePose(node, *sub, local, rot);
      } else if (u.type == UpdateType::SoftBody) {
        auto mesh = sub->softMesh;
        if (!mesh || !mesh->geometry) {
          log::warn("Cannot update soft body mesh because it has no geometry!");
          continue;
        }
        auto& g = *mesh->geometry;
        if (!g.has(render::Attrib::Position)) {
          log::warn("Cannot update soft body mesh because it has no vertices!");
          continue;
        }
        if (!g.has(render::Attrib::Normal)) {
          log::warn("Cannot update soft body mesh because it has no normals!");
          continue;
        }
        if (u.positions.size() != g.attr(render::Attrib::Position).data.size()) continue;
        Json identity{{"position", vecJson({})}, {"rotation", quatJson({})}, {"scale", vecJson({1, 1, 1})}};
        if (node.getContainer()->position != Vec3{} || !(node.getContainer()->quaternion == Quat{}))
          node.setFieldValue("Transform", std::move(identity));
        // Positions come in world space: the mesh's own transform is taken out.
        auto& pos = g.attr(render::Attrib::Position).data;
        auto& nor = g.attr(render::Attrib::Normal).data;
        mesh->updateWorldMatrix(true, false);
        const Mat4 inv2 = mesh->matrixWorld.inverseOrIdentity();
        for (std::size_t i = 0; i + 2 < pos.size(); i += 3) {
          Vec3 p = inv2.transformPoint({u.positions[i], u.positions[i + 1], u.positions[i + 2]});
          Vec3 n = normalize(inv2.transformDirection({u.normals[i], u.normals[i + 1], u.normals[i + 2]}));
          pos[i] = p.x, pos[i + 1] = p.y, pos[i + 2] = p.z;
          if (i + 2 < nor.size()) nor[i] = n.x, nor[i + 1] = n.y, nor[i + 2] = n.z;
        }
        g.computeBounds();
        g.markChanged();
      }
    } catch (const std::exception& e) {
      log::warn("[PHYSICS] Could not apply the simulation to " + nodeName(node) + ": " + e.what());
    }
  }
  applying_ = false;
  for (auto& v : d.vehicles) vehicleStates_[v.id] = v;
  if (d.collisions.empty()) return;
  Json list = Json::array();
  for (const auto& c : d.collisions) {
    Json e = Json::object();
    e["object1"] = resolveOwnerId(c.id1);
    e["object2"] = resolveOwnerId(c.id2);
    if (c.reported) {
      Json points = Json::array();
      for (const auto& p : c.points)
        points.push_back({{"distance", p.distance},
                          {"object1", {{"worldPos", vecJson(p.worldPos1)}, {"localPos", vecJson(p.localPos1)}}},
                          {"object2",
                           {{"worldPos", vecJson(p.worldPos2)},
                            {"localPos", vecJson(p.localPos2)},
                            {"normal", vecJson(p.normal2)}}}});
      e["contactPoints"] = std::move(points);
    } else {
      e["contactPoints"] = c.contactCount;
    }
    list.push_back(std::move(e));
  }
  lastCollisions_ = list;
  if (auto* host = engine_.scriptEngine()) host->pushEvent(Json{{"type", "physicsCollisions"}, {"data", list}});
}

// ---- nodes

bool Physics::physicsEnabled(SgItem& node) const {
  return node.getField("PhysicsEnabled") && node.flag("PhysicsEnabled", false) && node.isActive() &&
         node.allAncestorsAreActive() && node.state() != engine::NodeState::Destroyed &&
         node.state() != engine::NodeState::ToDestroy;
}

void Physics::updateNode(SgItem& node) {
  if (destroyed_ || !node.getField("PhysicsEnabled")) return;
  auto& entry = nodes_[&node];
  if (!entry.node) {
    entry.node = &node;
    entry.life = node.life();
    std::weak_ptr<Shared> weak = shared_;
    SgItem* raw = &node;
    std::weak_ptr<bool> life = node.life();
    entry.listenerKey = engine_.addUpdateListener(
        node.getId(), [this, weak, raw, life](const std::string& field, const Json&, const std::string&, const Json&) {
          if (weak.expired()) return;
          // Our own write of a simulated pose must not travel back.
          if (applying_ && field == "Transform") return;
          // After the node has applied the change itself.
          asio::post(engine_.executor(), [this, weak, raw, life, field] {
            auto s = weak.lock();
            auto alive = life.lock();
            if (!s || !s->owner || !alive || !*alive) return;
            onField(raw, alive, field);
          });
        });
  }
  addNode(node);
}

void Physics::removeNode(SgItem& node) {
  auto it = nodes_.find(&node);
  if (it == nodes_.end()) return;
  dropNode(&node, false);
}

void Physics::dropNode(SgItem* node, bool keepListener) {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  for (auto& sub : it->second.subs) {
    restoreSoft(sub);
    send(cmd::RemoveBody{sub.id});
    bodyMap_.erase(sub.id);
    slots_[sub.data.handle] = {};
  }
  it->second.subs.clear();
  if (keepListener) return;
  if (!it->second.listenerKey.empty()) engine_.removeUpdateListener(it->second.listenerKey);
  nodes_.erase(it);
}

void Physics::addNode(SgItem& node) {
  dropNode(&node, true);
  if (!physicsEnabled(node)) return;
  SubItem sub;
  auto desc = describe(node, &sub.originalPositions, &sub.originalNormals, &sub.softMesh);
  if (!desc) return;
  sub.id = ids::newUuid();
  sub.transformField = node.getField("Transform");
  sub.container = node.getContainer().get();
  desc->id = sub.id;
  desc->handle = std::uint32_t(slots_.size());
  sub.data = std::move(*desc);
  bodyMap_[sub.id] = &node;
  auto& entry = nodes_[&node];
  entry.scale = node.getContainer()->scale;
  send(cmd::AddBody{sub.data});
  entry.subs.push_back(std::move(sub));
  slots_.push_back({&node, &entry.subs.back()});
}

std::optional<BodyDesc> Physics::describe(SgItem& node, std::vector<float>* originalPositions,
                                          std::vector<float>* originalNormals,
                                          std::shared_ptr<render::Mesh>* softMesh) {
  BodyDesc d;
  d.ownerId = node.getId();
  const std::string bodyType = node.text("BodyType", "Rigid body");
  if (bodyType == "Rigid body") d.kind = BodyKind::Rigid;
  else if (bodyType == "Soft body") d.kind = BodyKind::Soft;
  else if (bodyType == "Ghost object") d.kind = BodyKind::Ghost;
  else {
    log::warn("Unknown body type: " + bodyType);
    return std::nullopt;
  }
  const Mat4 world = node.getWorldMatrix();
  Vec3 position, scale;
  Quat rotation;
  world.decompose(position, rotation, scale);
  if (!finite(position) || !finite(rotation) || !finite(scale)) {
    log::warn("[PHYSICS] " + nodeName(node) + " has a transform that is not a number; it gets no body.");
    return std::nullopt;
  }
  d.position = position;
  d.rotation = rotation.normalized();
  d.mass = node.num("Mass", 1);
  if (!std::isfinite(d.mass) || d.mass < 0) {
    log::warn("[PHYSICS] " + nodeName(node) + " has an invalid mass; it is simulated as a static body.");
    d.mass = 0;
  }
  d.margin = node.num("Margin", 0.04);
  if (!std::isfinite(d.margin) || d.margin < 0) d.margin = 0.04;
  d.isKinematic = node.flag("IsKinematic", false);
  auto number = [&](const char* name, double def) {
    double v = node.num(name, def);
    return std::isfinite(v) ? v : def;
  };
  auto vector = [&](const char* name, Vec3 def) {
    Vec3 v = node.vec3(name, def);
    return finite(v) ? v : def;
  };
  d.restitution = number("Restitution", 0.1);
  d.friction = number("Friction", 0.1);
  d.rollingFriction = number("RollingFriction", 0.1);
  d.spinningFriction = number("SpinningFriction", 0.1);
  d.linearDamping = number("LinearDamping", 0);
  d.angularDamping = number("AngularDamping", 0);
  d.linearFactor = vector("LinearFactor", {1, 1, 1});
  d.angularFactor = vector("AngularFactor", {1, 1, 1});
  d.linearVelocity = vector("LinearVelocity", {});
  d.angularVelocity = vector("AngularVelocity", {});
  d.pressure = number("Pressure", 1);
  d.watchCollisions = node.flag("WatchCollisions", false);
  d.reportContactPoints = node.flag("ReportContactPoints", false);
  d.filterPotentialCollisions = node.flag("FilterPotentialCollisions", true);
  d.watchLinearVelocity = node.flag("WatchLinearVelocity", false);
  d.watchAngularVelocity = node.flag("WatchAngularVelocity", false);
  d.disableDeactivation = node.flag("DisableDeactivation", false);
  if (d.kind == BodyKind::Rigid && d.mass == 0 && !d.isKinematic &&
      (length(d.linearVelocity) > 0 || length(d.angularVelocity) > 0))
    log::warn("[PHYSICS] " + nodeName(node) + " has a mass of 0 and stays static; its velocity is ignored.");
  const auto gm = matrix_.groupAndMask(CollisionMatrix::layersOf(node.getFieldValue("Layers", Json::array({0}))));
  d.group = gm.group;
  d.mask = gm.mask;

  if (d.kind == BodyKind::Soft) {
    std::shared_ptr<render::Mesh> found;
    forOwnMeshes(node, [&](render::Mesh& m) {
      if (!found) found = std::static_pointer_cast<render::Mesh>(m.shared_from_this());
    });
    if (!found || !found->geometry) {
      log::warn("Cannot add mesh as soft body because it has no geometry!");
      return std::nullopt;
    }
    if (!found->geometry->has(render::Attrib::Position)) {
      log::warn("Cannot add mesh as soft body because it is has no vertices!");
      return std::nullopt;
    }
    {
      // Nodes of one shape share their geometry: the soft body bends a copy.
      const auto& shared = *found->geometry;
      auto own = std::make_shared<render::Geometry>();
      own->attributes = shared.attributes;
      own->index = shared.index;
      own->morphTargets = shared.morphTargets;
      own->drawStart = shared.drawStart;
      own->drawCount = shared.drawCount;
      own->computeBounds();
      found->geometry = std::move(own);
    }
    auto& g = *found->geometry;
    if (!g.has(render::Attrib::Position)) {
      log::warn("Cannot add mesh as soft body because it is has no vertices!");
      return std::nullopt;
    }
    if (g.index.empty()) {
      log::warn("Cannot add mesh as soft body because it is not using indexed geometry!");
      return std::nullopt;
    }
    const auto& pos = g.attr(render::Attrib::Position).data;
    // Corners at the same place become one simulated node.
    std::map<std::tuple<float, float, float>, int> unique;
    std::vector<int> nodeOf(g.vertexCount());
    for (std::size_t v = 0; v < g.vertexCount(); ++v) {
      auto key = std::make_tuple(pos[v * 3], pos[v * 3 + 1], pos[v * 3 + 2]);
      auto [it, added] = unique.emplace(key, int(d.indexAssociation.size()));
      if (added) {
        Vec3 w = found->matrixWorld.transformPoint({pos[v * 3], pos[v * 3 + 1], pos[v * 3 + 2]});
        if (!finite(w)) {
          log::warn("[PHYSICS] " + nodeName(node) + " has vertices that are not numbers; it gets no body.");
          return std::nullopt;
        }
        d.shape.vertices.insert(d.shape.vertices.end(), {w.x, w.y, w.z});
        d.indexAssociation.emplace_back();
      }
      nodeOf[v] = it->second;
      d.indexAssociation[it->second].push_back(int(v));
    }
    for (std::size_t i = 0; i + 2 < g.index.size(); i += 3)
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = g.index[i + k];
        if (v >= nodeOf.size()) {
          log::warn("[PHYSICS] " + nodeName(node) + " has an index out of range; it gets no body.");
          return std::nullopt;
        }
        d.indices.push_back(nodeOf[v]);
      }
    d.originalAttributeArrayLen = pos.size();
    d.shape.type = "softBody";
    d.position = {};
    d.rotation = {};
    *softMesh = found;
    *originalPositions = pos;
    if (g.has(render::Attrib::Normal)) *originalNormals = g.attr(render::Attrib::Normal).data;
    return d;
  }

  const Mat4 bodyInverse = Mat4::compose(position, d.rotation, {1, 1, 1}).inverseOrIdentity();
  std::string collider = node.text("ColliderType", "Self");
  auto points = [&] { return triangles(node, bodyInverse); };
  auto bounds = [&](const std::vector<float>& v) {
    Bounds b;
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) b.add({v[i], v[i + 1], v[i + 2]});
    return b;
  };
  auto cylinderOf = [&](const std::vector<float>& v, const char* what) {
    Bounds b = bounds(v);
    ShapeDesc s;
    s.type = "bcylinder";
    s.radius = s.height = 0;
    if (b.empty) {
      log::warn(std::string("Trying to ") + what + " for physics collider from empty object!");
      return s;
    }
    s.baseCenter = {(b.min.x + b.max.x) / 2, b.min.y, (b.min.z + b.max.z) / 2};
    for (std::size_t i = 0; i + 2 < v.size(); i += 3)
      s.radius = std::max(s.radius, double(std::hypot(v[i] - s.baseCenter.x, v[i + 2] - s.baseCenter.z)));
    s.height = b.max.y - b.min.y;
    return s;
  };
  ShapeDesc& s = d.shape;
  if (collider == "Custom Mesh") {
    log::warn("[PHYSICS] " + nodeName(node) + ": custom collider meshes are not supported yet; using its own mesh.");
    collider = "Self";
  }
  if (collider == "Self") {
    Json own = node.colliderShape();
    if (own.is_object() && own.contains("type")) {
      s.type = own.value("type", "");
      if (s.type == "box") s.size = jsonVec(own.value("size", Json()), {1, 1, 1});
      if (s.type == "cylinder" && !own.contains("radius"))
        s.radius = std::max(own.value("radiusTop", 1.0), own.value("radiusBottom", 1.0));
      else s.radius = own.value("radius", 1.0);
      s.height = own.value("height", 1.0);
    } else {
      s.type = "mesh";
      s.vertices = points();
    }
  } else if (collider == "Bounding Box") {
    Bounds b = bounds(points());
    if (b.empty) log::warn("Trying to create a bounding box for physics collider from empty object!");
    s.type = "bbox";
    s.min = b.min;
    s.max = b.max;
  } else if (collider == "Bounding Sphere") {
    auto v = points();
    Bounds b = bounds(v);
    s.type = "bsphere";
    s.radius = 0;
    if (b.empty) log::warn("Trying to create a bounding sphere for physics collider from empty object!");
    s.center = (b.min + b.max) * 0.5f;
    for (std::size_t i = 0; i + 2 < v.size(); i += 3)
      s.radius = std::max(s.radius, double(length(Vec3{v[i], v[i + 1], v[i + 2]} - s.center)));
  } else if (collider == "Bounding Cylinder") {
    s = cylinderOf(points(), "create a bounding cylinder");
  } else if (collider == "Capsule") {
    std::string mode = node.text("CapsuleSize", "Derive from mesh");
    if (mode != "Manual" && mode != "Derive from mesh")
      log::warn("Unknown capsule size mode: " + mode + ". Defaulting to 'Derive from mesh'");
    if (mode == "Manual") {
      s.radius = number("CapsuleRadius", 1);
      s.height = number("CapsuleHeight", 1);
    } else {
      ShapeDesc c = cylinderOf(points(), "derive a capsule radius/height");
      s.radius = c.radius;
      s.height = c.height;
    }
    s.type = "capsule";
  } else if (collider == "Convex Hull") {
    s.type = "convexHull";
    s.vertices = points();
  } else {
    log::warn("[PHYSICS] Unknown shape: " + collider);
    return std::nullopt;
  }
  const bool meshLike = s.type == "mesh" || s.type == "convexHull";
  if (meshLike && degenerate(s.vertices, s.type == "convexHull")) {
    log::warn("[PHYSICS] " + nodeName(node) + " has a degenerate collider mesh (no triangle with an area); it gets "
              "no body.");
    return std::nullopt;
  }
  if (!std::isfinite(s.radius) || !std::isfinite(s.height) || !finite(s.size)) {
    log::warn("[PHYSICS] " + nodeName(node) + " has a collider size that is not a number; it gets no body.");
    return std::nullopt;
  }
  return d;
}

void Physics::restoreSoft(SubItem& sub) {
  if (!sub.softMesh || !sub.softMesh->geometry || sub.originalPositions.empty()) return;
  auto& g = *sub.softMesh->geometry;
  auto& pos = g.attr(render::Attrib::Position);
  if (pos.data.size() != sub.originalPositions.size()) return;
  pos.data = sub.originalPositions;
  auto& nor = g.attr(render::Attrib::Normal);
  if (nor.data.size() == sub.originalNormals.size()) nor.data = sub.originalNormals;
  g.computeBounds();
  g.markChanged();
}

void Physics::syncTransform(SgItem& node) {
  auto it = nodes_.find(&node);
  if (it != nodes_.end())
    for (auto& sub : it->second.subs) {
      if (sub.data.kind == BodyKind::Soft) continue;
      Vec3 p, s;
      Quat q;
      node.getWorldMatrix().decompose(p, q, s);
      if (!finite(p) || !finite(q)) {
        log::warn("[PHYSICS] " + nodeName(node) + " has a transform that is not a number; its body stays.");
        continue;
      }
      sub.data.position = p;
      sub.data.rotation = q.normalized();
      send(cmd::SetTransform{sub.id, p, sub.data.rotation});
    }
  for (auto& c : node.getChildren()) syncTransform(*c);
}

void Physics::onField(SgItem* node, const std::shared_ptr<bool>&, const std::string& field) {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  NodeEntry& entry = it->second;
  static const std::vector<std::string> readd = {
      "Layers", "ColliderType", "Mass", "IsKinematic", "DisableDeactivation", "Margin", "BodyType",
      "ColliderMesh", "ColliderMeshCollectionEntry", "CapsuleSize", "CapsuleHeight", "CapsuleRadius",
      "SeparateSubobjects", "Pressure", "PhysicsEnabled"};
  if (field == "Transform") {
    const Vec3 s = node->getContainer()->scale;
    const bool rescaled = std::abs(s.x - entry.scale.x) > 0.01f || std::abs(s.y - entry.scale.y) > 0.01f ||
                          std::abs(s.z - entry.scale.z) > 0.01f;
    const bool soft = !entry.subs.empty() && entry.subs.front().data.kind == BodyKind::Soft;
    if (rescaled || soft) addNode(*node);
    else syncTransform(*node);
    return;
  }
  if (std::find(readd.begin(), readd.end(), field) != readd.end()) {
    addNode(*node);
    return;
  }
  static const std::map<std::string, cmd::ScalarProp> scalars = {
      {"Restitution", cmd::ScalarProp::Restitution}, {"Friction", cmd::ScalarProp::Friction},
      {"RollingFriction", cmd::ScalarProp::RollingFriction}, {"SpinningFriction", cmd::ScalarProp::SpinningFriction},
      {"LinearDamping", cmd::ScalarProp::LinearDamping}, {"AngularDamping", cmd::ScalarProp::AngularDamping}};
  static const std::map<std::string, cmd::VectorProp> vectors = {
      {"LinearVelocity", cmd::VectorProp::LinearVelocity}, {"LinearFactor", cmd::VectorProp::LinearFactor},
      {"AngularVelocity", cmd::VectorProp::AngularVelocity}, {"AngularFactor", cmd::VectorProp::AngularFactor}};
  static const std::map<std::string, cmd::FlagProp> flags = {
      {"WatchCollisions", cmd::FlagProp::WatchCollisions},
      {"ReportContactPoints", cmd::FlagProp::ReportContactPoints},
      {"FilterPotentialCollisions", cmd::FlagProp::FilterPotentialCollisions},
      {"WatchLinearVelocity", cmd::FlagProp::WatchLinearVelocity},
      {"WatchAngularVelocity", cmd::FlagProp::WatchAngularVelocity}};
  std::vector<std::string> ids;
  for (auto& sub : entry.subs) ids.push_back(sub.id);
  if (auto s = scalars.find(field); s != scalars.end()) {
    double v = node->num(field, 0);
    if (std::isfinite(v))
      for (auto& id : ids) setScalar(id, s->second, v);
  } else if (auto v = vectors.find(field); v != vectors.end()) {
    Vec3 value = node->vec3(field, {});
    if (finite(value))
      for (auto& id : ids) setVector(id, v->second, value);
  } else if (auto f = flags.find(field); f != flags.end()) {
    for (auto& id : ids) setFlag(id, f->second, node->flag(field, false));
  }
}

void Physics::readdAll() {
  std::vector<SgItem*> nodes;
  for (auto& [node, e] : nodes_) nodes.push_back(node);
  for (auto* n : nodes) addNode(*n);
}

// ---- layers

void Physics::setCollisionMatrix(const Json& matrix) {
  if (matrix_.set(matrix)) readdAll();
}

int Physics::getMaskFromLayerNames(const std::vector<std::string>& names) const {
  return maskFromLayerNames(names, layerNames_);
}

// ---- bodies by id

SubItem* Physics::findSub(const std::string& id) {
  auto it = bodyMap_.find(id);
  if (it == bodyMap_.end()) return nullptr;
  auto n = nodes_.find(it->second);
  if (n == nodes_.end()) return nullptr;
  for (auto& sub : n->second.subs)
    if (sub.id == id) return &sub;
  return nullptr;
}

const SubItem* Physics::subItem(const std::string& id) const { return const_cast<Physics*>(this)->findSub(id); }

std::vector<std::string> Physics::bodyIds(const SgItem& node) const {
  std::vector<std::string> out;
  auto it = nodes_.find(const_cast<SgItem*>(&node));
  if (it != nodes_.end())
    for (auto& sub : it->second.subs) out.push_back(sub.id);
  return out;
}

std::string Physics::ownerOfHandle(std::uint32_t handle) const {
  return handle < slots_.size() && slots_[handle].sub ? slots_[handle].sub->data.ownerId : std::string();
}

std::string Physics::resolveOwnerId(const std::string& bodyId) const {
  auto* sub = subItem(bodyId);
  return sub ? sub->data.ownerId : std::string();
}

void Physics::resetBody(const std::string& id) {
  if (!findSub(id)) return log::warn("[PHYSICS] Body to send message to not found!");
  send(cmd::ResetBody{id});
}

void Physics::setPosition(const std::string& id, Vec3 v) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  if (!finite(v)) return log::warn("[PHYSICS] A body's position must be three numbers.");
  sub->data.position = v;
  send(cmd::SetTransform{id, v, sub->data.rotation});
}

void Physics::setRotation(const std::string& id, Quat q) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  if (!finite(q) || q.length() == 0) return log::warn("[PHYSICS] A body's rotation must be a quaternion.");
  sub->data.rotation = q.normalized();
  send(cmd::SetTransform{id, sub->data.position, sub->data.rotation});
}

void Physics::setVector(const std::string& id, cmd::VectorProp prop, Vec3 v) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  if (!finite(v)) return log::warn("[PHYSICS] A body's vector must be three numbers.");
  switch (prop) {
    case cmd::VectorProp::LinearVelocity: sub->data.linearVelocity = v; break;
    case cmd::VectorProp::LinearFactor: sub->data.linearFactor = v; break;
    case cmd::VectorProp::AngularVelocity: sub->data.angularVelocity = v; break;
    case cmd::VectorProp::AngularFactor: sub->data.angularFactor = v; break;
    default: break;
  }
  send(cmd::SetVector{id, prop, v});
}

void Physics::setScalar(const std::string& id, cmd::ScalarProp prop, double v) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  if (!std::isfinite(v)) return log::warn("[PHYSICS] A body's value must be a number.");
  switch (prop) {
    case cmd::ScalarProp::Restitution: sub->data.restitution = v; break;
    case cmd::ScalarProp::Friction: sub->data.friction = v; break;
    case cmd::ScalarProp::RollingFriction: sub->data.rollingFriction = v; break;
    case cmd::ScalarProp::SpinningFriction: sub->data.spinningFriction = v; break;
    case cmd::ScalarProp::LinearDamping: sub->data.linearDamping = v; break;
    case cmd::ScalarProp::AngularDamping: sub->data.angularDamping = v; break;
  }
  send(cmd::SetScalar{id, prop, v});
}

void Physics::setFlag(const std::string& id, cmd::FlagProp prop, bool v) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  switch (prop) {
    case cmd::FlagProp::WatchCollisions: sub->data.watchCollisions = v; break;
    case cmd::FlagProp::ReportContactPoints: sub->data.reportContactPoints = v; break;
    case cmd::FlagProp::FilterPotentialCollisions: sub->data.filterPotentialCollisions = v; break;
    case cmd::FlagProp::WatchLinearVelocity: sub->data.watchLinearVelocity = v; break;
    case cmd::FlagProp::WatchAngularVelocity: sub->data.watchAngularVelocity = v; break;
  }
  send(cmd::SetFlag{id, prop, v});
}

void Physics::apply(const std::string& id, cmd::ApplyKind kind, Vec3 vector, Vec3 relPos) {
  if (!findSub(id)) return log::warn("[PHYSICS] Body to send message to not found!");
  if (!finite(vector) || !finite(relPos)) return log::warn("[PHYSICS] A force must be three numbers.");
  send(cmd::Apply{id, kind, vector, relPos});
}

void Physics::clearForces(const std::string& id) {
  if (!findSub(id)) return log::warn("[PHYSICS] Body to send message to not found!");
  send(cmd::ClearForces{id});
}

namespace {

std::optional<Vec3> vecOf(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return std::nullopt;
  const Json& v = args[key];
  if (!v.is_object()) return std::nullopt;
  float out[3];
  const char* names[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    out[i] = it->get<float>();
  }
  return Vec3{out[0], out[1], out[2]};
}

}  // namespace

Pending<Json> Physics::scriptQuery(const std::string& method, const Json& args) {
  auto list = [&](const char* key) {
    std::vector<Vec3> out;
    if (!args.is_object() || !args.contains(key) || !args[key].is_array())
      throw std::runtime_error(std::string(key) + " must be a list of vectors");
    for (const Json& v : args[key]) {
      auto p = vecOf(Json{{"v", v}}, "v");
      if (!p) throw std::runtime_error(std::string(key) + " must be a list of vectors");
      out.push_back(*p);
    }
    return out;
  };
  auto starts = list("starts"), ends = list("ends");
  if (starts.size() != ends.size() || starts.empty())
    throw std::runtime_error("starts and ends must be lists of the same, non-zero length");
  std::vector<std::string> layers;
  if (args.contains("layers") && args["layers"].is_array())
    for (const Json& l : args["layers"])
      if (l.is_string()) layers.push_back(l.get<std::string>());
  if (method == "raycast") {
    const Json& type = args.contains("type") ? args["type"] : Json();
    return raycastMany(std::move(starts), std::move(ends), type.is_string() ? type.get<std::string>() : "Closest",
                       layers);
  }
  if (method == "convexSweepTest")
    return convexSweepTestMany(std::move(starts), std::move(ends), args.value("shape", Json::object()), layers);
  throw std::runtime_error("unknown physics query " + method);
}

std::optional<Json> Physics::bodyCall(SgItem& node, const std::string& method, const Json& args) {
  static const std::map<std::string, cmd::ApplyKind> kApply = {
      {"applyForce", cmd::ApplyKind::Force}, {"applyImpulse", cmd::ApplyKind::Impulse},
      {"applyPushImpulse", cmd::ApplyKind::PushImpulse}};
  static const std::map<std::string, cmd::VectorProp> kVectors = {
      {"setLinearVelocity", cmd::VectorProp::LinearVelocity},
      {"setAngularVelocity", cmd::VectorProp::AngularVelocity},
      {"applyCentralImpulse", cmd::VectorProp::CentralImpulse},
      {"applyCentralPushImpulse", cmd::VectorProp::CentralPushImpulse}};
  const bool getter = method == "getLinearVelocity" || method == "getAngularVelocity";
  if (!getter && !kApply.count(method) && !kVectors.count(method) && method != "clearForces" &&
      method != "setPhysicsPosition" && method != "setPhysicsRotation")
    return std::nullopt;
  auto ids = bodyIds(node);
  if (ids.empty()) {
    log::warn("[PHYSICS] " + node.getDisplayName() + " has no physics body");
    return getter ? Json(vecJson({})) : Json();
  }
  // A node has one body; calls go to it.
  const std::string& id = ids.front();
  if (getter) {
    SubItem* sub = findSub(id);
    const bool linear = method == "getLinearVelocity";
    // The worker reports velocities of watched bodies only: watch from the first read on.
    if (!(linear ? sub->data.watchLinearVelocity : sub->data.watchAngularVelocity))
      setFlag(id, linear ? cmd::FlagProp::WatchLinearVelocity : cmd::FlagProp::WatchAngularVelocity, true);
    return vecJson(linear ? sub->linearVelocity : sub->angularVelocity);
  }
  if (method == "clearForces") {
    clearForces(id);
    return Json();
  }
  if (method == "setPhysicsRotation") {
    const Json& q = args.is_object() && args.contains("value") ? args["value"] : Json();
    bool ok = q.is_object();
    for (const char* k : {"x", "y", "z", "w"}) ok = ok && q.contains(k) && q[k].is_number();
    if (!ok) {
      log::warn("[PHYSICS] A body's rotation must be a quaternion.");
      return Json();
    }
    setRotation(id, Quat{q["x"].get<float>(), q["y"].get<float>(), q["z"].get<float>(), q["w"].get<float>()});
    return Json();
  }
  auto value = vecOf(args, "value");
  if (!value) {
    log::warn("[PHYSICS] " + method + ": the value must be a vector of three numbers.");
    return Json();
  }
  if (method == "setPhysicsPosition") {
    setPosition(id, *value);
  } else if (auto a = kApply.find(method); a != kApply.end()) {
    apply(id, a->second, *value, vecOf(args, "relPos").value_or(Vec3{}));
  } else {
    setVector(id, kVectors.at(method), *value);
  }
  return Json();
}

void Physics::disableDeactivation(const std::string& id) {
  SubItem* sub = findSub(id);
  if (!sub) return log::warn("[PHYSICS] Body to send message to not found!");
  sub->data.disableDeactivation = true;
  send(cmd::SetDeactivation{id, true});
}

// ---- constraints and vehicles

std::string Physics::addConstraint(const std::string& type, const Json& data) {
  if (type != "pointToPoint" && type != "hinge" && type != "slider" && type != "coneTwist")
    throw std::invalid_argument("Invalid constraint type '" + type +
                                "'. Allowed are pointToPoint,hinge,slider,coneTwist");
  ConstraintDesc c;
  c.id = ids::newUuid();
  c.type = type;
  c.body1 = data.value("bodyId1", "");
  c.body2 = data.value("bodyId2", "");
  c.disableCollisions = data.value("disableCollisions", false);
  c.pivot1 = jsonVec(data.value("point1", Json()));
  c.pivot2 = jsonVec(data.value("point2", Json()));
  c.axis1 = jsonVec(data.value("axis1", Json()), {0, 1, 0});
  c.axis2 = jsonVec(data.value("axis2", Json()), {0, 1, 0});
  c.useReferenceFrameA = data.value("useReferenceFrameA", false);
  c.useLinearReferenceFrameA = data.value("useLinearReferenceFrameA", false);
  c.quat1 = jsonQuat(data.value("quat1", Json())).normalized();
  c.quat2 = jsonQuat(data.value("quat2", Json())).normalized();
  c.trans1 = jsonVec(data.value("trans1", Json()));
  c.trans2 = jsonVec(data.value("trans2", Json()));
  constraintMap_[c.id] = c;
  send(cmd::AddConstraint{c});
  return c.id;
}

void Physics::removeConstraint(const std::string& id) {
  constraintMap_.erase(id);
  send(cmd::RemoveConstraint{id});
}

std::string Physics::addVehicle(const std::string& chassisBodyId, std::vector<WheelDesc> wheels) {
  SubItem* chassis = findSub(chassisBodyId);
  if (!chassis) throw std::invalid_argument("Chassis node could not be found when adding the vehicle!");
  VehicleDesc v;
  v.id = ids::newUuid();
  v.chassis = chassisBodyId;
  v.ownerId = chassis->data.ownerId;
  v.wheels = std::move(wheels);
  v.group = chassis->data.group;
  v.mask = chassis->data.mask;
  vehiclesMap_[v.id] = v;
  send(cmd::AddVehicle{v});
  return v.id;
}

void Physics::removeVehicle(const std::string& id) {
  if (!vehiclesMap_.erase(id)) return log::warn("[PHYSICS] Vehicle to send message to not found!");
  vehicleStates_.erase(id);
  send(cmd::RemoveVehicle{id});
}

void Physics::controlVehicle(const std::string& id, cmd::VehicleControl control, const Json& wheels) {
  if (!vehiclesMap_.count(id)) return log::warn("[PHYSICS] Vehicle to send message to not found!");
  cmd::ControlVehicle c{id, control, {}};
  if (wheels.is_array())
    for (const Json& w : wheels)
      if (w.is_object() && w.value("index", Json()).is_number_integer() && w.value("value", Json()).is_number()) {
        double v = w["value"].get<double>();
        if (std::isfinite(v)) c.wheels.emplace_back(w["index"].get<int>(), v);
      }
  send(std::move(c));
}

const VehicleUpdate* Physics::vehicleState(const std::string& id) const {
  auto it = vehicleStates_.find(id);
  return it == vehicleStates_.end() ? nullptr : &it->second;
}

// ---- queries

Pending<Json> Physics::query(Command c, std::uint64_t id) {
  Pending<Json> p;
  workerPromises_[id] = p;
  send(std::move(c));
  return p;
}

Pending<Json> Physics::raycast(Vec3 start, Vec3 end, const std::string& type, const std::vector<std::string>& layers) {
  return raycastMany({start}, {end}, type, layers);
}

Pending<Json> Physics::raycastMany(std::vector<Vec3> starts, std::vector<Vec3> ends, const std::string& type,
                                   const std::vector<std::string>& layers) {
  if (!ready_) return Pending<Json>::rejected(std::make_exception_ptr(std::runtime_error("Physics engine not ready")));
  const bool single = starts.size() == 1 && ends.size() == 1;
  if (type != "AllHits" && type != "Closest") {
    log::warn("Raycast type unknown: " + type);
    Json none{{"hit", false}};
    if (single) return Pending<Json>::resolved(none);
    return Pending<Json>::resolved(Json(std::vector<Json>(std::min(starts.size(), ends.size()), none)));
  }
  for (std::size_t i = 0; i < starts.size() && i < ends.size(); ++i)
    if (!finite(starts[i]) || !finite(ends[i]))
      return Pending<Json>::rejected(
          std::make_exception_ptr(std::invalid_argument("A ray's start and end must be three numbers")));
  const std::uint64_t id = nextRequest_++;
  auto p = query(cmd::Raycast{id, std::move(starts), std::move(ends),
                              type == "AllHits" ? RaycastType::AllHits : RaycastType::Closest,
                              getMaskFromLayerNames(layers)},
                 id);
  if (single) singleRequests_.insert(id);
  return p;
}

Pending<Json> Physics::convexSweepTest(Vec3 start, Vec3 end, const Json& shape,
                                       const std::vector<std::string>& layers) {
  auto p = convexSweepTestMany({start}, {end}, shape, layers);
  return p;
}

Pending<Json> Physics::convexSweepTestMany(std::vector<Vec3> starts, std::vector<Vec3> ends, const Json& shape,
                                           const std::vector<std::string>& layers) {
  if (!ready_) return Pending<Json>::rejected(std::make_exception_ptr(std::runtime_error("Physics engine not ready")));
  for (std::size_t i = 0; i < starts.size() && i < ends.size(); ++i)
    if (!finite(starts[i]) || !finite(ends[i]))
      return Pending<Json>::rejected(
          std::make_exception_ptr(std::invalid_argument("A sweep's start and end must be three numbers")));
  const bool single = starts.size() == 1 && ends.size() == 1;
  std::string type = shape.is_object() ? shape.value("type", "") : "";
  double radius = shape.is_object() && shape.value("radius", Json()).is_number() ? shape["radius"].get<double>() : 1;
  if (!std::isfinite(radius) || radius <= 0) radius = 1;
  const std::uint64_t id = nextRequest_++;
  auto p = query(cmd::Sweep{id, std::move(starts), std::move(ends), type, radius, getMaskFromLayerNames(layers)}, id);
  if (single) singleRequests_.insert(id);
  return p;
}

void Physics::answer(out::QueryResult& r) {
  auto it = workerPromises_.find(r.requestId);
  if (it == workerPromises_.end()) return;
  Pending<Json> p = it->second;
  workerPromises_.erase(it);
  const bool single = singleRequests_.erase(r.requestId) > 0;
  Json perRay = Json::array();
  for (std::size_t i = 0; i < r.rays.size(); ++i) {
    const auto& hits = r.rays[i];
    if (r.allHits) {
      Json list = Json::array();
      for (auto& h : hits) list.push_back(hitJson(h));
      perRay.push_back(std::move(list));
    } else {
      perRay.push_back(hits.empty() ? Json{{"hit", false}} : hitJson(hits.front()));
    }
    if (debugMode_ == DebugMode::Raycast && !r.sweep && i < r.starts.size()) {
      // Green to the nearest hit, red to the end when nothing was hit.
      Vec3 to = r.ends[i];
      float red = 1, green = 0;
      if (!hits.empty()) {
        to = hits.front().point;
        for (auto& h : hits)
          if (length(h.point - r.starts[i]) < length(to - r.starts[i])) to = h.point;
        red = 0, green = 1;
      }
      raycastVertices_.insert(raycastVertices_.end(), {r.starts[i].x, r.starts[i].y, r.starts[i].z, to.x, to.y, to.z});
      raycastColors_.insert(raycastColors_.end(), {red, green, 0, red, green, 0});
    }
  }
  p.resolve(single && !perRay.empty() ? perRay[0] : perRay);
}

// ---- debug drawing

void Physics::setDebugMode(const std::string& mode) {
  static const std::map<std::string, DebugMode> modes = {{"Off", DebugMode::Off},
                                                         {"Wireframe", DebugMode::Wireframe},
                                                         {"Slider", DebugMode::Slider},
                                                         {"AABB", DebugMode::Slider},
                                                         {"Raycast", DebugMode::Raycast}};
  auto it = modes.find(mode);
  if (it == modes.end()) {
    log::warn("[PHYSICS] Unknown debug mode: " + mode);
    return;
  }
  debugMode_ = it->second;
  clearDebugDrawing();
  send(cmd::SetDebugMode{debugMode_ == DebugMode::Raycast ? DebugMode::Off : debugMode_});
}

std::string Physics::getDebugMode() const {
  switch (debugMode_) {
    case DebugMode::Wireframe: return "Wireframe";
    case DebugMode::Slider: return "Slider";
    case DebugMode::Raycast: return "Raycast";
    default: return "Off";
  }
}

void Physics::clearDebugDrawing() {
  debugVertices_.clear();
  debugColors_.clear();
  raycastVertices_.clear();
  raycastColors_.clear();
  if (debugMesh_) debugMesh_->visible = false;
}

void Physics::renderDebugInfo() {
  std::vector<float> vertices = debugVertices_, colors = debugColors_;
  const std::size_t room = kDebugBufferFloats - std::min(kDebugBufferFloats, vertices.size());
  const std::size_t extra = std::min(room, raycastVertices_.size());
  vertices.insert(vertices.end(), raycastVertices_.begin(), raycastVertices_.begin() + long(extra));
  colors.insert(colors.end(), raycastColors_.begin(), raycastColors_.begin() + long(extra));
  raycastVertices_.clear();
  raycastColors_.clear();
  if (vertices.empty()) {
    if (debugMesh_) debugMesh_->visible = false;
    return;
  }
  if (!debugMesh_) {
    auto material = std::make_shared<render::Material>(render::MaterialType::Line);
    material->vertexColors = true;
    debugMesh_ = std::make_shared<render::Lines>(std::make_shared<render::Geometry>(), material);
    debugMesh_->name = "PhysicsDebugMesh";
    debugMesh_->frustumCulled = false;
    engine_.mainSceneGraphCollection().rootScene()->add(debugMesh_);
  }
  auto& g = *debugMesh_->geometry;
  g.setAttribute(render::Attrib::Position, std::move(vertices), 3);
  g.setAttribute(render::Attrib::Color, std::move(colors), 3);
  g.computeBounds();
  g.markChanged();
  debugMesh_->visible = true;
}

}  // namespace q::physics
