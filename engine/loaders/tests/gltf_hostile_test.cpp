// Malformed and hostile glTF: every case is refused with a clear error, and
// damaged files never crash the loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

using nlohmann::json;
using test::toBytes;

// Passes the rich model through the writer's JSON format so cases can edit the document. Base
// documents must load without a resolver, because loadJson passes none by default.
json richJson() { return json::parse(test::toString(test::writeOrDie(test::richModel(), GltfFormat::Json))); }

// Serializes the edited document and loads it under a .gltf name with the given options. The
// default options have no URI resolver.
LoadResult<ModelData> loadJson(const json& j, const LoadOptions& o = {}) { return loadModel(toBytes(j.dump()), "m.gltf", o); }

// Minimal positions + indices model, for index range cases.
json triangleJson() {
  // Four vertices and six indices. In the written JSON, accessor 0 is POSITION and accessor 1 the
  // indices, as the cases below show. Cutting the position count to 3 makes index 3 invalid.
  ModelData m;
  PrimitiveData p;
  p.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  p.indices = {0, 1, 2, 1, 3, 2};
  m.meshes.push_back({"tri", {p}, {}, {}});
  NodeData n;
  n.mesh = 0;
  m.nodes.push_back(n);
  m.sceneRoots = {0};
  return json::parse(test::toString(test::writeOrDie(m, GltfFormat::Json)));
}

// A PNG header claiming the given size (enough for the header checks).
Bytes pngHeader(std::uint32_t w, std::uint32_t h) {
  // The explicit length keeps the zero bytes inside the literal; a plain C string would stop at
  // the first of them.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width, then height, each as four bytes with the most significant first.
  for (auto v : {w, h})
    for (int k = 3; k >= 0; --k) s.push_back(char((v >> (8 * k)) & 0xff));
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');  // CRC
  s += std::string(64, '\0');
  return toBytes(s);
}

// Each case takes one base document, changes one field and expects a refusal whose error contains
// the given substring. Cases name accessors, views and nodes by position, so they depend on the
// writer's output order. The expected errors show richJson's accessor 0 is POSITION and accessor 1
// NORMAL.
TEST(GltfHostile, RefusedWithClearErrors) {
  struct Case {
    const char* name;
    json (*base)();
    void (*mutate)(json&);
    const char* error;
  } cases[] = {
      {"accessor count beyond its view", richJson, [](json& j) { j["accessors"][0]["count"] = 100000; }, "reads past the end"},
      {"accessor offset beyond its view", richJson, [](json& j) { j["accessors"][0]["byteOffset"] = 4096; }, "reads past the end"},
      {"gigantic accessor count", richJson, [](json& j) { j["accessors"][0]["count"] = 4000000000u; }, "too many elements"},
      {"view beyond its buffer", richJson, [](json& j) { j["bufferViews"][1]["byteLength"] = 1 << 20; }, "lies outside its buffer"},
      {"view offset beyond its buffer", richJson, [](json& j) { j["bufferViews"][1]["byteOffset"] = 1 << 20; }, "lies outside its buffer"},
      {"view of a missing buffer", richJson, [](json& j) { j["bufferViews"][1]["buffer"] = 3; }, "buffer 3 does not exist"},
      {"accessor of a missing view", richJson, [](json& j) { j["accessors"][0]["bufferView"] = 999; }, "buffer view 999 does not exist"},
      {"index past the vertices", triangleJson, [](json& j) { j["accessors"][0]["count"] = 3; }, "index 3 out of range"},
      {"attribute counts differ", richJson, [](json& j) { j["accessors"][1]["count"] = 3; }, "NORMAL has 3 entries, POSITION has 4"},
      {"indices not whole triangles", triangleJson, [](json& j) { j["accessors"][1]["count"] = 5; }, "do not make whole triangles"},
      {"positions of the wrong type", richJson, [](json& j) { j["accessors"][0]["type"] = "VEC2"; }, "wrong type"},
      {"float indices", triangleJson, [](json& j) { j["accessors"][1]["componentType"] = 5126; }, "must hold unsigned integers"},
      {"node cycle", richJson, [](json& j) { j["nodes"][1]["children"] = {0}; }, "cycle"},
      {"two parents", richJson, [](json& j) { j["nodes"][1]["children"] = {2}; }, "more than one parent"},
      {"missing mesh", richJson, [](json& j) { j["nodes"][1]["mesh"] = 5; }, "mesh 5 does not exist"},
      // Only -1 means "none"; other negative references are as wrong as ones past the end.
      {"negative mesh", richJson, [](json& j) { j["nodes"][1]["mesh"] = -9; }, "mesh -9 does not exist"},
      {"negative camera", richJson, [](json& j) { j["nodes"][0]["camera"] = -9; }, "camera -9 does not exist"},
      {"negative skin", richJson, [](json& j) { j["nodes"][1]["skin"] = -9; }, "skin -9 does not exist"},
      {"negative material", richJson, [](json& j) { j["meshes"][0]["primitives"][0]["material"] = -9; }, "material -9 does not exist"},
      {"positions without elements", richJson, [](json& j) { j["accessors"][0]["count"] = 0; }, "has no elements"},
      {"indices without elements", triangleJson, [](json& j) { j["accessors"][1]["count"] = 0; }, "has no elements"},
      {"missing material", richJson, [](json& j) { j["meshes"][0]["primitives"][0]["material"] = 9; }, "material 9 does not exist"},
      {"missing texture", richJson, [](json& j) { j["materials"][0]["normalTexture"]["index"] = 7; }, "texture 7 does not exist"},
      {"bad primitive mode", richJson, [](json& j) { j["meshes"][0]["primitives"][0]["mode"] = 12; }, "invalid primitive mode"},
      {"joint outside the skin", richJson, [](json& j) { j["skins"][0]["joints"] = {0}; }, "joint index 1 out of range"},
      {"too few bind matrices", richJson, [](json& j) { j["skins"][0]["joints"] = {0, 1, 2}; }, "fewer inverse bind matrices"},
      {"animation of a missing node", richJson, [](json& j) { j["animations"][0]["channels"][0]["target"]["node"] = 40; }, "node 40 does not exist"},
      {"keys and values disagree", richJson,
       [](json& j) { j["animations"][0]["samplers"][0]["interpolation"] = "CUBICSPLINE"; }, "output values for 2 keys"},
      {"KTX2 required", richJson, [](json& j) { j["extensionsRequired"] = {"KHR_texture_basisu"}; }, "unsupported texture format"},
      {"KTX2-only texture", richJson,
       [](json& j) {
         // Without a plain source, the texture's only image is the basisu one, and the loader must
         // refuse it.
         j["textures"][0].erase("source");
         j["textures"][0]["extensions"]["KHR_texture_basisu"]["source"] = 0;
       },
       "unsupported texture format"},
      {"unknown required extension", richJson, [](json& j) { j["extensionsRequired"] = {"EXT_made_up"}; },
       "Unsupported glTF extension required: EXT_made_up"},
      {"scene root that is a child", richJson, [](json& j) { j["scenes"][0]["nodes"] = {0, 1}; }, "is also a child"},
      {"sparse index out of range", triangleJson,
       [](json& j) {
         // Reuse the index view as sparse indices: values 0..3 against 2 elements.
         j["accessors"][0]["count"] = 2;
         j["accessors"][0]["sparse"] = {{"count", 2}, {"indices", {{"bufferView", 1}, {"componentType", 5123}, {"byteOffset", 8}}}, {"values", {{"bufferView", 0}}}};
       },
       "sparse index out of range"},
  };
  // Each case starts from a freshly built base, so edits never pile up across cases.
  for (const auto& c : cases) {
    json j = c.base();
    c.mutate(j);
    auto r = loadJson(j);
    // ASSERT ends the whole test at the first case that loads, naming that case; the later cases
    // are not run.
    ASSERT_FALSE(r) << c.name;
    // Matching is by substring, so the loader's message may carry more context around the expected
    // words.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(GltfHostile, ImageLimitsApplyInsideModels) {
  json j = richJson();
  // Claims 100000 × 100000 = 10^10 pixels. Only the header is real, so the refusal must come from
  // the size limits before any pixel data is read.
  Bytes png = pngHeader(100000, 100000);
  std::string b64;  // the image as a data: URI instead of a buffer view
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Standard base64: three bytes become four chars, with '=' for missing trailing bytes.
  for (std::size_t i = 0; i < png.size(); i += 3) {
    std::uint32_t v = std::uint32_t(png[i]) << 16;
    if (i + 1 < png.size()) v |= std::uint32_t(png[i + 1]) << 8;
    if (i + 2 < png.size()) v |= std::uint32_t(png[i + 2]);
    b64 += tbl[(v >> 18) & 63];
    b64 += tbl[(v >> 12) & 63];
    b64 += i + 1 < png.size() ? tbl[(v >> 6) & 63] : '=';
    b64 += i + 2 < png.size() ? tbl[v & 63] : '=';
  }
  // Replaces image 0 outright. The material still refers to index 0, so the image is loaded as
  // part of the model.
  j["images"][0] = {{"uri", "data:image/png;base64," + b64}};
  auto r = loadJson(j);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error.find("Image too large"), std::string::npos) << r.error;
}

TEST(GltfHostile, TruncatedAndCorruptedFilesNeverCrash) {
  Bytes glb = test::writeOrDie(test::richModel());
  // Tries every fifth prefix length from 0 up to, but not including, the full size. Each cut file
  // must fail.
  for (std::size_t len = 0; len < glb.size(); len += 5) {
    auto r = loadModel(std::span(glb).first(len), "t.glb");
    EXPECT_FALSE(r) << "prefix " << len;
  }
  // The fixed seed makes the corruption repeat exactly from run to run. Overwriting 4 bytes may
  // still leave a loadable file, so only failures are checked, and each must carry a message.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = glb;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = std::byte(rng() & 0xff);
    auto r = loadModel(bad, "c.glb");
    if (!r) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

// Splits our GLB into its JSON and BIN chunks.
std::pair<json, Bytes> glbParts(const Bytes& glb) {
  // Reads this writer's GLB layout: JSON length at offset 12, JSON text from 20, BIN length at 20
  // + jsonLen, BIN data from 28 + jsonLen. It assumes a BIN chunk follows the JSON one, as it does
  // for the rich model.
  std::uint32_t jsonLen, binLen;
  std::memcpy(&jsonLen, glb.data() + 12, 4);
  std::memcpy(&binLen, glb.data() + 20 + jsonLen, 4);
  json j = json::parse(std::string(reinterpret_cast<const char*>(glb.data()) + 20, jsonLen));
  Bytes bin(glb.begin() + 28 + jsonLen, glb.begin() + 28 + jsonLen + binLen);
  // Trims the BIN chunk's zero padding back to the declared byteLength, so the resolver returns
  // exactly that many bytes.
  bin.resize(j["buffers"][0]["byteLength"].get<std::size_t>());
  return {j, bin};
}

TEST(GltfExternal, BuffersComeOnlyFromTheResolver) {
  auto [j, bin] = glbParts(test::writeOrDie(test::richModel()));
  // Percent-encoded on purpose: the resolver must be asked with the decoded form, where %20 is a
  // space.
  j["buffers"][0]["uri"] = "parts/quad%20one.bin";

  std::vector<std::string> asked;
  LoadOptions opt;
  // Records every request, so the test can check the loader asked exactly once and for exactly
  // this name.
  opt.resolveUri = [&](std::string_view uri) -> LoadResult<Bytes> {
    asked.emplace_back(uri);
    if (uri == "parts/quad one.bin") return LoadResult<Bytes>::success(bin);
    return LoadResult<Bytes>::failure("no such attachment");
  };
  auto r = loadJson(j, opt);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(asked, std::vector<std::string>{"parts/quad one.bin"});
  EXPECT_EQ(r->meshes[0].primitives[0].positions.size(), 4u);

  // Without a resolver, the same document cannot load its buffer.
  auto none = loadJson(j);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error.find("external files are not available"), std::string::npos) << none.error;
}

TEST(GltfExternal, NeverReadsPathsFromTheFile) {
  auto [j, bin] = glbParts(test::writeOrDie(test::richModel()));
  // Writes to Q_TEST_OUTPUT_DIR when set, otherwise /tmp.
  std::string path = std::string(std::getenv("Q_TEST_OUTPUT_DIR") ? std::getenv("Q_TEST_OUTPUT_DIR") : "/tmp") + "/loaders_secret.bin";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
  // The URI is an absolute path to a file holding the correct buffer bytes. A load that succeeded
  // here would mean the file system was read directly.
  j["buffers"][0]["uri"] = path;  // a real file with exactly the right bytes

  std::vector<std::string> asked;
  LoadOptions opt;
  opt.resolveUri = [&](std::string_view uri) -> LoadResult<Bytes> {
    asked.emplace_back(uri);
    return LoadResult<Bytes>::failure("not an attachment");
  };
  auto r = loadJson(j, opt);
  EXPECT_FALSE(r);
  // The path only reaches the resolver, which refuses it; neither that load nor the one without a
  // resolver reads the file.
  EXPECT_EQ(asked, std::vector<std::string>{path});
  EXPECT_FALSE(loadJson(j));
  std::remove(path.c_str());
}

// An unreadable image is not fatal. The model loads, the image stays undecoded, and a warning
// names its URI.
TEST(GltfExternal, MissingImagesBecomeWarnings) {
  json j = richJson();
  j["images"][0] = {{"uri", "textures/gone.png"}};
  auto r = loadJson(j);
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_FALSE(r->images[0].decoded());
  ASSERT_FALSE(r->warnings.empty());
  EXPECT_NE(r->warnings[0].find("textures/gone.png"), std::string::npos) << r->warnings[0];

  // A copy still names the missing texture: writing it must not fail, and
  // the copy loads with the same warning and the material's image in place.
  auto written = writeGltf(*r);
  ASSERT_TRUE(written) << written.error;
  // Loaded again with default options, there is no resolver, so the image is missing again and
  // warned about once more.
  auto again = loadModel(*written, "again.glb", {});
  ASSERT_TRUE(again) << again.error;
  ASSERT_EQ(again->images.size(), 1u);
  EXPECT_EQ(again->images[0].uri, "textures/gone.png");
  EXPECT_EQ(again->materials[0].baseColorTexture.image, 0);
  ASSERT_FALSE(again->warnings.empty());
  EXPECT_NE(again->warnings[0].find("textures/gone.png"), std::string::npos) << again->warnings[0];
}

}  // namespace
}  // namespace q::loaders
