/*
 * Turns a string into an extruded mesh in three steps. layout places each decoded character on a
 * baseline, with kerning and line breaks. glyphShapes flattens and groups a glyph's outline at
 * text size. buildTextGeometry then triangulates each distinct character once and emits, for every
 * placement, a back and a front cap plus flat-shaded side walls between consecutive layers (two
 * layers, or more along a rounded bevel). offsetDirections supplies the per-vertex directions that
 * bevel layers push the outline along, and the alignment helpers compute a node offset from the
 * finished bounding box.
 */
#include "engine/builders/text_geometry.hpp"

#include <cmath>
#include <algorithm>
#include <map>

namespace q::builders {

using namespace q::render;

namespace {

// Where each glyph goes: its character (after the "?" fallback) and its
// origin on the baseline.
struct Placement {
  char32_t c;
  Vec2 origin;
};

// Returns one placement per character that has a glyph, in text order, with origins in text units.
// The length limit counts decoded code points, not bytes.
std::vector<Placement> layout(const Typeface& face, std::string_view text, float size) {
  const std::u32string chars = decodeUtf8(text);
  if (chars.size() > kMaxTextLength)
    throw BuildError("The text is too long to extrude (" + std::to_string(chars.size()) + " characters, at most " +
                     std::to_string(kMaxTextLength) + ")");
  std::vector<Placement> out;
  // Font units map to text units by size / resolution; for example, size 2 at resolution 1000
  // gives 0.002 per unit.
  const float scale = size / face.resolution();
  const float lineHeight = face.lineHeight() * scale;
  float x = 0, y = 0;
  char32_t prev = 0;
  for (char32_t c : chars) {
    if (c == U'\n') {
      x = 0;
      y -= lineHeight;
      // Clearing prev stops kerning across a line break.
      prev = 0;
      continue;
    }
    // A carriage return is skipped, so "\r\n" breaks a line once.
    if (c == U'\r') continue;
    std::optional<Glyph> g = face.glyph(c);
    if (!g) {
      // A character without a glyph becomes '?'; if the face has no '?' either, the character is
      // dropped without advancing.
      c = U'?';
      g = face.glyph(c);
    }
    if (!g) continue;
    if (prev) x += face.kerning(prev, c) * scale;
    out.push_back({c, Vec2{x, y}});
    x += g->advance * scale;
    prev = c;
  }
  return out;
}

// A glyph's outlines at the text size, at the origin. Contours of one glyph
// nest with each other only.
std::vector<Shape> glyphShapes(const Typeface& face, char32_t c, float size, int curveSegments) {
  std::optional<Glyph> g = face.glyph(c);
  if (!g) return {};
  // A hostile font can hold glyphs of tens of thousands of curves; fewer
  // curve pieces keep triangulation time bounded, and a glyph too large
  // even then is left out.
  const size_t commands = g->path.size();
  if (commands > kMaxGlyphPoints) return {};
  // Pieces per curve are the requested count clamped to 1..kMaxCurveSegments, then capped at
  // kMaxGlyphPoints / commands. For example, 2000 commands with 64 requested gives min(64, 5000 /
  // 2000 = 2) = 2.
  const int segments = static_cast<int>(std::min<size_t>(std::clamp(curveSegments, 1, kMaxCurveSegments),
                                                         std::max<size_t>(1, kMaxGlyphPoints / std::max<size_t>(1, commands))));
  const float scale = size / face.resolution();
  // Flattening runs in font units and the points are scaled afterwards.
  auto contours = flattenPath(g->path, segments);
  for (Contour& contour : contours)
    for (Vec2& p : contour) p = p * scale;
  return groupContours(std::move(contours));
}

}  // namespace

// Shapes come from the same glyphShapes that the mesh builder uses, moved to each placement's
// origin, so their areas match the caps built with equal size and segments.
std::vector<Shape> layoutTextShapes(const Typeface& face, std::string_view text, float size, int curveSegments) {
  std::vector<Shape> shapes;
  for (const Placement& pl : layout(face, text, size)) {
    for (Shape& s : glyphShapes(face, pl.c, size, curveSegments)) {
      for (Vec2& p : s.outer) p = p + pl.origin;
      for (Contour& h : s.holes)
        for (Vec2& p : h) p = p + pl.origin;
      shapes.push_back(std::move(s));
    }
  }
  return shapes;
}

namespace {

// One ring of the extrusion: its z and how far each outline point is pushed along its offset
// direction.
struct Layer {
  float z;
  float expand;
};

// Per-vertex offset directions that push the contour away from the solid
// side by one unit of edge distance (mitred, with a cap on sharp corners).
std::vector<Vec2> offsetDirections(const Contour& c) {
  // Edge normal (dy, −dx) points right of a→b. That is outward for the counter-clockwise outers
  // and into the hole for the clockwise holes that grouping produces, so it always points away
  // from the solid. At a right-angle corner, normals (1,0) and (0,1) average to (1,1)/√2 with
  // cosHalf = 1/√2, so k = √2 and the direction is (1,1). The corner then moves one unit from both
  // edges.
  const size_t n = c.size();
  std::vector<Vec2> out(n);
  auto edgeNormal = [&](size_t i) {
    Vec2 a = c[i], b = c[(i + 1) % n];
    float dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
    return len > 0 ? Vec2{dy / len, -dx / len} : Vec2{0, 0};
  };
  for (size_t i = 0; i < n; ++i) {
    Vec2 n0 = edgeNormal((i + n - 1) % n), n1 = edgeNormal(i);
    Vec2 m{n0.x + n1.x, n0.y + n1.y};
    float len = std::sqrt(m.x * m.x + m.y * m.y);
    // Opposite neighbour normals (a spike folding back on itself) or zero-length edges leave no
    // mean direction, so the outgoing edge's normal is used.
    if (len < 1e-6f) {
      out[i] = n1;
      continue;
    }
    m = Vec2{m.x / len, m.y / len};
    float cosHalf = m.x * n1.x + m.y * n1.y;
    // Dividing by cosHalf keeps the offset edges parallel to the originals; the 0.25 floor stops
    // very sharp corners from shooting out.
    float k = 1.0f / std::max(cosHalf, 0.25f);  // at most 4× on spikes
    out[i] = Vec2{m.x * k, m.y * k};
  }
  return out;
}

}  // namespace

// Validates the parameters, builds the layer profile, prepares each distinct character once,
// reserves exact buffer sizes and emits every placement into one indexed geometry.
GeometryPtr buildTextGeometry(const Typeface& face, std::string_view text, const TextParams& p) {
  auto finiteOr = [](float v, const char* what) {
    if (!std::isfinite(v)) throw BuildError(std::string("The text ") + what + " is not a number");
    return v;
  };
  // A negative size is used as its magnitude, and a negative height or bevel thickness becomes 0.
  // Bevel size and offset keep their sign, so a negative value insets the outline.
  const float size = std::fabs(finiteOr(p.size, "size"));
  const float depth = std::max(0.0f, finiteOr(p.height, "height"));
  const bool bevel = p.bevelEnabled;
  const float bt = bevel ? std::max(0.0f, finiteOr(p.bevelThickness, "bevel thickness")) : 0;
  const float bs = bevel ? finiteOr(p.bevelSize, "bevel size") : 0;
  const float bo = bevel ? finiteOr(p.bevelOffset, "bevel offset") : 0;
  // The segment count is clamped even without a bevel, where it goes unused.
  const int segs = std::clamp(p.bevelSegments, 1, kMaxBevelSegments);
  // A non-finite uv scale component falls back to 1 instead of throwing.
  const Vec2 uvs{std::isfinite(p.uvScale.x) ? p.uvScale.x : 1, std::isfinite(p.uvScale.y) ? p.uvScale.y : 1};

  auto g = std::make_shared<Geometry>();
  std::vector<float> pos, nrm, uv;
  std::vector<uint32_t> index;
  // With size 0 no layout runs, so the geometry comes out empty.
  const std::vector<Placement> placements = size > 0 ? layout(face, text, size) : std::vector<Placement>{};

  // Layers from back to front: (z, outward offset).
  std::vector<Layer> layers;
  auto addLayer = [&](float z, float e) {
    // A layer equal to the previous one within 1e-7 is skipped. Without a bevel and with height 0,
    // the two layers merge into one, so no zero-height walls are made.
    if (!layers.empty() && std::fabs(layers.back().z - z) < 1e-7f && std::fabs(layers.back().expand - e) < 1e-7f) return;
    layers.push_back({z, e});
  };
  // The bevel follows a quarter circle at each end. Going back to front, z runs from −bt to 0
  // while expand grows from bo to bs + bo. It then mirrors from height up to height + bt. For
  // example, bt 0.05, bs 0.02 and height 0.2 give caps at −0.05 and 0.25, each inset back to the
  // offset bo.
  if (bevel) {
    for (int b = 0; b <= segs; ++b) {
      float t = static_cast<float>(b) / segs;
      addLayer(-bt * std::cos(t * kPi / 2), bs * std::sin(t * kPi / 2) + bo);
    }
    for (int b = segs; b >= 0; --b) {
      float t = static_cast<float>(b) / segs;
      addLayer(depth + bt * std::cos(t * kPi / 2), bs * std::sin(t * kPi / 2) + bo);
    }
  } else {
    addLayer(0, 0);
    addLayer(depth, 0);
  }

  // Appends one vertex with uv scaled by uvs and returns its index, which is the vertex count
  // minus one.
  auto vertex = [&](Vec2 xy, float z, Vec3 n, Vec2 t) {
    pos.insert(pos.end(), {xy.x, xy.y, z});
    nrm.insert(nrm.end(), {n.x, n.y, n.z});
    uv.insert(uv.end(), {t.x * uvs.x, t.y * uvs.y});
    return static_cast<uint32_t>(pos.size() / 3 - 1);
  };

  // Outlines, offset directions and cap triangles are made once per
  // character; a long text repeats few of them.
  struct PreparedShape {
    std::vector<Contour> contours;  // outer, then holes
    std::vector<std::vector<Vec2>> dirs;
    std::vector<uint32_t> tris;
  };
  // Writes one prepared shape at `origin`. Cap vertices come first for both sides, then four fresh
  // vertices per wall quad, matching the counts reserved below.
  auto emit = [&](const PreparedShape& ps, Vec2 origin) {
    const auto& contours = ps.contours;
    const auto& dirs = ps.dirs;
    auto at = [&](size_t ci, size_t i, float e) {
      Vec2 v = contours[ci][i], d = dirs[ci][i];
      return Vec2{v.x + d.x * e + origin.x, v.y + d.y * e + origin.y};
    };

    // Caps.
    const std::vector<uint32_t>& tris = ps.tris;
    for (int side = 0; side < 2; ++side) {
      // The back cap uses the first (lowest) layer and the front cap the last, each at that
      // layer's expansion.
      const Layer& L = side == 0 ? layers.front() : layers.back();
      const float nz = side == 0 ? -1.0f : 1.0f;
      const uint32_t base = static_cast<uint32_t>(pos.size() / 3);
      for (size_t ci = 0; ci < contours.size(); ++ci)
        for (size_t i = 0; i < contours[ci].size(); ++i) {
          Vec2 v = at(ci, i, L.expand);
          // Cap uv is the vertex's x, y position.
          vertex(v, L.z, {0, 0, nz}, v);
        }
      for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        // Swapping the last two indices flips each counter-clockwise triangle so the back cap
        // faces −z.
        if (side == 0) index.insert(index.end(), {base + tris[t], base + tris[t + 2], base + tris[t + 1]});
        else index.insert(index.end(), {base + tris[t], base + tris[t + 1], base + tris[t + 2]});
      }
    }

    // Side walls: one quad per contour edge and layer step, with its own
    // vertices so each wall is flat-shaded.
    for (size_t k = 0; k + 1 < layers.size(); ++k) {
      const Layer& L0 = layers[k];
      const Layer& L1 = layers[k + 1];
      for (size_t ci = 0; ci < contours.size(); ++ci) {
        const size_t n = contours[ci].size();
        for (size_t i = 0; i < n; ++i) {
          size_t j = (i + 1) % n;
          // a and b lie on the lower layer and d and c above them, so a→b→c→d runs
          // counter-clockwise seen from outside the solid.
          Vec2 a = at(ci, i, L0.expand), b = at(ci, j, L0.expand), c = at(ci, j, L1.expand), d = at(ci, i, L1.expand);
          Vec3 A{a.x, a.y, L0.z}, B{b.x, b.y, L0.z}, C{c.x, c.y, L1.z}, D{d.x, d.y, L1.z};
          // The cross product of the two diagonals gives the averaged facing of a possibly
          // non-planar quad. When it has no length, the flat outward normal of the original edge
          // is used.
          Vec3 nv = normalize(cross(C - A, D - B));
          if (lengthSq(nv) == 0) {
            Vec2 e = contours[ci][j] - contours[ci][i];
            nv = normalize(Vec3{e.y, -e.x, 0});
          }
          // u along the edge's main direction, v along depth.
          bool alongX = std::fabs(b.y - a.y) < std::fabs(b.x - a.x);
          auto tex = [&](Vec2 q, float z) { return Vec2{alongX ? q.x : q.y, z}; };
          uint32_t ia = vertex(a, L0.z, nv, tex(a, L0.z));
          uint32_t ib = vertex(b, L0.z, nv, tex(b, L0.z));
          uint32_t ic = vertex(c, L1.z, nv, tex(c, L1.z));
          uint32_t id = vertex(d, L1.z, nv, tex(d, L1.z));
          index.insert(index.end(), {ia, ib, ic, ia, ic, id});
        }
      }
    }
  };

  // Shapes, their triangles and offset directions are made once per distinct character and reused
  // for every placement of it.
  std::map<char32_t, std::vector<PreparedShape>> prepared;
  for (const Placement& pl : placements) {
    auto it = prepared.find(pl.c);
    if (it == prepared.end()) {
      std::vector<PreparedShape> list;
      for (Shape& shape : glyphShapes(face, pl.c, size, p.curveSegments)) {
        PreparedShape ps;
        // Triangle indices refer to outer points then holes in order, which is the order contours
        // is filled in next.
        ps.tris = triangulate(shape.outer, shape.holes);
        ps.contours.push_back(std::move(shape.outer));
        for (Contour& h : shape.holes) ps.contours.push_back(std::move(h));
        for (const Contour& c : ps.contours) ps.dirs.push_back(offsetDirections(c));
        list.push_back(std::move(ps));
      }
      it = prepared.emplace(pl.c, std::move(list)).first;
    }
  }
  // Reserve once: long texts make millions of vertices.
  size_t vertices = 0, indices = 0;
  // Per shape with P points and L layers: 2P cap vertices plus 4P per wall step, and 2 × triangle
  // indices plus 6P per wall step.
  for (const Placement& pl : placements)
    for (const PreparedShape& ps : prepared[pl.c]) {
      size_t points = 0;
      for (const Contour& c : ps.contours) points += c.size();
      vertices += 2 * points + 4 * points * (layers.size() - 1);
      indices += 2 * ps.tris.size() + 6 * points * (layers.size() - 1);
    }
  pos.reserve(vertices * 3);
  nrm.reserve(vertices * 3);
  uv.reserve(vertices * 2);
  index.reserve(indices);
  for (const Placement& pl : placements)
    for (const PreparedShape& ps : prepared[pl.c]) emit(ps, pl.origin);

  g->setAttribute(Attrib::Position, std::move(pos), 3);
  g->setAttribute(Attrib::Normal, std::move(nrm), 3);
  // uv2 needs its own copy because uv is moved into the geometry on the next line.
  std::vector<float> uv2 = uv;
  g->setAttribute(Attrib::Uv, std::move(uv), 2);
  g->setAttribute(Attrib::Uv2, std::move(uv2), 2);
  g->index = std::move(index);
  // Bounds are needed by textAlignOffset and by callers checking extents.
  g->computeBounds();
  return g;
}

HorizontalAlign parseHorizontalAlign(std::string_view s) {
  if (s == "left") return HorizontalAlign::Left;
  if (s == "right") return HorizontalAlign::Right;
  // "center" and any unrecognised value both land here.
  return HorizontalAlign::Center;
}

VerticalAlign parseVerticalAlign(std::string_view s) {
  if (s == "top") return VerticalAlign::Top;
  if (s == "middle") return VerticalAlign::Middle;
  if (s == "bottom") return VerticalAlign::Bottom;
  return VerticalAlign::Baseline;
}

// Uses only the box size, except middle, which scales the box's top. With x 0..4 and y −0.2..1:
// right gives +4, left −4, top +1.2, bottom −1.2 and middle −0.3. An empty box gives a zero
// offset.
Vec3 textAlignOffset(const Box3& box, HorizontalAlign h, VerticalAlign v) {
  if (box.empty()) return {};
  const Vec3 size = box.size();
  Vec3 off;
  switch (h) {
    case HorizontalAlign::Center: off.x = 0; break;
    case HorizontalAlign::Right: off.x = size.x; break;
    case HorizontalAlign::Left: off.x = -size.x; break;
  }
  switch (v) {
    case VerticalAlign::Top: off.y = size.y; break;
    case VerticalAlign::Middle: off.y = -0.3f * box.max.y; break;
    case VerticalAlign::Bottom: off.y = -size.y; break;
    case VerticalAlign::Baseline: off.y = 0; break;
  }
  return off;
}

}  // namespace q::builders
