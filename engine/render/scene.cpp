/*
 * Implements the object tree's behaviour: parenting, lazy local and world matrix updates,
 * traversal, aiming, skeleton bone matrices, instanced and sprite meshes, camera projections and
 * subtree bounds. Parents own children through shared_ptr, and children hold a raw parent pointer
 * that add, remove, clear and the destructor keep in step. updateMatrix recomposes only on a TRS
 * change and marks the world matrix dirty. updateMatrixWorld then recomputes it and forces every
 * descendant to follow, refreshing camera view matrices on the way. computeBoundingBox first
 * brings the subtree's world matrices up to date, then walks it.
 */
#include "engine/render/scene.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "engine/render/gl_internal.hpp"

namespace q::render {

namespace {
// Ids start at 1 and come from an atomic increment, so objects built on different threads still
// get distinct ids.
std::atomic<uint32_t> g_nextObjectId{1};

// Used by lookAt and worldDirection to pick the axis that faces forward.
bool facesMinusZ(ObjectType t) {
  return t == ObjectType::PerspectiveCamera || t == ObjectType::OrthographicCamera ||
         t == ObjectType::DirectionalLight || t == ObjectType::SpotLight || t == ObjectType::PointLight;
}
}  // namespace

Object3D::Object3D(ObjectType type) : type_(type), id_(g_nextObjectId++) {}

Object3D::~Object3D() {
  // Children may outlive this object through other shared_ptrs, so their links to it are cleared.
  for (auto& c : children_) c->parent_ = nullptr;
}

bool Object3D::add(const ObjectPtr& child) {
  if (!child || child.get() == this) return false;
  // Walks up the ancestors: after a.add(b), b.add(a) fails because a is b's parent.
  for (Object3D* p = parent_; p; p = p->parent_)
    if (p == child.get()) return false;
  if (child->parent_ == this) return true;
  // Holds a reference so the old parent's erase below cannot destroy the child mid-move.
  ObjectPtr keep = child;
  if (child->parent_) child->parent_->remove(child.get());
  child->parent_ = this;
  child->worldDirty_ = true;
  children_.push_back(std::move(keep));
  return true;
}

bool Object3D::remove(const Object3D* child) {
  // Matches by raw pointer, so removeFromParent can pass `this`.
  auto it = std::find_if(children_.begin(), children_.end(), [&](const ObjectPtr& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  (*it)->parent_ = nullptr;
  (*it)->worldDirty_ = true;
  children_.erase(it);
  return true;
}

void Object3D::removeFromParent() {
  // If the parent held the only reference, this object is destroyed inside the call, and nothing
  // here touches members afterwards.
  if (parent_) parent_->remove(this);
}

void Object3D::clear() {
  for (auto& c : children_) c->parent_ = nullptr;
  children_.clear();
}

void Object3D::updateMatrix() {
  // lastPos_ starts as NaN and NaN never compares equal, so the first call always composes.
  if (position == lastPos_ && quaternion == lastQuat_ && scale == lastScale_) return;
  matrix = Mat4::compose(position, quaternion, scale);
  lastPos_ = position;
  lastQuat_ = quaternion;
  lastScale_ = scale;
  worldDirty_ = true;
}

void Object3D::updateMatrixWorld(bool force) {
  if (matrixAutoUpdate) updateMatrix();
  else worldDirty_ = true;  // a hand-set matrix may have changed at any time
  // Once an object recomputes, force is passed down so each descendant rebuilds against the new
  // parent matrix, even with an unchanged TRS.
  if (worldDirty_ || force) {
    // Relies on the parent's matrixWorld already being current, as it is in a top-down walk from
    // the root.
    matrixWorld = parent_ ? parent_->matrixWorld * matrix : matrix;
    worldDirty_ = false;
    force = true;
  }
  for (auto& c : children_) c->updateMatrixWorld(force);
  if (type_ == ObjectType::PerspectiveCamera || type_ == ObjectType::OrthographicCamera)
    static_cast<Camera*>(this)->updateViewMatrix();
}

void Object3D::updateWorldMatrix(bool updateParents, bool updateChildren) {
  // The recursion reaches the root first, so ancestors are updated from the top down without
  // visiting their children.
  if (updateParents && parent_) parent_->updateWorldMatrix(true, false);
  if (matrixAutoUpdate) updateMatrix();
  matrixWorld = parent_ ? parent_->matrixWorld * matrix : matrix;
  worldDirty_ = false;
  if (type_ == ObjectType::PerspectiveCamera || type_ == ObjectType::OrthographicCamera)
    static_cast<Camera*>(this)->updateViewMatrix();
  if (updateChildren)
    for (auto& c : children_) c->updateMatrixWorld(true);
}

void Object3D::traverse(const std::function<void(Object3D&)>& fn) {
  fn(*this);
  // Copy: the callback may re-parent children.
  auto kids = children_;
  for (auto& c : kids) c->traverse(fn);
}

void Object3D::traverseVisible(const std::function<void(Object3D&)>& fn) {
  if (!visible) return;
  fn(*this);
  auto kids = children_;
  for (auto& c : kids) c->traverseVisible(fn);
}

Object3D* Object3D::findByName(const std::string& n) {
  // Pre-order depth-first search: with duplicate names, the first match in child order wins, and
  // parents come before their children.
  if (name == n) return this;
  for (auto& c : children_)
    if (Object3D* f = c->findByName(n)) return f;
  return nullptr;
}

void Object3D::lookAt(Vec3 target, Vec3 up) {
  // Refreshes this object and its ancestors so that `eye` and the parent's matrixWorld are
  // current.
  updateWorldMatrix(true, false);
  Vec3 eye = worldPosition();
  // Swapping eye and target flips which local axis ends up pointing at the target.
  Mat3 rot = facesMinusZ(type_) ? Mat4::lookRotation(eye, target, up) : Mat4::lookRotation(target, eye, up);
  Quat q = Mat4::quatFromRotation(rot);
  if (parent_) {
    Vec3 t, s;
    Quat pq;
    parent_->matrixWorld.decompose(t, pq, s);
    // The conjugate of the parent's unit world rotation is its inverse, so parent⁻¹ * world turns
    // the result into a local rotation.
    q = pq.conjugate() * q;
  }
  quaternion = q.normalized();
}

Vec3 Object3D::worldDirection() const {
  // Reads matrixWorld as it was last computed; nothing is updated here.
  Vec3 d = matrixWorld.transformDirection({0, 0, facesMinusZ(type_) ? -1.0f : 1.0f});
  return normalize(d);
}

// ---- skeleton, meshes ----

void Skeleton::update() {
  // Bone i occupies floats 16i to 16i+15 of the flat array.
  boneMatrices.resize(bones.size() * 16);
  for (size_t i = 0; i < bones.size(); ++i) {
    // A missing inverse or a null bone falls back to a default-constructed Mat4.
    Mat4 inv = i < boneInverses.size() ? boneInverses[i] : Mat4{};
    Mat4 m = bones[i] ? bones[i]->matrixWorld * inv : Mat4{};
    std::copy(m.m, m.m + 16, boneMatrices.begin() + i * 16);
  }
  // Lets consumers see that the bone data changed.
  ++version;
}

Skeleton::~Skeleton() { releaseTextureGpu(gpuBoneTexture); }

void Mesh::bind(std::shared_ptr<Skeleton> s, const Mat4& bm) {
  skeleton = std::move(s);
  bindMatrix = bm;
  bindMatrixInverse = bm.inverseOrIdentity();
  // From here on, type checks such as computeBoundingBox's treat the object as skinned.
  type_ = ObjectType::SkinnedMesh;
}

InstancedMesh::InstancedMesh(GeometryPtr g, MaterialPtr m, int c)
    : Mesh(ObjectType::InstancedMesh, std::move(g), std::move(m)), count(std::max(0, c)) {
  instanceMatrices.resize(count);
}

void InstancedMesh::setColorAt(int i, Vec3 c) {
  if (i < 0 || i >= count) return;
  // The colour buffer is allocated on first use with white for every instance, and it is reset to
  // white whenever its size differs from count.
  if (instanceColors.size() != size_t(count)) instanceColors.assign(count, Vec3{1, 1, 1});
  instanceColors[i] = c;
  ++instanceVersion;
}

Sphere InstancedMesh::instancesBoundingSphere() {
  if (!geometry) return {};
  if (geometry->boundingBox.empty()) geometry->computeBounds();
  Box3 all;
  // Instance matrices are applied without matrixWorld, so the box stays in the mesh's local space.
  for (int i = 0; i < count; ++i) all.expand(geometry->boundingBox.transformed(instanceMatrices[i]));
  return all.boundingSphere();
}

InstancedMesh::~InstancedMesh() { releaseInstanceGpu(gpuInstances); }

Sprite::Sprite(MaterialPtr m) : Mesh(ObjectType::Sprite, nullptr, std::move(m)) {
  // A function-local static: one unit quad in the xy plane, centred on the origin, is built once
  // and shared by every sprite.
  static GeometryPtr quad = [] {
    auto g = std::make_shared<Geometry>();
    g->setAttribute(Attrib::Position, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0, -0.5f, 0.5f, 0}, 3);
    g->setAttribute(Attrib::Uv, {0, 0, 1, 0, 1, 1, 0, 1}, 2);
    g->index = {0, 1, 2, 0, 2, 3};
    g->computeBounds();
    return g;
  }();
  geometry = quad;
}

LightShadow::~LightShadow() { releaseShadowGpu(gpu); }

// ---- cameras ----

Ray Camera::rayFromNdc(Vec2 ndc) const {
  // Unprojects the near (z -1) and far (z 1) points at the same NDC position.
  Mat4 invPV = (projectionMatrix * viewMatrix).inverseOrIdentity();
  Vec3 a = invPV.transformPoint({ndc.x, ndc.y, -1});
  Vec3 b = invPV.transformPoint({ndc.x, ndc.y, 1});
  return {a, normalize(b - a)};
}

PerspectiveCamera::PerspectiveCamera(float fovDegrees, float aspect_, float n, float f)
    : Camera(ObjectType::PerspectiveCamera), fov(fovDegrees), aspect(aspect_) {
  near = n;
  far = f;
  updateProjectionMatrix();
}

void PerspectiveCamera::updateProjectionMatrix() {
  // Zoom narrows the field of view through its tangent: fov 50 with zoom 2 gives tan 25° ≈ 0.466,
  // halved to 0.233, for about 26.2° in total.
  float fovRad = 2 * std::atan(std::tan(degToRad(fov) / 2) / std::max(zoom, 1e-6f));
  projectionMatrix = Mat4::perspective(fovRad, aspect > 0 ? aspect : 1, near, far);
  projectionMatrixInverse = projectionMatrix.inverseOrIdentity();
}

OrthographicCamera::OrthographicCamera(float l, float r, float t, float b, float n, float f)
    : Camera(ObjectType::OrthographicCamera), left(l), right(r), top(t), bottom(b) {
  near = n;
  far = f;
  updateProjectionMatrix();
}

void OrthographicCamera::updateProjectionMatrix() {
  float cx = (left + right) / 2, cy = (top + bottom) / 2;
  float z = std::max(zoom, 1e-6f);
  // Zoom shrinks the half-extents around the centre: left -1, right 1, zoom 2 give 0.5, so the
  // range becomes -0.5..0.5.
  float dx = (right - left) / (2 * z), dy = (top - bottom) / (2 * z);
  projectionMatrix = Mat4::orthographic(cx - dx, cx + dx, cy - dy, cy + dy, near, far);
  projectionMatrixInverse = projectionMatrix.inverseOrIdentity();
}

// ---- bounds ----

Box3 computeBoundingBox(Object3D& root, bool visibleOnly) {
  // Updates ancestors and the whole subtree so every matrixWorld read below is current.
  root.updateWorldMatrix(true, true);
  Box3 box;
  auto visit = [&](Object3D& o) {
    auto t = o.type();
    if (t != ObjectType::Mesh && t != ObjectType::SkinnedMesh && t != ObjectType::InstancedMesh &&
        t != ObjectType::Points && t != ObjectType::Lines && t != ObjectType::Sprite)
      return;
    auto& m = static_cast<Mesh&>(o);
    if (!m.geometry) return;
    if (m.geometry->boundingBox.empty()) m.geometry->computeBounds();
    if (t == ObjectType::InstancedMesh) {
      auto& im = static_cast<InstancedMesh&>(o);
      for (int i = 0; i < im.count; ++i)
        box.expand(m.geometry->boundingBox.transformed(o.matrixWorld * im.instanceMatrices[i]));
    } else {
      box.expand(m.geometry->boundingBox.transformed(o.matrixWorld));
    }
  };
  // Editor helpers (grids, selection boxes, normals whiskers) are not part
  // of what they decorate; their subtrees are left out below the root.
  std::function<void(Object3D&)> walk = [&](Object3D& o) {
    if (visibleOnly && !o.visible) return;
    // The root itself is exempt, so measuring a helper directly still counts its geometry.
    if (o.userData.helper && &o != &root) return;
    visit(o);
    for (const auto& c : o.children()) walk(*c);
  };
  walk(root);
  return box;
}

}  // namespace q::render
