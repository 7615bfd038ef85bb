// OBJ, PLY and FBX through assimp, from text written here (FBX exported by
// assimp itself from the OBJ).
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

// An OBJ quad with four corners, UVs and one shared normal. Its material library is named by a
// relative path, so the loader has to ask the resolver for it. The single four-corner face comes
// out as two triangles after triangulation.
const char* kObj =
    "mtllib looks.mtl\n"
    "o Box\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "vn 0 0 1\n"
    "usemtl red\n"
    "f 1/1/1 2/2/1 3/3/1 4/4/1\n";

// Material "red": Kd gives base colour (1,0,0), d 0.5 is a partial opacity that the test expects
// as blend alpha mode, and map_Kd names a texture path that the resolver must also serve.
const char* kMtl = "newmtl red\nKd 1 0 0\nd 0.5\nmap_Kd tex/red.png\n";

// Builds load options whose resolver serves only the given in-memory files and fails with
// "missing" for any other URI. When asked is non-null, each requested URI is appended to it in
// call order, misses included.
LoadOptions resolverFor(std::map<std::string, Bytes> files, std::vector<std::string>* asked) {
  LoadOptions o;
  // The map is moved into the lambda, so the options own their files. asked is captured as a raw
  // pointer and must outlive every load that uses these options.
  o.resolveUri = [files = std::move(files), asked](std::string_view uri) -> LoadResult<Bytes> {
    if (asked) asked->emplace_back(uri);
    auto it = files.find(std::string(uri));
    if (it == files.end()) return LoadResult<Bytes>::failure("missing");
    return LoadResult<Bytes>::success(it->second);
  };
  return o;
}

// Returns the first primitive of the first mesh that has any, or nullptr when no mesh has
// primitives.
const PrimitiveData* firstPrimitive(const ModelData& m) {
  for (const auto& mesh : m.meshes)
    if (!mesh.primitives.empty()) return &mesh.primitives[0];
  return nullptr;
}

TEST(Assimp, ObjWithMaterialAndTextureFromTheResolver) {
  auto png = encodePng(test::checkerImage());
  ASSERT_TRUE(png);
  std::vector<std::string> asked;
  auto opt = resolverFor({{"looks.mtl", test::toBytes(kMtl)}, {"tex/red.png", *png}}, &asked);
  auto r = loadModel(test::toBytes(kObj), "box.OBJ", opt);
  ASSERT_TRUE(r) << r.error;
  const auto* p = firstPrimitive(*r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mode, PrimitiveMode::Triangles);
  EXPECT_EQ(p->positions.size(), 4u);
  EXPECT_EQ(p->indices.size(), 6u);  // the quad, triangulated
  EXPECT_EQ(p->uvs.size(), 4u);
  ASSERT_GE(p->material, 0);
  const auto& mat = r->materials[std::size_t(p->material)];
  EXPECT_FLOAT_EQ(mat.baseColorFactor[0], 1);
  EXPECT_FLOAT_EQ(mat.baseColorFactor[1], 0);
  // The material's d 0.5 must turn into blend alpha mode.
  EXPECT_EQ(mat.alphaMode, AlphaMode::Blend);
  ASSERT_TRUE(mat.baseColorTexture.valid());
  const auto& img = r->images[std::size_t(mat.baseColorTexture.image)];
  // A base colour texture is expected to be flagged sRGB.
  EXPECT_TRUE(img.srgb);
  EXPECT_EQ(img.pixels, test::checkerImage().pixels);
  // Proves the material library went through the resolver and was not found some other way.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "looks.mtl"), asked.end());
}

TEST(Assimp, SideFilesNeverComeFromDisk) {
  // Uses Q_TEST_OUTPUT_DIR when it is set, otherwise /tmp.
  auto dir = std::filesystem::path(std::getenv("Q_TEST_OUTPUT_DIR") ? std::getenv("Q_TEST_OUTPUT_DIR") : "/tmp") / "loaders_assimp";
  std::filesystem::create_directories(dir);
  auto mtl = dir / "secret.mtl";
  std::ofstream(mtl) << "newmtl secret\nKd 0 1 0\n";
  // The OBJ names the side file by its absolute on-disk path, so loading from the file system
  // would find it.
  std::string obj = "mtllib " + mtl.string() + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl secret\nf 1 2 3\n";
  // Runs once with default options (no resolver) and once with a resolver that serves nothing.
  // Geometry must load in both runs.
  for (bool withResolver : {false, true}) {
    auto opt = withResolver ? resolverFor({}, nullptr) : LoadOptions{};
    auto r = loadModel(test::toBytes(obj), "x.obj", opt);
    ASSERT_TRUE(r) << r.error;
    // The file on disk sets green to exactly 1, so any material with that value must have been
    // read from disk.
    for (const auto& m : r->materials) EXPECT_NE(m.baseColorFactor[1], 1.0f) << "material read from disk: " << m.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Assimp, Ply) {
  // An ASCII PLY with three vertices carrying byte colours and one triangle face.
  const char* ply =
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 0 0 0 255\n3 0 1 2\n";
  auto r = loadModel(test::toBytes(ply), "p.ply");
  ASSERT_TRUE(r) << r.error;
  const auto* p = firstPrimitive(*r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->positions.size(), 3u);
  ASSERT_EQ(p->colors.size(), 3u);
  // A byte colour of 255 is expected to come out normalised to 1.0.
  EXPECT_NEAR(p->colors[0][0], 1.0f, 1e-3);
  EXPECT_EQ(p->indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(Assimp, FbxExportedByAssimp) {
  Assimp::Importer importer;
  // Builds a triangulated scene in memory from the same OBJ text, with no files involved.
  const aiScene* scene = importer.ReadFileFromMemory(kObj, std::strlen(kObj), aiProcess_Triangulate, "obj");
  ASSERT_NE(scene, nullptr);
  Assimp::Exporter exporter;
  const aiExportDataBlob* blob = exporter.ExportToBlob(scene, "fbxa");  // assimp cannot read back its binary FBX
  // Skips the test when this assimp build has no FBX exporter, instead of failing it.
  if (!blob) GTEST_SKIP() << "assimp cannot write FBX here: " << exporter.GetErrorString();
  auto p = static_cast<const std::byte*>(blob->data);
  Bytes fbx(p, p + blob->size);
  auto r = loadModel(fbx, "box.fbx");
  ASSERT_TRUE(r) << r.error;
  const auto* prim = firstPrimitive(*r);
  ASSERT_NE(prim, nullptr);
  EXPECT_EQ(prim->indices.size(), 6u);
}

// Every case must fail with a non-empty error. The unknown extension is also checked for its exact
// wording below.
TEST(Assimp, BrokenFilesAreRefused) {
  struct Case {
    const char* name;
    const char* ext;
    std::string data;
  } cases[] = {
      {"garbage fbx", "fbx", std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string(40, '\xff')},
      {"ply with missing vertices", "ply", "ply\nformat ascii 1.0\nelement vertex 9\nproperty float x\nend_header\n0\n"},
      {"obj face to nowhere", "obj", "v 0 0 0\nf 1 2 3\n"},
      {"unknown extension", "3ds", "whatever"},
  };
  for (const auto& c : cases) {
    auto r = loadModel(test::toBytes(c.data), std::string("m.") + c.ext);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_FALSE(r.error.empty());
    }
  }
  // The message repeats the extension without its dot, so "m.3ds" reports "3ds".
  auto r = loadModel(test::toBytes("x"), "m.3ds");
  EXPECT_EQ(r.error, "Unsupported file format: 3ds");
}

}  // namespace
}  // namespace q::loaders
