/*
 * Renders builder output through a real GL context into a 96 × 96 offscreen target, reads the
 * pixels back and checks coarse colour facts, such as blue at the zenith, a white sun disc, an
 * open hole in a text "O" and a shadow under a tube. The context and renderer are created once for
 * the whole suite, while each case gets a fresh target, scene and camera. When a name is given,
 * draw also writes a PNG for people to inspect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/builders/circle_shadow.hpp"
#include "engine/builders/ribbon.hpp"
#include "engine/builders/sky.hpp"
#include "engine/builders/text_geometry.hpp"
#include "engine/builders/uv_texture.hpp"
#include "engine/render/render_target.hpp"
#include "engine/render/renderer.hpp"
#include "testsupport/gl_context.hpp"

namespace q::builders {
namespace {

using namespace q::render;

constexpr int kSize = 96;

struct Px {
  int r, g, b, a;
};

class BuilderRender : public ::testing::Test {
 protected:
  // Created once per suite because a GL context and renderer are costly; each case reuses them.
  static void SetUpTestSuite() {
    ctx_ = new q::testing::GlContext(kSize, kSize);
    ASSERT_TRUE(ctx_->ok()) << ctx_->error();
    renderer_ = new Renderer();
    std::string err;
    ASSERT_TRUE(renderer_->initGl(&err)) << err;
  }
  static void TearDownTestSuite() {
    // The renderer is disposed and deleted before the context, while the GL objects it owns can
    // still be released.
    if (renderer_) renderer_->dispose();
    delete renderer_;
    delete ctx_;
    renderer_ = nullptr;
    ctx_ = nullptr;
  }
  void SetUp() override {
    // If suite setup failed, every case stops here instead of dereferencing a null renderer.
    ASSERT_NE(renderer_, nullptr);
    target_ = std::make_unique<RenderTarget>(kSize, kSize);
    std::string err;
    ASSERT_TRUE(renderer_->setRenderTarget(target_.get(), &err)) << err;
    renderer_->setClearColor({0, 0, 0});
    scene_ = std::make_shared<Scene>();
    // 60° fov, aspect 1, near 0.1 and far 100: the sky dome's radius of 1000 lies beyond the far
    // plane, so its case depends on the vertex shader's far-plane placement.
    camera_ = std::make_shared<PerspectiveCamera>(60, 1, 0.1f, 100);
  }
  void TearDown() override {
    if (renderer_) renderer_->setRenderTarget(nullptr);
  }
  // Renders and reads back; with a name, also saves the picture for people
  // to look at under $Q_TEST_OUTPUT_DIR/builders/.
  void draw(const std::string& name = {}) {
    // Positions and lookAt changes reach the world matrix only through this update, which must
    // come before rendering.
    camera_->updateMatrixWorld(true);
    renderer_->render(*scene_, *camera_);
    std::string err;
    ASSERT_TRUE(renderer_->readPixels(0, 0, kSize, kSize, pixels_, &err)) << err;
    if (!name.empty()) {
      const char* out = std::getenv("Q_TEST_OUTPUT_DIR");
      std::filesystem::path dir = std::filesystem::path(out ? out : "test-output") / "builders";
      std::filesystem::create_directories(dir);
      renderer_->saveScreenshot((dir / (name + ".png")).string());
    }
  }
  Px at(int x, int y) const {  // from the top-left corner
    const uint8_t* p = pixels_.data() + (size_t(y) * kSize + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  static inline q::testing::GlContext* ctx_ = nullptr;
  static inline Renderer* renderer_ = nullptr;
  std::unique_ptr<RenderTarget> target_;
  ScenePtr scene_;
  std::shared_ptr<PerspectiveCamera> camera_;
  std::vector<uint8_t> pixels_;
};

TEST_F(BuilderRender, SkyDomeBeyondTheFarPlaneShowsBlueSkyAndTheSun) {
  SkyParams params;  // sun above the horizon towards −z
  params.inclination = 0.35f;
  params.cloudCoverage = 0;
  auto sky = makeSky(params);
  EXPECT_EQ(sky->userData.kind, "sky");
  std::string log;
  // Compiling up front surfaces the shader log as the failure message.
  ASSERT_TRUE(renderer_->compile(*sky->material, &log)) << log;
  scene_->add(sky);

  // Up at the zenith: blue dominates.
  camera_->lookAt({0, 1, 0.001f});
  draw("sky_zenith");
  Px zenith = at(kSize / 2, kSize / 2);
  EXPECT_GT(zenith.b, zenith.r + 20);
  EXPECT_GT(zenith.b, 60);

  // A thin, clear atmosphere and a narrow view on the sun: the disc is white
  // against a darker sky. Uniforms change without a rebuild.
  auto material = sky->material;
  params.rayleigh = 0.05f;
  params.mieCoefficient = 0;
  updateSky(*sky, params);
  // The same material pointer shows that updateSky changed uniforms without rebuilding.
  EXPECT_EQ(sky->material, material);
  // A 3° field of view lets the sun disc cover the centre pixel, while the corner pixel at (2, 2)
  // stays on the sky.
  camera_->fov = 3;
  camera_->updateProjectionMatrix();
  camera_->lookAt(normalize(skySunPosition(params)));
  draw("sky_sun");
  Px disc = at(kSize / 2, kSize / 2), beside = at(2, 2);
  EXPECT_GT(disc.r + disc.g + disc.b, 700);
  EXPECT_LT(beside.r + beside.g + beside.b, 500);

  params.showSunDisc = false;
  updateSky(*sky, params);
  draw("sky_no_disc");
  Px noDisc = at(kSize / 2, kSize / 2);
  EXPECT_LT(noDisc.r + noDisc.g + noDisc.b, 500);

  // Clouds on: the view upward changes, and moves with time.
  params = SkyParams{};
  params.cloudCoverage = 0.8f;
  params.cloudDensity = 0.8f;
  updateSky(*sky, params);
  camera_->fov = 60;
  camera_->updateProjectionMatrix();
  camera_->lookAt({0.3f, 1, 0.2f});
  draw("sky_clouds");
  std::vector<uint8_t> t0 = pixels_;
  // With the default cloudSpeed of 0.01 / 100, t = 500 shifts the cloud coordinates by 0.05 in x
  // and 0.03 in z, enough to change pixels.
  setSkyTime(*sky, 500);
  draw();
  EXPECT_NE(t0, pixels_);
}

TEST_F(BuilderRender, TextOLeavesItsHoleOpen) {
  TextParams p;
  p.size = 1;
  p.height = 0.2f;
  GeometryPtr g = buildTextGeometry(*Typeface::builtin(), "O", p);
  auto mat = std::make_shared<Material>(MaterialType::Basic);
  mat->color = {1, 0, 0};
  auto mesh = std::make_shared<Mesh>(g, mat);
  // Moving by minus the bounding-box centre puts the glyph's middle, and so its hole, at the
  // origin and the image centre.
  mesh->position = g->boundingBox.center() * -1.0f;
  scene_->add(mesh);
  camera_->position = {0, 0, 2.2f};
  draw("text_o");
  Px hole = at(kSize / 2, kSize / 2);
  EXPECT_LT(hole.r, 30) << "the hole is filled";
  // The ring: some red pixels along the middle row, left of centre.
  int red = 0;
  for (int x = 0; x < kSize / 2; ++x) red += at(x, kSize / 2).r > 200 ? 1 : 0;
  EXPECT_GT(red, 2);
}

TEST_F(BuilderRender, RibbonWithUvTextureAndCircleShadowDraw) {
  RibbonParams rp;
  // A 16-sided tube of radius 0.5 along y from −1 to 1, with caps.
  rp.ringVertexCount = 16;
  rp.ringX = "cos(theta) * 0.5";
  rp.ringZ = "sin(theta) * 0.5";
  rp.pathX = "0";
  rp.pathY = "t";
  rp.pathZ = "0";
  rp.startTime = -1;
  rp.endTime = 1;
  rp.pathStepCount = 8;
  rp.addCaps = true;
  auto mat = std::make_shared<Material>(MaterialType::Basic);
  mat->setTexture(Channel::Albedo, uvTestTexture());
  scene_->add(std::make_shared<Mesh>(buildRibbonGeometry(rp), mat));
  auto shadow = makeCircleShadow(4, 1);
  shadow->position = {0, -1.5f, 0};
  scene_->add(shadow);
  // A white clear colour lets the shadow show up as darkening.
  renderer_->setClearColor({1, 1, 1});
  camera_->position = {0, 0.5f, 4};
  camera_->lookAt({0, -0.5f, 0});
  draw("ribbon_shadow");
  Px tube = at(kSize / 2, kSize / 2);
  EXPECT_GT(tube.r + tube.g + tube.b, 60);
  EXPECT_LT(tube.r + tube.g + tube.b, 740);  // textured, not the white clear colour
  // The shadow darkens the white below the tube, and fades out sideways.
  int darkest = 765;
  // Scans the lower third of the centre column for its darkest pixel.
  for (int y = kSize * 2 / 3; y < kSize; ++y) darkest = std::min(darkest, [&] {
      Px p = at(kSize / 2, y);
      return p.r + p.g + p.b;
    }());
  EXPECT_LT(darkest, 200);
  // x = 4 lies outside the shadow's faded edge, so it must stay near white.
  Px side = at(4, kSize * 3 / 4);
  EXPECT_GT(side.r + side.g + side.b, 740);
}

}  // namespace
}  // namespace q::builders
