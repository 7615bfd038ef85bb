/*
 * Builds a tube mesh from formulas. The path formulas give c + 1 points over t from startTime to
 * endTime. A frame is carried from point to point by parallel transport, and a ring of vertices
 * from the ring formulas is placed in each frame. Consecutive rings are stitched into quads, and
 * optional caps fan out from the path's end points. Every formula is parsed before any geometry is
 * built, so a bad one throws first.
 */
#include "engine/builders/ribbon.hpp"

#include <algorithm>
#include <cmath>

#include "engine/builders/formula.hpp"

namespace q::builders {

using namespace q::render;

namespace {

// Text that is only whitespace also counts as blank and is replaced by the fallback.
Formula compile(const std::string& text, const char* fallback) {
  bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  return Formula::parse(blank ? fallback : text);
}

float finite(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

struct DVec3 {
  double x = 0, y = 0, z = 0;
};
DVec3 sub(DVec3 a, DVec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dotd(DVec3 a, DVec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
DVec3 crossd(DVec3 a, DVec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double lend(DVec3 a) { return std::sqrt(dotd(a, a)); }
DVec3 normd(DVec3 a) {
  double l = lend(a);
  return l > 0 ? DVec3{a.x / l, a.y / l, a.z / l} : DVec3{0, 0, 0};
}
// Rodrigues' rotation of v about the unit axis k by angle a.
DVec3 rotate(DVec3 v, DVec3 k, double a) {
  double c = std::cos(a), s = std::sin(a);
  DVec3 kxv = crossd(k, v);
  double kv = dotd(k, v) * (1 - c);
  return {v.x * c + kxv.x * s + k.x * kv, v.y * c + kxv.y * s + k.y * kv, v.z * c + kxv.z * s + k.z * kv};
}

}  // namespace

GeometryPtr buildRibbonGeometry(const RibbonParams& p) {
  const Formula rx = compile(p.ringX, "0"), ry = compile(p.ringY, "0"), rz = compile(p.ringZ, "0");
  const Formula px = compile(p.pathX, "t"), py = compile(p.pathY, "t"), pz = compile(p.pathZ, "t");
  const Formula cr = compile(p.colorR, "1"), cg = compile(p.colorG, "1"), cb = compile(p.colorB, "1");
  const Formula scaleF = compile(p.scale, "1"), twistF = compile(p.twist, "0");

  // Ring counts of 1 and 2 are raised to 3. c limits the path steps so that even the c + 2 rings
  // of a closed ribbon stay within kMaxRibbonVertices: for a = 1024, c is at most 1022.
  const int a = p.ringVertexCount <= 0 ? 3 : std::clamp(p.ringVertexCount, 3, kMaxRingVertexCount);
  const int steps = p.pathStepCount <= 0 ? 2 : std::clamp(p.pathStepCount, 1, kMaxPathStepCount);
  const int c = std::min(steps, static_cast<int>(kMaxRibbonVertices / a) - 2);
  const double t0 = std::isfinite(p.startTime) ? p.startTime : 0;
  const double t1 = std::isfinite(p.endTime) ? p.endTime : 0;
  const Vec2 uvScale{std::isfinite(p.uvScale.x) ? p.uvScale.x : 1, std::isfinite(p.uvScale.y) ? p.uvScale.y : 1};
  // Evenly spaced times: t0 = 0, t1 = 10 and c = 4 give 0, 2.5, 5, 7.5 and 10.
  auto timeAt = [&](int e) { return t0 + (t1 - t0) * e / c; };

  // 1. Path.
  std::vector<DVec3> P(c + 1);
  for (int e = 0; e <= c; ++e) {
    double t = timeAt(e);
    P[e] = {finite(px(t)), finite(py(t)), finite(pz(t))};
  }
  // 2. Tangents.
  std::vector<DVec3> T(c + 1);
  // Forward differences. The last point reuses the previous tangent, and a repeated point gives a
  // zero tangent.
  for (int e = 0; e < c; ++e) T[e] = normd(sub(P[e + 1], P[e]));
  T[c] = T[c - 1];
  // 3. Frames by parallel transport.
  std::vector<DVec3> N(c + 1), B(c + 1);
  DVec3 up{0, 1, 0};
  // Switches the reference axis when the first tangent points nearly along +y, where the cross
  // product would be too short to normalise.
  if (dotd(up, T[0]) > 0.99) up = {1, 0, 0};
  N[0] = normd(crossd(T[0], up));
  B[0] = crossd(T[0], N[0]);
  for (int e = 1; e <= c; ++e) {
    DVec3 k = crossd(T[e - 1], T[e]);
    // Nearly parallel tangents keep the previous frame. Otherwise the normal is turned by the
    // angle between the two tangents about their common perpendicular, which keeps the rings from
    // spinning about the path.
    if (lend(k) < 0.00001) {
      N[e] = N[e - 1];
      B[e] = B[e - 1];
    } else {
      double angle = std::acos(std::clamp(dotd(T[e - 1], T[e]), -1.0, 1.0));
      N[e] = normd(rotate(N[e - 1], normd(k), angle));
      B[e] = crossd(T[e], N[e]);
    }
  }

  // 4. Rings.
  const int D = p.closed ? c + 1 : c;
  // A closed ribbon gets one extra ring at e = c + 1.
  const size_t ringCount = static_cast<size_t>(D) + 1;
  const size_t vertexCount = ringCount * a + (p.addCaps ? 2 : 0);
  std::vector<float> pos, uv, col;
  pos.reserve(vertexCount * 3);
  uv.reserve(vertexCount * 2);
  if (p.vertexColors) col.reserve(vertexCount * 4);
  auto pushColor = [&](double t) {
    col.insert(col.end(), {finite(cr(t)), finite(cg(t)), finite(cb(t)), 1.0f});
  };
  for (int e = 0; e <= D; ++e) {
    const double t = timeAt(e);
    // For that extra ring n wraps to 0, so it repeats the first ring's position, with v = 0.
    const int n = e % (c + 1);
    const double s = scaleF(t), w = twistF(t);
    const double cw = std::cos(w), sw = std::sin(w);
    for (int j = 0; j < a; ++j) {
      const double theta = 2 * M_PI * j / a;
      DVec3 r{rx(t, theta) * s, ry(t, theta) * s, rz(t, theta) * s};
      // Turned about the local y axis (the tangent).
      DVec3 v{r.x * cw + r.z * sw, r.y, -r.x * sw + r.z * cw};
      // Ring x maps to N, ring y to the tangent and ring z to B, so a ring drawn in the formula's
      // xz plane lies across the path.
      pos.push_back(finite(P[n].x + v.x * N[n].x + v.y * T[n].x + v.z * B[n].x));
      pos.push_back(finite(P[n].y + v.x * N[n].y + v.y * T[n].y + v.z * B[n].y));
      pos.push_back(finite(P[n].z + v.x * N[n].z + v.y * T[n].z + v.z * B[n].z));
      // u runs from 0 to (a-1)/a. The seam joins the last vertex back to vertex 0 by index, not
      // through a duplicate vertex.
      uv.push_back(static_cast<float>(j) / a * uvScale.x);
      uv.push_back(static_cast<float>(n) / c * uvScale.y);
      if (p.vertexColors) pushColor(t);
    }
  }

  // 5. Faces, wound so that the default ring (cos, 0, sin) faces outwards.
  std::vector<uint32_t> index;
  // Each quad between rings r0 and r1 becomes the triangles (v0, v1, v2) and (v1, v3, v2).
  auto joinRings = [&](uint32_t r0, uint32_t r1) {
    for (int j = 0; j < a; ++j) {
      uint32_t jn = (j + 1) % a;
      uint32_t v0 = r0 * a + j, v1 = r0 * a + jn, v2 = r1 * a + j, v3 = r1 * a + jn;
      index.insert(index.end(), {v0, v1, v2, v1, v3, v2});
    }
  };
  for (int e = 0; e < D; ++e) joinRings(e, e + 1);
  if (p.closed) joinRings(c, 0);

  // 6. Caps.
  if (p.addCaps) {
    // The cap centres are appended after all rings: start at P[0] and end at P[c], without scale
    // or twist.
    const uint32_t start = static_cast<uint32_t>(pos.size() / 3), end = start + 1;
    for (const DVec3& centre : {P[0], P[c]}) {
      pos.insert(pos.end(), {finite(centre.x), finite(centre.y), finite(centre.z)});
      uv.insert(uv.end(), {0.5f, 0.5f});
    }
    if (p.vertexColors) {
      pushColor(t0);
      pushColor(t1);
    }
    const uint32_t last = static_cast<uint32_t>(c) * a;
    // The two fans are wound in opposite orders, so each cap faces away from the tube.
    for (int j = 0; j < a; ++j) {
      uint32_t jn = (j + 1) % a;
      index.insert(index.end(), {start, jn, static_cast<uint32_t>(j)});
      index.insert(index.end(), {end, last + j, last + jn});
    }
  }

  auto g = std::make_shared<Geometry>();
  g->setAttribute(Attrib::Position, std::move(pos), 3);
  // Uv2 gets an identical copy of the texture coordinates.
  std::vector<float> uv2 = uv;
  g->setAttribute(Attrib::Uv, std::move(uv), 2);
  g->setAttribute(Attrib::Uv2, std::move(uv2), 2);
  if (p.vertexColors) g->setAttribute(Attrib::Color, std::move(col), 4);
  g->index = std::move(index);
  // 7. Smooth normals.
  g->computeVertexNormals();
  g->computeBounds();
  return g;
}

}  // namespace q::builders
