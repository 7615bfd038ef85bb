/*
 * Tests for extruded text, typeface loading and polygon triangulation, checked through three mesh
 * probes: an edge-pairing check that finds holes or mis-wound faces, a signed-area sum over the
 * triangles lying in one z plane, and a point-in-cap test. Cap areas from a built geometry are
 * compared with the areas of the outlines that layoutTextShapes returns for the same text and
 * curve segments. Hostile input (huge glyphs, broken fonts and records, random self-crossing
 * outlines) must end in a clear error, an empty mesh or valid indices, never a hang or a crash.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "core/asset_table.hpp"
#include "core/json.hpp"
#include "engine/builders/text_geometry.hpp"

namespace q::builders {
namespace {

using namespace q::render;

// Positions are stored flat as x, y, z triples, so vertex i starts at float 3·i.
Vec3 vertexAt(const Geometry& g, uint32_t i) {
  const auto& p = g.attr(Attrib::Position).data;
  return {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
}

// Every directed edge (positions welded) is matched by exactly one edge in
// the opposite direction: a closed, consistently wound surface.
void expectClosed(const Geometry& g) {
  // Positions are rounded to 1e-4 units before keying, so cap and wall copies of the same corner
  // (for example 0.50003 and 0.49998, both key 5000) weld to one id.
  std::map<std::tuple<long, long, long>, uint32_t> weld;
  auto key = [&](uint32_t i) {
    Vec3 v = vertexAt(g, i);
    auto k = std::make_tuple(std::lround(v.x * 1e4), std::lround(v.y * 1e4), std::lround(v.z * 1e4));
    // emplace keeps an existing entry, so a repeated position gets its first id, and a new one
    // gets the next id, equal to the map size before insertion.
    return weld.emplace(k, static_cast<uint32_t>(weld.size())).first->second;
  };
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (size_t t = 0; t < g.index.size(); t += 3) {
    // Each triangle contributes its three directed edges a→b, b→c, c→a in winding order.
    uint32_t v[3] = {key(g.index[t]), key(g.index[t + 1]), key(g.index[t + 2])};
    // An edge whose two ends welded together has no length and is not counted.
    for (int k = 0; k < 3; ++k)
      if (v[k] != v[(k + 1) % 3]) ++edges[{v[k], v[(k + 1) % 3]}];
  }
  int open = 0;
  for (auto& [e, n] : edges)
    if (n != 1 || edges.count({e.second, e.first}) == 0 || edges[{e.second, e.first}] != 1) ++open;
  EXPECT_EQ(open, 0) << "of " << edges.size() << " edges";
}

// Sums the signed areas of the triangles whose three vertices all lie within 1e-5 of plane z.
// Triangles counter-clockwise seen from +z add, clockwise ones subtract, and walls with vertices
// on two planes are skipped.
double frontCapArea(const Geometry& g, float z) {
  double area = 0;
  for (size_t t = 0; t < g.index.size(); t += 3) {
    Vec3 a = vertexAt(g, g.index[t]), b = vertexAt(g, g.index[t + 1]), c = vertexAt(g, g.index[t + 2]);
    if (std::fabs(a.z - z) > 1e-5f || std::fabs(b.z - z) > 1e-5f || std::fabs(c.z - z) > 1e-5f) continue;
    area += 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x));
  }
  return area;
}

// A point counts as covered when it is left of or on all three edges of some triangle in plane z,
// which only matches triangles wound counter-clockwise seen from +z.
bool capCovers(const Geometry& g, float z, Vec2 p) {
  for (size_t t = 0; t < g.index.size(); t += 3) {
    Vec3 a = vertexAt(g, g.index[t]), b = vertexAt(g, g.index[t + 1]), c = vertexAt(g, g.index[t + 2]);
    if (std::fabs(a.z - z) > 1e-5f || std::fabs(b.z - z) > 1e-5f || std::fabs(c.z - z) > 1e-5f) continue;
    auto side = [&](Vec3 u, Vec3 v) { return (v.x - u.x) * (p.y - u.y) - (v.y - u.y) * (p.x - u.x); };
    if (side(a, b) >= 0 && side(b, c) >= 0 && side(c, a) >= 0) return true;
  }
  return false;
}

Vec2 centroid(const Contour& c) {
  Vec2 s{0, 0};
  for (Vec2 p : c) s = s + p;
  // An empty contour would divide by zero; every contour passed here comes from a grouped glyph
  // with at least three points.
  return s * (1.0f / c.size());
}

TEST(TextGeometry, GlyphsWithHolesAreCappedAroundTheirHoles) {
  TypefacePtr face = Typeface::builtin();
  // At size 2 with 12 curve segments (the TextParams default), the geometry's caps are built from
  // the same outlines that layoutTextShapes gives below.
  TextParams p;
  p.size = 2;
  p.height = 0.5f;
  GeometryPtr g = buildTextGeometry(*face, "O8A", p);
  std::string err;
  ASSERT_TRUE(g->validate(&err)) << err;

  std::vector<Shape> shapes = layoutTextShapes(*face, "O8A", 2, 12);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].holes.size(), 1u);  // O
  EXPECT_EQ(shapes[1].holes.size(), 2u);  // 8
  EXPECT_EQ(shapes[2].holes.size(), 1u);  // A
  double outlineArea = 0;
  for (const Shape& s : shapes) {
    // signedArea returns twice the area, hence the halving; after grouping, outers are
    // counter-clockwise and positive.
    outlineArea += signedArea(s.outer) / 2;
    for (const Contour& h : s.holes) outlineArea += signedArea(h) / 2;  // negative
  }
  EXPECT_GT(outlineArea, 0.1);
  EXPECT_NEAR(frontCapArea(*g, 0.5f), outlineArea, outlineArea * 1e-4);
  // The back cap at z = 0 is wound the other way so it faces −z, which makes its summed signed
  // area negative.
  EXPECT_NEAR(-frontCapArea(*g, 0.0f), outlineArea, outlineArea * 1e-4);  // back cap faces away
  for (const Shape& s : shapes)
    for (const Contour& h : s.holes) EXPECT_FALSE(capCovers(*g, 0.5f, centroid(h)));
  // A point 0.1% of the way from the 8's first outline vertex toward the outline's centroid lies
  // just inside the solid.
  EXPECT_TRUE(capCovers(*g, 0.5f, shapes[1].outer[0] * 0.999f + centroid(shapes[1].outer) * 0.001f));

  expectClosed(*g);
  const auto& n = g->attr(Attrib::Normal).data;
  // One normal per vertex, and each must be unit length, including wall normals taken from the
  // fallback path.
  ASSERT_EQ(n.size(), g->vertexCount() * 3);
  for (size_t i = 0; i < n.size(); i += 3)
    ASSERT_NEAR(std::sqrt(n[i] * n[i] + n[i + 1] * n[i + 1] + n[i + 2] * n[i + 2]), 1, 1e-4) << i / 3;
  // uv2 is filled as an exact copy of uv.
  EXPECT_EQ(g->attr(Attrib::Uv2).data, g->attr(Attrib::Uv).data);
  EXPECT_NEAR(g->boundingBox.min.z, 0, 1e-6);
  EXPECT_NEAR(g->boundingBox.max.z, 0.5f, 1e-6);
}

// Both embedded fonts (Inter: cubic outlines, counter-clockwise; the mono
// TrueType face: quadratic, clockwise), every printable ASCII glyph, coarse
// and fine curves: the front cap covers exactly the outline minus its holes.
TEST(TextGeometry, EveryAsciiGlyphIsCappedExactly) {
  // The mono face is read from the asset table compiled into the program.
  auto mono = AssetTable::embedded().find("/fonts/Mono-Regular.ttf");
  ASSERT_TRUE(mono);
  const TypefacePtr faces[] = {Typeface::builtin(), Typeface::fromFontBytes(mono->data)};
  for (const TypefacePtr& face : faces) {
    // One segment replaces each curve with a single chord; 12 gives a fine outline. The cap must
    // match the flattened outline exactly either way.
    for (int segments : {1, 12}) {
      // Codes 33 to 126 cover every printable ASCII character except the space, which has no
      // outline.
      for (char c = 33; c < 127; ++c) {
        const std::string text(1, c);
        SCOPED_TRACE(face->familyName() + " '" + text + "' segments " + std::to_string(segments));
        double outline = 0;
        for (const Shape& s : layoutTextShapes(*face, text, 1, segments)) {
          outline += signedArea(s.outer) / 2;
          for (const Contour& h : s.holes) outline += signedArea(h) / 2;
        }
        TextParams p;
        p.curveSegments = segments;
        p.height = 0.1f;
        GeometryPtr g = buildTextGeometry(*face, text, p);
        // The tolerance is relative, with a floor of 1e-3 so glyphs of tiny or zero area are still
        // held to a fixed small error.
        ASSERT_NEAR(frontCapArea(*g, 0.1f), outline, 1e-4 * std::max(1e-3, outline));
      }
    }
  }
}

TEST(TextGeometry, BevelWidensTheOutlineAndStaysClosed) {
  TypefacePtr face = Typeface::builtin();
  TextParams plain, bevel;
  // With bevelThickness 0.05 the caps move out to z = −0.05 and 0.2 + 0.05 = 0.25. With bevelSize
  // 0.02 the outline grows by 0.02 on each side, so the box is about 0.04 wider.
  plain.height = bevel.height = 0.2f;
  bevel.bevelEnabled = true;
  bevel.bevelThickness = 0.05f;
  bevel.bevelSize = 0.02f;
  bevel.bevelSegments = 3;
  GeometryPtr a = buildTextGeometry(*face, "Qo", plain), b = buildTextGeometry(*face, "Qo", bevel);
  expectClosed(*b);
  EXPECT_NEAR(b->boundingBox.min.z, -0.05f, 1e-5);
  EXPECT_NEAR(b->boundingBox.max.z, 0.25f, 1e-5);
  EXPECT_NEAR(b->boundingBox.max.x - b->boundingBox.min.x, a->boundingBox.max.x - a->boundingBox.min.x + 0.04f, 0.01f);
  // Bevel segments add wall layers, so vertex counts must rise.
  EXPECT_GT(b->vertexCount(), a->vertexCount());
}

TEST(TextGeometry, LinesAdvanceAndBadInputIsHandled) {
  TypefacePtr face = Typeface::builtin();
  TextParams p;
  GeometryPtr one = buildTextGeometry(*face, "Hi", p), two = buildTextGeometry(*face, "Hi\nHi", p);
  // The second line starts one scaled line height lower. Both lines hold the same glyphs, so the
  // vertex count exactly doubles.
  EXPECT_NEAR(two->boundingBox.min.y, one->boundingBox.min.y - face->lineHeight() / 1000, 1e-4);
  EXPECT_EQ(two->vertexCount(), one->vertexCount() * 2);

  EXPECT_EQ(buildTextGeometry(*face, "", p)->vertexCount(), 0u);
  // Spaces are placed but have no contours, so they produce no vertices.
  EXPECT_EQ(buildTextGeometry(*face, "   ", p)->vertexCount(), 0u);
  TextParams zero = p;
  zero.size = 0;
  EXPECT_EQ(buildTextGeometry(*face, "A", zero)->vertexCount(), 0u);
  TextParams nan = p;
  nan.size = NAN;
  // The NaN check fires before layout, and the overlong text fails in layout's length check.
  EXPECT_THROW(buildTextGeometry(*face, "A", nan), BuildError);
  EXPECT_THROW(buildTextGeometry(*face, std::string(kMaxTextLength + 1, 'a'), p), BuildError);
  TextParams huge = p;
  // Both counts are clamped inside the builder, so this finishes with a bounded mesh instead of
  // running out of memory or time.
  huge.curveSegments = 1 << 30;
  huge.bevelEnabled = true;
  huge.bevelSegments = 1 << 30;
  GeometryPtr clamped = buildTextGeometry(*face, "o", huge);
  EXPECT_LT(clamped->vertexCount(), 200000u);
  // Unmapped characters and broken UTF-8 fall back to "?" without failing.
  GeometryPtr odd = buildTextGeometry(*face, "\xF0\x9F\x98\x80\xff", p);
  EXPECT_GT(odd->vertexCount(), 0u);
}

TEST(TextGeometry, AlignmentOffsetsFollowTheBox) {
  Box3 box;
  // The box spans x 0..4 and y −0.2..1, so width 4, height 1.2 and top 1, giving middle = −0.3 ×
  // 1.
  box.expand(Vec3{0, -0.2f, 0});
  box.expand(Vec3{4, 1, 0.5f});
  struct Case {
    const char* h;
    const char* v;
    Vec3 expected;
  };
  const Case cases[] = {{"center", "baseline", {0, 0, 0}}, {"right", "top", {4, 1.2f, 0}},
                        {"left", "bottom", {-4, -1.2f, 0}}, {"left", "middle", {-4, -0.3f, 0}},
                        {"bogus", "", {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.h) + "/" + c.v);
    Vec3 off = textAlignOffset(box, parseHorizontalAlign(c.h), parseVerticalAlign(c.v));
    EXPECT_NEAR(off.x, c.expected.x, 1e-6);
    EXPECT_NEAR(off.y, c.expected.y, 1e-6);
    EXPECT_EQ(off.z, 0);
  }
}

TEST(Typeface, OutlineRecordRoundTripsAndGivesTheSameText) {
  TypefacePtr face = Typeface::builtin();
  Json record = face->toOutlineRecord();
  // The record's fields are "resolution", "familyName" and a "glyphs" map, where each glyph has an
  // advance "ha" and an outline string "o" that starts with a move command.
  EXPECT_EQ(record["resolution"], 1000);
  EXPECT_FALSE(record["familyName"].get<std::string>().empty());
  ASSERT_TRUE(record["glyphs"].contains("A"));
  const Json& a = record["glyphs"]["A"];
  EXPECT_GT(a["ha"].get<double>(), 0);
  EXPECT_EQ(a["o"].get<std::string>().substr(0, 2), "m ");
  // Units: a 2048- or 1000-unit em becomes 100000 / 72 record units.
  EXPECT_NEAR(face->ascender() - face->descender(), 1389, 500);

  // The rebuilt face must lay out and triangulate the same text to the same vertex count and,
  // within 2e-3, the same extents.
  TypefacePtr back = Typeface::fromOutlineRecord(record);
  TextParams p;
  GeometryPtr g1 = buildTextGeometry(*face, "Ag8", p), g2 = buildTextGeometry(*back, "Ag8", p);
  EXPECT_EQ(g1->vertexCount(), g2->vertexCount());
  EXPECT_NEAR(g1->boundingBox.max.x, g2->boundingBox.max.x, 2e-3);
  EXPECT_NEAR(g1->boundingBox.min.y, g2->boundingBox.min.y, 2e-3);
}

// Glyphs of thousands of curves (a hostile font) are cut to fewer pieces per
// curve, or left out, so building stays quick.
TEST(Typeface, HugeGlyphsAreBounded) {
  // Builds an outline string for a circle of radius 1000 from `pieces` commands. For "q", each end
  // point is followed by a control point at the half-way angle.
  auto circle = [](int pieces, const char* cmd) {
    std::string o = "m 1000 0 ";
    for (int i = 1; i <= pieces; ++i) {
      double a = 2 * M_PI * i / pieces, h = 2 * M_PI * (i - 0.5) / pieces;
      o += std::string(cmd) + " " + std::to_string(1000 * std::cos(a)) + " " + std::to_string(1000 * std::sin(a)) + " ";
      if (cmd[0] == 'q') o += std::to_string(1000 * std::cos(h)) + " " + std::to_string(1000 * std::sin(h)) + " ";
    }
    return o;
  };
  // Glyph "a" has 2000 quadratic curves and is flattened with fewer pieces per curve. Glyph "b"
  // has 6000 line commands, which is more than kMaxGlyphPoints, so it is left out.
  Json record = {{"glyphs",
                  {{"a", {{"ha", 2000}, {"o", circle(2000, "q")}}}, {"b", {{"ha", 2000}, {"o", circle(6000, "l")}}}}}};
  TypefacePtr face = Typeface::fromOutlineRecord(record);
  TextParams p;
  p.curveSegments = 64;
  GeometryPtr a = buildTextGeometry(*face, "a", p);
  EXPECT_GT(a->vertexCount(), 0u);
  // With two layers, each outline point makes 2 cap vertices and 4 wall vertices, so the point
  // limit caps vertices at 6 × (kMaxGlyphPoints + 1).
  EXPECT_LE(a->vertexCount(), 6 * (kMaxGlyphPoints + 1));
  EXPECT_EQ(buildTextGeometry(*face, "b", p)->vertexCount(), 0u);
}

TEST(Typeface, BadFontsAndRecordsAreClearErrors) {
  EXPECT_THROW(Typeface::fromFontBytes(""), TypefaceError);
  try {
    // 1000 bytes of 'x' are not a font; the error text must say so.
    Typeface::fromFontBytes(std::string(1000, 'x'));
    ADD_FAILURE();
  } catch (const TypefaceError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be read"), std::string::npos) << e.what();
  }
  // Truncated font: FreeType refuses or gives empty glyphs, never a crash.
  std::string cut = Typeface::builtin()->fontBytes().substr(0, 2000);
  try {
    auto f = Typeface::fromFontBytes(cut);
    (void)f->glyph(U'A');
  } catch (const TypefaceError&) {
  }
  // Each record is wrong in one way: not an object, glyphs not an object, a line command missing a
  // coordinate, numbers after a close, and a zero resolution.
  const char* records[] = {
      R"([])",
      R"({"glyphs": 3})",
      R"({"glyphs": {"A": {"ha": 100, "o": "m 0 0 l 10"}}})",
      R"({"glyphs": {"A": {"ha": 100, "o": "m 0 0 z 1 1"}}})",
      R"({"glyphs": {}, "resolution": 0})",
  };
  for (const char* r : records) {
    SCOPED_TRACE(r);
    EXPECT_THROW(Typeface::fromOutlineRecord(Json::parse(r)), TypefaceError);
  }
}

}  // namespace
}  // namespace q::builders

namespace q::builders {
namespace {

// Outlines a broken font or record could hold: self-crossing, repeated and
// collinear points, holes outside their outline. Triangulation must finish
// with indices in range; when the outline is simple and the holes sit inside
// it, the area must come out exact.
TEST(Triangulate, HostileOutlinesFinishWithValidIndices) {
  // A fixed seed makes every run the same 300 rounds. The shift drops the low bits, whose period
  // is short in a power-of-two linear congruential generator.
  uint32_t seed = 12345;
  auto rnd = [&](int n) {
    seed = seed * 1664525u + 1013904223u;
    return int((seed >> 8) % uint32_t(n));
  };
  for (int round = 0; round < 300; ++round) {
    Contour outer;
    const int n = 3 + rnd(30);
    // Points on a 20 × 20 integer grid make repeated, collinear and crossing points frequent.
    for (int i = 0; i < n; ++i) outer.push_back(Vec2{float(rnd(20)), float(rnd(20))});
    std::vector<Contour> holes(rnd(3));
    for (Contour& h : holes)
      for (int i = 0; i < 3 + rnd(6); ++i) h.push_back(Vec2{float(rnd(20)), float(rnd(20))});
    size_t points = outer.size();
    for (const Contour& h : holes) points += h.size();
    std::vector<uint32_t> tris = triangulate(outer, holes);
    EXPECT_EQ(tris.size() % 3, 0u);
    // Indices address the outer points followed by each hole's points in order, so each must be
    // below their total.
    for (uint32_t i : tris) ASSERT_LT(i, points) << "round " << round;
    // And through the grouping the text builder uses.
    std::vector<Contour> all = holes;
    all.push_back(outer);
    // groupContours can drop degenerate contours and regroup the rest, so the bound is recomputed
    // per resulting shape.
    for (const Shape& s : groupContours(all)) {
      std::vector<uint32_t> t = triangulate(s.outer, s.holes);
      size_t total = s.outer.size();
      for (const Contour& h : s.holes) total += h.size();
      for (uint32_t i : t) ASSERT_LT(i, total);
    }
  }
  // A square with two square holes, exactly.
  Contour square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // The holes run clockwise, opposite to the square, as grouping would leave them.
  std::vector<Contour> holes{{{2, 2}, {2, 4}, {4, 4}, {4, 2}}, {{6, 6}, {6, 8}, {8, 8}, {8, 6}}};
  // The points are concatenated in the order triangulate numbers them: outer first, then each
  // hole.
  std::vector<Vec2> pts = square;
  for (const Contour& h : holes) pts.insert(pts.end(), h.begin(), h.end());
  std::vector<uint32_t> tris = triangulate(square, holes);
  double area = 0;
  for (size_t t = 0; t < tris.size(); t += 3) {
    Vec2 a = pts[tris[t]], b = pts[tris[t + 1]], c = pts[tris[t + 2]];
    double twice = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
    // Every output triangle must be counter-clockwise with positive area.
    EXPECT_GT(twice, 0);
    area += twice / 2;
  }
  // Integer corners make the sum exact in double precision: 100 minus two 2 × 2 holes.
  EXPECT_DOUBLE_EQ(area, 100 - 4 - 4);
}

}  // namespace
}  // namespace q::builders
