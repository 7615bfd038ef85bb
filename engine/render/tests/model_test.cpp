// A model made in code, written as GLB by the loaders' writer, read back by
// the loaders and converted into scene objects: its texture, skin and
// animation must show on screen.
#include <gtest/gtest.h>

#include "engine/loaders/loaders.hpp"
#include "engine/render/model_convert.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/tests/gl_test_context.hpp"

namespace q::render {
namespace {

namespace L = q::loaders;

// A unit quad in the XY plane facing +z, glTF uvs (v = 0 at the top).
L::PrimitiveData quad(float cx, float cy, float half) {
  L::PrimitiveData p;
  p.positions = {{cx - half, cy - half, 0}, {cx + half, cy - half, 0}, {cx + half, cy + half, 0}, {cx - half, cy + half, 0}};
  p.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  // Corners run counter-clockwise from the bottom left. v is 1 at the bottom, so the image's top
  // row lands on the quad's top.
  p.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  p.indices = {0, 1, 2, 0, 2, 3};
  return p;
}

L::ModelData makeModel() {
  L::ModelData m;
  m.name = "test-model";
  // 2x2 image, top row first: red, green / blue, white.
  L::ImageData img;
  img.name = "checker";
  img.mimeType = "image/png";
  img.width = img.height = 2;
  img.channels = 4;
  img.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  img.srgb = true;
  m.images.push_back(img);
  L::MaterialData textured;
  textured.name = "textured";
  textured.metallicFactor = 0;
  textured.roughnessFactor = 1;
  textured.baseColorTexture.image = 0;
  // Nearest filtering keeps each texel a solid quarter, so the sampled colours stay distinct.
  textured.baseColorTexture.sampler.magFilter = L::FilterMode::Nearest;
  textured.baseColorTexture.sampler.minFilter = L::FilterMode::Nearest;
  m.materials.push_back(textured);
  L::MaterialData plain;
  plain.name = "yellow";
  plain.baseColorFactor = {1, 0.8f, 0, 1};
  plain.metallicFactor = 0;
  m.materials.push_back(plain);

  L::MeshData texturedMesh;
  texturedMesh.name = "textured-quad";
  texturedMesh.primitives.push_back(quad(-1.2f, 0.6f, 0.6f));
  texturedMesh.primitives[0].material = 0;
  m.meshes.push_back(texturedMesh);

  // Skinned quad around x = 1.2, all vertices on joint 0 (node 3).
  L::MeshData skinned;
  skinned.name = "skinned-quad";
  L::PrimitiveData sp = quad(1.2f, 0.6f, 0.4f);
  // Every vertex is fully weighted to joint 0 of the skin, which is node 3.
  sp.joints.assign(4, {0, 0, 0, 0});
  sp.weights.assign(4, {1, 0, 0, 0});
  sp.material = 1;
  skinned.primitives.push_back(sp);
  m.meshes.push_back(skinned);

  // Morph quad: its target moves it right by 1.
  L::MeshData morph;
  morph.name = "morph-quad";
  L::PrimitiveData mp = quad(-0.6f, -0.9f, 0.4f);
  mp.material = 1;
  L::MorphTargetData t;
  // Target offsets are added to the base positions. At weight 1 every vertex moves +1.2 in x,
  // taking the centre from -0.6 to 0.6.
  t.positions.assign(4, {1.2f, 0, 0});
  mp.targets.push_back(t);
  morph.primitives.push_back(mp);
  morph.weights = {0};
  m.meshes.push_back(morph);

  m.nodes.resize(5);
  m.nodes[0].name = "root";
  m.nodes[0].children = {1, 2, 3, 4};
  m.nodes[1].name = "textured";
  m.nodes[1].mesh = 0;
  m.nodes[2].name = "skinned";
  m.nodes[2].mesh = 1;
  m.nodes[2].skin = 0;
  m.nodes[3].name = "joint";
  // The joint's rest position matches the inverse bind matrix below, so the rest pose leaves the
  // skinned quad where it was built.
  m.nodes[3].translation = {1.2f, 0.6f, 0};
  m.nodes[4].name = "morph";
  m.nodes[4].mesh = 2;
  L::SkinData skin;
  skin.joints = {3};
  // In column-major order, so the last four values are the translation (-1.2, -0.6, 0): the
  // inverse of the joint's rest translation.
  skin.inverseBindMatrices = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1.2f, -0.6f, 0, 1}};
  m.skins.push_back(skin);
  m.sceneRoots = {0};

  L::AnimationClip clip;
  clip.name = "move";
  L::AnimationChannel up;
  up.node = 3;
  up.path = L::AnimationPath::Translation;
  up.components = 3;
  up.times = {0, 1};
  // Two keys of xyz: the joint moves from y = 0.6 to y = -0.6 over one second.
  up.values = {1.2f, 0.6f, 0, 1.2f, -0.6f, 0};
  clip.channels.push_back(up);
  L::AnimationChannel w;
  w.node = 4;
  w.path = L::AnimationPath::Weights;
  w.components = 1;
  w.times = {0, 1};
  // Over the same second the morph weight goes from 0 to 1.
  w.values = {0, 1};
  clip.channels.push_back(w);
  clip.duration = 1;
  m.animations.push_back(clip);
  return m;
}

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // One context and one renderer serve the whole suite. They are released into raw static
    // pointers so they outlive each test.
    ctx_ = test::GlTestContext::create(test::GlProfile::DesktopCore33, &err).release();
    ASSERT_NE(ctx_, nullptr) << err;
    renderer_ = new Renderer();
    ASSERT_TRUE(renderer_->initGl(&err)) << err;
  }
  static void TearDownTestSuite() {
    // dispose runs while the GL context still exists, before the context is deleted.
    if (renderer_) renderer_->dispose();
    delete renderer_;
    delete ctx_;
  }
  static inline test::GlTestContext* ctx_ = nullptr;
  static inline Renderer* renderer_ = nullptr;
};

TEST_F(ModelTest, LoadedGlbShowsItsTextureSkinAndAnimationFrame) {
  auto bytes = L::writeGltf(makeModel());
  ASSERT_TRUE(bytes) << bytes.error;
  auto loaded = L::loadModel(std::span<const std::byte>(bytes->data(), bytes->size()), "model.glb");
  ASSERT_TRUE(loaded) << loaded.error;
  ASSERT_EQ(loaded->animations.size(), 1u);
  std::string err;
  auto inst = convertModel(*loaded, &err);
  ASSERT_TRUE(inst) << err;

  const int size = 192;
  RenderTarget target(size, size);
  ASSERT_TRUE(renderer_->setRenderTarget(&target, &err)) << err;
  renderer_->setClearColor({0, 0, 0.02f});
  Scene scene;
  scene.add(inst->root);
  scene.add(std::make_shared<AmbientLight>(Vec3{1, 1, 1}, 0.6f));
  auto sun = std::make_shared<DirectionalLight>(Vec3{1, 1, 1}, 2.5f);
  sun->position = {0, 0, 5};
  scene.add(sun);
  PerspectiveCamera cam(45, 1, 0.1f, 100);
  cam.position = {0, 0, 5};
  std::vector<uint8_t> px;
  auto at = [&](float wx, float wy) {
    // World point on z = 0 to a pixel (the camera sees +-2.07 at z = 0).
    int x = int((wx / 2.071f * 0.5f + 0.5f) * size), y = int((0.5f - wy / 2.071f * 0.5f) * size);
    const uint8_t* p = &px[(size_t(y) * size + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto frame = [&](float t, const char* name) {
    // Each frame starts from the rest pose, so sampling does not depend on the previous frame.
    auto poses = L::restPose(*loaded);
    L::sampleClip(loaded->animations[0], t, poses);
    applyPose(*inst, poses);
    renderer_->render(scene, cam);
    ASSERT_TRUE(renderer_->readPixels(0, 0, size, size, px, &err)) << err;
    test::writePng(name, size, size, px);
  };
  frame(0, "model_frame0.png");
  // Texture: top-left quarter red, top-right green, bottom-left blue.
  auto tl = at(-1.5f, 0.9f), tr = at(-0.9f, 0.9f), bl = at(-1.5f, 0.3f);
  // A margin of 80 allows for lighting while still telling the colours apart.
  EXPECT_GT(tl[0], tl[1] + 80);
  EXPECT_GT(tr[1], tr[0] + 80);
  EXPECT_GT(bl[2], bl[0] + 80);
  // Skinned quad at rest around (1.2, 0.6); morph quad at (-0.6, -0.9).
  auto sk = at(1.2f, 0.6f);
  EXPECT_GT(sk[0], 100);
  EXPECT_GT(at(-0.6f, -0.9f)[0], 100);
  // x = 0.6 is where the morph quad ends up at weight 1; at rest that spot shows the background.
  EXPECT_LT(at(0.6f, -0.9f)[0], 30);

  frame(1, "model_frame1.png");
  EXPECT_LT(at(1.2f, 0.6f)[0], 30) << "the joint carried the skinned quad down";
  EXPECT_GT(at(1.2f, -0.6f)[0], 100);
  EXPECT_LT(at(-0.6f, -0.9f)[0], 30) << "morph weight 1 moved the quad right";
  EXPECT_GT(at(0.6f, -0.9f)[0], 100);

  frame(0.5f, "model_frame_half.png");
  // Halfway through the clip the test expects the skinned quad to cover y = 0.
  EXPECT_GT(at(1.2f, 0.0f)[0], 100);
  // Returns to the default framebuffer before target goes out of scope.
  renderer_->setRenderTarget(nullptr);
}

TEST_F(ModelTest, InconsistentDataIsRefused) {
  struct Case { const char* name; std::function<void(L::ModelData&)> breakIt; };
  Case cases[] = {
      {"normals count", [](L::ModelData& m) { m.meshes[0].primitives[0].normals.pop_back(); }},
      {"index range", [](L::ModelData& m) { m.meshes[0].primitives[0].indices.push_back(99); }},
      {"material range", [](L::ModelData& m) { m.meshes[0].primitives[0].material = 7; }},
      {"joint range", [](L::ModelData& m) { m.meshes[1].primitives[0].joints[0] = {5, 0, 0, 0}; }},
      {"child range", [](L::ModelData& m) { m.nodes[0].children.push_back(42); }},
      {"cycle", [](L::ModelData& m) { m.nodes[1].children.push_back(0); }},
  };
  for (const Case& c : cases) {
    // Each case breaks a fresh copy of the model, so only one fault is present at a time.
    L::ModelData m = makeModel();
    c.breakIt(m);
    std::string err;
    EXPECT_EQ(convertModel(m, &err), nullptr) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
  }
  // An image that was not decoded is skipped with a warning; the rest loads.
  L::ModelData m = makeModel();
  // An image with no pixels must not make the whole conversion fail.
  m.images[0].pixels.clear();
  std::string err;
  auto inst = convertModel(m, &err);
  ASSERT_TRUE(inst) << err;
  // The conversion succeeds but reports at least one warning.
  EXPECT_FALSE(inst->warnings.empty());
}

}  // namespace
}  // namespace q::render
