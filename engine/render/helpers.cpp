/*
 * Builds the editor's helper objects as line geometry through a shared segment builder and keeps
 * them in step with what they show. Each constructor builds its child meshes, marks the subtree as
 * helpers, then calls update(). Each update() reads its target's world transform and rewrites
 * either the line geometry or this helper's local matrix; inParentSpace keeps the world placement
 * right under any parent, with matrixAutoUpdate switched off. Light and camera helpers also carry
 * an invisible proxy mesh whose kind is set before markHelper runs, so markHelper leaves its kind
 * and layer alone, and owningHelper maps a hit on it back to the outermost helper.
 */
#include "engine/render/helpers.hpp"

#include <cmath>

namespace q::render {

namespace {

// With vertexColors the colours SegmentList writes are drawn; helpers built with false drop the
// Color attribute after writing and tint through m->color instead.
MaterialPtr lineMaterial(bool vertexColors, Vec3 color = {1, 1, 1}) {
  auto m = std::make_shared<Material>(MaterialType::Line);
  m->vertexColors = vertexColors;
  m->color = color;
  // Helpers keep their colours whatever the scene's fog and tone mapping.
  m->fog = false;
  m->toneMapped = false;
  return m;
}

MaterialPtr proxyMaterial() {
  auto m = std::make_shared<Material>(MaterialType::Basic);
  m->visible = false;  // never drawn, only hit by rays
  m->side = Side::Double;
  return m;
}

// Segment list builder: positions and per-vertex colours.
struct SegmentList {
  // Flat xyz arrays, two vertices per segment, so both grow in step and segment i fills floats 6i
  // to 6i+5 of each.
  std::vector<float> pos, col;
  void add(Vec3 a, Vec3 b, Vec3 ca, Vec3 cb) {
    pos.insert(pos.end(), {a.x, a.y, a.z, b.x, b.y, b.z});
    col.insert(col.end(), {ca.x, ca.y, ca.z, cb.x, cb.y, cb.z});
  }
  void add(Vec3 a, Vec3 b, Vec3 c) { add(a, b, c, c); }
  // Replaces both attributes wholesale and recomputes bounds because the point set may have
  // changed size.
  void writeTo(Geometry& g) const {
    g.setAttribute(Attrib::Position, pos, 3);
    g.setAttribute(Attrib::Color, col, 3);
    g.computeBounds();
    g.markChanged();
  }
};

// Draws `segments` chords of a circle in the plane of axisA and axisB; with axisZ set, the circle
// is lifted to `z` on that axis. With 32 segments, i = 8 gives a0 = π/2, so p0 lies at `radius` on
// axisB, and the last chord ends at a1 = 2π, closing the ring.
void circle(SegmentList& s, int axisA, int axisB, float radius, Vec3 color, int segments = 32, float z = 0,
            int axisZ = -1) {
  for (int i = 0; i < segments; ++i) {
    float a0 = 2 * kPi * i / segments, a1 = 2 * kPi * (i + 1) / segments;
    Vec3 p0, p1;
    p0[axisA] = std::cos(a0) * radius;
    p0[axisB] = std::sin(a0) * radius;
    p1[axisA] = std::cos(a1) * radius;
    p1[axisB] = std::sin(a1) * radius;
    if (axisZ >= 0) { p0[axisZ] = z; p1[axisZ] = z; }
    s.add(p0, p1, color);
  }
}

// The world matrix `world` expressed in the space of `o`'s parent.
Mat4 inParentSpace(Object3D& o, const Mat4& world) {
  if (!o.parent()) return world;
  // Refresh the parent's world matrix first so a stale one is not inverted.
  o.parent()->updateWorldMatrix(true, false);
  // local = parentWorld⁻¹ · world, so parentWorld · local gives back `world`.
  return o.parent()->matrixWorld.inverseOrIdentity() * world;
}

Box3 boxWithoutHelpers(Object3D& root) {
  // computeBoundingBox already leaves helper subtrees out.
  return computeBoundingBox(root);
}

}  // namespace

void markHelper(Object3D& root, const std::string& kind) {
  // Every node, proxies included, gets helper = true; proxies return before their kind and layer
  // are touched.
  root.traverse([&](Object3D& o) {
    o.userData.helper = true;
    if (o.userData.kind == kPickProxyKind) return;
    o.userData.kind = kind;
    o.layers.set(kHelperLayer);
  });
}

Object3D* owningHelper(Object3D* o) {
  // `found` is overwritten on each marked ancestor, so the last one, the outermost, wins: proxy →
  // PointLightHelper → scene yields the PointLightHelper.
  Object3D* found = nullptr;
  for (Object3D* p = o; p; p = p->parent())
    if (p->userData.helper) found = p;
  return found;
}

float gridScaleForDistance(float distance) {
  // NaN, infinity, negatives and anything up to 10 all give 1. For 250: 250 → 25 with scale 10, 25
  // → 2.5 with scale 100, so 100.
  if (!std::isfinite(distance)) return 1;
  float scale = 1;
  // 38 steps covers every finite float; the bound only guards the loop.
  for (int i = 0; i < 38 && distance > 10; ++i) {
    distance /= 10;
    scale *= 10;
  }
  return scale;
}

float gridDistanceOf(const Camera& camera) {
  if (camera.type() == ObjectType::OrthographicCamera) {
    auto& o = static_cast<const OrthographicCamera&>(camera);
    // Half the visible width divided by zoom: right − left = 20 at zoom 2 gives 5. The zoom floor
    // keeps a zero zoom from dividing by zero.
    return std::fabs(o.right - o.left) / (2 * std::max(o.zoom, 1e-6f));
  }
  // Distance from the world origin, not from a target.
  return length(camera.worldPosition());
}

// ---- grid, axes ----

GridHelper::GridHelper(float size_, int divisions_, uint32_t centerColor, uint32_t lineColor)
    : Lines(std::make_shared<Geometry>(), lineMaterial(true)), size(size_), divisions(std::max(1, divisions_)) {
  // With size 10 and 10 divisions: half 5, step 1, lines at k = −5 … 5 in both directions, and i =
  // 5 takes the centre colour. With an odd count 2i never equals divisions, so no line gets the
  // centre colour. Divisions is clamped to at least 1 above, so step never divides by zero.
  float half = size / 2, step = size / divisions;
  Vec3 cc = colorFromHex(centerColor), lc = colorFromHex(lineColor);
  SegmentList s;
  for (int i = 0; i <= divisions; ++i) {
    float k = -half + i * step;
    Vec3 c = (2 * i == divisions) ? cc : lc;
    s.add({-half, 0, k}, {half, 0, k}, c);
    s.add({k, 0, -half}, {k, 0, half}, c);
  }
  s.writeTo(*geometry);
  markHelper(*this, "GridHelper");
}

AxesHelper::AxesHelper(float length_) : Lines(std::make_shared<Geometry>(), lineMaterial(true)), length(length_) {
  SegmentList s;
  // X red, Y green, Z blue, each from the origin.
  s.add({0, 0, 0}, {length, 0, 0}, colorFromHex(0xff0000));
  s.add({0, 0, 0}, {0, length, 0}, colorFromHex(0x00ff00));
  s.add({0, 0, 0}, {0, 0, length}, colorFromHex(0x0000ff));
  s.writeTo(*geometry);
  markHelper(*this, "AxesHelper");
}

// ---- box ----

BoxHelper::BoxHelper(std::shared_ptr<Object3D> obj, uint32_t color)
    : Lines(std::make_shared<Geometry>(), lineMaterial(false, colorFromHex(color))), object(obj) {
  markHelper(*this, "BoxHelper");
  update();
}

void BoxHelper::update() {
  // A destroyed object yields an empty box, which hides the helper.
  auto obj = object.lock();
  box_ = obj ? boxWithoutHelpers(*obj) : Box3{};
  if (box_.empty()) {
    visible = false;
    return;
  }
  visible = true;
  // The box is in world space; cancel whatever parent the helper hangs on.
  matrixAutoUpdate = false;
  // The vertices are world coordinates, so the local matrix is inParentSpace with Mat4{} as the
  // world matrix.
  matrix = inParentSpace(*this, Mat4{});
  Vec3 lo = box_.min, hi = box_.max;
  // Bit 0 picks x, bit 1 y, bit 2 z: i = 5 gives (hi.x, lo.y, hi.z).
  auto corner = [&](int i) { return Vec3{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z}; };
  SegmentList s;
  Vec3 c{1, 1, 1};
  // An edge runs from a corner only along axes whose bit is clear, so each of the 12 edges is
  // added exactly once: 8 corners × 3 bits, halved.
  for (int i = 0; i < 8; ++i)
    for (int bit : {1, 2, 4})
      if (!(i & bit)) s.add(corner(i), corner(i | bit), c);
  s.writeTo(*geometry);
  // Colours are dropped so the material colour tints the box.
  geometry->attr(Attrib::Color) = {};
}

// ---- normals and tangents ----

VertexNormalsHelper::VertexNormalsHelper(std::shared_ptr<Mesh> m, float len, uint32_t color)
    : VertexNormalsHelper(std::move(m), len, color, false) {}

VertexNormalsHelper::VertexNormalsHelper(std::shared_ptr<Mesh> m, float len, uint32_t color, bool tangents)
    : Lines(std::make_shared<Geometry>(), lineMaterial(false, colorFromHex(color))),
      mesh(m),
      length(len),
      tangents_(tangents) {
  markHelper(*this, tangents ? "VertexTangentsHelper" : "VertexNormalsHelper");
  update();
}

VertexTangentsHelper::VertexTangentsHelper(std::shared_ptr<Mesh> m, float len, uint32_t color)
    : VertexNormalsHelper(std::move(m), len, color, true) {}

void VertexNormalsHelper::update() {
  // `out` stays empty, and the helper draws nothing, when the mesh is gone, has no geometry, fails
  // validation, lacks directions or has mismatched sizes.
  std::vector<float> out;
  auto m = mesh.lock();
  if (m && m->geometry) {
    Geometry& g = *m->geometry;
    std::string err;
    std::vector<float> dirs;
    int dirSize = 3;
    if (g.validate(&err)) {
      if (!tangents_) {
        dirs = g.attr(Attrib::Normal).data;
        dirSize = g.attr(Attrib::Normal).itemSize;
      } else if (g.has(Attrib::Tangent)) {
        dirs = g.attr(Attrib::Tangent).data;
        dirSize = g.attr(Attrib::Tangent).itemSize;
      } else if (g.has(Attrib::Normal) && g.has(Attrib::Uv)) {
        // Work on a copy: the mesh's own geometry is not ours to change.
        Geometry tmp;
        tmp.setAttribute(Attrib::Position, g.attr(Attrib::Position).data, 3);
        tmp.setAttribute(Attrib::Normal, g.attr(Attrib::Normal).data, g.attr(Attrib::Normal).itemSize);
        tmp.setAttribute(Attrib::Uv, g.attr(Attrib::Uv).data, g.attr(Attrib::Uv).itemSize);
        // The index comes along so tangents follow the same triangles.
        tmp.index = g.index;
        // A failed computation leaves `dirs` empty, which the size check below turns into no
        // lines.
        if (tmp.computeTangents()) {
          dirs = tmp.attr(Attrib::Tangent).data;
          dirSize = tmp.attr(Attrib::Tangent).itemSize;
        }
      }
    }
    const auto& pos = g.attr(Attrib::Position);
    size_t n = pos.count();
    // Directions may carry more than three components (dirSize 4 reads only the first three); for
    // 24 vertices with dirSize 4, at least 96 floats are needed.
    if (dirSize >= 3 && dirs.size() >= n * size_t(dirSize) && pos.itemSize == 3) {
      m->updateWorldMatrix(true, false);
      const Mat4& w = m->matrixWorld;
      Mat3 nm = w.normalMatrix();
      out.reserve(n * 6);
      for (size_t i = 0; i < n; ++i) {
        // Endpoints are built in world space, matching the identity-world placement set after the
        // loop.
        Vec3 p = w.transformPoint({pos.data[i * 3], pos.data[i * 3 + 1], pos.data[i * 3 + 2]});
        Vec3 d{dirs[i * dirSize], dirs[i * dirSize + 1], dirs[i * dirSize + 2]};
        // Normals transform by the normal matrix, tangents like positions.
        d = normalize(tangents_ ? w.transformDirection(d) : nm * d);
        // `d` is normalised after the transform, so `length` is in world units whatever the mesh's
        // scale.
        Vec3 e = p + d * length;
        out.insert(out.end(), {p.x, p.y, p.z, e.x, e.y, e.z});
      }
    }
  }
  matrixAutoUpdate = false;
  matrix = inParentSpace(*this, Mat4{});
  geometry->setAttribute(Attrib::Position, std::move(out), 3);
  geometry->computeBounds();
  geometry->markChanged();
}

// ---- lights ----

void LightHelper::addPickProxy(GeometryPtr g) {
  // The kind is set before markHelper runs in each constructor, so the proxy keeps its own kind
  // and layer.
  proxy_ = std::make_shared<Mesh>(std::move(g), proxyMaterial());
  proxy_->userData.helper = true;
  proxy_->userData.kind = kPickProxyKind;
  add(proxy_);
}

void LightHelper::followWorld(const Mat4& world) {
  matrixAutoUpdate = false;
  matrix = inParentSpace(*this, world);
}

// A distance of 200 gives radius 2; 0 means no cut-off and gives 1.
float PointLightHelper::sizeFor(const PointLight& light) { return light.distance > 0 ? light.distance * 0.01f : 1.0f; }

PointLightHelper::PointLightHelper(std::shared_ptr<PointLight> light) : light_(std::move(light)) {
  lines_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(false));
  // A wire sphere of three great circles.
  SegmentList s;
  // Unit circles in the XY, YZ and XZ planes; update() scales them with the whole helper.
  circle(s, 0, 1, 1, {1, 1, 1});
  circle(s, 1, 2, 1, {1, 1, 1});
  circle(s, 0, 2, 1, {1, 1, 1});
  s.writeTo(*lines_->geometry);
  // Colours are dropped so the material colour can follow the light.
  lines_->geometry->attr(Attrib::Color) = {};
  add(lines_);
  addPickProxy(makeSphere(1, 8, 6));
  markHelper(*this, "PointLightHelper");
  update();
}

void PointLightHelper::update() {
  if (!light_) return;
  light_->updateWorldMatrix(true, false);
  Vec3 t, sc;
  Quat q;
  // The light's own scale is thrown away and replaced by sizeFor, so the sphere's size depends
  // only on the light's distance.
  light_->matrixWorld.decompose(t, q, sc);
  float s = sizeFor(*light_);
  followWorld(Mat4::compose(t, q, {s, s, s}));
  lines_->material->color = light_->color;
}

SpotLightHelper::SpotLightHelper(std::shared_ptr<SpotLight> light) : light_(std::move(light)) {
  cone_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(false));
  // Unit cone: apex at the origin, base circle of radius 1 at z = -1.
  SegmentList s;
  Vec3 c{1, 1, 1};
  // The base ring lies in the XY plane at z = −1 (axisZ 2), with eight side lines from the apex
  // below.
  circle(s, 0, 1, 1, c, 32, -1, 2);
  for (int i = 0; i < 8; ++i) {
    float a = 2 * kPi * i / 8;
    s.add({0, 0, 0}, {std::cos(a), std::sin(a), -1}, c);
  }
  s.writeTo(*cone_->geometry);
  cone_->geometry->attr(Attrib::Color) = {};
  add(cone_);
  addPickProxy(makeSphere(0.25f, 8, 6));
  markHelper(*this, "SpotLightHelper");
  update();
}

void SpotLightHelper::update() {
  if (!light_) return;
  light_->updateWorldMatrix(true, false);
  Vec3 p = light_->worldPosition(), target = light_->targetWorldPosition();
  // Unit scale here, so cone_'s own scale alone sets the cone's size.
  followWorld(Mat4::compose(p, Mat4::quatFromRotation(Mat4::lookRotation(p, target, {0, 1, 0})), {1, 1, 1}));
  // A light without a cut-off reaches as far as its target.
  float len = light_->distance > 0 ? light_->distance : std::max(distance(p, target), 1.0f);
  // The angle is clamped just below π/2 to keep tan finite. Length 10 at π/4 gives r ≈ 10.
  float r = len * std::tan(std::clamp(light_->angle, 0.0f, kPi / 2 - 1e-3f));
  // Radius in x and y, length along z, matching the unit cone built above.
  cone_->scale = {r, r, len};
  cone_->material->color = light_->color;
}

DirectionalLightHelper::DirectionalLightHelper(std::shared_ptr<DirectionalLight> light, float size_)
    : size(size_), light_(std::move(light)) {
  square_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(false));
  line_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(false));
  SegmentList sq;
  Vec3 c{1, 1, 1};
  sq.add({-1, 1, 0}, {1, 1, 0}, c);
  sq.add({1, 1, 0}, {1, -1, 0}, c);
  sq.add({1, -1, 0}, {-1, -1, 0}, c);
  sq.add({-1, -1, 0}, {-1, 1, 0}, c);
  sq.writeTo(*square_->geometry);
  square_->geometry->attr(Attrib::Color) = {};
  SegmentList ln;
  ln.add({0, 0, 0}, {0, 0, -1}, c);
  ln.writeTo(*line_->geometry);
  line_->geometry->attr(Attrib::Color) = {};
  add(square_);
  add(line_);
  addPickProxy(makeSphere(0.25f, 8, 6));
  markHelper(*this, "DirectionalLightHelper");
  update();
}

void DirectionalLightHelper::update() {
  if (!light_) return;
  light_->updateWorldMatrix(true, false);
  Vec3 p = light_->worldPosition(), target = light_->targetWorldPosition();
  followWorld(Mat4::compose(p, Mat4::quatFromRotation(Mat4::lookRotation(p, target, {0, 1, 0})), {1, 1, 1}));
  square_->scale = {size, size, 1};
  // The floor keeps a light sitting on its target from scaling the line to zero.
  line_->scale = {1, 1, std::max(distance(p, target), 1e-4f)};
  square_->material->color = light_->color;
  line_->material->color = light_->color;
}

HemisphereLightHelper::HemisphereLightHelper(std::shared_ptr<HemisphereLight> light, float size_)
    : size(size_), light_(std::move(light)) {
  lines_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(true));
  add(lines_);
  addPickProxy(makeSphere(1, 8, 6));
  markHelper(*this, "HemisphereLightHelper");
  update();
}

void HemisphereLightHelper::update() {
  if (!light_) return;
  light_->updateWorldMatrix(true, false);
  Vec3 p = light_->worldPosition();
  // The helper's up points from the origin to the light; a light at the origin falls back to +Y.
  Vec3 up = lengthSq(p) > 0 ? normalize(p) : Vec3{0, 1, 0};
  followWorld(Mat4::compose(p, Quat::fromUnitVectors({0, 1, 0}, up), {size, size, size}));
  // An octahedron: the upper half in the sky colour, the lower in the ground colour.
  Vec3 sky = light_->color, ground = light_->groundColor;
  Vec3 top{0, 1, 0}, bottom{0, -1, 0};
  Vec3 ring[4] = {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}};
  // The equator blends both colours: sky (1,1,1) with ground (0,0,0) gives 0.5 grey.
  Vec3 mid = (sky + ground) * 0.5f;
  SegmentList s;
  for (int i = 0; i < 4; ++i) {
    s.add(top, ring[i], sky, mid);
    s.add(bottom, ring[i], ground, mid);
    s.add(ring[i], ring[(i + 1) % 4], mid);
  }
  // The geometry is rebuilt on every update because the light's colours live in the vertex
  // colours.
  s.writeTo(*lines_->geometry);
}

std::shared_ptr<LightHelper> makeLightHelper(const std::shared_ptr<Light>& light) {
  if (!light) return nullptr;
  // The static casts rely on type() matching the light's class; any other type gets no helper.
  switch (light->type()) {
    case ObjectType::PointLight: return std::make_shared<PointLightHelper>(std::static_pointer_cast<PointLight>(light));
    case ObjectType::SpotLight: return std::make_shared<SpotLightHelper>(std::static_pointer_cast<SpotLight>(light));
    case ObjectType::DirectionalLight:
      return std::make_shared<DirectionalLightHelper>(std::static_pointer_cast<DirectionalLight>(light));
    case ObjectType::HemisphereLight:
      return std::make_shared<HemisphereLightHelper>(std::static_pointer_cast<HemisphereLight>(light));
    default: return nullptr;
  }
}

// ---- camera ----

CameraHelper::CameraHelper(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {
  lines_ = std::make_shared<Lines>(std::make_shared<Geometry>(), lineMaterial(true));
  add(lines_);
  // The proxy is built here rather than through addPickProxy, which belongs to LightHelper; its
  // kind is set before markHelper, as for lights.
  proxy_ = std::make_shared<Mesh>(makeBox(0.07f, 0.07f, 0.07f), proxyMaterial());
  proxy_->userData.helper = true;
  proxy_->userData.kind = kPickProxyKind;
  add(proxy_);
  markHelper(*this, "CameraHelper");
  update();
}

std::vector<Vec3> CameraHelper::corners() const {
  std::vector<Vec3> out;
  if (!camera_) return out;
  const Mat4& inv = camera_->projectionMatrixInverse;
  // Unprojecting the NDC cube corners through the inverse projection gives camera-space corners,
  // near plane (z = −1) first.
  for (float z : {-1.0f, 1.0f})
    for (Vec2 c : {Vec2{-1, -1}, Vec2{1, -1}, Vec2{1, 1}, Vec2{-1, 1}}) out.push_back(inv.transformPoint({c.x, c.y, z}));
  return out;
}

void CameraHelper::update() {
  if (!camera_) return;
  camera_->updateWorldMatrix(true, false);
  matrixAutoUpdate = false;
  // The helper sits on the camera's world matrix, so the camera-space corners land in world space.
  matrix = inParentSpace(*this, camera_->matrixWorld);
  std::vector<Vec3> c = corners();
  Vec3 frustum = colorFromHex(0xffaa00), cone = colorFromHex(0xff0000), upColor = colorFromHex(0x00aaff);
  SegmentList s;
  for (int i = 0; i < 4; ++i) {
    s.add(c[i], c[(i + 1) % 4], frustum);          // near rectangle
    s.add(c[4 + i], c[4 + (i + 1) % 4], frustum);  // far rectangle
    s.add(c[i], c[4 + i], frustum);                // side edges
  }
  // Only perspective cameras get lines from the eye to the near corners.
  if (camera_->type() == ObjectType::PerspectiveCamera)
    for (int i = 0; i < 4; ++i) s.add({0, 0, 0}, c[i], cone);
  // A small triangle above the near plane shows which way is up.
  float w = (c[1].x - c[0].x) * 0.35f, top = c[2].y;
  float nearZ = c[0].z;
  Vec3 a{-w, top * 1.1f, nearZ}, b{w, top * 1.1f, nearZ}, apex{0, top * 1.1f + w, nearZ};
  s.add(a, b, upColor);
  s.add(b, apex, upColor);
  s.add(apex, a, upColor);
  s.writeTo(*lines_->geometry);
}

}  // namespace q::render
