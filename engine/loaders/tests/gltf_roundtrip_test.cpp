// Write a model, read it back, compare field by field.
#include <gtest/gtest.h>

#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

using test::richModel;
using test::writeOrDie;

// ASSERT_EQ returns only from this helper on a size mismatch. The calling test carries on with
// that failure recorded.
void expectNear(std::span<const float> a, std::span<const float> b, float eps = 1e-5f) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], eps) << "at " << i;
}
template <class T>
std::span<const float> flat(const std::vector<T>& v) {
  return {reinterpret_cast<const float*>(v.data()), v.size() * sizeof(T) / sizeof(float)};
}

// Runs once per format, as listed at INSTANTIATE_TEST_SUITE_P below.
class RoundTrip : public ::testing::TestWithParam<GltfFormat> {};

TEST_P(RoundTrip, EveryFieldSurvives) {
  ModelData in = richModel();
  Bytes file = writeOrDie(in, GetParam());
  // The extension tells the loader which container the bytes are.
  auto r = loadModel(file, GetParam() == GltfFormat::Binary ? "x.glb" : "x.gltf");
  ASSERT_TRUE(r) << r.error;
  const ModelData& out = *r;

  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].width, 2);
  EXPECT_EQ(out.images[0].channels, 4);
  EXPECT_EQ(out.images[0].pixels, in.images[0].pixels);
  EXPECT_TRUE(out.images[0].srgb);  // used as base colour

  ASSERT_EQ(out.materials.size(), 1u);
  const auto& mi = in.materials[0];
  const auto& mo = out.materials[0];
  EXPECT_EQ(mo.name, "paint");
  expectNear(mo.baseColorFactor, mi.baseColorFactor);
  EXPECT_FLOAT_EQ(mo.metallicFactor, 0.2f);
  EXPECT_FLOAT_EQ(mo.roughnessFactor, 0.7f);
  expectNear(mo.emissiveFactor, mi.emissiveFactor);
  EXPECT_EQ(mo.alphaMode, AlphaMode::Mask);
  EXPECT_FLOAT_EQ(mo.alphaCutoff, 0.3f);
  EXPECT_TRUE(mo.doubleSided);
  EXPECT_EQ(mo.baseColorTexture.image, 0);
  EXPECT_EQ(mo.baseColorTexture.sampler.wrapS, WrapMode::ClampToEdge);
  EXPECT_EQ(mo.baseColorTexture.sampler.wrapT, WrapMode::MirroredRepeat);
  EXPECT_EQ(mo.baseColorTexture.sampler.minFilter, FilterMode::Nearest);
  ASSERT_TRUE(mo.baseColorTexture.transform);
  EXPECT_FLOAT_EQ(mo.baseColorTexture.transform->offset[0], 0.5f);
  EXPECT_FLOAT_EQ(mo.baseColorTexture.transform->scale[1], 3.0f);
  EXPECT_FLOAT_EQ(mo.normalTexture.scale, 0.5f);
  EXPECT_FALSE(mo.occlusionTexture.valid());

  ASSERT_EQ(out.meshes.size(), 1u);
  const auto& pi = in.meshes[0].primitives[0];
  const auto& po = out.meshes[0].primitives[0];
  expectNear(flat(po.positions), flat(pi.positions));
  expectNear(flat(po.normals), flat(pi.normals));
  expectNear(flat(po.tangents), flat(pi.tangents));
  expectNear(flat(po.uvs), flat(pi.uvs));
  expectNear(flat(po.uv2), flat(pi.uv2));
  expectNear(flat(po.colors), flat(pi.colors));
  expectNear(flat(po.weights), flat(pi.weights));
  // Integer data is compared exactly; floats above use a 1e-5 tolerance.
  EXPECT_EQ(po.joints, pi.joints);
  EXPECT_EQ(po.indices, pi.indices);
  ASSERT_EQ(po.targets.size(), 1u);
  expectNear(flat(po.targets[0].positions), flat(pi.targets[0].positions));
  EXPECT_EQ(out.meshes[0].weights, std::vector<float>{0.25f});
  EXPECT_EQ(out.meshes[0].targetNames, std::vector<std::string>{"bulge"});

  ASSERT_EQ(out.nodes.size(), 3u);
  EXPECT_EQ(out.sceneRoots, std::vector<int>{0});
  EXPECT_EQ(out.nodes[0].children, (std::vector<int>{1, 2}));
  expectNear(out.nodes[0].translation, in.nodes[0].translation);
  expectNear(out.nodes[1].rotation, in.nodes[1].rotation);
  expectNear(out.nodes[2].scale, in.nodes[2].scale);
  // Compared as parsed JSON, so key order and whitespace may change.
  EXPECT_EQ(nlohmann::json::parse(out.nodes[0].extrasJson), nlohmann::json::parse(in.nodes[0].extrasJson));
  EXPECT_EQ(out.nodes[1].mesh, 0);
  EXPECT_EQ(out.nodes[1].skin, 0);
  EXPECT_EQ(out.nodes[2].camera, 0);
  EXPECT_EQ(out.nodes[2].light, 0);

  ASSERT_EQ(out.skins.size(), 1u);
  EXPECT_EQ(out.skins[0].joints, (std::vector<int>{0, 2}));
  // Only matrix 1 is checked; it is the one that differs from identity.
  expectNear(out.skins[0].inverseBindMatrices[1], in.skins[0].inverseBindMatrices[1]);
  ASSERT_EQ(out.cameras.size(), 1u);
  EXPECT_FLOAT_EQ(out.cameras[0].yfov, 0.9f);
  ASSERT_EQ(out.lights.size(), 1u);
  EXPECT_EQ(out.lights[0].type, LightData::Type::Spot);
  EXPECT_FLOAT_EQ(out.lights[0].intensity, 3);

  ASSERT_EQ(out.animations.size(), 1u);
  const auto& ci = in.animations[0];
  const auto& co = out.animations[0];
  EXPECT_EQ(co.name, "wave");
  EXPECT_FLOAT_EQ(co.duration, 2);
  ASSERT_EQ(co.channels.size(), ci.channels.size());
  for (std::size_t i = 0; i < ci.channels.size(); ++i) {
    EXPECT_EQ(co.channels[i].node, ci.channels[i].node);
    EXPECT_EQ(co.channels[i].path, ci.channels[i].path);
    EXPECT_EQ(co.channels[i].interpolation, ci.channels[i].interpolation);
    EXPECT_EQ(co.channels[i].components, ci.channels[i].components);
    EXPECT_EQ(co.channels[i].times, ci.channels[i].times);
    // Exact float comparison holds because every time and value in the fixture (0, 0.5, 1, 2, 3)
    // is exactly representable.
    EXPECT_EQ(co.channels[i].values, ci.channels[i].values);
  }
  // The rich model has everything it refers to, so a clean round trip leaves no warnings.
  EXPECT_TRUE(out.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(GltfFormat::Binary, GltfFormat::Json));

// The writer validates before writing. "bad keys" leaves 5 translation values for 2 keys × 3
// components, so the counts no longer match.
TEST(GltfWriter, RefusesInconsistentData) {
  struct Case {
    const char* name;
    void (*mutate)(ModelData&);
    const char* error;
  } cases[] = {
      {"short normals", [](ModelData& m) { m.meshes[0].primitives[0].normals.pop_back(); }, "normals has 3 entries"},
      {"index past end", [](ModelData& m) { m.meshes[0].primitives[0].indices[2] = 9; }, "index 9 out of range"},
      {"missing material", [](ModelData& m) { m.meshes[0].primitives[0].material = 4; }, "material 4 does not exist"},
      {"missing child", [](ModelData& m) { m.nodes[0].children.push_back(7); }, "child 7 does not exist"},
      {"bad keys", [](ModelData& m) { m.animations[0].channels[0].values.pop_back(); }, "key counts do not match"},
  };
  for (const auto& c : cases) {
    ModelData m = test::richModel();
    c.mutate(m);
    auto r = writeGltf(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

// Nodes and materials holding only default values must still be written as entries, or the child
// index 1 and the material count would be lost.
TEST(GltfWriter, ObjectsWithOnlyDefaultsStayObjects) {
  ModelData m;
  m.nodes.resize(2);  // no name, rest transform: nothing for the serializer to say
  m.nodes[0].children = {1};
  m.sceneRoots = {0};
  m.materials.resize(1);
  for (auto format : {GltfFormat::Binary, GltfFormat::Json}) {
    auto r = loadModel(test::writeOrDie(m, format), format == GltfFormat::Binary ? "e.glb" : "e.gltf");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->materials.size(), 1u);
  }
  // A completely empty model still writes, and it loads back with no nodes.
  auto none = loadModel(test::writeOrDie(ModelData{}), "n.glb");
  ASSERT_TRUE(none) << none.error;
  EXPECT_TRUE(none->nodes.empty());
}

// The image carries only encoded PNG bytes and no pixels. The writer must embed those bytes
// unchanged; loading keeps them and decodes them back to the checker.
TEST(GltfWriter, KeepsEncodedImageBytes) {
  ModelData m = test::richModel();
  auto png = encodePng(m.images[0]);
  ASSERT_TRUE(png);
  m.images[0].encoded = *png;
  m.images[0].pixels.clear();  // not decoded: the writer must reuse the bytes
  auto r = loadModel(writeOrDie(m), "a.glb");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->images[0].encoded, *png);
  EXPECT_EQ(r->images[0].pixels, test::checkerImage().pixels);
}

}  // namespace
}  // namespace q::loaders
