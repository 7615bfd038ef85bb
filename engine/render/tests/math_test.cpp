/*
 * Table-driven tests of the math library. They cover inverse and decomposition round trips,
 * quaternion rotation and slerp, look rotation, frustum culling of spheres and boxes, ray hits on
 * triangles and boxes, and the normal matrix under non-uniform scale. Each table row pairs an
 * input with its expected outcome, checked to a small tolerance.
 */
#include <gtest/gtest.h>

#include "core/math.hpp"

namespace q::math {
namespace {

void expectMatNear(const Mat4& a, const Mat4& b, float eps = 1e-4f) {
  // Compares element by element, so each failing entry reports its index.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], eps) << "element " << i;
}

TEST(MathTest, InverseOfComposedTransformsTable) {
  struct Case { Vec3 t; Quat q; Vec3 s; };
  Case cases[] = {
      {{0, 0, 0}, {}, {1, 1, 1}},
      {{1, -2, 3}, Quat::fromAxisAngle({0, 1, 0}, 0.7f), {2, 2, 2}},
      {{-5, 0.5f, 9}, Quat::fromEulerXYZ(0.3f, -1.2f, 2.0f), {0.5f, 3, 1.5f}},
      {{0, 0, 0}, Quat::fromAxisAngle({1, 1, 0}, 3.0f), {-1, 2, 0.25f}},  // mirrored
  };
  for (const Case& c : cases) {
    Mat4 m = Mat4::compose(c.t, c.q, c.s);
    auto inv = m.inverse();
    ASSERT_TRUE(inv.has_value());
    // Both products must equal a default Mat4, which these tests treat as the identity.
    expectMatNear(m * *inv, Mat4{});
    expectMatNear(*inv * m, Mat4{});
  }
  // A zero scale on y makes the matrix singular, so inverse returns nothing and inverseOrIdentity
  // gives the identity.
  Mat4 singular = Mat4::scaling({1, 0, 1});
  EXPECT_FALSE(singular.inverse().has_value());
  expectMatNear(singular.inverseOrIdentity(), Mat4{});
}

TEST(MathTest, DecomposeGivesBackTheParts) {
  struct Case { Vec3 t; Quat q; Vec3 s; };
  Case cases[] = {
      {{1, 2, 3}, Quat::fromEulerXYZ(0.1f, 0.2f, 0.3f), {1, 2, 3}},
      {{0, 0, 0}, Quat::fromAxisAngle({0, 0, 1}, kPi), {1, 1, 1}},  // 180 degrees: trace path
      {{4, 0, -1}, Quat::fromAxisAngle({1, 0, 0}, -2.5f), {-2, 1, 1}},
  };
  for (const Case& c : cases) {
    Mat4 m = Mat4::compose(c.t, c.q, c.s);
    Vec3 t, s;
    Quat q;
    // With negative scales the sign may move between scale and rotation, so only the rebuilt
    // matrix, t.x and the size of s.y are compared.
    m.decompose(t, q, s);
    expectMatNear(Mat4::compose(t, q, s), m);
    EXPECT_NEAR(t.x, c.t.x, 1e-5f);
    EXPECT_NEAR(std::fabs(s.y), std::fabs(c.s.y), 1e-5f);
  }
}

TEST(MathTest, QuaternionRotationAndSlerp) {
  Quat q = Quat::fromAxisAngle({0, 1, 0}, kPi / 2);
  Vec3 v = q.rotate({1, 0, 0});
  EXPECT_NEAR(v.x, 0, 1e-6f);
  // A quarter turn about +y carries +x to -z.
  EXPECT_NEAR(v.z, -1, 1e-6f);
  Vec3 m = Mat4::rotation(q).transformDirection({1, 0, 0});
  EXPECT_NEAR(m.z, -1, 1e-6f);
  Quat half = slerp(Quat{}, q, 0.5f);
  Vec3 h = half.rotate({1, 0, 0});
  // Halfway is 45 degrees, so x should be cos(pi/4), about 0.707.
  EXPECT_NEAR(h.x, std::cos(kPi / 4), 1e-5f);
  // Shortest path even when the second quaternion has the other sign.
  Quat neg{-q.x, -q.y, -q.z, -q.w};
  Vec3 h2 = slerp(Quat{}, neg, 0.5f).rotate({1, 0, 0});
  EXPECT_NEAR(h2.x, h.x, 1e-5f);
  // Opposite vectors form a 180-degree case, so the rotation axis is not given by their cross
  // product.
  Quat u = Quat::fromUnitVectors({0, 0, 1}, {0, 0, -1});
  EXPECT_NEAR(u.rotate({0, 0, 1}).z, -1, 1e-5f);
}

TEST(MathTest, LookRotationFacesTheTarget) {
  Mat3 r = Mat4::lookRotation({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  Vec3 forward = r * Vec3{0, 0, -1};
  EXPECT_NEAR(forward.z, -1, 1e-6f);
  // Looking straight down with up = y must not produce NaN.
  Mat3 down = Mat4::lookRotation({0, 5, 0}, {0, 0, 0}, {0, 1, 0});
  Vec3 f = down * Vec3{0, 0, -1};
  // Looking straight along the up vector gets a looser tolerance than the forward check above.
  EXPECT_NEAR(f.y, -1, 1e-3f);
  EXPECT_FALSE(std::isnan(down.m[0]));
}

TEST(MathTest, FrustumCullingTable) {
  Mat4 proj = Mat4::perspective(degToRad(60), 1, 0.1f, 100);
  Frustum f = Frustum::fromMatrix(proj);  // camera at the origin looking down -z
  struct Case { Sphere s; bool inside; };
  Case cases[] = {
      {{{0, 0, -10}, 1}, true},
      {{{0, 0, 10}, 1}, false},          // behind
      {{{0, 0, -200}, 1}, false},        // beyond far
      {{{0, 0, -100.5f}, 1}, true},      // straddles far
      {{{20, 0, -10}, 1}, false},        // left/right
      {{{6.5f, 0, -10}, 1}, true},       // touches the side plane (tan 30 * 10 = 5.77)
      {{{0, 0, -0.05f}, 0.01f}, false},  // before near
  };
  for (const Case& c : cases) EXPECT_EQ(f.intersectsSphere(c.s), c.inside) << c.s.center.x << "," << c.s.center.z;
  Box3 b;
  // This box spans z from -11 to -9, in front of the camera. Moved by +30 it spans 19 to 21,
  // behind the camera.
  b.expand({-1, -1, -11});
  b.expand({1, 1, -9});
  EXPECT_TRUE(f.intersectsBox(b));
  EXPECT_FALSE(f.intersectsBox(b.transformed(Mat4::translation({0, 0, 30}))));
}

TEST(MathTest, RayTriangleTable) {
  Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  struct Case { Ray ray; bool cull; bool hit; float t; };
  Case cases[] = {
      {{{0.2f, 0.2f, 1}, {0, 0, -1}}, true, true, 1},      // front face
      {{{0.2f, 0.2f, -1}, {0, 0, 1}}, true, false, 0},     // back face culled
      {{{0.2f, 0.2f, -1}, {0, 0, 1}}, false, true, 1},     // back face allowed
      {{{0.8f, 0.8f, 1}, {0, 0, -1}}, false, false, 0},    // outside the hypotenuse
      {{{0.2f, 0.2f, 1}, {0, 0, 1}}, false, false, 0},     // triangle behind the origin
      {{{0.2f, 0.2f, 1}, {1, 0, 0}}, false, false, 0},     // parallel
      {{{0, 0, 2}, {0, 0, -1}}, true, true, 2},             // exactly on a vertex
  };
  for (const Case& cs : cases) {
    // a, b, c wind counter-clockwise seen from +z, so the front face looks toward +z. With cull
    // set, rays arriving from -z miss.
    auto h = cs.ray.intersectTriangle(a, b, c, cs.cull);
    EXPECT_EQ(h.has_value(), cs.hit);
    if (h && cs.hit) {
      EXPECT_NEAR(h->t, cs.t, 1e-5f);
    }
  }
  Ray r{{-5, 0.5f, 0.5f}, {1, 0, 0}};
  Box3 box;
  box.expand({0, 0, 0});
  box.expand({1, 1, 1});
  ASSERT_TRUE(r.intersectBox(box));
  // The ray starts at x = -5 and enters the box at x = 0, so the distance is 5.
  EXPECT_NEAR(*r.intersectBox(box), 5, 1e-5f);
  // At y = 2 the ray passes above the box, which spans y from 0 to 1.
  EXPECT_FALSE((Ray{{-5, 2, 0.5f}, {1, 0, 0}}).intersectBox(box));
}

TEST(MathTest, NormalMatrixUnderNonUniformScale) {
  Mat4 m = Mat4::scaling({4, 1, 1});
  // A 45-degree slope's normal must tilt toward x less after stretching x.
  Vec3 n = normalize(m.normalMatrix() * normalize(Vec3{1, 1, 0}));
  Vec3 tangent = normalize(m.transformDirection({1, -1, 0}));
  // The transformed normal must stay perpendicular to the stretched surface direction, as the
  // inverse-transpose gives.
  EXPECT_NEAR(dot(n, tangent), 0, 1e-5f);
}

}  // namespace
}  // namespace q::math
