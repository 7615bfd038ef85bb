/*
 * Checks buildRibbonGeometry, which sweeps a ring given by formulas in theta along a path given by
 * formulas in t. The cases cover vertex and triangle counts for open, capped, closed and clamped
 * settings, positions on the expected radius, outward normals, uv and uv2, vertex colours,
 * per-ring scale and twist, rings kept perpendicular on a curved path, and bad formulas or values.
 * vertexAt and normalAt read xyz triples out of the flat attribute arrays.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/builders/formula.hpp"
#include "engine/builders/ribbon.hpp"

namespace q::builders {
namespace {

using namespace q::render;

Vec3 vertexAt(const Geometry& g, size_t i) {
  const auto& p = g.attr(Attrib::Position).data;
  return {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
}
Vec3 normalAt(const Geometry& g, size_t i) {
  const auto& p = g.attr(Attrib::Normal).data;
  return {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
}

// A tube of radius 1 around the y axis from y = 0 to y = 1.
RibbonParams unitTube() {
  // Four ring vertices and two path steps give three rings, at t = 0, 0.5 and 1.
  RibbonParams p;
  p.ringVertexCount = 4;
  p.ringX = "cos(theta)";
  p.ringY = "0";
  p.ringZ = "sin(theta)";
  p.pathX = "0";
  p.pathY = "t";
  p.pathZ = "0";
  p.startTime = 0;
  p.endTime = 1;
  p.pathStepCount = 2;
  return p;
}

TEST(Ribbon, UnitTubeHasThreeRingsOfFourVerticesOnRadiusOne) {
  GeometryPtr g = buildRibbonGeometry(unitTube());
  // 3 rings × 4 = 12 vertices; 2 bands × 4 quads × 2 = 16 triangles.
  ASSERT_EQ(g->vertexCount(), 12u);
  EXPECT_EQ(g->index.size() / 3, 16u);
  std::string err;
  EXPECT_TRUE(g->validate(&err)) << err;
  for (size_t i = 0; i < 12; ++i) {
    Vec3 v = vertexAt(*g, i);
    EXPECT_NEAR(std::hypot(v.x, v.z), 1, 1e-5) << i;
    // i / 4 is the ring index, so y is 0, 0.5 and 1.
    EXPECT_NEAR(v.y, 0.5f * (i / 4), 1e-5) << i;
    // Smooth normals point away from the axis.
    Vec3 n = normalAt(*g, i);
    EXPECT_GT(n.x * v.x + n.z * v.z, 0.5f) << i;
  }
  // uv: (j / a, n / c); uv2 is the same set.
  const auto& uv = g->attr(Attrib::Uv).data;
  // Vertex 5 is ring 1, slot 1: u = 1/4 and v = 1/2.
  EXPECT_FLOAT_EQ(uv[5 * 2], 0.25f);
  EXPECT_FLOAT_EQ(uv[5 * 2 + 1], 0.5f);
  EXPECT_EQ(g->attr(Attrib::Uv2).data, uv);
  EXPECT_FALSE(g->has(Attrib::Color));
}

TEST(Ribbon, CountsFollowClosedCapsAndDefaults) {
  struct Case {
    const char* name;
    int ring, steps;
    bool closed, caps;
    size_t vertices, triangles;
  };
  // Caps add 2 centre vertices and 2 fans of 4 triangles (24); closed adds a fourth ring and a
  // closing band (16 and 32); unset counts become a 3-vertex ring and 2 steps (9 and 12); a huge
  // ring count is clamped and one step gives 2 rings; with 1000 vertices per ring the ring count
  // is limited to kMaxRibbonVertices / 1000 − 1, with one band, of 2000 triangles, fewer than
  // that.
  const Case cases[] = {
      {"open", 4, 2, false, false, 12, 16},
      {"caps add two centres and two fans", 4, 2, false, true, 14, 24},
      {"closed adds a ring and joins it back to ring 0", 4, 2, true, false, 16, 32},
      {"unset counts are 3 and 2", 0, 0, false, false, 9, 12},
      {"absurd counts are clamped", 1000000, 1, false, false, size_t(kMaxRingVertexCount) * 2,
       size_t(kMaxRingVertexCount) * 2},
      {"and so is their product", 1000, 100000, false, false, size_t(1000) * (kMaxRibbonVertices / 1000 - 1),
       size_t(2000) * (kMaxRibbonVertices / 1000 - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RibbonParams p = unitTube();
    p.ringVertexCount = c.ring;
    p.pathStepCount = c.steps;
    p.closed = c.closed;
    p.addCaps = c.caps;
    GeometryPtr g = buildRibbonGeometry(p);
    EXPECT_EQ(g->vertexCount(), c.vertices);
    EXPECT_EQ(g->index.size() / 3, c.triangles);
    std::string err;
    EXPECT_TRUE(g->validate(&err)) << err;
  }
}

TEST(Ribbon, CapsColoursScaleAndTwist) {
  RibbonParams p = unitTube();
  p.addCaps = true;
  p.vertexColors = true;
  p.colorR = "t";
  p.colorG = "0.5";
  p.colorB = "1 - t";
  p.scale = "1 + t";         // radius 1, 1.5, 2
  p.twist = "t * PI / 2";    // quarter turn at the end
  GeometryPtr g = buildRibbonGeometry(p);
  ASSERT_EQ(g->vertexCount(), 14u);
  for (size_t i = 0; i < 12; ++i) {
    Vec3 v = vertexAt(*g, i);
    // The scale is 1 + t, so the radius is 1, 1.5 and 2 for rings 0, 1 and 2.
    EXPECT_NEAR(std::hypot(v.x, v.z), 1 + 0.5 * (i / 4), 1e-5) << i;
  }
  // Ring 0 vertex 0 and ring 2 vertex 0 differ by the twist: a quarter turn.
  Vec3 a = vertexAt(*g, 0), b = vertexAt(*g, 8);
  // A normalized dot product of 0 means the two vertices are 90° apart around the axis.
  EXPECT_NEAR((a.x * b.x + a.z * b.z) / (std::hypot(a.x, a.z) * std::hypot(b.x, b.z)), 0, 1e-5);
  // Centre vertices sit on the path ends with the colours at t0 and t1.
  EXPECT_NEAR(length(vertexAt(*g, 12) - Vec3{0, 0, 0}), 0, 1e-6);
  EXPECT_NEAR(length(vertexAt(*g, 13) - Vec3{0, 1, 0}), 0, 1e-6);
  const auto& col = g->attr(Attrib::Color).data;
  ASSERT_EQ(col.size(), 14u * 4);
  EXPECT_FLOAT_EQ(col[12 * 4 + 0], 0);
  EXPECT_FLOAT_EQ(col[12 * 4 + 2], 1);
  EXPECT_FLOAT_EQ(col[13 * 4 + 0], 1);
  EXPECT_FLOAT_EQ(col[13 * 4 + 1], 0.5f);
  // Ring 2 is at t = 1, so its red channel, given by "t", is 1.
  EXPECT_FLOAT_EQ(col[8 * 4 + 0], 1);  // ring 2 is t = 1
  // Caps face along the path: down at the start, up at the end.
  EXPECT_LT(normalAt(*g, 12).y, -0.99f);
  EXPECT_GT(normalAt(*g, 13).y, 0.99f);
}

// A semicircle of radius 1 in the xy plane, sampled at 33 rings of radius 0.1.
TEST(Ribbon, CurvedPathKeepsRingsPerpendicularToTheTangent) {
  RibbonParams p;
  p.ringVertexCount = 8;
  p.ringX = "cos(theta) * 0.1";
  p.ringZ = "sin(theta) * 0.1";
  p.pathX = "cos(t)";
  p.pathY = "sin(t)";
  p.pathZ = "0";
  p.endTime = M_PI;
  p.pathStepCount = 32;
  GeometryPtr g = buildRibbonGeometry(p);
  ASSERT_EQ(g->vertexCount(), 33u * 8);
  for (int e = 0; e < 32; ++e) {
    double t = M_PI * e / 32, t1 = M_PI * (e + 1) / 32;
    Vec3 centre{float(std::cos(t)), float(std::sin(t)), 0};
    // The tangent is the chord to the next sample, so each ring must lie perpendicular to that
    // forward difference.
    Vec3 tangent = normalize(Vec3{float(std::cos(t1) - std::cos(t)), float(std::sin(t1) - std::sin(t)), 0});
    for (int j = 0; j < 8; ++j) {
      Vec3 d = vertexAt(*g, e * 8 + j) - centre;
      EXPECT_NEAR(length(d), 0.1f, 1e-4) << e << "," << j;
      EXPECT_NEAR(dot(d, tangent), 0, 1e-4) << e << "," << j;
    }
  }
}

TEST(Ribbon, BadFormulasFailNamingTheFormulaAndBadValuesStayFinite) {
  RibbonParams p = unitTube();
  p.pathY = "t +* 2";
  try {
    buildRibbonGeometry(p);
    ADD_FAILURE() << "built";
  } catch (const FormulaError& e) {
    // The error message must contain the offending formula text.
    EXPECT_NE(std::string(e.what()).find("t +* 2"), std::string::npos);
  }
  p = unitTube();
  // Infinite scale at t = 0.5, a blank ringZ and a NaN startTime must still produce only finite
  // positions and normals.
  p.scale = "1 / (t - 0.5)";  // infinite at the middle ring
  p.ringZ = "";               // blank is the default "0"
  p.startTime = NAN;
  GeometryPtr g = buildRibbonGeometry(p);
  for (float v : g->attr(Attrib::Position).data) EXPECT_TRUE(std::isfinite(v));
  for (float v : g->attr(Attrib::Normal).data) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace q::builders
