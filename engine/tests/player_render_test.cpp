// Frames drawn into an offscreen GL context: the screenshot of the main
// viewport (rows top-down, letter-boxed size), its timeout, and the
// main-camera fallback of a played scene without any camera.
#include <gtest/gtest.h>

#include "engine/engine_events.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "player_env.hpp"
#include "testsupport/gl_context.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

class PlayerRender : public testing::PlayerEnv {
 protected:
  void SetUp() override {
    gl = std::make_unique<q::testing::GlContext>(64, 64);
    ASSERT_TRUE(gl->ok()) << gl->error();
    PlayerEnv::SetUp();
    std::string error;
    ASSERT_TRUE(renderer().attachGl(error)) << error;
    renderer().setSize(64, 64);
    renderer().setRenderOptions(RenderOptions{});
    renderer().initEditorCamera({0, 0, 5});
  }
  void TearDown() override {
    PlayerEnv::TearDown();
    gl.reset();
  }
  // An unlit quad of one colour, `height` high, centred at y.
  void addQuad(math::Vec3 color, float y, float height) {
    auto geometry = render::makePlane(8, height);
    auto material = std::make_shared<render::Material>(render::MaterialType::Basic);
    material->color = color;
    auto mesh = std::make_shared<render::Mesh>(geometry, material);
    mesh->position = {0, y, 0};
    engine->mainSceneGraphCollection().rootScene()->add(mesh);
  }
  FrameBufferResult screenshot() {
    auto shot = renderer().renderScreenshot();
    // The request is answered by the next drawn frame.
    clock.advance(16);
    run(renderer().renderFrame());
    return run(std::move(shot));
  }
  static std::array<int, 3> pixel(const FrameBufferResult& r, int x, int y) {
    const auto& p = *r.pixels;
    const std::size_t i = (static_cast<std::size_t>(y) * r.width + x) * 4;
    return {p[i], p[i + 1], p[i + 2]};
  }

  std::unique_ptr<q::testing::GlContext> gl;
};

TEST_F(PlayerRender, ScreenshotReadsTheLetterBoxedViewTopRowFirst) {
  addQuad({0, 1, 0}, 1.5f, 3);   // green above the middle
  addQuad({1, 0, 0}, -1.5f, 3);  // red below
  renderer().setTargetAspectRatio(2.0);  // 64 x 32 inside 64 x 64
  renderer().startRendering();
  FrameBufferResult shot = screenshot();
  ASSERT_EQ(shot.width, 64);
  ASSERT_EQ(shot.height, 32);
  ASSERT_EQ(shot.pixels->size(), 64u * 32u * 4u);
  auto top = pixel(shot, 32, 4), bottom = pixel(shot, 32, 27);
  EXPECT_GT(top[1], 100);
  EXPECT_LT(top[0], 40);
  EXPECT_GT(bottom[0], 100);
  EXPECT_LT(bottom[1], 40);
}

TEST_F(PlayerRender, ScreenshotFailsWhenNoFrameIsDrawnWithinThreeSeconds) {
  // Not rendering: no frame answers the request.
  auto shot = renderer().renderScreenshot();
  clock.advance(3000);
  try {
    run(std::move(shot));
    FAIL() << "the screenshot settled without a frame";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No screenshot event received within 3 seconds!");
  }
}

TEST_F(PlayerRender, MainCameraModeWithoutCameraFallsBackEachFrame) {
  addQuad({1, 0, 0}, 0, 8);
  renderer().setCameraModeOverride(CameraMode::MainCamera);
  renderer().startRendering();
  ASSERT_TRUE(run(player().play()));
  q::testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) frameAfter(16);
  EXPECT_EQ(logs.count("There is no main camera to render! Falling back to auto camera."), 3u);
  // The active (free) camera drew the red quad.
  FrameBufferResult shot = screenshot();
  auto centre = pixel(shot, 32, 32);
  EXPECT_GT(centre[0], 100);
  EXPECT_LT(centre[1], 40);
  run(player().stop());
  // Stopping clears the override: the editor's view needs no main camera.
  logs.clear();
  frameAfter(16);
  EXPECT_EQ(logs.count("There is no main camera"), 0u);
}

TEST_F(PlayerRender, EditorFrameIsDrawnOnlyWhenSomethingChanged) {
  addQuad({1, 0, 0}, 0, 8);
  int profiles = 0;  // every frame, drawn or not, publishes its profile
  engine->eventBus().on<ProfilerUpdate>([&](const ProfilerUpdate&) { ++profiles; }, this);
  renderer().startRendering();
  frameAfter(16);
  const auto drawn = renderer().info().framesDrawn;
  EXPECT_GE(drawn, 1u);
  frameAfter(16);
  EXPECT_EQ(renderer().info().framesDrawn, drawn);  // nothing moved
  // Still for over 500 ms: one more frame, then none.
  frameAfter(600);
  EXPECT_EQ(renderer().info().framesDrawn, drawn + 1);
  frameAfter(600);
  EXPECT_EQ(renderer().info().framesDrawn, drawn + 1);
  renderer().editorCamera()->position = {0, 0, 6};
  frameAfter(16);
  EXPECT_EQ(renderer().info().framesDrawn, drawn + 2);
  // Editor mode draws every frame.
  renderer().alwaysRender = true;
  frameAfter(16);
  frameAfter(16);
  EXPECT_EQ(renderer().info().framesDrawn, drawn + 4);
  EXPECT_EQ(profiles, 7);
  engine->eventBus().offAllByOwner(this);
}

}  // namespace
}  // namespace q::engine
