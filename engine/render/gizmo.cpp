/*
 * Builds and drives the editor's transform gizmo. build() fills three mode groups with visible
 * handle shapes and invisible pick meshes, and maps each pick mesh to a GizmoAxis. update(camera)
 * places the tree at the pivot and sizes it for the camera each frame. Pointer input flows from
 * handle() into pointerDown, pointerMove and pointerUp. pointerDown picks a handle in the current
 * mode's group and snapshots the pivot, axes, drag plane and every object's world pose;
 * pointerMove hits that plane and apply() writes the resulting move, turn or scale into each
 * snapshotted object. setMode and attach end any drag first, so a snapshot never outlives its mode
 * or objects.
 */
#include "engine/render/gizmo.hpp"

#include <algorithm>
#include <cmath>

#include "engine/render/helpers.hpp"
#include "engine/render/raycast.hpp"

namespace q::render {

namespace {

// Given to every visual in addHandle; pick shapes keep their default order because they are never
// drawn.
constexpr int kOnTop = 1000;  // after everything else, transparent objects included

// Shared look of all visible handles: no depth test or write lets them show through the object,
// and double-sided faces keep planes and rings visible from behind. Fog and tone mapping are off
// so the axis colours and the hover highlight set by setHover appear as given.
MaterialPtr gizmoMaterial(MaterialType t, Vec3 color, float opacity = 1) {
  auto m = std::make_shared<Material>(t);
  m->color = color;
  m->opacity = opacity;
  m->transparent = true;
  m->depthTest = false;  // drawn over the objects it moves
  m->depthWrite = false;
  m->side = Side::Double;
  m->fog = false;
  m->toneMapped = false;
  return m;
}

// Pick shapes are only hit-tested by pick() and never shown; double-sided like the visuals.
MaterialPtr pickerMaterial() {
  auto m = std::make_shared<Material>(MaterialType::Basic);
  m->visible = false;
  m->side = Side::Double;
  return m;
}

// Flattens points into a three-float position attribute; Lines reads consecutive pairs as
// segments, so callers pass an even count.
GeometryPtr segments(const std::vector<Vec3>& pts) {
  auto g = std::make_shared<Geometry>();
  std::vector<float> p;
  for (Vec3 v : pts) p.insert(p.end(), {v.x, v.y, v.z});
  g->setAttribute(Attrib::Position, std::move(p), 3);
  g->computeBounds();
  return g;
}

// Circle of `radius` in the XY plane as segment pairs.
GeometryPtr circleLines(float radius, int n = 64) {
  // Emits one segment per step, from angle i to i+1, giving 2n points (128 for n=64). The last
  // segment ends at 2π, back at the first point, which closes the circle.
  std::vector<Vec3> pts;
  for (int i = 0; i < n; ++i) {
    float a0 = 2 * kPi * i / n, a1 = 2 * kPi * (i + 1) / n;
    pts.push_back({std::cos(a0) * radius, std::sin(a0) * radius, 0});
    pts.push_back({std::cos(a1) * radius, std::sin(a1) * radius, 0});
  }
  return segments(pts);
}

// Returns the same pointer so it can be used inline inside addHandle calls.
ObjectPtr placed(ObjectPtr o, Vec3 pos, Quat q = {}) {
  o->position = pos;
  o->quaternion = q;
  return o;
}

// Basis vectors indexed 0..2, the same indices movedAxes returns and axes0_ uses.
const Vec3 kAxis[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Gives the indices of the basis axes a handle drives. None and E give an empty list, which is why
// apply() reads moved[0] only for single-axis handles.
std::vector<int> movedAxes(GizmoAxis a) {
  switch (a) {
    case GizmoAxis::X: return {0};
    case GizmoAxis::Y: return {1};
    case GizmoAxis::Z: return {2};
    case GizmoAxis::XY: return {0, 1};
    case GizmoAxis::YZ: return {1, 2};
    case GizmoAxis::XZ: return {0, 2};
    case GizmoAxis::XYZ: return {0, 1, 2};
    default: return {};
  }
}

// The parent's world matrix is refreshed first so its inverse is current; the result can be
// assigned to `matrix`. With no parent, local equals world.
Mat4 inParentSpace(Object3D& o, const Mat4& world) {
  if (!o.parent()) return world;
  o.parent()->updateWorldMatrix(true, false);
  return o.parent()->matrixWorld.inverseOrIdentity() * world;
}

// Refreshes parents and the object itself before splitting its world matrix into translation,
// rotation and scale.
void worldPose(Object3D& o, Vec3& t, Quat& q, Vec3& s) {
  o.updateWorldMatrix(true, false);
  o.matrixWorld.decompose(t, q, s);
}

// Writes a world position (and rotation) into the object's local TRS.
void setWorld(Object3D& o, Vec3 pos, const Quat* rot) {
  if (Object3D* p = o.parent()) {
    p->updateWorldMatrix(true, false);
    // The position goes through the parent's inverse world matrix. The rotation is the parent's
    // world rotation conjugated times the wanted world rotation. For example, a parent turned 90°
    // about Y and a wanted world turn of 90° about Y give an identity local rotation. The result
    // is normalized against drift.
    o.position = p->matrixWorld.inverseOrIdentity().transformPoint(pos);
    if (rot) {
      Vec3 t, s;
      Quat pq;
      p->matrixWorld.decompose(t, pq, s);
      o.quaternion = (pq.conjugate() * *rot).normalized();
    }
  } else {
    o.position = pos;
    if (rot) o.quaternion = rot->normalized();
  }
}

// Rounds to the nearest multiple of step; a step of zero or below leaves v as is. Example: v=1.26,
// step=0.5 gives round(2.52)=3, so 1.5.
float snapTo(float v, float step) { return step > 0 ? std::round(v / step) * step : v; }

}  // namespace

// Each enumerator returns its own name; the trailing return only catches values outside the enum.
const char* gizmoModeName(GizmoMode m) {
  switch (m) {
    case GizmoMode::Translate: return "translate";
    case GizmoMode::Rotate: return "rotate";
    case GizmoMode::Scale: return "scale";
  }
  return "translate";
}

// Exact, case-sensitive match against the names gizmoModeName writes; any other text gives
// nullopt.
std::optional<GizmoMode> gizmoModeFromName(const std::string& n) {
  if (n == "translate") return GizmoMode::Translate;
  if (n == "rotate") return GizmoMode::Rotate;
  if (n == "scale") return GizmoMode::Scale;
  return std::nullopt;
}

// build() runs before markHelper, so the whole handle tree exists when the tree is marked; pick()
// only tests the helper layer. The gizmo stays hidden until something is attached, and setMode
// shows the Translate group and resets colours.
TransformGizmo::TransformGizmo() {
  name = "TransformControlsGizmo";
  build();
  markHelper(*this, "TransformControlsGizmo");
  visible = false;
  setMode(GizmoMode::Translate);
}

// Only visuals that are Mesh objects add their material to the handle, and only those materials
// are recoloured by setHover. The pick shape is keyed by its raw pointer so pick() can turn a hit
// object back into its axis. A null picker makes the handle visual only.
void TransformGizmo::addHandle(Object3D& group, GizmoAxis axis, Vec3 color, std::vector<ObjectPtr> visuals,
                               ObjectPtr picker) {
  Handle h{axis, color, {}};
  for (auto& v : visuals) {
    v->renderOrder = kOnTop;
    if (auto* m = dynamic_cast<Mesh*>(v.get())) h.materials.push_back(m->material);
    group.add(v);
  }
  if (picker) {
    pickers_[picker.get()] = axis;
    group.add(picker);
  }
  handles_.push_back(std::move(h));
}

void TransformGizmo::build() {
  const Vec3 colors[3] = {colorFromHex(0xff3030), colorFromHex(0x30ff30), colorFromHex(0x3030ff)};
  const GizmoAxis axes[3] = {GizmoAxis::X, GizmoAxis::Y, GizmoAxis::Z};
  // upTo turns +Y onto a direction. facing turns +Z, the normal of circleLines' XY circle, onto a
  // given normal.
  auto upTo = [](Vec3 dir) { return Quat::fromUnitVectors({0, 1, 0}, dir); };
  auto facing = [](Vec3 normal) { return Quat::fromUnitVectors({0, 0, 1}, normal); };
  auto line = [](Vec3 a, Vec3 b, Vec3 c) {
    return std::make_shared<Lines>(segments({a, b}), gizmoMaterial(MaterialType::Line, c));
  };
  auto mesh = [](GeometryPtr g, Vec3 c, float opacity = 1) {
    return std::make_shared<Mesh>(std::move(g), gizmoMaterial(MaterialType::Basic, c, opacity));
  };
  auto picker = [](GeometryPtr g) { return std::make_shared<Mesh>(std::move(g), pickerMaterial()); };

  // Groups are indexed by int(GizmoMode); setMode and pick index them the same way.
  for (auto& g : groups_) {
    g = std::make_shared<Group>();
    add(g);
  }
  Group& tr = *groups_[int(GizmoMode::Translate)];
  Group& ro = *groups_[int(GizmoMode::Rotate)];
  Group& sc = *groups_[int(GizmoMode::Scale)];
  tr.name = "translate";
  ro.name = "rotate";
  sc.name = "scale";

  for (int i = 0; i < 3; ++i) {
    Vec3 d = kAxis[i];
    // Translate: an arrow.
    addHandle(tr, axes[i], colors[i],
              {line({0, 0, 0}, d, colors[i]), placed(mesh(makeCone(0.06f, 0.22f, 12), colors[i]), d, upTo(d))},
              placed(picker(makeCylinder(0.1f, 0.1f, 1.2f, 8)), d * 0.6f, upTo(d)));
    // Scale: a line ending in a box.
    addHandle(sc, axes[i], colors[i],
              {line({0, 0, 0}, d, colors[i]), placed(mesh(makeBox(0.12f, 0.12f, 0.12f), colors[i]), d)},
              placed(picker(makeCylinder(0.1f, 0.1f, 1.2f, 8)), d * 0.6f, upTo(d)));
    // Rotate: a ring around the axis.
    auto ring = std::make_shared<Lines>(circleLines(1), gizmoMaterial(MaterialType::Line, colors[i]));
    // The ring is built in the XY plane and turned so its normal is axis d. Its torus pick shape
    // has the same radius, 1.
    addHandle(ro, axes[i], colors[i], {placed(ring, {}, facing(d))},
              placed(picker(makeTorus(1, 0.1f, 6, 48)), {}, facing(d)));
  }
  // Plane handles: the square's normal is the axis left out.
  struct PlaneSpec { GizmoAxis axis; int normal; Vec3 at; };
  // Each plane takes the colour of its normal axis. For example, XY uses index 2, the blue Z
  // colour; it sits at (0.3, 0.3, 0), faces along Z and is drawn half transparent.
  for (PlaneSpec p : {PlaneSpec{GizmoAxis::XY, 2, {0.3f, 0.3f, 0}}, PlaneSpec{GizmoAxis::YZ, 0, {0, 0.3f, 0.3f}},
                      PlaneSpec{GizmoAxis::XZ, 1, {0.3f, 0, 0.3f}}}) {
    Quat q = facing(kAxis[p.normal]);
    addHandle(tr, p.axis, colors[p.normal], {placed(mesh(makePlane(0.25f, 0.25f), colors[p.normal], 0.5f), p.at, q)},
              placed(picker(makePlane(0.25f, 0.25f)), p.at, q));
  }
  Vec3 white = colorFromHex(0xe0e0e0);
  // The centre boxes give free movement in Translate and uniform scaling in Scale; their pick
  // boxes are larger than the visuals.
  addHandle(tr, GizmoAxis::XYZ, white, {mesh(makeBox(0.15f, 0.15f, 0.15f), white, 0.8f)},
            picker(makeBox(0.25f, 0.25f, 0.25f)));
  addHandle(sc, GizmoAxis::XYZ, white, {mesh(makeBox(0.18f, 0.18f, 0.18f), white, 0.8f)},
            picker(makeBox(0.25f, 0.25f, 0.25f)));
  // The view ring turns about the view direction; update() keeps it facing the camera.
  Vec3 grey = colorFromHex(0xc0c0c0);
  // Kept as members so update() can re-aim them every frame. The radius of 1.25 sits outside the
  // axis rings of radius 1.
  viewRing_ = std::make_shared<Lines>(circleLines(1.25f), gizmoMaterial(MaterialType::Line, grey));
  viewRingPicker_ = picker(makeTorus(1.25f, 0.1f, 6, 48));
  addHandle(ro, GizmoAxis::E, grey, {viewRing_}, viewRingPicker_);
}

// Ending a drag first stops starts_ and the plane of the old mode from being applied in the new
// one. Exactly one group is shown, and the cleared hover resets every handle colour.
void TransformGizmo::setMode(GizmoMode m) {
  if (dragging_) pointerUp();
  mode_ = m;
  for (int i = 0; i < 3; ++i) groups_[i]->visible = i == int(m);
  setHover(GizmoAxis::None);
}

// Ends any drag, drops null pointers and stores weak references, so the gizmo never keeps objects
// alive. It is visible only when at least one object remains.
void TransformGizmo::attach(std::vector<std::shared_ptr<Object3D>> objs) {
  if (dragging_) pointerUp();
  objects_.clear();
  for (auto& o : objs)
    if (o) objects_.push_back(o);
  visible = !objects_.empty();
}

// Objects destroyed since attach are skipped; the order is kept, so the first entry is the first
// surviving attached object.
std::vector<Object3D*> TransformGizmo::objects() const {
  std::vector<Object3D*> out;
  for (auto& w : objects_)
    if (auto o = w.lock()) out.push_back(o.get());
  return out;
}

// First gives the world position of the first surviving object; Center gives the mean of all
// positions. For example, (0,0,0) and (2,0,4) give (1,0,2). With nothing attached the result is a
// default Vec3.
Vec3 TransformGizmo::pivotPoint() const {
  auto objs = objects();
  if (objs.empty()) return {};
  Vec3 t, s;
  Quat q;
  if (pivot == GizmoPivot::First) {
    worldPose(*objs[0], t, q, s);
    return t;
  }
  Vec3 sum;
  for (Object3D* o : objs) {
    worldPose(*o, t, q, s);
    sum += t;
  }
  return sum / float(objs.size());
}

// Local space, and Scale mode in either space, use the first object's world rotation, so scale
// handles follow the object's own axes. World space outside Scale, and an empty selection, give a
// default rotation.
Quat TransformGizmo::orientation() const {
  auto objs = objects();
  if (objs.empty() || (space == GizmoSpace::World && mode_ != GizmoMode::Scale)) return {};
  Vec3 t, s;
  Quat q;
  worldPose(*objs[0], t, q, s);
  return q;
}

// viewHeight is the world height visible at the pivot. For an orthographic camera it is
// (top−bottom)/zoom, whatever the distance. For a perspective camera it is 2·d·tan(fov/2)/zoom;
// with d=10, fov=60° and zoom 1 that is about 11.55, so size=1 gives worldScale_≈1.73. Zoom is
// floored at 1e-6 to avoid dividing by zero. If the camera sits on the pivot, eyeDir_ falls back
// to the reverse of the view direction.
void TransformGizmo::update(Camera& camera) {
  auto objs = objects();
  visible = !objs.empty();
  if (!visible) return;
  Vec3 p = pivotPoint();
  Quat q = orientation();
  camera.updateWorldMatrix(true, false);
  Vec3 eye = camera.worldPosition();
  float viewHeight;
  if (camera.type() == ObjectType::OrthographicCamera) {
    auto& o = static_cast<OrthographicCamera&>(camera);
    viewHeight = std::fabs(o.top - o.bottom) / std::max(o.zoom, 1e-6f);
    eyeDir_ = -camera.worldDirection();
  } else {
    auto& pc = static_cast<PerspectiveCamera&>(camera);
    viewHeight = 2 * distance(eye, p) * std::tan(degToRad(pc.fov) / 2) / std::max(pc.zoom, 1e-6f);
    eyeDir_ = lengthSq(eye - p) > 0 ? normalize(eye - p) : -camera.worldDirection();
  }
  camUp_ = normalize(camera.matrixWorld.transformDirection({0, 1, 0}));
  worldScale_ = std::max(viewHeight * 0.15f * size, 1e-6f);
  // Turning off auto update keeps the composed matrix from being rebuilt out of position,
  // quaternion and scale. updateWorldMatrix(false, true) then pushes it down to the handles.
  matrixAutoUpdate = false;
  matrix = inParentSpace(*this, Mat4::compose(p, q, {worldScale_, worldScale_, worldScale_}));
  // The view ring faces the camera whatever the gizmo's own orientation.
  Quat face = q.conjugate() * Quat::fromUnitVectors({0, 0, 1}, eyeDir_);
  // The ring is a child of the gizmo, which is rotated by q, so the camera-facing rotation is
  // premultiplied by q's conjugate to cancel it.
  viewRing_->quaternion = face;
  viewRingPicker_->quaternion = face;
  updateWorldMatrix(false, true);
}

// During a drag the dragged axis is lit; otherwise the hovered one is. hover_ is still stored
// during a drag so it shows again on release. None lights nothing.
void TransformGizmo::setHover(GizmoAxis a) {
  hover_ = a;
  GizmoAxis lit = dragging_ ? axis_ : hover_;
  Vec3 highlight = colorFromHex(0xffff40);
  for (auto& h : handles_)
    for (auto& m : h.materials) m->color = h.axis == lit && lit != GizmoAxis::None ? highlight : h.color;
}

// Only the current mode's group is tested, on the helper layer. Hits are walked in the raycaster's
// order, visual meshes are skipped, and the first hit that is a pick shape decides the axis.
GizmoAxis TransformGizmo::pick(const Ray& ray) {
  if (!visible || !enabled) return GizmoAxis::None;
  Raycaster rc;
  rc.ray = ray;
  rc.layers.mask = 1u << kHelperLayer;
  for (const Intersection& hit : rc.intersectObject(*groups_[int(mode_)])) {
    auto it = pickers_.find(hit.object);
    if (it != pickers_.end()) return it->second;
  }
  return GizmoAxis::None;
}

// Intersects the ray with the plane through pivot0_ with normal planeNormal_. Example: origin
// (0,0,5), direction (0,0,−1), normal (0,0,1) and pivot at the origin give den=−1 and t=5, so the
// point (0,0,0). Near-parallel rays, hits behind the origin and non-finite t give nullopt.
std::optional<Vec3> TransformGizmo::hitPlane(const Ray& ray) const {
  float den = dot(planeNormal_, ray.direction);
  if (std::fabs(den) < 1e-8f) return std::nullopt;
  float t = dot(pivot0_ - ray.origin, planeNormal_) / den;
  if (t < 0 || !std::isfinite(t)) return std::nullopt;
  return ray.at(t);
}

bool TransformGizmo::pointerDown(const Ray& ray, Camera& camera) {
  if (!enabled || dragging_) return false;
  // Refreshing first makes eyeDir_, camUp_ and worldScale_ match this camera before the pick and
  // the choice of plane.
  update(camera);
  GizmoAxis a = pick(ray);
  if (a == GizmoAxis::None) return false;
  pivot0_ = pivotPoint();
  Quat q = orientation();
  // Snapshots the gizmo axes at press time: world axes in World space outside Scale, otherwise the
  // first object's axes.
  for (int i = 0; i < 3; ++i) axes0_[i] = q.rotate(kAxis[i]);
  camUp0_ = camUp_;
  worldScale0_ = worldScale_;
  switch (a) {
    case GizmoAxis::X: case GizmoAxis::Y: case GizmoAxis::Z: {
      Vec3 ax = axes0_[movedAxes(a)[0]];
      if (mode_ == GizmoMode::Rotate) {
        // Rotation happens in the ring's own plane, so the angle is measured about the axis.
        planeNormal_ = ax;
      } else {
        // The plane through the axis that faces the camera most.
        Vec3 n = eyeDir_ - ax * dot(eyeDir_, ax);
        // Removing the axis part of eyeDir_ leaves the normal of the plane that contains the axis
        // and faces the camera. Example: ax=(1,0,0) and eye (0.6,0,0.8) give (0,0,0.8), normalized
        // to (0,0,1). When looking straight along the axis this is zero, so some perpendicular is
        // used instead, crossing with Y unless the axis is nearly Y.
        if (lengthSq(n) < 1e-10f) n = std::fabs(ax.y) < 0.9f ? cross(ax, {0, 1, 0}) : cross(ax, {1, 0, 0});
        planeNormal_ = normalize(n);
      }
      break;
    }
    // A plane handle drags within its own plane, whose normal is the axis it leaves out.
    case GizmoAxis::XY: planeNormal_ = axes0_[2]; break;
    case GizmoAxis::YZ: planeNormal_ = axes0_[0]; break;
    case GizmoAxis::XZ: planeNormal_ = axes0_[1]; break;
    // Free move, uniform scale and the view ring all use the plane facing the camera.
    case GizmoAxis::XYZ: case GizmoAxis::E: planeNormal_ = eyeDir_; break;
    case GizmoAxis::None: return false;
  }
  // If the press ray misses the plane, no drag starts and no state is marked as dragging.
  auto p = hitPlane(ray);
  if (!p) return false;
  point0_ = *p;
  starts_.clear();
  auto attached = objects();
  auto hasAttachedAncestor = [&](Object3D* o) {
    for (Object3D* p = o->parent(); p; p = p->parent())
      if (std::find(attached.begin(), attached.end(), p) != attached.end()) return true;
    return false;
  };
  // Saves the world pose of each surviving object with no attached ancestor. The local scale is
  // saved too, because scaling writes local scale.
  for (auto& w : objects_) {
    auto o = w.lock();
    // A child of another selected object already moves with it.
    if (!o || hasAttachedAncestor(o.get())) continue;
    Start s;
    s.object = o;
    worldPose(*o, s.worldPos, s.worldQuat, s.worldScale);
    s.localScale = o->scale;
    starts_.push_back(s);
  }
  // axis_ and dragging_ are set before setHover so the dragged handle lights up; the listener is
  // told only after the state is complete.
  axis_ = a;
  dragging_ = true;
  setHover(hover_);
  if (onDraggingChanged) onDraggingChanged(true);
  return true;
}

void TransformGizmo::apply(const Vec3& point) {
  // d is the world offset from the press point to the current plane hit.
  Vec3 d = point - point0_;
  std::vector<int> moved = movedAxes(axis_);
  if (mode_ == GizmoMode::Translate) {
    Vec3 delta;
    // XYZ moves freely. Other handles keep only d's parts along their moved axes; for example, the
    // X handle with d=(1,2,0.5) moves by (1,0,0).
    if (axis_ == GizmoAxis::XYZ) delta = d;
    else
      for (int i : moved) delta += axes0_[i] * dot(d, axes0_[i]);
    if (translationSnap && *translationSnap > 0) {
      float step = *translationSnap;
      // World space snaps the pivot's coordinate on each moved axis to the grid. Example: a pivot
      // at 0.3 dragged 1.0 with step 0.5 reaches 1.3, which snaps to 1.5, so delta is 1.2. Local
      // space instead snaps the length of the delta itself, so 1.2 becomes 1.0.
      if (space == GizmoSpace::World) {
        // Land the pivot on the grid along each moved axis.
        Vec3 target = pivot0_ + delta;
        for (int i : moved) {
          float c = dot(target, axes0_[i]);
          target += axes0_[i] * (snapTo(c, step) - c);
        }
        delta = target - pivot0_;
      } else {
        Vec3 snapped;
        for (int i : moved) snapped += axes0_[i] * snapTo(dot(delta, axes0_[i]), step);
        delta = snapped;
      }
    }
    // Every object gets the same delta added to its own start position; its rotation is left
    // alone.
    for (auto& s : starts_)
      if (auto o = s.object.lock()) setWorld(*o, s.worldPos + delta, nullptr);
  } else if (mode_ == GizmoMode::Rotate) {
    // E turns about planeNormal_, the eye direction at press time; other rings turn about their
    // snapshotted axis. atan2 gives a signed angle in (−π, π]. Example: v0=(1,0,0), v1=(0,1,0)
    // about Z gives atan2(1,0)=π/2.
    Vec3 ax = axis_ == GizmoAxis::E ? planeNormal_ : axes0_[moved[0]];
    Vec3 v0 = point0_ - pivot0_, v1 = point - pivot0_;
    float angle = std::atan2(dot(cross(v0, v1), ax), dot(v0, v1));
    if (rotationSnap && *rotationSnap > 0) angle = snapTo(angle, *rotationSnap);
    Quat r = Quat::fromAxisAngle(ax, angle);
    for (auto& s : starts_)
      if (auto o = s.object.lock()) {
        Quat q = r * s.worldQuat;
        // Each object orbits the pivot and turns by r, both measured from its start pose, so
        // successive moves replace each other rather than add up.
        setWorld(*o, pivot0_ + r.rotate(s.worldPos - pivot0_), &q);
      }
  } else {
    float factor = 1;
    if (axis_ == GizmoAxis::XYZ) {
      // Dragging up by one handle length doubles the size.
      factor = std::max(1 + dot(d, camUp0_) / worldScale0_, 1e-3f);
    } else {
      // The factor is the ratio of the current distance from the pivot along the axis to the start
      // distance. Example: a press at 0.8 dragged to 1.2 gives 1.5. Dragging past the pivot gives
      // a negative factor. A press on the pivot itself, within 1e-6, leaves the factor at 1.
      Vec3 ax = axes0_[moved[0]];
      float d0 = dot(point0_ - pivot0_, ax), d1 = dot(point - pivot0_, ax);
      if (std::fabs(d0) > 1e-6f) factor = d1 / d0;
    }
    for (auto& s : starts_)
      if (auto o = s.object.lock()) {
        // Multiplies the start local scale only on the moved axes, and snaps each of them
        // separately.
        Vec3 sc = s.localScale;
        for (int i : moved) {
          float v = sc[i] * factor;
          if (scaleSnap && *scaleSnap > 0) {
            v = snapTo(v, *scaleSnap);
            if (v == 0) v = *scaleSnap;  // never collapse an axis to nothing
          }
          sc[i] = v;
        }
        o->scale = sc;
      }
  }
  // Receives the surviving attached objects, including children that moved only through their
  // parent.
  if (onChange) onChange(objects());
}

bool TransformGizmo::pointerMove(const Ray& ray) {
  // When not dragging, only the hover is tracked, and false lets other handlers still use the
  // move.
  if (!dragging_) {
    GizmoAxis a = pick(ray);
    if (a != hover_) setHover(a);
    return false;
  }
  // While dragging, a ray that misses the plane leaves the last applied pose but still consumes
  // the event.
  if (auto p = hitPlane(ray)) apply(*p);
  return true;
}

bool TransformGizmo::pointerUp() {
  // Returns false when no drag was running, so such a release passes on. Re-running setHover
  // reverts the highlight to the hovered handle.
  if (!dragging_) return false;
  dragging_ = false;
  axis_ = GizmoAxis::None;
  starts_.clear();
  setHover(hover_);
  if (onDraggingChanged) onDraggingChanged(false);
  return true;
}

bool TransformGizmo::handle(const InputEvent& e, Camera& camera) {
  using T = InputEvent::Type;
  // Events other than press, move and release are ignored. The world ray is built from the
  // pointer's NDC, and only button 0 can start a drag.
  if (e.type != T::PointerDown && e.type != T::PointerMove && e.type != T::PointerUp) return false;
  Raycaster rc;
  rc.setFromCamera(e.ndc, camera);
  switch (e.type) {
    case T::PointerDown: return e.button == 0 && pointerDown(rc.ray, camera);
    case T::PointerMove: return pointerMove(rc.ray);
    default: return pointerUp();
  }
}

}  // namespace q::render
