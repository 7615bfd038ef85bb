/*
 * Keeps a geometry's CPU vertex arrays consistent and derives data from them: validation, bounds,
 * smooth normals, tangents, wireframe edges and a byte estimate. Writes through setAttribute bump
 * `version` and drop the cached wireframe list, so anything derived from the arrays is rebuilt
 * after a change. The shape generators all go through Builder: it appends a position, normal and
 * uv per vertex plus indexed triangles, and finish() scales uvs, copies them to uv2 and computes
 * bounds. Each generator clamps its segment counts to between a per-shape minimum and 4096.
 */
#include "engine/render/geometry.hpp"

#include <atomic>
#include <cmath>
#include <unordered_set>

#include "engine/render/gl_internal.hpp"

namespace q::render {

namespace {
// Ids come from an atomic counter starting at 1, so geometries built on different threads still
// get distinct ids.
std::atomic<uint32_t> g_nextGeometryId{1};
}

Geometry::Geometry() : id_(g_nextGeometryId++) {}
Geometry::~Geometry() { releaseGeometryGpu(gpu); }

// itemSize is not checked against the data here; validate() does that. markChanged() also clears
// the wireframe cache.
void Geometry::setAttribute(Attrib a, std::vector<float> data, int itemSize) {
  Attribute& at = attr(a);
  at.data = std::move(data);
  at.itemSize = itemSize;
  markChanged();
}

bool Geometry::validate(std::string* error) const {
  auto fail = [&](std::string m) {
    if (error) *error = std::move(m);
    return false;
  };
  const Attribute& pos = attr(Attrib::Position);
  // An empty geometry is valid and draws nothing (a shape that produced no vertices).
  if (pos.data.empty()) {
    for (const Attribute& a : attributes)
      if (!a.data.empty()) return fail("geometry: attributes without positions");
    if (!index.empty()) return fail("geometry: indices without positions");
    return true;
  }
  if (pos.itemSize != 3 || pos.data.size() % 3 != 0) return fail("geometry: position needs 3 floats per vertex");
  size_t n = pos.count();
  // Both tables are indexed by Attrib value. The loop starts at 1 because position was checked
  // above.
  static const char* names[] = {"position", "normal", "uv", "uv2", "color", "tangent", "skinIndex", "skinWeight"};
  static const int maxSize[] = {3, 3, 2, 2, 4, 4, 4, 4};
  for (int i = 1; i < kAttribCount; ++i) {
    const Attribute& a = attributes[i];
    // Absent means itemSize 0 with no data. itemSize 0 with data fails the `< 1` test. A uv with
    // itemSize 2 holding 10 floats on 4 vertices gives count 5 and fails the count test.
    if (a.itemSize == 0 && a.data.empty()) continue;
    if (a.itemSize < 1 || a.itemSize > maxSize[i] || a.data.size() % a.itemSize != 0 || a.count() != n)
      return fail(std::string("geometry: attribute ") + names[i] + " does not match the vertex count");
  }
  for (uint32_t i : index)
    if (i >= n) return fail("geometry: index " + std::to_string(i) + " out of range (" + std::to_string(n) + " vertices)");
  for (const MorphTarget& m : morphTargets) {
    if (m.positions.size() != n * 3 || (!m.normals.empty() && m.normals.size() != n * 3))
      return fail("geometry: morph target '" + m.name + "' does not match the vertex count");
  }
  // drawCount is not range-checked here.
  if (drawStart < 0) return fail("geometry: negative draw start");
  return true;
}

void Geometry::computeBoundingBox() {
  Box3 b;
  const auto& p = attr(Attrib::Position).data;
  // A trailing partial triple of floats is ignored.
  for (size_t i = 0; i + 2 < p.size(); i += 3) b.expand(Vec3{p[i], p[i + 1], p[i + 2]});
  // Morph targets can move vertices outside the rest pose; include full deltas.
  for (const MorphTarget& m : morphTargets) {
    // Each target is applied alone at full weight, so the box holds the rest pose plus every
    // single target's extreme.
    for (size_t i = 0; i + 2 < p.size() && i + 2 < m.positions.size(); i += 3)
      b.expand(Vec3{p[i] + m.positions[i], p[i + 1] + m.positions[i + 1], p[i + 2] + m.positions[i + 2]});
  }
  boundingBox = b;
}

void Geometry::computeBoundingSphere() {
  if (boundingBox.empty()) computeBoundingBox();
  // An empty box, meaning no positions, yields a default-constructed sphere.
  if (boundingBox.empty()) { boundingSphere = {}; return; }
  Vec3 c = boundingBox.center();
  float r2 = 0;
  const auto& p = attr(Attrib::Position).data;
  // The radius is the farthest rest-pose vertex from the box centre.
  for (size_t i = 0; i + 2 < p.size(); i += 3) r2 = std::max(r2, lengthSq(Vec3{p[i], p[i + 1], p[i + 2]} - c));
  boundingSphere = {c, std::sqrt(r2)};
  // If any morph target exists, the sphere is replaced by the box's bounding sphere, so morphed
  // positions stay inside. The loop runs at most once.
  for (const MorphTarget& m : morphTargets) {
    (void)m;
    boundingSphere = boundingBox.boundingSphere();
    break;
  }
}

void Geometry::computeVertexNormals() {
  const auto& p = attr(Attrib::Position).data;
  size_t n = p.size() / 3;
  std::vector<float> nrm(n * 3, 0.0f);
  auto P = [&](uint32_t i) { return Vec3{p[i * 3], p[i * 3 + 1], p[i * 3 + 2]}; };
  auto add = [&](uint32_t i, Vec3 v) { nrm[i * 3] += v.x; nrm[i * 3 + 1] += v.y; nrm[i * 3 + 2] += v.z; };
  // Non-indexed input treats every three consecutive vertices as a triangle, using t itself as the
  // vertex index.
  size_t count = index.empty() ? n : index.size();
  for (size_t t = 0; t + 2 < count; t += 3) {
    uint32_t a = index.empty() ? t : index[t], b = index.empty() ? t + 1 : index[t + 1],
             c = index.empty() ? t + 2 : index[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    // The cross product is left unnormalised; its length is twice the triangle's area, so larger
    // faces pull shared normals harder.
    Vec3 f = cross(P(b) - P(a), P(c) - P(a));
    add(a, f); add(b, f); add(c, f);
  }
  for (size_t i = 0; i < n; ++i) {
    Vec3 v = normalize(Vec3{nrm[i * 3], nrm[i * 3 + 1], nrm[i * 3 + 2]});
    nrm[i * 3] = v.x; nrm[i * 3 + 1] = v.y; nrm[i * 3 + 2] = v.z;
  }
  setAttribute(Attrib::Normal, std::move(nrm), 3);
}

bool Geometry::computeTangents() {
  // Fails without changing anything unless position, normal and uv are all present. The uv
  // itemSize is used as the stride when reading uvs.
  if (!has(Attrib::Position) || !has(Attrib::Normal) || !has(Attrib::Uv)) return false;
  const auto& p = attr(Attrib::Position).data;
  const auto& nm = attr(Attrib::Normal).data;
  const auto& uv = attr(Attrib::Uv).data;
  int us = attr(Attrib::Uv).itemSize;
  size_t n = vertexCount();
  std::vector<Vec3> tan(n), bit(n);
  size_t count = index.empty() ? n : index.size();
  for (size_t t = 0; t + 2 < count; t += 3) {
    uint32_t i[3];
    for (int k = 0; k < 3; ++k) i[k] = index.empty() ? uint32_t(t + k) : index[t + k];
    if (i[0] >= n || i[1] >= n || i[2] >= n) continue;
    Vec3 p0{p[i[0] * 3], p[i[0] * 3 + 1], p[i[0] * 3 + 2]};
    Vec3 p1{p[i[1] * 3], p[i[1] * 3 + 1], p[i[1] * 3 + 2]};
    Vec3 p2{p[i[2] * 3], p[i[2] * 3 + 1], p[i[2] * 3 + 2]};
    float u0 = uv[i[0] * us], v0 = uv[i[0] * us + 1], u1 = uv[i[1] * us], v1 = uv[i[1] * us + 1];
    float u2 = uv[i[2] * us], v2 = uv[i[2] * us + 1];
    Vec3 e1 = p1 - p0, e2 = p2 - p0;
    float du1 = u1 - u0, dv1 = v1 - v0, du2 = u2 - u0, dv2 = v2 - v0;
    // r is the determinant of the triangle's uv edges. Near-zero means the uvs are collinear or
    // collapsed, so the triangle adds nothing.
    float r = du1 * dv2 - du2 * dv1;
    if (std::fabs(r) < 1e-20f) continue;
    r = 1.0f / r;
    Vec3 sdir = (e1 * dv2 - e2 * dv1) * r;
    Vec3 tdir = (e2 * du1 - e1 * du2) * r;
    for (int k = 0; k < 3; ++k) { tan[i[k]] += sdir; bit[i[k]] += tdir; }
  }
  std::vector<float> out(n * 4);
  for (size_t v = 0; v < n; ++v) {
    Vec3 nn{nm[v * 3], nm[v * 3 + 1], nm[v * 3 + 2]};
    // Removes the normal's component from the accumulated tangent so the tangent lies in the
    // surface.
    Vec3 t = normalize(tan[v] - nn * dot(nn, tan[v]));
    // A vertex with no usable tangent gets any vector perpendicular to its normal. It is built
    // from +Y, or from +X when the normal is nearly vertical.
    if (lengthSq(t) == 0) t = normalize(cross(nn, std::fabs(nn.y) < 0.99f ? Vec3{0, 1, 0} : Vec3{1, 0, 0}));
    // w records handedness: −1 when the accumulated bitangent points against cross(normal,
    // tangent), as with mirrored uvs.
    float w = dot(cross(nn, tan[v]), bit[v]) < 0 ? -1.0f : 1.0f;
    out[v * 4] = t.x; out[v * 4 + 1] = t.y; out[v * 4 + 2] = t.z; out[v * 4 + 3] = w;
  }
  setAttribute(Attrib::Tangent, std::move(out), 4);
  return true;
}

const std::vector<uint32_t>& Geometry::wireframeIndex() {
  // The list stays cached until markChanged() clears it.
  if (!wireframe_.empty()) return wireframe_;
  size_t n = vertexCount();
  size_t count = index.empty() ? n : index.size();
  std::unordered_set<uint64_t> seen;
  for (size_t t = 0; t + 2 < count; t += 3) {
    uint32_t v[3];
    for (int k = 0; k < 3; ++k) v[k] = index.empty() ? uint32_t(t + k) : index[t + k];
    for (int k = 0; k < 3; ++k) {
      uint32_t a = v[k], b = v[(k + 1) % 3];
      if (a >= n || b >= n) continue;
      // The key packs the smaller index in the high 32 bits, so both directions of an edge match.
      // For example, triangles (0,1,2) and (2,1,3) share edge 1–2, giving 5 edges and 10 indices.
      uint64_t key = (uint64_t(std::min(a, b)) << 32) | std::max(a, b);
      if (seen.insert(key).second) { wireframe_.push_back(a); wireframe_.push_back(b); }
    }
  }
  return wireframe_;
}

size_t Geometry::byteSize() const {
  // Four bytes are counted per float and per 32-bit index.
  size_t s = index.size() * 4;
  for (const Attribute& a : attributes) s += a.data.size() * 4;
  for (const MorphTarget& m : morphTargets) s += (m.positions.size() + m.normals.size()) * 4;
  return s;
}

// ---- shapes ----

namespace {

struct Builder {
  std::vector<float> pos, nrm, uv;
  std::vector<uint32_t> idx;
  uint32_t vertex(Vec3 p, Vec3 n, Vec2 t) {
    pos.insert(pos.end(), {p.x, p.y, p.z});
    nrm.insert(nrm.end(), {n.x, n.y, n.z});
    uv.insert(uv.end(), {t.x, t.y});
    // Returns the new vertex's index, which is the vertex count minus one.
    return uint32_t(pos.size() / 3 - 1);
  }
  void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
  GeometryPtr finish(const ShapeOptions& o) {
    // uvScale is applied before the copy, so uv2 carries the same scaled values.
    for (size_t i = 0; i < uv.size(); i += 2) { uv[i] *= o.uvScale.x; uv[i + 1] *= o.uvScale.y; }
    auto g = std::make_shared<Geometry>();
    std::vector<float> uv2 = uv;
    g->setAttribute(Attrib::Position, std::move(pos), 3);
    g->setAttribute(Attrib::Normal, std::move(nrm), 3);
    g->setAttribute(Attrib::Uv, std::move(uv), 2);
    g->setAttribute(Attrib::Uv2, std::move(uv2), 2);
    g->index = std::move(idx);
    g->computeBounds();
    return g;
  }
  // A grid on the plane through n * offset spanned by U (width su) and
  // V (height sv); cross(U, V) = n makes it face n.
  void face(Vec3 n, Vec3 U, Vec3 V, float su, float sv, float offset, int gx, int gy) {
    gx = std::max(1, gx);
    gy = std::max(1, gy);
    uint32_t base = uint32_t(pos.size() / 3);
    for (int iy = 0; iy <= gy; ++iy) {
      for (int ix = 0; ix <= gx; ++ix) {
        // fx and fy run from 0 to 1 across the face and double as its uvs.
        float fx = float(ix) / gx, fy = float(iy) / gy;
        vertex(n * offset + U * ((fx - 0.5f) * su) + V * ((fy - 0.5f) * sv), n, {fx, fy});
      }
    }
    for (int iy = 0; iy < gy; ++iy) {
      for (int ix = 0; ix < gx; ++ix) {
        // With a row stride of gx+1, a and b are adjacent on one row and c and d lie above them.
        // For gx = gy = 1 this gives triangles (0,1,3) and (0,3,2), counter-clockwise seen from n.
        uint32_t a = base + iy * (gx + 1) + ix, b = a + 1, c = a + gx + 1, d = c + 1;
        tri(a, b, d);
        tri(a, d, c);
      }
    }
  }
};

int clampSeg(int s, int lo) { return std::clamp(s, lo, 4096); }

}  // namespace

GeometryPtr makeBox(float w, float h, float d, int ws, int hs, int ds, ShapeOptions o) {
  Builder b;
  ws = clampSeg(ws, 1); hs = clampSeg(hs, 1); ds = clampSeg(ds, 1);
  // The six faces share no vertices, which keeps hard edges. For +X, cross((0,0,−1),(0,1,0)) =
  // (1,0,0), and the face sits w/2 out along that normal.
  b.face({1, 0, 0}, {0, 0, -1}, {0, 1, 0}, d, h, w / 2, ds, hs);
  b.face({-1, 0, 0}, {0, 0, 1}, {0, 1, 0}, d, h, w / 2, ds, hs);
  b.face({0, 1, 0}, {1, 0, 0}, {0, 0, -1}, w, d, h / 2, ws, ds);
  b.face({0, -1, 0}, {1, 0, 0}, {0, 0, 1}, w, d, h / 2, ws, ds);
  b.face({0, 0, 1}, {1, 0, 0}, {0, 1, 0}, w, h, d / 2, ws, hs);
  b.face({0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, w, h, d / 2, ws, hs);
  return b.finish(o);
}

GeometryPtr makePlane(float w, float h, int ws, int hs, ShapeOptions o) {
  Builder b;
  // The plane lies in XY, facing +Z.
  b.face({0, 0, 1}, {1, 0, 0}, {0, 1, 0}, w, h, 0, clampSeg(ws, 1), clampSeg(hs, 1));
  return b.finish(o);
}

GeometryPtr makeSphere(float r, int ws, int hs, float phiStart, float phiLength, float thetaStart,
                       float thetaLength, ShapeOptions o) {
  Builder b;
  ws = clampSeg(ws, 3); hs = clampSeg(hs, 2);
  float thetaEnd = std::min(thetaStart + thetaLength, kPi);
  std::vector<std::vector<uint32_t>> grid;
  for (int iy = 0; iy <= hs; ++iy) {
    std::vector<uint32_t> row;
    float v = float(iy) / hs;
    // Pole rows that actually reach a pole shift their u by half a segment, so each pole vertex's
    // uv sits over the middle of its triangle.
    float uOff = (iy == 0 && thetaStart == 0) ? 0.5f / ws : ((iy == hs && thetaEnd == kPi) ? -0.5f / ws : 0);
    for (int ix = 0; ix <= ws; ++ix) {
      float u = float(ix) / ws;
      float phi = phiStart + u * phiLength, theta = thetaStart + v * thetaLength;
      // theta is measured from +Y and phi turns around Y. For example, phi = 0 and theta = π/2
      // give (−r, 0, 0).
      Vec3 p{-r * std::cos(phi) * std::sin(theta), r * std::cos(theta), r * std::sin(phi) * std::sin(theta)};
      row.push_back(b.vertex(p, normalize(p), {u + uOff, 1 - v}));
    }
    grid.push_back(std::move(row));
  }
  for (int iy = 0; iy < hs; ++iy) {
    for (int ix = 0; ix < ws; ++ix) {
      uint32_t a = grid[iy][ix + 1], bb = grid[iy][ix], c = grid[iy + 1][ix], d = grid[iy + 1][ix + 1];
      // At a real pole all vertices of the row coincide, so the triangle that would have zero area
      // is left out. The bottom pole is handled the same way below.
      if (iy != 0 || thetaStart > 0) b.tri(a, bb, d);
      if (iy != hs - 1 || thetaEnd < kPi) b.tri(bb, c, d);
    }
  }
  return b.finish(o);
}

GeometryPtr makeCylinder(float rt, float rb, float height, int rs, int hs, bool openEnded, float thetaStart,
                         float thetaLength, ShapeOptions o) {
  Builder b;
  rs = clampSeg(rs, 3); hs = clampSeg(hs, 1);
  float half = height / 2;
  // slope tilts the side normals by the radius change per unit height. For example, top 0, bottom
  // 1 and height 2 give normals normalize(sin, 0.5, cos).
  float slope = height != 0 ? (rb - rt) / height : 0;
  std::vector<std::vector<uint32_t>> grid;
  for (int y = 0; y <= hs; ++y) {
    std::vector<uint32_t> row;
    // Rows run from the top (v = 0, y = +half) to the bottom (v = 1).
    float v = float(y) / hs;
    float radius = v * (rb - rt) + rt;
    for (int x = 0; x <= rs; ++x) {
      float u = float(x) / rs;
      float th = u * thetaLength + thetaStart;
      float s = std::sin(th), c = std::cos(th);
      row.push_back(b.vertex({radius * s, -v * height + half, radius * c}, normalize(Vec3{s, slope, c}), {u, 1 - v}));
    }
    grid.push_back(std::move(row));
  }
  for (int x = 0; x < rs; ++x) {
    for (int y = 0; y < hs; ++y) {
      uint32_t a = grid[y][x], bb = grid[y + 1][x], c = grid[y + 1][x + 1], d = grid[y][x + 1];
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  auto cap = [&](bool top) {
    float radius = top ? rt : rb;
    // A zero radius, such as a cone tip, gets no cap.
    if (radius <= 0) return;
    float sign = top ? 1.0f : -1.0f;
    uint32_t center0 = uint32_t(b.pos.size() / 3);
    // There is one centre vertex per segment, so each cap triangle owns its centre.
    for (int x = 1; x <= rs; ++x) {
      b.vertex({0, half * sign, 0}, {0, sign, 0}, {0.5f, 0.5f});
    }
    uint32_t ring0 = uint32_t(b.pos.size() / 3);
    for (int x = 0; x <= rs; ++x) {
      float th = float(x) / rs * thetaLength + thetaStart;
      float s = std::sin(th), c = std::cos(th);
      b.vertex({radius * s, half * sign, radius * c}, {0, sign, 0}, {c * 0.5f + 0.5f, s * 0.5f * sign + 0.5f});
    }
    for (int x = 0; x < rs; ++x) {
      uint32_t ctr = center0 + x, i = ring0 + x;
      // The bottom cap's winding is reversed so it faces −Y.
      if (top) b.tri(ctr, i, i + 1);
      else b.tri(ctr, i + 1, i);
    }
  };
  if (!openEnded) { cap(true); cap(false); }
  return b.finish(o);
}

GeometryPtr makeCone(float radius, float height, int rs, int hs, bool openEnded, float thetaStart, float thetaLength,
                     ShapeOptions o) {
  // The top radius is 0, so the cylinder's top cap is skipped.
  return makeCylinder(0, radius, height, rs, hs, openEnded, thetaStart, thetaLength, o);
}

GeometryPtr makeTorus(float R, float r, int rs, int ts, float arc, ShapeOptions o) {
  Builder b;
  rs = clampSeg(rs, 3); ts = clampSeg(ts, 3);
  for (int j = 0; j <= rs; ++j) {
    for (int i = 0; i <= ts; ++i) {
      float u = float(i) / ts * arc, v = float(j) / rs * 2 * kPi;
      // The ring lies in XY around the Z axis. u goes along the ring up to `arc`, and v goes
      // around the tube.
      Vec3 p{(R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u), r * std::sin(v)};
      Vec3 c{R * std::cos(u), R * std::sin(u), 0};
      // The normal points from the tube's centre line c out to the surface.
      b.vertex(p, normalize(p - c), {float(i) / ts, float(j) / rs});
    }
  }
  for (int j = 1; j <= rs; ++j) {
    for (int i = 1; i <= ts; ++i) {
      uint32_t a = (ts + 1) * j + i - 1, bb = (ts + 1) * (j - 1) + i - 1, c = (ts + 1) * (j - 1) + i,
               d = (ts + 1) * j + i;
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  return b.finish(o);
}

GeometryPtr makeCapsule(float r, float len, int capSegments, int rs, ShapeOptions o) {
  Builder b;
  capSegments = clampSeg(capSegments, 1); rs = clampSeg(rs, 3);
  float half = len / 2;
  // Rows from the top pole to the bottom pole; v follows the arc length.
  struct Row { float y, ringR, ny, nr; };
  std::vector<Row> rows;
  // The first loop runs from the top pole down to the upper equator at y = +half. The second runs
  // from the lower equator at y = −half to the bottom pole. Together they give 2·(capSegments+1)
  // rows, and the gap between the two equator rows forms the straight section.
  for (int k = 0; k <= capSegments; ++k) {
    float a = float(k) / capSegments * kPi / 2;
    rows.push_back({half + r * std::cos(a), r * std::sin(a), std::cos(a), std::sin(a)});
  }
  for (int k = 0; k <= capSegments; ++k) {
    float a = kPi / 2 + float(k) / capSegments * kPi / 2;
    rows.push_back({-half + r * std::cos(a), r * std::sin(a), std::cos(a), std::sin(a)});
  }
  // total is the meridian length: two hemispheres of πr/2 each plus the straight section. For
  // example, r = 1 and len = 2 give π + 2.
  float total = kPi * r + len;
  std::vector<float> vAt(rows.size(), 0);
  // Each v is the sum of straight distances between consecutive rows, divided by total below.
  for (size_t i = 1; i < rows.size(); ++i)
    vAt[i] = vAt[i - 1] + std::hypot(rows[i].y - rows[i - 1].y, rows[i].ringR - rows[i - 1].ringR);
  std::vector<std::vector<uint32_t>> grid;
  for (size_t iy = 0; iy < rows.size(); ++iy) {
    std::vector<uint32_t> row;
    for (int ix = 0; ix <= rs; ++ix) {
      float u = float(ix) / rs, phi = u * 2 * kPi;
      Vec3 dir{-std::cos(phi), 0, std::sin(phi)};
      Vec3 p{dir.x * rows[iy].ringR, rows[iy].y, dir.z * rows[iy].ringR};
      Vec3 n = normalize(Vec3{dir.x * rows[iy].nr, rows[iy].ny, dir.z * rows[iy].nr});
      row.push_back(b.vertex(p, n, {u, 1 - (total > 0 ? vAt[iy] / total : 0)}));
    }
    grid.push_back(std::move(row));
  }
  for (size_t iy = 0; iy + 1 < rows.size(); ++iy) {
    for (int ix = 0; ix < rs; ++ix) {
      uint32_t a = grid[iy][ix + 1], bb = grid[iy][ix], c = grid[iy + 1][ix], d = grid[iy + 1][ix + 1];
      // The first and last bands touch a pole, where one triangle of each quad would be
      // degenerate, so it is skipped.
      if (iy != 0) b.tri(a, bb, d);
      if (iy + 2 != rows.size()) b.tri(bb, c, d);
    }
  }
  return b.finish(o);
}

GeometryPtr makeCircle(float r, int segments, float thetaStart, float thetaLength, ShapeOptions o) {
  Builder b;
  segments = clampSeg(segments, 3);
  // The centre is vertex 0 and the rim vertices are 1 to segments+1. A full circle repeats its
  // first rim position at the end so the seam has its own uv.
  uint32_t c = b.vertex({0, 0, 0}, {0, 0, 1}, {0.5f, 0.5f});
  for (int i = 0; i <= segments; ++i) {
    float th = thetaStart + float(i) / segments * thetaLength;
    Vec3 p{r * std::cos(th), r * std::sin(th), 0};
    b.vertex(p, {0, 0, 1}, {(std::cos(th) + 1) / 2, (std::sin(th) + 1) / 2});
  }
  for (int i = 1; i <= segments; ++i) b.tri(c, i, i + 1);
  return b.finish(o);
}

GeometryPtr makeRing(float inner, float outer, int ts, int ps, float thetaStart, float thetaLength, ShapeOptions o) {
  Builder b;
  ts = clampSeg(ts, 3); ps = clampSeg(ps, 1);
  for (int j = 0; j <= ps; ++j) {
    float radius = inner + (outer - inner) * float(j) / ps;
    for (int i = 0; i <= ts; ++i) {
      float th = thetaStart + float(i) / ts * thetaLength;
      Vec3 p{radius * std::cos(th), radius * std::sin(th), 0};
      // uvs are scaled by the outer radius. A zero outer radius divides by 1 instead.
      float d = outer != 0 ? outer : 1;
      b.vertex(p, {0, 0, 1}, {(p.x / d + 1) / 2, (p.y / d + 1) / 2});
    }
  }
  for (int j = 0; j < ps; ++j) {
    for (int i = 0; i < ts; ++i) {
      // Each ring holds ts+1 vertices. a and d lie on ring j, and bb and c lie on ring j+1, one
      // step further out.
      uint32_t a = j * (ts + 1) + i, bb = a + ts + 1, c = bb + 1, d = a + 1;
      b.tri(a, bb, d);
      b.tri(bb, c, d);
    }
  }
  return b.finish(o);
}

}  // namespace q::render
