/*
 * Casts a picking ray from a camera into a scene graph and collects hits on meshes, instanced
 * meshes, points and lines. setFromCamera fills ray, then intersectObject walks the tree,
 * filtering by visibility and layers, and hands each object to intersectOne. intersectOne culls
 * each instance with a world bounding sphere, moves the ray into the object's local space, and
 * tests triangles, point proximity or segment distance there. Hits are mapped back to world space,
 * filtered by near and far on world distance, and returned nearest first.
 */
#include "engine/render/raycast.hpp"

#include <algorithm>
#include <functional>

namespace q::render {

void Raycaster::setFromCamera(Vec2 ndc, Camera& camera) {
  camera.updateWorldMatrix(true, false);
  camera.updateViewMatrix();
  ray = camera.rayFromNdc(ndc);
  // Perspective rays start at the camera's world position, so hit distances are measured from the
  // eye; other camera types keep the origin rayFromNdc returned.
  if (camera.type() == ObjectType::PerspectiveCamera) ray.origin = camera.worldPosition();
}

std::vector<Intersection> Raycaster::intersectObject(Object3D& root, bool recursive) const {
  // Refreshes world matrices from root before testing, so hits reflect current transforms even
  // without a prior render.
  root.updateWorldMatrix(true, true);
  std::vector<Intersection> out;
  std::function<void(Object3D&)> visit = [&](Object3D& o) {
    // Returning here also skips the children, whereas a failed layer test only skips this object's
    // own hits.
    if (!o.visible) return;
    if (o.layers.test(layers)) intersectOne(o, out);
    if (recursive)
      for (const auto& c : o.children()) visit(*c);
  };
  visit(root);
  // std::sort is not stable, so hits at equal distance come back in unspecified order.
  std::sort(out.begin(), out.end(), [](const Intersection& a, const Intersection& b) { return a.distance < b.distance; });
  return out;
}

namespace {

// Reads the position array as packed xyz triples; i is a vertex index, not an element index.
Vec3 vtx(const std::vector<float>& p, uint32_t i) { return {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]}; }

// Closest points between the ray and segment ab: squared distance, ray t, segment s.
float raySegment(const Ray& r, Vec3 a, Vec3 b, float& t, float& s) {
  // Worked example: origin (0,0,0), direction (1,0,0), a=(2,-1,1), b=(2,1,1) give A=1, B=0, C=4,
  // D=-2, E=2 and den=4, so t=2, s=0.5, q=(2,0,1) and a squared distance of 1.
  Vec3 d = b - a, w = r.origin - a;
  float A = dot(r.direction, r.direction), B = dot(r.direction, d), C = dot(d, d), D = dot(r.direction, w),
        E = dot(d, w);
  float den = A * C - B * B;
  // A den near zero means the ray and segment are parallel or the segment is a point; s then comes
  // from projecting the ray origin onto the segment, and t is solved below.
  if (den < 1e-12f) { t = 0; s = C > 0 ? std::clamp(E / C, 0.0f, 1.0f) : 0; }
  else {
    t = (B * E - C * D) / den;
    s = std::clamp((A * E - B * D) / den, 0.0f, 1.0f);
  }
  t = std::max(t, 0.0f);
  // Re-solve t for the clamped s.
  Vec3 q = a + d * s;
  // Projects q onto the direction; this is the ray parameter of q's closest point when the
  // direction has unit length.
  t = std::max(0.0f, dot(q - r.origin, r.direction));
  return lengthSq(r.at(t) - q);
}

}  // namespace

void Raycaster::intersectOne(Object3D& o, std::vector<Intersection>& out) const {
  ObjectType t = o.type();
  if (t != ObjectType::Mesh && t != ObjectType::SkinnedMesh && t != ObjectType::InstancedMesh &&
      t != ObjectType::Points && t != ObjectType::Lines)
    return;
  auto& mesh = static_cast<Mesh&>(o);
  if (!mesh.geometry || !mesh.material) return;
  Geometry& g = *mesh.geometry;
  std::string err;
  // Geometry that fails validation produces no hits rather than an error.
  if (!g.validate(&err)) return;
  if (g.boundingSphere.empty()) g.computeBounds();
  const auto& pos = g.attr(Attrib::Position).data;
  size_t elems = g.elementCount();
  // Maps element i to a vertex index, going through the index buffer when there is one.
  auto at = [&](size_t i) -> uint32_t { return g.index.empty() ? uint32_t(i) : g.index[i]; };

  int instances = 1;
  // Only instances covered by both count and instanceMatrices are tested.
  if (t == ObjectType::InstancedMesh) instances = std::min<int>(static_cast<InstancedMesh&>(o).count,
                                                               int(static_cast<InstancedMesh&>(o).instanceMatrices.size()));
  for (int inst = 0; inst < instances; ++inst) {
    Mat4 world = o.matrixWorld;
    if (t == ObjectType::InstancedMesh) world = world * static_cast<InstancedMesh&>(o).instanceMatrices[inst];
    Sphere ws = g.boundingSphere.transformed(world);
    // Points and lines can be hit within a threshold of their geometry, so the culling sphere is
    // widened by that threshold; an empty sphere skips culling.
    float grow = t == ObjectType::Points ? pointThreshold : t == ObjectType::Lines ? lineThreshold : 0;
    ws.radius += grow;
    if (!ws.empty() && !ray.intersectSphere(ws)) continue;
    auto inv = world.inverse();
    // A singular transform has no local space to test in, so that instance is skipped.
    if (!inv) continue;
    Ray local = ray.transformed(*inv);
    auto emit = [&](Vec3 localPoint, Vec3 localNormal, int face, Vec2 uv) {
      Vec3 wp = world.transformPoint(localPoint);
      float d = distance(ray.origin, wp);
      // near and far are compared with the world-space distance from the ray origin, after the
      // local hit has been transformed back.
      if (d < near || d > far) return;
      Intersection hit;
      hit.distance = d;
      hit.point = wp;
      hit.faceNormal = normalize(world.normalMatrix() * localNormal);
      hit.faceIndex = face;
      hit.uv = uv;
      hit.instanceId = t == ObjectType::InstancedMesh ? inst : -1;
      hit.object = &o;
      out.push_back(hit);
    };
    if (t == ObjectType::Points) {
      // The threshold is a world distance; dividing by the largest axis scale turns it into local
      // units, e.g. 0.1 at scale 2 becomes 0.05.
      float thr = pointThreshold / std::max(world.maxScaleOnAxis(), 1e-6f);
      for (size_t i = 0; i < elems; ++i) {
        Vec3 p = vtx(pos, at(i));
        float tt = std::max(0.0f, dot(p - local.origin, local.direction));
        if (lengthSq(local.at(tt) - p) <= thr * thr) emit(local.at(tt), {0, 0, 1}, int(i), {});
      }
      continue;
    }
    if (t == ObjectType::Lines) {
      float thr = lineThreshold / std::max(world.maxScaleOnAxis(), 1e-6f);
      auto mode = static_cast<Lines&>(o).mode;
      size_t step = mode == Lines::Mode::Segments ? 2 : 1;
      // With 4 elements, Segments (step 2) tests pairs 0-1 and 2-3 as faces 0 and 1; Strip tests
      // 0-1, 1-2 and 2-3; Loop also tests 3-0 through the modulo below.
      size_t n = mode == Lines::Mode::Loop ? elems : (elems > 0 ? elems - 1 : 0);
      for (size_t i = 0; i + (step == 2 ? 1 : 0) < elems && i < n; i += step) {
        Vec3 a = vtx(pos, at(i)), b = vtx(pos, at((i + 1) % elems));
        float tt, ss;
        if (raySegment(local, a, b, tt, ss) <= thr * thr) emit(a + (b - a) * ss, {0, 0, 1}, int(i / step), {});
      }
      continue;
    }
    // Tests the box from computeBounds in local space, because the ray was moved there.
    if (!local.intersectBox(g.boundingBox)) continue;
    Side side = mesh.material->side;
    const Attribute& uv = g.attr(Attrib::Uv);
    size_t start = std::min<size_t>(g.drawStart, elems);
    // A negative drawCount means draw to the end; both limits are clamped to the element count,
    // and a trailing partial triangle is ignored.
    size_t end = g.drawCount >= 0 ? std::min(elems, start + size_t(g.drawCount)) : elems;
    for (size_t i = start; i + 2 < end; i += 3) {
      uint32_t ia = at(i), ib = at(i + 1), ic = at(i + 2);
      Vec3 a = vtx(pos, ia), b = vtx(pos, ib), c = vtx(pos, ic);
      // Back side: test the reversed triangle.
      std::optional<Ray::TriangleHit> h;
      if (side == Side::Back) h = local.intersectTriangle(a, c, b, true);
      else h = local.intersectTriangle(a, b, c, side == Side::Front);
      if (!h) continue;
      Vec2 tuv;
      if (uv.present() && uv.itemSize >= 2) {
        // h->u and h->v weight the second and third vertices passed in; for Back those were c and
        // b, so the UVs are swapped to match.
        float w = 1 - h->u - h->v;
        auto U = [&](uint32_t k) { return Vec2{uv.data[k * uv.itemSize], uv.data[k * uv.itemSize + 1]}; };
        Vec2 ua = U(ia), ub = U(ib), uc = U(ic);
        if (side == Side::Back) std::swap(ub, uc);
        tuv = ua * w + ub * h->u + uc * h->v;
      }
      // The normal follows the stored winding, and faceIndex counts triangles from element 0, not
      // from drawStart.
      emit(local.at(h->t), normalize(cross(b - a, c - a)), int(i / 3), tuv);
    }
  }
}

}  // namespace q::render
