/*
 * Tests the shape generators and geometry helpers. Every generated shape is checked for validity,
 * unit normals, matching uv sets and outward winding. Box bounds and degenerate sphere counts are
 * checked, and validate is given deliberately broken data. Scene bounding boxes are checked
 * through group transforms and instanced meshes, as are the rules for reparenting and cycles.
 */
#include <gtest/gtest.h>

#include "engine/render/geometry.hpp"
#include "engine/render/scene.hpp"

namespace q::render {
namespace {

// Every generated shape: valid, unit normals, uv2 = uv, closed shapes face
// outward (each triangle's winding normal agrees with its vertex normals).
TEST(GeometryTest, GeneratedShapesAreConsistent) {
  struct Case { const char* name; GeometryPtr g; bool checkWinding; };
  // A uv scale of (2, 1); the box-uvscale case built with it should have u reaching 2.
  ShapeOptions uv2x{{2, 1}};
  Case cases[] = {
      {"box", makeBox(1, 2, 3, 2, 3, 4), true},
      {"sphere", makeSphere(1, 16, 8), true},
      {"plane", makePlane(2, 1, 3, 2), true},
      {"cylinder", makeCylinder(0.5f, 1, 2, 12, 2), true},
      {"cone", makeCone(1, 2, 12), true},
      {"torus", makeTorus(1, 0.3f, 8, 16), true},
      {"capsule", makeCapsule(0.5f, 1, 4, 12), true},
      {"circle", makeCircle(1, 12), true},
      {"ring", makeRing(0.5f, 1, 12, 2), true},
      {"box-uvscale", makeBox(1, 1, 1, 1, 1, 1, uv2x), true},
      {"partial-sphere", makeSphere(1, 8, 4, 0, kPi, 0, kPi / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    ASSERT_TRUE(c.g->validate(&err)) << err;
    EXPECT_GT(c.g->index.size(), 0u);
    // Generators must copy the first uv set into the second.
    EXPECT_EQ(c.g->attr(Attrib::Uv).data, c.g->attr(Attrib::Uv2).data);
    const auto& n = c.g->attr(Attrib::Normal).data;
    for (size_t i = 0; i < n.size(); i += 3) EXPECT_NEAR(length(Vec3{n[i], n[i + 1], n[i + 2]}), 1, 1e-4f);
    const auto& p = c.g->attr(Attrib::Position).data;
    int agree = 0, total = 0;
    // Winding check: the face normal from the index order must point the same way as the sum of
    // the triangle's three vertex normals.
    for (size_t t = 0; t + 2 < c.g->index.size(); t += 3) {
      uint32_t ia = c.g->index[t], ib = c.g->index[t + 1], ic = c.g->index[t + 2];
      Vec3 a{p[ia * 3], p[ia * 3 + 1], p[ia * 3 + 2]}, b{p[ib * 3], p[ib * 3 + 1], p[ib * 3 + 2]},
          cc{p[ic * 3], p[ic * 3 + 1], p[ic * 3 + 2]};
      Vec3 f = cross(b - a, cc - a);
      if (lengthSq(f) < 1e-12f) continue;  // pole triangles of spheres and capsules
      Vec3 vn = Vec3{n[ia * 3], n[ia * 3 + 1], n[ia * 3 + 2]} + Vec3{n[ib * 3], n[ib * 3 + 1], n[ib * 3 + 2]} +
                Vec3{n[ic * 3], n[ic * 3 + 1], n[ic * 3 + 2]};
      ++total;
      if (dot(f, vn) > 0) ++agree;
    }
    // Every non-degenerate triangle must agree, so a single inward-facing triangle fails the
    // shape.
    EXPECT_EQ(agree, total);
  }
  // uvScale scales the first set.
  float maxU = 0;
  // cases[9] is box-uvscale, so reordering the table breaks this index.
  const auto& uv = cases[9].g->attr(Attrib::Uv).data;
  for (size_t i = 0; i < uv.size(); i += 2) maxU = std::max(maxU, uv[i]);
  EXPECT_FLOAT_EQ(maxU, 2);
}

TEST(GeometryTest, BoundsAndSphereOfABox) {
  auto g = makeBox(2, 4, 6);
  EXPECT_FLOAT_EQ(g->boundingBox.min.y, -2);
  EXPECT_FLOAT_EQ(g->boundingBox.max.z, 3);
  // The half extents are 1, 2 and 3, so the corner distance is sqrt(1 + 4 + 9), about 3.742.
  EXPECT_NEAR(g->boundingSphere.radius, std::sqrt(1 + 4 + 9.0f), 1e-5f);
  // Degenerate segment counts are clamped, never zero-division.
  auto s = makeSphere(1, 0, 0);
  std::string err;
  // makeSphere(1, 0, 0) must give a geometry that passes validate.
  EXPECT_TRUE(s->validate(&err)) << err;
}

TEST(GeometryTest, ValidateRejectsBrokenData) {
  struct Case { const char* name; std::function<void(Geometry&)> breakIt; };
  Case cases[] = {
      {"index out of range", [](Geometry& g) { g.index.push_back(999); }},
      {"normal count", [](Geometry& g) { g.attr(Attrib::Normal).data.pop_back(); }},
      {"uv item size", [](Geometry& g) { g.attr(Attrib::Uv).itemSize = 7; }},
      {"morph size", [](Geometry& g) { g.morphTargets.push_back({"m", {1, 2, 3}, {}}); }},
      {"positions not triples", [](Geometry& g) { g.attr(Attrib::Position).data.push_back(1); }},
  };
  Geometry empty;
  std::string emptyErr;
  EXPECT_TRUE(empty.validate(&emptyErr)) << "an empty geometry draws nothing but is not an error";
  // With no positions, index 0 is out of range, so the same empty geometry now fails validation.
  empty.index = {0};
  EXPECT_FALSE(empty.validate(&emptyErr));
  for (const Case& c : cases) {
    auto g = makeBox(1, 1, 1);
    c.breakIt(*g);
    std::string err;
    // Each break must fail validate and also leave a non-empty message.
    EXPECT_FALSE(g->validate(&err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
}

TEST(GeometryTest, TangentsAndWireframeEdges) {
  auto g = makePlane(1, 1);
  ASSERT_TRUE(g->computeTangents());
  const auto& t = g->attr(Attrib::Tangent).data;
  EXPECT_NEAR(t[0], 1, 1e-5f);  // u runs along +x
  EXPECT_NEAR(t[3], 1, 1e-5f);
  // 2 triangles sharing one edge: 5 distinct edges.
  EXPECT_EQ(g->wireframeIndex().size(), 10u);
}

TEST(GeometryTest, SubtreeBoundingBoxFollowsTransformsAndInstances) {
  Scene scene;
  auto group = std::make_shared<Group>();
  group->position = {10, 0, 0};
  group->scale = {2, 2, 2};
  scene.add(group);
  auto box = std::make_shared<Mesh>(makeBox(1, 1, 1), nullptr);
  box->position = {1, 0, 0};
  group->add(box);
  auto inst = std::make_shared<InstancedMesh>(makeBox(1, 1, 1), nullptr, 2);
  inst->setMatrixAt(0, Mat4::translation({0, 0, -5}));
  inst->setMatrixAt(1, Mat4::translation({0, 0, 5}));
  scene.add(inst);
  Box3 b = computeBoundingBox(scene);
  EXPECT_FLOAT_EQ(b.max.x, 13);  // 10 + 2 * (1 + 0.5)
  // The instances sit at z = -5 and z = 5 with half depth 0.5, which gives -5.5 and 5.5.
  EXPECT_FLOAT_EQ(b.min.z, -5.5f);
  EXPECT_FLOAT_EQ(b.max.z, 5.5f);
  Box3 sub = computeBoundingBox(*group);
  // The group alone: the box at local x 1 has its min at 0.5, scaled by 2 gives 1, plus 10 gives
  // 11.
  EXPECT_FLOAT_EQ(sub.min.x, 11);
}

TEST(GeometryTest, HierarchyRefusesCyclesAndReparents) {
  auto a = std::make_shared<Group>(), b = std::make_shared<Group>(), c = std::make_shared<Group>();
  EXPECT_TRUE(a->add(b));
  EXPECT_TRUE(b->add(c));
  EXPECT_FALSE(c->add(a)) << "an ancestor cannot become a child";
  EXPECT_FALSE(a->add(a));
  EXPECT_TRUE(a->add(c));  // moves c from b to a
  EXPECT_EQ(c->parent(), a.get());
  EXPECT_TRUE(b->children().empty());
  // World matrices follow a moved parent.
  a->position = {1, 2, 3};
  a->updateMatrixWorld();
  // The world matrices change only after updateMatrixWorld on the root. c has no translation of
  // its own, so it takes a's y.
  EXPECT_FLOAT_EQ(c->matrixWorld.translation().y, 2);
  a->position = {0, 0, 0};
  a->updateMatrixWorld();
  EXPECT_FLOAT_EQ(c->matrixWorld.translation().y, 0);
}

}  // namespace
}  // namespace q::render
