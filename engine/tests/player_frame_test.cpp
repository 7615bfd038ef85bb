// The frame's plain rules: letter-boxing, the pass record, render option
// defaults, the grid scale and the input records scripts receive.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/player/input.hpp"
#include "engine/player/render_pass.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/scene.hpp"

namespace q::engine {
namespace {

TEST(PlayerFrame, LetterboxCentresTheTargetAspect) {
  struct Case {
    Viewport area;
    std::optional<double> aspect;
    Viewport expected;
  };
  const Case cases[] = {
      {{0, 0, 1000, 1000}, 16.0 / 9.0, {0, 219, 1000, 562}},
      {{0, 0, 1000, 500}, 1.0, {250, 0, 500, 500}},
      {{0, 0, 1600, 1000}, 4.0 / 3.0, {133, 0, 1333, 1000}},
      {{100, 50, 400, 400}, 2.0, {100, 150, 400, 200}},  // offsets of the area stay
      {{0, 0, 800, 600}, std::nullopt, {0, 0, 800, 600}},
      {{0, 0, 800, 600}, 0.0, {0, 0, 800, 600}},        // a useless aspect changes nothing
      {{0, 0, 800, 600}, -1.0, {0, 0, 800, 600}},
      {{0, 0, 0, 0}, 16.0 / 9.0, {0, 0, 0, 0}},
  };
  // The message prints the area and the result field by field, so a failing case can be told apart
  // from the others.
  for (const auto& c : cases) {
    Viewport v = letterbox(c.area, c.aspect);
    EXPECT_EQ(v, c.expected) << c.area.width << "x" << c.area.height << " -> " << v.x << "," << v.y << " " << v.width
                             << "x" << v.height;
  }
}

TEST(PlayerFrame, PassNeedsItsPartsAndKeepsResolutionsUsable) {
  auto camera = std::make_shared<render::PerspectiveCamera>(60, 1);
  auto* collection = reinterpret_cast<SceneGraphCollection*>(0x1);  // only stored, never used here
  // Both the collection and the camera are required; a null for either throws invalid_argument.
  EXPECT_THROW(RenderPassInfo(nullptr, camera, {}), std::invalid_argument);
  EXPECT_THROW(RenderPassInfo(collection, nullptr, {}), std::invalid_argument);

  RenderPassInfo pass(collection, camera, {});
  EXPECT_TRUE(pass.didMove);
  // A zero resolution is raised to 1x1 rather than rejected, while a negative one is refused with
  // the exact message checked below.
  pass.setResolution(0, 0);
  EXPECT_EQ(pass.resolution.width, 1);
  EXPECT_EQ(pass.resolution.height, 1);
  try {
    (void)pass.withResolution(-1, 10);
    FAIL() << "a negative resolution was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Resolution can not be negative!");
  }
  // A perspective camera takes the pass aspect; the original pass keeps its own.
  auto other = std::make_shared<render::PerspectiveCamera>(60, 1);
  RenderPassInfo wide = pass.withCameraAndResolution(other, 200, 100);
  EXPECT_DOUBLE_EQ(wide.aspect, 2.0);
  EXPECT_FLOAT_EQ(other->aspect, 2.0f);
  // withCameraAndResolution returns a new pass: the original still holds its first camera and its
  // 1x1 resolution.
  EXPECT_EQ(pass.camera, camera);
  EXPECT_EQ(pass.resolution.width, 1);
}

TEST(PlayerFrame, RenderOptionsFillMissingValues) {
  // Only showGrid is given; every other key takes its default: axes, helpers and background on,
  // wireframe and normals off.
  RenderOptions options = RenderOptions::fromJson(Json{{"showGrid", false}});
  EXPECT_FALSE(options.showGrid);
  EXPECT_TRUE(options.showAxes);
  EXPECT_TRUE(options.showHelpers);
  EXPECT_TRUE(options.showBackground);
  EXPECT_FALSE(options.showWireframe);
  EXPECT_FALSE(options.showNormals);
  // The renderer's setter defaults the background to off.
  EXPECT_FALSE(RenderOptions::fromJson(Json::object(), false).showBackground);
  // A toJson/fromJson round trip gives equal options, and input that is not an object yields
  // default-constructed options.
  EXPECT_EQ(RenderOptions::fromJson(options.toJson()), options);
  EXPECT_EQ(RenderOptions::fromJson(Json("not a record")), RenderOptions{});
}

TEST(PlayerFrame, GridScaleGrowsTenfoldPerDecadeAboveTen) {
  // The scale is 1 up to and including a distance of 10. Above that it is the largest power of ten
  // not above the distance, so 10.5 gives 10 and 2500 gives 1000.
  const std::pair<double, double> cases[] = {{0, 1}, {5, 1}, {10, 1}, {10.5, 10}, {99, 10}, {101, 100}, {2500, 1000}};
  for (auto [distance, scale] : cases) EXPECT_DOUBLE_EQ(Renderer::gridScaleFor(distance), scale) << distance;
}

TEST(PlayerFrame, InputRecordsReadBackAndGoToScriptsRelativeToTheView) {
  Json record = {{"type", "pointerdown"}, {"x", 120}, {"y", 80}, {"button", 2}, {"buttons", 2}, {"shiftKey", true}};
  auto e = InputEvent::fromJson(record);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->button, 2);
  // The view offset is subtracted: 120 - 100 = 20 and 80 - 50 = 30. Only type, x, y and button are
  // kept, so buttons and shiftKey are dropped.
  Json script = e->toScriptEvent(100, 50);
  EXPECT_EQ(script, (Json{{"type", "pointerdown"}, {"x", 20}, {"y", 30}, {"button", 2}}));

  auto key = InputEvent::fromJson({{"type", "keydown"}, {"key", "a"}, {"code", "KeyA"}, {"repeat", true}});
  ASSERT_TRUE(key);
  // With no offset given, a key event keeps its code and repeat flag and gets no position.
  Json k = key->toScriptEvent();
  EXPECT_EQ(k["code"], "KeyA");
  EXPECT_EQ(k["repeat"], true);
  EXPECT_FALSE(k.contains("x"));

  // An unknown type and a non-object record both give an empty result.
  EXPECT_FALSE(InputEvent::fromJson({{"type", "scroll"}}));
  EXPECT_FALSE(InputEvent::fromJson(Json::array()));
  // Wrong kinds of values read as absent rather than failing.
  auto odd = InputEvent::fromJson({{"type", "wheel"}, {"deltaY", "lots"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->deltaY, 0);
}

}  // namespace
}  // namespace q::engine
