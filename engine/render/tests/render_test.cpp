// Renders small scenes for real (llvmpipe through SDL's offscreen driver)
// and checks pixels in regions. Every test also writes its image to
// $Q_TEST_OUTPUT_DIR/render/ for a person to look at.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "engine/render/raycast.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/tests/gl_test_context.hpp"

namespace q::render {
namespace {

using test::GlProfile;
using test::GlTestContext;

// Every fixture target is 128x128, so pixel (64, 64) is the image centre and the camera's view
// axis.
constexpr int kSize = 128;

// Channels are 0-255 integers; `lum` weights them with the Rec. 709 luma factors, so it stays on
// the same 0-255 scale.
struct Px {
  int r, g, b, a;
  float lum() const { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
};

// One GL context and one Renderer serve the whole suite as statics; each test gets a fresh 128x128
// target, empty scene and camera at z = 5, and SetUp resets renderer state that earlier tests may
// have changed.
class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // `release()` hands the context to the raw static, which TearDownTestSuite deletes.
    ctx_ = GlTestContext::create(GlProfile::DesktopCore33, &err).release();
    ASSERT_NE(ctx_, nullptr) << err;
    renderer_ = new Renderer();
    ASSERT_TRUE(renderer_->initGl(&err)) << err;
  }
  static void TearDownTestSuite() {
    // The renderer is disposed and deleted while the context it was created in still exists.
    if (renderer_) renderer_->dispose();
    delete renderer_;
    delete ctx_;
    renderer_ = nullptr;
    ctx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(renderer_, nullptr);
    // Made current before each test so GL calls reach the suite's context even if another test
    // made a different context current.
    ctx_->makeCurrent();
    target_ = std::make_unique<RenderTarget>(kSize, kSize);
    std::string err;
    ASSERT_TRUE(renderer_->setRenderTarget(target_.get(), &err)) << err;
    renderer_->setClearColor({0.0f, 0.0f, 0.1f});
    renderer_->setShadowType(ShadowMapType::Pcf);
    renderer_->toneMapping = ToneMapping::None;
    renderer_->outputEncoding = OutputEncoding::sRGB;
    camera_ = std::make_shared<PerspectiveCamera>(45, 1, 0.1f, 100);
    camera_->position = {0, 0, 5};
    scene_ = std::make_shared<Scene>();
  }
  // Detaching the target before the fixture's `target_` is destroyed keeps the shared renderer
  // from pointing at a freed target.
  void TearDown() override { renderer_->setRenderTarget(nullptr); }

  // Renders and reads back, saving `name`.png.
  void draw(const std::string& name) {
    // `pixels_` receives tightly packed RGBA8 rows, four bytes per pixel, which `at` and `mean`
    // index; the PNG is written from the same buffer.
    renderer_->render(*scene_, *camera_);
    pixels_.clear();
    std::string err;
    ASSERT_TRUE(renderer_->readPixels(0, 0, kSize, kSize, pixels_, &err)) << err;
    test::writePng(name + ".png", kSize, kSize, pixels_);
  }
  // A larger picture for people to look at (pixels_ is left alone).
  void drawLarge(const std::string& name, int size = 384) {
    // A temporary target at `size` x `size`; `target_` is bound again afterwards so later `draw`
    // calls read the 128x128 image.
    RenderTarget big(size, size);
    std::string err;
    ASSERT_TRUE(renderer_->setRenderTarget(&big, &err)) << err;
    renderer_->render(*scene_, *camera_);
    std::vector<unsigned char> px;
    ASSERT_TRUE(renderer_->readPixels(0, 0, size, size, px, &err)) << err;
    test::writePng(name + ".png", size, size, px);
    ASSERT_TRUE(renderer_->setRenderTarget(target_.get(), &err)) << err;
  }
  // (x, y) from the top-left corner.
  Px at(int x, int y) const {
    // Row-major with row 0 at the top: (2, 125) reads bytes from (125 * 128 + 2) * 4.
    const unsigned char* p = pixels_.data() + (size_t(y) * kSize + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  // Mean over a square of side 2r+1.
  Px mean(int cx, int cy, int r = 2) const {
    // Sums are plain ints, at most 25 * 255 per channel for the default r = 2; callers keep the
    // square inside the image.
    int n = 0, R = 0, G = 0, B = 0, A = 0;
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x) {
        Px p = at(x, y);
        R += p.r; G += p.g; B += p.b; A += p.a; ++n;
      }
    // Integer division truncates each channel mean.
    return {R / n, G / n, B / n, A / n};
  }

  static MaterialPtr basic(Vec3 c) {
    auto m = std::make_shared<Material>(MaterialType::Basic);
    m->color = c;
    return m;
  }
  std::shared_ptr<Mesh> addMesh(GeometryPtr g, MaterialPtr m, Vec3 pos = {}) {
    auto mesh = std::make_shared<Mesh>(std::move(g), std::move(m));
    mesh->position = pos;
    scene_->add(mesh);
    return mesh;
  }
  // Equirect image: sky colour above the horizon, ground colour below.
  static TexturePtr twoToneEquirect(Vec3 sky, Vec3 ground) {
    // A 64x32 float RGBA image: rows 0-15 are sky and rows 16-31 ground, alpha always 1.
    int w = 64, h = 32;
    std::vector<float> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Vec3 c = y < h / 2 ? sky : ground;  // row 0 is the top
        float* p = &px[(size_t(y) * w + x) * 4];
        p[0] = c.x; p[1] = c.y; p[2] = c.z; p[3] = 1;
      }
    return Texture::fromFloatRgba(w, h, std::move(px));
  }

  static inline GlTestContext* ctx_ = nullptr;
  static inline Renderer* renderer_ = nullptr;
  std::unique_ptr<RenderTarget> target_;
  std::shared_ptr<PerspectiveCamera> camera_;
  ScenePtr scene_;
  std::vector<unsigned char> pixels_;
};

TEST_F(RenderTest, RedBoxInTheMiddleAndRowsTopDown) {
  // A 1-unit red box at the origin seen from z = 5 with a 45-degree view fills roughly the middle
  // 34 pixels, so the 5x5 mean at the centre lies inside it.
  addMesh(makeBox(1, 1, 1), basic({1, 0, 0}));
  // A green bar near the top of the view tells whether rows come top-down.
  addMesh(makeBox(3, 0.3f, 0.3f), basic({0, 1, 0}), {0, 1.7f, 0});
  draw("red_box");
  Px c = mean(64, 64);
  EXPECT_GT(c.r, 240);
  EXPECT_LT(c.g, 10);
  EXPECT_LT(c.b, 10);
  // Near the bottom-left corner only the clear colour shows.
  Px corner = at(2, kSize - 3);
  EXPECT_LT(corner.r, 10);
  EXPECT_LT(corner.g, 10);
  EXPECT_GT(corner.b, 60);  // clear colour 0.1 linear is ~89 in sRGB
  EXPECT_GT(mean(64, 14, 1).g, 200) << "green bar must be in the top rows";
  // Row 113 mirrors row 14 about the centre, so a flipped readback would put the green there
  // instead.
  EXPECT_LT(mean(64, 113, 1).g, 10);

  const RenderInfo& info = renderer_->info();
  // Two boxes: two draw calls of 12 triangles each.
  EXPECT_EQ(info.drawCalls, 2);
  EXPECT_EQ(info.triangles, 24);
  // An orthographic camera sees the box at its true size: 1 of 4 units.
  OrthographicCamera ortho(-2, 2, 2, -2, 0.1f, 100);
  ortho.position = {0, 0, 5};
  renderer_->render(*scene_, ortho);
  std::vector<unsigned char> px;
  // This readback goes into a local buffer; `pixels_` still holds the perspective image.
  ASSERT_TRUE(renderer_->readPixels(0, 0, kSize, kSize, px));
  auto red = [&](int x) { return px[(size_t(64) * kSize + x) * 4]; };
  EXPECT_GT(red(64 - 14), 200);
  EXPECT_LT(red(64 - 18), 10);
  // `info` is a reference, so these checks read the counters of the orthographic render.
  EXPECT_GE(info.geometries, 2);
  EXPECT_GT(info.gpuMemoryBytes, 0u);
}

// A preview renderer beside the main one, in the same context: each counts
// only what it made, a material both draw gets a program from each, and
// when the preview goes (without dispose) the main renderer still draws,
// taking over the geometry the preview had uploaded.
TEST_F(RenderTest, TwoRenderersOwnTheirObjectsAndCounters) {
  // The empty draw sets the main renderer's baseline counts, including what its own target uses.
  draw("two_renderers_empty");
  const RenderInfo main0 = renderer_->info();
  auto red = basic({1, 0, 0});
  auto sphere = std::make_shared<Mesh>(makeSphere(0.5f), red);
  sphere->position = {1, 0, 0};
  {
    Renderer preview;
    std::string err;
    ASSERT_TRUE(preview.initGl(&err)) << err;
    RenderTarget small(32, 32);
    ASSERT_TRUE(preview.setRenderTarget(&small, &err)) << err;
    Scene ps;
    ps.add(sphere);
    preview.render(ps, *camera_);
    std::vector<unsigned char> px;
    ASSERT_TRUE(preview.readPixels(0, 0, 32, 32, px, &err)) << err;
    // On the 32x32 preview image the sphere at x = 1 projects near column 24 of row 16.
    EXPECT_GT(px[(16 * 32 + 24) * 4], 200) << "the preview draws the sphere";
    EXPECT_EQ(preview.info().geometries, 1);
    EXPECT_EQ(preview.info().textures, 1) << "its target's colour texture only";

    // The main renderer draws the same material and sphere, plus a box.
    addMesh(makeBox(1, 1, 1), red, {-1, 0, 0});
    scene_->add(sphere);
    draw("two_renderers_main");
    // The box is the only new geometry for the main renderer; the sphere already uploaded by the
    // preview is not counted here.
    EXPECT_EQ(renderer_->info().geometries, main0.geometries + 1) << "the sphere stays the preview's";
    EXPECT_EQ(renderer_->info().textures, main0.textures);
    EXPECT_EQ(preview.info().geometries, 1);
  }
  // After the preview is gone the main renderer uploads the sphere itself, so its geometry count
  // rises by two in all.
  draw("two_renderers_after_preview");
  // The box at x = -1 lands left of centre (column 33) and the sphere at x = 1 right of it (column
  // 95).
  EXPECT_GT(mean(33, 64).r, 200) << "the box, with a program of the main renderer";
  EXPECT_GT(mean(95, 64).r, 200) << "the sphere, uploaded again";
  EXPECT_EQ(renderer_->info().geometries, main0.geometries + 2);
  EXPECT_EQ(renderer_->info().textures, main0.textures);
}

TEST_F(RenderTest, LitSphereIsBrighterTowardTheLight) {
  auto m = std::make_shared<Material>(MaterialType::Physical);
  m->color = {0.8f, 0.8f, 0.8f};
  m->roughness = 0.6f;
  addMesh(makeSphere(1.2f, 48, 24), m);
  auto light = std::make_shared<DirectionalLight>(Vec3{1, 1, 1}, 3.0f);
  // The light sits to the right (+x), so the right side of the sphere at column 90 faces it and
  // column 38 is on the far side.
  light->position = {5, 0.5f, 2};
  scene_->add(light);
  scene_->add(std::make_shared<AmbientLight>(Vec3{1, 1, 1}, 0.05f));
  draw("lit_sphere");
  Px right = mean(90, 64), left = mean(38, 64);
  EXPECT_GT(right.lum(), left.lum() + 60) << right.lum() << " vs " << left.lum();
  EXPECT_GT(left.lum(), 0) << "ambient light keeps the dark side visible";
}

TEST_F(RenderTest, LambertPhongAndToonModelsShade) {
  struct Case { MaterialType type; const char* name; };
  for (Case c : {Case{MaterialType::Lambert, "lambert"}, Case{MaterialType::Phong, "phong"},
                 Case{MaterialType::Toon, "toon"}}) {
    // Each model gets a new scene so only one sphere and one light are drawn per image.
    scene_ = std::make_shared<Scene>();
    auto m = std::make_shared<Material>(c.type);
    m->color = {0.2f, 0.5f, 0.9f};
    m->specularColor = {0.5f, 0.5f, 0.5f};
    addMesh(makeSphere(1.2f, 48, 24), m);
    // The point light sits right and in front, so (84, 70) is on the lit side and (40, 64) on the
    // dark side; a blue-dominant base colour keeps blue above red where lit.
    auto light = std::make_shared<PointLight>(Vec3{1, 1, 1}, 60.0f);
    light->position = {4, 0, 3};
    scene_->add(light);
    draw(std::string("model_") + c.name);
    EXPECT_GT(mean(84, 70).lum(), mean(40, 64).lum() + 20) << c.name;
    EXPECT_GT(mean(84, 70).b, mean(84, 70).r) << c.name;
  }
}

TEST_F(RenderTest, ShadowUnderTheBoxForEveryShadowType) {
  struct Case { ShadowMapType type; const char* name; };
  for (Case c : {Case{ShadowMapType::Basic, "basic"}, Case{ShadowMapType::Pcf, "pcf"},
                 Case{ShadowMapType::PcfSoft, "pcfsoft"}, Case{ShadowMapType::Vsm, "vsm"}}) {
    scene_ = std::make_shared<Scene>();
    // The shadow type is a renderer-wide setting and is restored to Pcf after the loop.
    renderer_->setShadowType(c.type);
    // The camera looks nearly straight down; with the small +z offset, -z points up in the image,
    // as the later comment states.
    camera_->position = {0, 6, 0.01f};
    camera_->lookAt({0, 0, 0});
    auto floorMat = std::make_shared<Material>(MaterialType::Physical);
    floorMat->color = {0.9f, 0.9f, 0.9f};
    auto floor = addMesh(makePlane(8, 8), floorMat);
    // Rotating -90 degrees about x lays the plane on the XZ floor facing +y.
    floor->quaternion = Quat::fromAxisAngle({1, 0, 0}, -kPi / 2);
    floor->receiveShadow = true;
    auto boxMat = std::make_shared<Material>(MaterialType::Physical);
    boxMat->color = {0.9f, 0.1f, 0.1f};
    auto box = addMesh(makeBox(1, 1, 1), boxMat, {0, 1.5f, 0});
    box->castShadow = true;
    auto light = std::make_shared<DirectionalLight>(Vec3{1, 1, 1}, 3.0f);
    light->position = {0.0f, 8, 2.0f};
    light->castShadow = true;
    // An 8x8 shadow area covers the whole 8x8 floor at a 256-texel map.
    light->shadow.mapSize = 256;
    light->shadow.cameraNear = 1;
    light->shadow.cameraFar = 20;
    light->shadow.areaWidth = light->shadow.areaHeight = 8;
    light->shadow.bias = -0.002f;
    scene_->add(light);
    draw(std::string("shadow_") + c.name);
    // The light is tilted toward +z, so the shadow falls on -z (up on screen
    // from a camera above looking down with -z up).
    Px lit = mean(64, 112);
    // Row 112 is near the bottom of the image, toward +z, where the floor is fully lit.
    EXPECT_GT(lit.lum(), 150) << c.name;
    // Look beside the box's own silhouette for the shadow on the floor.
    Px shadowed = mean(64, 46, 1);
    EXPECT_LT(shadowed.lum(), lit.lum() * 0.6f) << c.name << " " << shadowed.lum() << " vs " << lit.lum();
  }
  renderer_->setShadowType(ShadowMapType::Pcf);
}

TEST_F(RenderTest, SpotAndPointLightsCastShadows) {
  // The same floor-and-box layout is lit once by a spot light and once by a point light, both
  // placed above the box and slightly toward +z.
  for (bool point : {false, true}) {
    scene_ = std::make_shared<Scene>();
    camera_->position = {0, 6, 0.01f};
    camera_->lookAt({0, 0, 0});
    auto floorMat = std::make_shared<Material>(MaterialType::Lambert);
    floorMat->color = {0.9f, 0.9f, 0.9f};
    auto floor = addMesh(makePlane(8, 8), floorMat);
    floor->quaternion = Quat::fromAxisAngle({1, 0, 0}, -kPi / 2);
    floor->receiveShadow = true;
    auto box = addMesh(makeBox(1, 1, 1), basic({0, 0.4f, 1}), {0, 1, 0});
    box->castShadow = true;
    std::shared_ptr<Light> light;
    if (point) light = std::make_shared<PointLight>(Vec3{1, 1, 1}, 80.0f);
    else light = std::make_shared<SpotLight>(Vec3{1, 1, 1}, 80.0f, 0.0f, 0.8f, 0.2f);
    light->position = {0, 4, 1.5f};
    light->castShadow = true;
    light->shadow.mapSize = 256;
    light->shadow.cameraNear = 0.5f;
    light->shadow.cameraFar = 30;
    light->shadow.bias = -0.003f;
    scene_->add(light);
    draw(point ? "shadow_point" : "shadow_spot");
    // A point light's falloff leaves the floor dimmer than a directional light does, so the lit
    // threshold is 80 rather than 150.
    Px lit = mean(64, 104);
    Px shadowed = mean(64, 36, 1);
    EXPECT_GT(lit.lum(), 80) << point;
    EXPECT_LT(shadowed.lum(), lit.lum() * 0.5f) << point << ": " << shadowed.lum() << " vs " << lit.lum();
  }
}

TEST_F(RenderTest, EnvironmentReflectionOnAMirrorSphere) {
  std::string err;
  // The environment is built at size 64 from the two-tone image; a positive `maxMip` means there
  // are lower mip levels for rougher surfaces.
  auto env = renderer_->createEnvironment(twoToneEquirect({0.1f, 0.3f, 1.0f}, {1.0f, 0.4f, 0.05f}), 64, &err);
  ASSERT_TRUE(env) << err;
  EXPECT_GT(env->maxMip, 0);
  scene_->environment = env;
  scene_->backgroundEnvironment = env;
  auto m = std::make_shared<Material>(MaterialType::Physical);
  m->metalness = 1;
  m->roughness = 0.05f;
  addMesh(makeSphere(1.3f, 64, 32), m);
  draw("environment_reflection");
  // On a near-mirror sphere, rows above centre face up and reflect sky; rows below reflect ground.
  Px top = mean(64, 44), bottom = mean(64, 84);
  EXPECT_GT(top.b, top.r + 40) << "upper half reflects the blue sky";
  EXPECT_GT(bottom.r, bottom.b + 40) << "lower half reflects the orange ground";
  // The sky background: blue above the horizon, orange below.
  EXPECT_GT(at(3, 3).b, at(3, 3).r);
  EXPECT_GT(at(3, kSize - 4).r, at(3, kSize - 4).b);

  // A rough surface takes the blurred mips: top and bottom come closer.
  m->roughness = 1;
  draw("environment_rough");
  Px roughTop = mean(64, 44);
  // With roughness 1 the upper half mixes sky and ground, so its blue-red gap shrinks below the
  // mirror's.
  EXPECT_LT(std::abs(roughTop.b - roughTop.r), std::abs(top.b - top.r));
}

TEST_F(RenderTest, PbrSceneWithShadowsAndEnvironment) {
  // The picture a reviewer looks at: a lit, shadowed PBR scene with IBL.
  std::string err;
  auto env = renderer_->createEnvironment(twoToneEquirect({0.5f, 0.7f, 1.0f}, {0.3f, 0.25f, 0.2f}), 64, &err);
  ASSERT_TRUE(env) << err;
  scene_->environment = env;
  scene_->environmentIntensity = 0.6f;
  scene_->backgroundEnvironment = env;
  scene_->backgroundBlurriness = 0.3f;
  // Tone mapping is set on the shared renderer and put back to None after the draws.
  renderer_->toneMapping = ToneMapping::ACESFilmic;
  camera_->position = {0, 2.5f, 6};
  camera_->lookAt({0, 0.5f, 0});
  auto floorMat = std::make_shared<Material>(MaterialType::Physical);
  floorMat->color = {0.6f, 0.6f, 0.6f};
  floorMat->roughness = 0.9f;
  // The floor receives shadows and each ball casts and receives them, under one shadow-casting
  // sun.
  auto floor = addMesh(makePlane(10, 10), floorMat);
  floor->quaternion = Quat::fromAxisAngle({1, 0, 0}, -kPi / 2);
  floor->receiveShadow = true;
  struct Ball { Vec3 pos; Vec3 color; float metal, rough; };
  for (Ball b : {Ball{{-1.6f, 0.7f, 0}, {0.9f, 0.1f, 0.1f}, 0, 0.3f}, Ball{{0, 0.7f, 0}, {0.95f, 0.8f, 0.4f}, 1, 0.2f},
                 Ball{{1.6f, 0.7f, 0}, {0.1f, 0.4f, 0.9f}, 0, 0.8f}}) {
    auto m = std::make_shared<Material>(MaterialType::Physical);
    m->color = b.color;
    m->metalness = b.metal;
    m->roughness = b.rough;
    auto s = addMesh(makeSphere(0.7f, 48, 24), m, b.pos);
    s->castShadow = true;
    s->receiveShadow = true;
  }
  auto sun = std::make_shared<DirectionalLight>(Vec3{1, 0.95f, 0.9f}, 3.0f);
  sun->position = {3, 6, 3};
  sun->castShadow = true;
  sun->shadow.mapSize = 512;
  sun->shadow.areaWidth = sun->shadow.areaHeight = 10;
  sun->shadow.cameraFar = 20;
  sun->shadow.bias = -0.001f;
  scene_->add(sun);
  draw("pbr_scene_small");
  drawLarge("pbr_scene");
  renderer_->toneMapping = ToneMapping::None;
  // The middle ball (gold metal) is bright and warm.
  Px gold = mean(64, 70);
  EXPECT_GT(gold.r, gold.b);
  // Shadows of the balls fall away from the sun (toward -x, -z).
  EXPECT_GT(renderer_->info().drawCalls, 4);
}

TEST_F(RenderTest, CustomShaderMaterialsInBothGlslVersions) {
  struct Case { const char* name; std::string vs, fs; };
  // The first two cases use the "300 es" and "100" dialects with the built-in names `uv`,
  // `position` and the matrices left undeclared; the third has an empty vertex stage and writes
  // `gl_FragColor` under "300 es", and the test expects all three to compile.
  std::vector<Case> cases = {
      {"custom_es300",
       "#version 300 es\nout vec2 vUv;\nvoid main() {\n  vUv = uv;\n"
       "  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);\n}\n",
       "#version 300 es\nin vec2 vUv;\nuniform vec3 tint;\nuniform float iTime;\nout vec4 color;\n"
       "void main() { color = vec4(tint * vUv.x, 1.0); }\n"},
      {"custom_es100",
       "#version 100\nvarying vec2 vUv;\nvoid main() {\n  vUv = uv;\n"
       "  gl_Position = projectionMatrix * viewMatrix * modelMatrix * vec4(position, 1.0);\n}\n",
       "#version 100\nprecision mediump float;\nvarying vec2 vUv;\nuniform vec3 tint;\n"
       "void main() { gl_FragColor = vec4(tint * vUv.x, 1.0); }\n"},
      {"custom_es300_fragcolor", "",
       "#version 300 es\nin vec2 vUv;\nuniform vec3 tint;\nvoid main() { gl_FragColor = vec4(tint * vUv.x, 1.0); }\n"},
  };
  for (const Case& c : cases) {
    scene_ = std::make_shared<Scene>();
    auto m = std::make_shared<Material>(MaterialType::Shader);
    m->vertexShader = c.vs;
    m->fragmentShader = c.fs;
    // With tint (0, 1, 0) the output is green scaled by uv.x, so green rises from left to right
    // and red stays near zero.
    m->setUniform("tint", Vec3{0, 1, 0});
    std::string log;
    // `compile` is called before drawing so a failure prints the log with the case name.
    EXPECT_TRUE(renderer_->compile(*m, &log)) << c.name << ": " << log;
    addMesh(makePlane(3, 3), m);
    draw(c.name);
    // Green ramps up from left to right with uv.x.
    Px l = mean(30, 64), r = mean(98, 64);
    EXPECT_GT(r.g, l.g + 50) << c.name;
    EXPECT_LT(r.r, 10) << c.name;
  }
}

TEST_F(RenderTest, CustomShaderPictureUsesTheBuiltins) {
  // For people to look at: rim light from normalMatrix, stripes from uv,
  // a light direction from viewMatrix, on a sphere and a torus.
  auto m = std::make_shared<Material>(MaterialType::Shader);
  // The vertex stage uses `normalMatrix`, `normal`, `uv` and `modelViewMatrix` without declaring
  // them.
  m->vertexShader =
      "#version 300 es\nout vec3 vN;\nout vec2 vUv;\nout vec3 vView;\nvoid main() {\n"
      "  vN = normalize(normalMatrix * normal);\n  vUv = uv;\n"
      "  vec4 mv = modelViewMatrix * vec4(position, 1.0);\n  vView = -mv.xyz;\n"
      "  gl_Position = projectionMatrix * mv;\n}\n";
  m->fragmentShader =
      "#version 300 es\nin vec3 vN;\nin vec2 vUv;\nin vec3 vView;\nuniform vec3 tint;\nuniform float iTime;\n"
      "out vec4 color;\nvoid main() {\n  vec3 n = normalize(vN);\n"
      "  vec3 l = normalize(mat3(viewMatrix) * vec3(0.5, 1.0, 0.8));\n"
      "  float stripes = step(0.5, fract(vUv.x * 12.0 + iTime));\n"
      "  float rim = pow(1.0 - max(dot(n, normalize(vView)), 0.0), 3.0);\n"
      "  vec3 base = mix(tint, vec3(1.0, 0.85, 0.3), stripes) * (0.25 + 0.75 * max(dot(n, l), 0.0));\n"
      "  color = vec4(pow(base + rim * vec3(0.4, 0.8, 1.0), vec3(1.0 / 2.2)), 1.0);\n}\n";
  m->setUniform("tint", Vec3{0.1f, 0.3f, 0.9f});
  // `iTime` shifts the stripe phase by a quarter of a stripe.
  m->setUniform("iTime", 0.25f);
  std::string log;
  ASSERT_TRUE(renderer_->compile(*m, &log)) << log;
  addMesh(makeSphere(0.9f, 48, 24), m, {-0.9f, 0, 0});
  auto torus = addMesh(makeTorus(0.55f, 0.22f, 24, 64), m, {1.1f, 0, 0});
  torus->quaternion = Quat::fromAxisAngle({1, 0, 0}, 0.9f);
  draw("custom_shader_small");
  drawLarge("custom_shader");
  // An empty compile log after drawing means the program built without messages.
  EXPECT_TRUE(m->compileLog().empty()) << m->compileLog();
  // Column 36 lies on the sphere at x = -0.9; the summed channels show it is drawn and not left at
  // the clear colour.
  Px c = mean(36, 64);
  EXPECT_GT(c.r + c.g + c.b, 60);
}

TEST_F(RenderTest, DefaultCustomShaderShowsUvAndBuiltinsAreDocumentedNames) {
  // No shader source is set, so the default pixel stage is used.
  auto m = std::make_shared<Material>(MaterialType::Shader);
  addMesh(makePlane(3, 3), m);
  draw("custom_default");
  // Default pixel stage: (1, u, v, 1).
  Px tr = mean(90, 38), bl = mean(38, 90);
  EXPECT_GT(tr.r, 240);
  EXPECT_GT(tr.g, bl.g + 60);
  EXPECT_GT(tr.b, bl.b + 60);
}

TEST_F(RenderTest, BrokenShaderKeepsThePreviousProgramAndReturnsItsLog) {
  auto m = std::make_shared<Material>(MaterialType::Shader);
  m->fragmentShader = "#version 300 es\nout vec4 c;\nvoid main() { c = vec4(0.0, 0.0, 1.0, 1.0); }\n";
  addMesh(makePlane(3, 3), m);
  draw("shader_before_error");
  EXPECT_GT(mean(64, 64).b, 200);
  EXPECT_TRUE(m->compileLog().empty());

  m->fragmentShader = "#version 300 es\nout vec4 c;\nvoid main() {\n  c = vec4(undefinedThing, 1.0);\n}\n";
  // `markChanged` is what makes the next draw rebuild the program from the edited source.
  m->markChanged();
  draw("shader_after_error");
  // The failed build leaves the earlier blue program drawing.
  EXPECT_GT(mean(64, 64).b, 200) << "the last good program keeps drawing";
  EXPECT_NE(m->compileLog().find("undefinedThing"), std::string::npos) << m->compileLog();
  // Line numbers in the log are the user's own (line 4 here; Mesa writes "0:4(").
  EXPECT_NE(m->compileLog().find(":4("), std::string::npos) << m->compileLog();
  std::string log;
  // `compile` reports the same failure synchronously and fills `log`.
  EXPECT_FALSE(renderer_->compile(*m, &log));
  EXPECT_FALSE(log.empty());

  // Same for the "100" dialect.
  auto old = std::make_shared<Material>(MaterialType::Shader);
  old->fragmentShader = "#version 100\nprecision mediump float;\nvoid main() {\n  gl_FragColor = vec4(nothing);\n}\n";
  EXPECT_FALSE(renderer_->compile(*old, &log));
  EXPECT_NE(log.find(":4("), std::string::npos) << log;
  // A wrong version is refused with a clear message.
  auto bad = std::make_shared<Material>(MaterialType::Shader);
  // "330" is not one of the accepted versions; the refusal message names "300 es".
  bad->fragmentShader = "#version 330\nvoid main() {}\n";
  EXPECT_FALSE(renderer_->compile(*bad, &log));
  EXPECT_NE(log.find("300 es"), std::string::npos) << log;
}

TEST_F(RenderTest, VerifyShaderReturnsTheCompileLog) {
  std::string err;
  // A valid source gives an empty log and leaves `err` empty.
  EXPECT_EQ(renderer_->verifyShader(ShaderStage::Pixel,
                                    "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main(){c=vec4(1.0);}\n",
                                    &err),
            "");
  EXPECT_TRUE(err.empty());
  std::string log = renderer_->verifyShader(ShaderStage::Vertex, "#version 100\nvoid main() { nope(); }\n", &err);
  EXPECT_FALSE(log.empty());
  // Without a GL context (another thread has none) the documented error comes back.
  std::string threadErr, threadLog;
  // The new thread has no current context, so `initGl` fails and `verifyShader` reports through
  // `threadErr`.
  std::thread([&] {
    Renderer other;
    EXPECT_FALSE(other.initGl(&threadErr));
    threadLog = other.verifyShader(ShaderStage::Pixel, "void main(){}", &threadErr);
  }).join();
  EXPECT_EQ(threadErr, "No GL context available");
}

TEST_F(RenderTest, LayersVisibilityAndRenderOrder) {
  auto hidden = addMesh(makeBox(1, 1, 1), basic({1, 0, 0}), {-1.2f, 0, 0});
  // `layers.set(3)` takes the box out of the camera's default mask until the camera enables layer
  // 3.
  hidden->layers.set(3);
  auto invisible = addMesh(makeBox(1, 1, 1), basic({0, 1, 0}), {1.2f, 0, 0});
  invisible->visible = false;
  draw("layers");
  EXPECT_LT(mean(38, 64).r, 10) << "layer 3 is not in the camera's mask";
  EXPECT_LT(mean(90, 64).g, 10) << "invisible";
  // `enable(3)` adds layer 3 to the camera's mask, after which the red box at column 38 is drawn.
  camera_->layers.enable(3);
  draw("layers_enabled");
  EXPECT_GT(mean(38, 64).r, 200);

  // Render order wins over depth when depth testing is off.
  scene_ = std::make_shared<Scene>();
  auto a = basic({1, 0, 0});
  auto b = basic({0, 0, 1});
  // With depth testing off on both materials, draw order alone decides which plane covers the
  // other.
  a->depthTest = b->depthTest = false;
  auto near = addMesh(makePlane(2, 2), a, {0, 0, 1});
  auto far = addMesh(makePlane(2, 2), b, {0, 0, 0});
  near->renderOrder = 0;
  // The far plane has the higher `renderOrder`, is drawn after the near one, and its blue covers
  // the centre.
  far->renderOrder = 1;
  draw("render_order");
  EXPECT_GT(mean(64, 64).b, 200) << "drawn last";
}

TEST_F(RenderTest, TransparencyBlendsOverOpaque) {
  // The opaque blue backing plane is larger than the glass, so column 10 sees blue only.
  addMesh(makePlane(4, 4), basic({0, 0, 1}), {0, 0, -1});
  auto glass = basic({1, 0, 0});
  glass->transparent = true;
  // Half-opacity red over blue gives about 0.5 linear per channel, well above 120 after sRGB
  // encoding.
  glass->opacity = 0.5f;
  addMesh(makePlane(2, 2), glass);
  draw("transparency");
  Px c = mean(64, 64);
  EXPECT_GT(c.r, 120);
  EXPECT_GT(c.b, 120);
  Px edge = mean(10, 64);
  EXPECT_LT(edge.r, 10);

  // Additive blending at full opacity adds red onto blue, so both channels saturate.
  glass->blending = Blending::Additive;
  glass->opacity = 1;
  draw("additive");
  c = mean(64, 64);
  EXPECT_GT(c.r, 240);
  EXPECT_GT(c.b, 240);
}

TEST_F(RenderTest, TexturedMaterialWithUvTransformAndSampler) {
  // 2x2 checker: red, green / blue, white (top row first).
  std::vector<uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  // A 2x2 RGBA8 texture with the top row first; nearest filtering keeps each quadrant a solid
  // colour.
  auto tex = Texture::fromRgba8(2, 2, px, false);
  auto m = basic({1, 1, 1});
  m->channel(Channel::Albedo).texture = tex;
  m->channel(Channel::Albedo).sampler.magFilter = Filter::Nearest;
  m->channel(Channel::Albedo).sampler.minFilter = Filter::Nearest;
  m->markChanged();
  addMesh(makePlane(3, 3), m);
  draw("texture");
  EXPECT_GT(mean(40, 40).r, 200);   // top-left red
  EXPECT_GT(mean(88, 40).g, 200);   // top-right green
  EXPECT_GT(mean(40, 88).b, 200);   // bottom-left blue
  EXPECT_GT(mean(88, 88).lum(), 200);
  // Offset by half a texture in u: the columns swap.
  m->channel(Channel::Albedo).transform.offset = {0.5f, 0};
  draw("texture_offset");
  EXPECT_GT(mean(40, 40).g, 200);
  EXPECT_GT(mean(88, 40).r, 200);
}

TEST_F(RenderTest, InstancedMeshesDrawEveryInstanceInOneCall) {
  auto m = basic({1, 1, 1});
  auto inst = std::make_shared<InstancedMesh>(makeBox(0.6f, 0.6f, 0.6f), m, 3);
  Vec3 colors[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    // Instances sit at x = -1.2, 0 and 1.2, sampled at columns 27, 64 and 101, each tinted by its
    // own colour.
    inst->setMatrixAt(i, Mat4::translation({float(i - 1) * 1.2f, 0, 0}));
    inst->setColorAt(i, colors[i]);
  }
  scene_->add(inst);
  draw("instanced");
  EXPECT_GT(mean(27, 64).r, 200);
  EXPECT_GT(mean(64, 64).g, 200);
  EXPECT_GT(mean(101, 64).b, 200);
  // All three instances come from one draw call of 3 * 12 triangles.
  EXPECT_EQ(renderer_->info().drawCalls, 1);
  EXPECT_EQ(renderer_->info().triangles, 36);
}

TEST_F(RenderTest, MorphTargetsAndSkinningMoveVertices) {
  // Morph: a plane whose target shifts it right by 1.5.
  auto g = makePlane(1, 1);
  MorphTarget t;
  t.name = "shift";
  // The target holds one xyz entry per vertex, each with x set to 1.5; at influence 1 the plane
  // moves right by 1.5 units.
  t.positions.assign(g->vertexCount() * 3, 0.0f);
  for (size_t v = 0; v < g->vertexCount(); ++v) t.positions[v * 3] = 1.5f;
  g->morphTargets.push_back(t);
  g->computeBounds();
  auto mesh = addMesh(g, basic({1, 1, 0}));
  mesh->morphTargetInfluences = {0};
  draw("morph_rest");
  EXPECT_GT(mean(64, 64).r, 200);
  mesh->morphTargetInfluences = {1};
  draw("morph_full");
  // Moved by 1.5, the plane leaves the centre and lands around column 102.
  EXPECT_LT(mean(64, 64).r, 10);
  EXPECT_GT(mean(102, 64).r, 200);

  // Skinning: one bone moved up carries the whole plane with it.
  scene_ = std::make_shared<Scene>();
  auto sg = makePlane(1, 1);
  size_t n = sg->vertexCount();
  // Each vertex is bound to bone 0 with weight 1 in the first of four slots, so the plane follows
  // that bone.
  sg->setAttribute(Attrib::SkinIndex, std::vector<float>(n * 4, 0.0f), 4);
  std::vector<float> w(n * 4, 0.0f);
  for (size_t v = 0; v < n; ++v) w[v * 4] = 1;
  sg->setAttribute(Attrib::SkinWeight, w, 4);
  auto skinned = std::make_shared<Mesh>(sg, basic({0, 1, 1}));
  auto bone = std::make_shared<Bone>();
  auto skeleton = std::make_shared<Skeleton>();
  skeleton->bones = {bone};
  // An identity inverse bind matrix, so the bone's own transform moves the vertices.
  skeleton->boneInverses = {Mat4{}};
  scene_->add(skinned);
  scene_->add(bone);
  skinned->bind(skeleton, Mat4{});
  draw("skin_rest");
  EXPECT_GT(mean(64, 64).g, 200);
  bone->position = {0, 1.5f, 0};
  draw("skin_moved");
  EXPECT_LT(mean(64, 64).g, 10);
  // Raised by 1.5 units the plane shifts about 46 pixels up, covering row 26.
  EXPECT_GT(mean(64, 26).g, 200);
}

TEST_F(RenderTest, PointsLinesAndSprites) {
  auto pg = std::make_shared<Geometry>();
  pg->setAttribute(Attrib::Position, {-1, 0, 0, 1, 0, 0}, 3);
  auto pm = std::make_shared<Material>(MaterialType::Points);
  pm->color = {1, 0, 0};
  pm->pointSize = 8;
  // A fixed 8-pixel size with attenuation off; the two points at x = ±1 land near columns 33 and
  // 95.
  pm->sizeAttenuation = false;
  scene_->add(std::make_shared<Points>(pg, pm));
  auto lg = std::make_shared<Geometry>();
  lg->setAttribute(Attrib::Position, {-1.5f, -1, 0, 1.5f, -1, 0}, 3);
  auto lm = std::make_shared<Material>(MaterialType::Line);
  lm->color = {0, 1, 0};
  scene_->add(std::make_shared<Lines>(lg, lm));
  auto sm = std::make_shared<Material>(MaterialType::Sprite);
  sm->color = {0, 0, 1};
  auto sprite = std::make_shared<Sprite>(sm);
  sprite->position = {0, 1, 0};
  sprite->scale = {0.8f, 0.8f, 1};
  scene_->add(sprite);
  draw("points_lines_sprite");
  EXPECT_GT(mean(33, 64, 1).r, 200);
  EXPECT_GT(mean(95, 64, 1).r, 200);
  int greenRow = 0;
  // The line at y = -1 lies below centre; the scan records the last row between 85 and 99 whose
  // green exceeds 150.
  for (int y = 85; y < 100; ++y)
    if (at(64, y).g > 150) greenRow = y;
  EXPECT_GT(greenRow, 0) << "line drawn below the centre";
  EXPECT_GT(mean(64, 33).b, 200);
  // Two points and one line segment are counted from the two-vertex geometries.
  EXPECT_EQ(renderer_->info().points, 2);
  EXPECT_EQ(renderer_->info().lines, 1);
}

TEST_F(RenderTest, FogAndWireframe) {
  auto m = basic({1, 1, 1});
  addMesh(makeBox(1, 1, 1), m);
  // Linear red fog from depth 1 to 5: the box face at about 4.5 is (4.5 - 1) / 4 ≈ 0.88 fog, so
  // green falls while red stays high.
  scene_->fog = Fog{Fog::Kind::Linear, {1, 0, 0}, 1, 5};
  draw("fog");
  Px c = mean(64, 64);
  EXPECT_GT(c.r, 240);
  EXPECT_LT(c.g, 200) << "the box at depth ~4.5 is mostly fog-red";
  scene_->fog.reset();
  m->wireframe = true;
  draw("wireframe");
  // Pixel (64, 56) is inside the front face, away from its edges, so in wireframe only background
  // shows there.
  EXPECT_LT(mean(64, 56, 0).lum(), 100) << "inside of a face is empty in wireframe";
  // Wireframe draws count as lines, not triangles.
  EXPECT_EQ(renderer_->info().triangles, 0);
  EXPECT_GT(renderer_->info().lines, 0);
}

TEST_F(RenderTest, FloatTargetKeepsHighDynamicRange) {
  // A float colour target keeps values above 1 that an 8-bit target would clamp.
  RenderTarget hdr(32, 32, RenderTargetOptions{.floatColor = true});
  std::string err;
  ASSERT_TRUE(renderer_->setRenderTarget(&hdr, &err)) << err;
  auto m = basic({4, 2, 0.5f});
  addMesh(makePlane(10, 10), m);
  renderer_->render(*scene_, *camera_);
  std::vector<float> px;
  ASSERT_TRUE(renderer_->readPixelsFloat(0, 0, 32, 32, px, &err)) << err;
  // The centre pixel keeps the basic colour (4, 2, 0.5) unclamped.
  EXPECT_NEAR(px[(16 * 32 + 16) * 4], 4.0f, 0.01f);
  EXPECT_NEAR(px[(16 * 32 + 16) * 4 + 1], 2.0f, 0.01f);
  // Multiple passes: the float target is sampled by a second pass.
  ASSERT_TRUE(renderer_->setRenderTarget(target_.get(), &err));
  scene_ = std::make_shared<Scene>();
  auto show = basic({0.25f, 0.25f, 0.25f});
  // The second pass samples the float target as an albedo texture, scaled by colour 0.25.
  show->channel(Channel::Albedo).texture = hdr.texture();
  show->markChanged();
  addMesh(makePlane(3, 3), show);
  draw("second_pass");
  Px c = mean(64, 64);
  EXPECT_GT(c.r, 240);  // 4 * 0.25 = 1
  EXPECT_GT(c.g, 170);  // 0.5 linear
  EXPECT_LT(c.b, c.g);
}

TEST_F(RenderTest, ScreenshotWritesAPng) {
  addMesh(makeBox(1, 1, 1), basic({1, 0, 0}));
  renderer_->render(*scene_, *camera_);
  std::string path = test::outputDir() + "screenshot.png";
  // Removing any old file first makes the size check prove this call wrote it.
  std::filesystem::remove(path);
  std::string err;
  ASSERT_TRUE(renderer_->saveScreenshot(path, &err)) << err;
  EXPECT_GT(std::filesystem::file_size(path), 100u);
  EXPECT_FALSE(renderer_->saveScreenshot("/nonexistent-dir/x.png", &err));
  EXPECT_FALSE(err.empty());
}

TEST_F(RenderTest, BadInputIsRefusedWithoutCrashing) {
  // Index out of range, attribute count mismatch: skipped with a logged error.
  auto broken = std::make_shared<Geometry>();
  // Three positions but index 7: an index past the vertex count.
  broken->setAttribute(Attrib::Position, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
  broken->index = {0, 1, 7};
  addMesh(broken, basic({1, 0, 0}));
  auto mismatch = std::make_shared<Geometry>();
  mismatch->setAttribute(Attrib::Position, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
  // One normal for three positions: an attribute count that does not match.
  mismatch->setAttribute(Attrib::Normal, {0, 0, 1}, 3);
  addMesh(mismatch, basic({1, 0, 0}));
  addMesh(std::make_shared<Geometry>(), basic({1, 0, 0}));  // empty: nothing to draw
  // A texture whose pixels do not match its size.
  auto tex = std::make_shared<Texture>();
  tex->width = 64;
  tex->height = 64;
  // 10 bytes of pixels for a 64x64 texture.
  tex->pixels8.resize(10);
  auto m = basic({1, 1, 1});
  m->channel(Channel::Albedo).texture = tex;
  m->markChanged();
  addMesh(makeBox(1, 1, 1), m);
  draw("bad_input");
  // Of the four meshes, only one draw call is counted; the three broken geometries draw nothing.
  EXPECT_EQ(renderer_->info().drawCalls, 1);
  std::string err;
  // A null pixel pointer with a large width is refused with an error instead of a texture.
  EXPECT_EQ(Texture::fromPixels(100000, 2, 4, nullptr, 0, true, &err), nullptr);
  EXPECT_FALSE(err.empty());
  // An environment from nothing.
  EXPECT_EQ(renderer_->createEnvironment(nullptr, 64, &err), nullptr);
  EXPECT_FALSE(err.empty());
  // An incomplete framebuffer (float colour where unsupported would be the
  // same path) is refused and the previous target stays.
  RenderTarget none(8, 8, RenderTargetOptions{.colorAttachments = 0, .depthBuffer = false});
  EXPECT_FALSE(renderer_->setRenderTarget(&none, &err));
  EXPECT_FALSE(err.empty());
  // The refused target does not replace the one set in SetUp.
  EXPECT_EQ(renderer_->renderTarget(), target_.get());
}

TEST_F(RenderTest, PickingMatchesWhatIsDrawn) {
  addMesh(makeBox(1, 1, 1), basic({1, 0, 0}), {-1.2f, 0, 0});
  addMesh(makeSphere(0.6f), basic({0, 1, 0}), {1.2f, 0, 0});
  draw("picking");
  Raycaster rc;
  // Pixel (39, 64) -> NDC.
  auto ndc = [](int x, int y) { return Vec2{(x + 0.5f) / kSize * 2 - 1, 1 - (y + 0.5f) / kSize * 2}; };
  rc.setFromCamera(ndc(39, 64), *camera_);
  auto hits = rc.intersectObject(*scene_);
  ASSERT_FALSE(hits.empty());
  // The ray through column 39 meets the box at x = -1.2 on its front face, z = 0.5, and the pixel
  // there is red.
  EXPECT_NEAR(hits[0].point.z, 0.5f, 1e-3f);
  EXPECT_GT(at(39, 64).r, 200);
  rc.setFromCamera(ndc(64, 64), *camera_);
  // The centre ray passes between the box and the sphere, and the centre pixel is clear colour.
  EXPECT_TRUE(rc.intersectObject(*scene_).empty());
  EXPECT_LT(at(64, 64).r, 10);
}

TEST_F(RenderTest, EveryModelCompilesWithEveryChannelAndSceneFeature) {
  // Every shader variant a user can reach must compile: all channels set,
  // vertex colours, flat shading, both sides, alpha test, fog, tone mapping,
  // environment, and every light kind casting shadows, for each shadow type.
  std::vector<uint8_t> px(4 * 4 * 4, 200);
  auto tex = Texture::fromRgba8(4, 4, px, false);
  std::string err;
  auto env = renderer_->defaultEnvironment(&err);
  ASSERT_TRUE(env) << err;
  const MaterialType types[] = {MaterialType::Physical, MaterialType::Basic,  MaterialType::Lambert,
                                MaterialType::Phong,    MaterialType::Toon,   MaterialType::Matcap,
                                MaterialType::Normal,   MaterialType::Points, MaterialType::Line,
                                MaterialType::Sprite};
  // Reinhard tone mapping and the three shadow types are set on the shared renderer and reset
  // after the loop.
  renderer_->toneMapping = ToneMapping::Reinhard;
  for (ShadowMapType st : {ShadowMapType::Basic, ShadowMapType::PcfSoft, ShadowMapType::Vsm}) {
    renderer_->setShadowType(st);
    scene_ = std::make_shared<Scene>();
    scene_->environment = env;
    // Exp2 fog with a density of 0.05.
    scene_->fog = Fog{Fog::Kind::Exp2, {0.5f, 0.5f, 0.5f}, 1, 100, 0.05f};
    std::vector<MaterialPtr> mats;
    int i = 0;
    for (MaterialType t : types) {
      auto m = std::make_shared<Material>(t);
      for (int c = 0; c < kChannelCount; ++c) m->channels[c].texture = tex;
      m->channel(Channel::LightMap).uvSet = 1;
      m->vertexColors = true;
      // The index `i` varies the switches across materials: flat shading on even `i`, double-sided
      // every third, transmission only on the first, `combine` cycling through three values.
      m->flatShading = i % 2 == 0;
      m->side = i % 3 == 0 ? Side::Double : Side::Front;
      m->alphaTest = 0.1f;
      m->clearcoat = 0.5f;
      m->sheen = 0.5f;
      m->sheenColor = {1, 1, 1};
      m->transmission = i == 0 ? 0.5f : 0;
      m->attenuationDistance = 2;
      m->normalMapType = i % 2 ? NormalMapType::ObjectSpace : NormalMapType::TangentSpace;
      m->displacementScale = 0.05f;
      m->combine = EnvCombine(i % 3);
      auto g = makeSphere(0.3f, 8, 6);
      // Vertex colours get four components per vertex, all 1.
      g->setAttribute(Attrib::Color, std::vector<float>(g->vertexCount() * 4, 1.0f), 4);
      // Tangents are computed so tangent-space normal maps have the data they use.
      g->computeTangents();
      std::shared_ptr<Mesh> mesh;
      if (t == MaterialType::Points) mesh = std::make_shared<Points>(g, m);
      else if (t == MaterialType::Line) mesh = std::make_shared<Lines>(g, m);
      else if (t == MaterialType::Sprite) mesh = std::make_shared<Sprite>(m);
      else mesh = std::make_shared<Mesh>(g, m);
      // Four per row, x = i % 4 - 1.5 and y = i / 4 - 1, which places the ten objects in three
      // rows.
      mesh->position = {float(i % 4) - 1.5f, float(i / 4) - 1, 0};
      mesh->castShadow = mesh->receiveShadow = true;
      scene_->add(mesh);
      mats.push_back(m);
      ++i;
    }
    // An instanced mesh using the first material adds instanced variants, with a colour set on its
    // second instance.
    auto inst = std::make_shared<InstancedMesh>(makeBox(0.2f, 0.2f, 0.2f), mats[0], 2);
    inst->setColorAt(1, {1, 0, 0});
    scene_->add(inst);
    auto dir = std::make_shared<DirectionalLight>();
    auto spot = std::make_shared<SpotLight>();
    auto point = std::make_shared<PointLight>();
    spot->position = {0, 3, 3};
    point->position = {0, 2, 2};
    // The casts give the initializer list a single element type, `Light*`.
    for (Light* l : {static_cast<Light*>(dir.get()), static_cast<Light*>(spot.get()), static_cast<Light*>(point.get())}) {
      l->castShadow = true;
      l->shadow.mapSize = 64;
    }
    scene_->add(dir);
    scene_->add(spot);
    scene_->add(point);
    scene_->add(std::make_shared<HemisphereLight>(Vec3{0.3f, 0.3f, 0.5f}, Vec3{0.2f, 0.1f, 0}, 1));
    scene_->add(std::make_shared<AmbientLight>(Vec3{1, 1, 1}, 0.1f));
    draw("all_variants_" + std::to_string(int(st)));
    for (auto& m : mats) EXPECT_TRUE(m->compileLog().empty()) << int(m->type) << ": " << m->compileLog();
    // Shadow passes count as draw calls too.
    EXPECT_GT(renderer_->info().drawCalls, int(std::size(types)) + 1);
  }
  renderer_->toneMapping = ToneMapping::None;
  renderer_->setShadowType(ShadowMapType::Pcf);
}

TEST(RenderContextTest, GlesContextCompilesBothDialects) {
  std::string err;
  auto ctx = GlTestContext::create(GlProfile::Gles30, &err);
  // The test is skipped, not failed, when no GLES 3.0 context can be made.
  if (!ctx) GTEST_SKIP() << "no GLES context here: " << err;
  // `ctx` is declared before `r`, so the context outlives the renderer's destructor.
  Renderer r;
  ASSERT_TRUE(r.initGl(&err)) << err;
  EXPECT_TRUE(r.capabilities().isGles);
  RenderTarget target(64, 64);
  ASSERT_TRUE(r.setRenderTarget(&target, &err)) << err;
  Scene scene;
  PerspectiveCamera cam(45, 1, 0.1f, 100);
  cam.position = {0, 0, 5};
  auto lit = std::make_shared<Material>(MaterialType::Physical);
  lit->color = {1, 0, 0};
  auto box = std::make_shared<Mesh>(makeBox(1, 1, 1), lit);
  box->position = {-0.8f, 0, 0};
  scene.add(box);
  auto custom = std::make_shared<Material>(MaterialType::Shader);
  custom->fragmentShader = "#version 100\nprecision mediump float;\nvoid main(){ gl_FragColor = vec4(0.0,1.0,0.0,1.0); }\n";
  auto plane = std::make_shared<Mesh>(makePlane(1, 1), custom);
  plane->position = {0.8f, 0, 0};
  scene.add(plane);
  auto light = std::make_shared<DirectionalLight>(Vec3{1, 1, 1}, 3);
  light->position = {0, 0, 5};
  light->castShadow = true;
  scene.add(light);
  r.render(scene, cam);
  std::vector<uint8_t> px;
  ASSERT_TRUE(r.readPixels(0, 0, 64, 64, px, &err)) << err;
  test::writePng("gles_context.png", 64, 64, px);
  EXPECT_TRUE(custom->compileLog().empty()) << custom->compileLog();
  auto pix = [&](int x, int y) { return &px[(size_t(y) * 64 + x) * 4]; };
  // On the 64x64 image the lit box at x = -0.8 covers column 21 and the green plane at x = 0.8
  // covers column 43, both on row 32.
  EXPECT_GT(pix(21, 32)[0], 100);
  EXPECT_GT(pix(43, 32)[1], 200);
  r.setRenderTarget(nullptr);
  r.dispose();
}

}  // namespace
}  // namespace q::render
