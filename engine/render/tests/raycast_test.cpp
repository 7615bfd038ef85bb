/*
 * Tests for Raycaster against small scenes, checking which objects a ray hits, in what order, at
 * what distance, and what each hit reports. The fixture builds a shared scene with a front-sided
 * unit box at the origin, a double-sided 2x2 plane at z = -3 and a sphere moved to layer 5 at x =
 * 5. Each test sets `ray` directly or through `setFromCamera`, optionally narrows `layers.mask` or
 * `far`, and calls `intersectObject`. Mesh transforms and visibility, instanced meshes, and points
 * and lines hit within a threshold are covered as well.
 */
#include <gtest/gtest.h>

#include "engine/render/raycast.hpp"

namespace q::render {
namespace {

// The scene holds the meshes; `box_` and `plane_` keep handles so tests can move, scale or hide
// them after SetUp.
class RaycastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto front = std::make_shared<Material>(MaterialType::Basic);
    box_ = std::make_shared<Mesh>(makeBox(1, 1, 1), front);
    box_->name = "box";
    scene_.add(box_);
    auto dbl = std::make_shared<Material>(MaterialType::Basic);
    dbl->side = Side::Double;
    plane_ = std::make_shared<Mesh>(makePlane(2, 2), dbl);
    plane_->name = "plane";
    plane_->position = {0, 0, -3};
    scene_.add(plane_);
    auto far = std::make_shared<Mesh>(makeSphere(1), front);
    far->name = "layer5";
    far->position = {5, 0, 0};
    // The table expects mask 1 to miss this sphere and mask 1 << 5 to hit it, so after `set(5)`
    // only bit 5 selects it.
    far->layers.set(5);
    scene_.add(far);
  }
  Scene scene_;
  std::shared_ptr<Mesh> box_, plane_;
};

TEST_F(RaycastTest, HitsTable) {
  // `names` lists the objects hit, front to back, with consecutive repeats of one object merged;
  // `firstDistance` is checked only when something is hit. Worked values: from z = 5 the box face
  // at z = 0.5 is 4.5 away and the plane is 8 away; from z = -10 the plane is 7 away; at (0.9,
  // 0.9) the ray passes outside the box's half-size 0.5 but inside the plane's half-size 1; the
  // radius-1 sphere centred 5 away is first hit at distance 4.
  struct Case { Vec3 origin, dir; uint32_t mask; std::vector<std::string> names; float firstDistance; };
  Case cases[] = {
      {{0, 0, 5}, {0, 0, -1}, ~0u, {"box", "plane"}, 4.5f},
      {{0, 0, -10}, {0, 0, 1}, ~0u, {"plane", "box"}, 7},  // double-sided plane from behind
      {{0.9f, 0.9f, 5}, {0, 0, -1}, ~0u, {"plane"}, 8},    // misses the box
      {{5, 0, 5}, {0, 0, -1}, 1u, {}, 0},                  // layer 5 filtered out
      {{5, 0, 5}, {0, 0, -1}, 1u << 5, {"layer5"}, 4},
      {{0, 0, 0}, {0, 1, 0}, ~0u, {}, 0},                  // from inside a front-sided box: back faces
  };
  for (const Case& c : cases) {
    Raycaster rc;
    rc.ray = {c.origin, normalize(c.dir)};
    rc.layers.mask = c.mask;
    auto hits = rc.intersectObject(scene_);
    std::vector<std::string> names;
    for (auto& h : hits)
      if (names.empty() || names.back() != h.object->name) names.push_back(h.object->name);
    // The origin is streamed so a failure names the table row.
    EXPECT_EQ(names, c.names) << c.origin.x << "," << c.origin.z;
    if (!hits.empty()) {
      EXPECT_NEAR(hits[0].distance, c.firstDistance, 1e-4f);
    }
  }
}

TEST_F(RaycastTest, ReportsUvNormalAndRespectsTransformsAndVisibility) {
  // Scaled by 2 and raised by 1, the box spans z from -1 to 1, so the ray at y = 1 meets the
  // centre of its +z face: point z = 1, normal +z, uv (0.5, 0.5).
  box_->position = {0, 1, 0};
  box_->scale = {2, 2, 2};
  Raycaster rc;
  rc.ray = {{0, 1, 5}, {0, 0, -1}};
  auto hits = rc.intersectObject(scene_);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].object, box_.get());
  EXPECT_NEAR(hits[0].point.z, 1, 1e-4f);
  EXPECT_NEAR(hits[0].faceNormal.z, 1, 1e-4f);
  EXPECT_NEAR(hits[0].uv.x, 0.5f, 1e-4f);
  EXPECT_NEAR(hits[0].uv.y, 0.5f, 1e-4f);
  // With the box hidden, the same ray goes on to the plane at z = -3, 8 away; a `far` of 5 then
  // leaves no hit.
  box_->visible = false;
  hits = rc.intersectObject(scene_);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].object, plane_.get());
  rc.far = 5;
  EXPECT_TRUE(rc.intersectObject(scene_).empty()) << "plane is 8 away";
}

// Both instances share one box geometry; hits report which instance matrix was crossed through
// `instanceId`.
TEST(RaycastCameraTest, CameraRaysAndInstances) {
  Scene scene;
  auto m = std::make_shared<Material>(MaterialType::Basic);
  auto inst = std::make_shared<InstancedMesh>(makeBox(1, 1, 1), m, 2);
  inst->setMatrixAt(0, Mat4::translation({-3, 0, 0}));
  inst->setMatrixAt(1, Mat4::translation({3, 0, 0}));
  scene.add(inst);
  PerspectiveCamera cam(90, 1, 0.1f, 100);
  cam.position = {3, 0, 5};
  Raycaster rc;
  // NDC (0, 0) from a camera at x = 3 gives a ray through x = 3, the second instance.
  rc.setFromCamera({0, 0}, cam);
  auto hits = rc.intersectObject(scene);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].instanceId, 1);
  OrthographicCamera ortho(-5, 5, 5, -5, 0.1f, 100);
  ortho.position = {0, 0, 5};
  // The orthographic view spans x from -5 to 5, so NDC -0.6 maps to -5 + 0.2 * 10 = -3, the first
  // instance.
  rc.setFromCamera({-0.6f, 0}, ortho);  // x = -3
  hits = rc.intersectObject(scene);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].instanceId, 0);
  EXPECT_NEAR(hits[0].point.x, -3, 1e-4f);
}

TEST(RaycastCameraTest, PointsAndLinesWithinThreshold) {
  Scene scene;
  auto g = std::make_shared<Geometry>();
  // Two vertices, (0, 0, 0) and (2, 0, 0): as points they are separate targets, as lines one
  // segment between them.
  g->setAttribute(Attrib::Position, {0, 0, 0, 2, 0, 0}, 3);
  auto pts = std::make_shared<Points>(g, std::make_shared<Material>(MaterialType::Points));
  scene.add(pts);
  Raycaster rc;
  // The ray passes 0.05 from the second point, close enough to hit it alone, so `faceIndex` is
  // that point's index, 1.
  rc.ray = {{2.05f, 0, 5}, {0, 0, -1}};
  auto hits = rc.intersectObject(scene);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].faceIndex, 1);
  // The points object is removed so only the line can answer the next rays.
  pts->removeFromParent();
  auto line = std::make_shared<Lines>(g, std::make_shared<Material>(MaterialType::Line));
  scene.add(line);
  rc.ray = {{1, 0.05f, 5}, {0, 0, -1}};
  hits = rc.intersectObject(scene);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].point.x, 1, 1e-4f);
  // At 0.5 from the segment the ray is outside the threshold and nothing is hit.
  rc.ray = {{1, 0.5f, 5}, {0, 0, -1}};
  EXPECT_TRUE(rc.intersectObject(scene).empty());
}

}  // namespace
}  // namespace q::render
