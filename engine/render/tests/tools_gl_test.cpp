// The editor scene drawn for real: grid, axes and the transform gizmo over a
// box that hides it, plus the view helper in a corner.
#include <gtest/gtest.h>

#include "engine/render/gizmo.hpp"
#include "engine/render/helpers.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/tests/gl_test_context.hpp"
#include "engine/render/view_helper.hpp"

namespace q::render {
namespace {

constexpr int kSize = 256;

struct Px {
  int r, g, b;
};

TEST(EditorToolsRender, GridAxesAndGizmoOnTopWithViewHelper) {
  std::string err;
  auto ctx = test::GlTestContext::create(test::GlProfile::DesktopCore33, &err);
  ASSERT_TRUE(ctx) << err;
  Renderer renderer;
  ASSERT_TRUE(renderer.initGl(&err)) << err;
  RenderTarget target(kSize, kSize);
  ASSERT_TRUE(renderer.setRenderTarget(&target, &err)) << err;
  renderer.setClearColor({0, 0, 0.1f});

  auto cam = std::make_shared<PerspectiveCamera>(45, 1, 0.1f, 200);
  cam->position = {0, 5, 10};
  cam->lookAt({0, 0, 0});
  cam->layers.enableAll();  // the editor camera sees the helper layer
  Scene scene;
  scene.add(cam);
  scene.add(std::make_shared<GridHelper>(10, 10, 0x606060, 0xa0a0a0));
  scene.add(std::make_shared<AxesHelper>(100));
  // A box large enough to hide the whole gizmo if it were depth tested.
  auto grey = std::make_shared<Material>(MaterialType::Basic);
  grey->color = {0.2f, 0.2f, 0.2f};
  auto box = std::make_shared<Mesh>(makeBox(4, 4, 4), grey);
  scene.add(box);
  auto gizmo = std::make_shared<TransformGizmo>();
  scene.add(gizmo);
  gizmo->attach({box});
  gizmo->update(*cam);

  renderer.render(scene, *cam);
  int drawCalls = renderer.info().drawCalls;
  EXPECT_GT(drawCalls, 0);
  ViewHelper viewHelper(128);
  viewHelper.render(renderer, *cam, kSize - 128, 0);  // bottom-right corner
  EXPECT_EQ(renderer.info().drawCalls, drawCalls) << "the view helper keeps the frame's statistics";
  EXPECT_EQ(renderer.viewport().width, 0) << "viewport restored";

  std::vector<unsigned char> px;
  ASSERT_TRUE(renderer.readPixels(0, 0, kSize, kSize, px, &err)) << err;
  test::writePng("editor_tools.png", kSize, kSize, px);
  auto at = [&](int x, int y) {
    const unsigned char* p = px.data() + (size_t(y) * kSize + x) * 4;
    return Px{p[0], p[1], p[2]};
  };
  cam->updateWorldMatrix(true, false);
  Mat4 pv = cam->projectionMatrix * cam->viewMatrix;
  auto screen = [&](Vec3 w) {
    Vec3 n = pv.transformPoint(w);
    return std::pair<int, int>{int((n.x * 0.5f + 0.5f) * kSize), int((0.5f - n.y * 0.5f) * kSize)};
  };
  // Any pixel matching `pred` within r pixels of the world point.
  auto near = [&](Vec3 w, int r, auto pred) {
    auto [cx, cy] = screen(w);
    for (int y = std::max(0, cy - r); y <= std::min(kSize - 1, cy + r); ++y)
      for (int x = std::max(0, cx - r); x <= std::min(kSize - 1, cx + r); ++x)
        if (pred(at(x, y))) return true;
    return false;
  };

  // The gizmo's XY square (blue, half transparent) shows through the box.
  gizmo->updateWorldMatrix(true, false);
  auto [sx, sy] = screen(gizmo->matrixWorld.transformPoint({0.3f, 0.3f, 0}));
  Px handle = at(sx, sy);
  EXPECT_GT(handle.b, handle.r + 60) << handle.r << "," << handle.g << "," << handle.b;
  // The box itself is plain grey away from the gizmo.
  auto [bx, by] = screen({-1.8f, 1.8f, 2});
  Px boxPx = at(bx, by);
  EXPECT_NEAR(boxPx.r, boxPx.b, 3);
  // The Y axis (green) above the box.
  EXPECT_TRUE(near({0, 3.5f, 0}, 2, [](Px p) { return p.g > 150 && p.r < 100 && p.b < 100; }));
  // Grid lines on the floor in front of the box: grey, not the clear colour.
  int greyPixels = 0, row = screen({0, 0, 4.5f}).second;
  for (int y = row - 4; y <= row + 4; ++y)
    for (int x = 0; x < kSize - 128; ++x) {
      Px p = at(x, y);
      if (p.r > 60 && std::abs(p.r - p.g) < 8 && std::abs(p.r - p.b) < 8) ++greyPixels;
    }
  EXPECT_GT(greyPixels, 10);  // none without the grid: the clear colour is dark blue
  // The view helper's +X end (red) in the bottom-right corner.
  int hx = kSize - 128 + int(64 + 64 / 1.4f), hy = kSize - 128 + 64;
  Px end = at(hx, hy);
  EXPECT_GT(end.r, 150) << end.r << "," << end.g << "," << end.b;
  EXPECT_LT(end.g, 120);

  renderer.setRenderTarget(nullptr);
  renderer.dispose();
}

}  // namespace
}  // namespace q::render
