// Draco and meshopt compressed geometry, encoded here with the libraries'
// own encoders, decoded by the loader.
#include <draco/compression/encode.h>
#include <draco/mesh/triangle_soup_mesh_builder.h>
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

using nlohmann::json;

// Draco bytes, the unique id of their position attribute that the glTF extension must name, and
// the expected triangles.
struct DracoFixture {
  Bytes bytes;
  int positionId = -1;
  std::vector<Vec3> corners;  // triangle soup, three per face
};

// Takes an n-grid from test::grid and feeds each triangle's three corner positions to a
// triangle-soup builder. It then encodes the mesh and keeps the corners in the same face order.
DracoFixture dracoGrid(int n) {
  std::vector<Vec3> pos;
  std::vector<std::uint32_t> idx;
  test::grid(n, pos, idx);
  draco::TriangleSoupMeshBuilder b;
  // The builder needs the face count before any face is set.
  b.Start(int(idx.size() / 3));
  int att = b.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_FLOAT32);
  DracoFixture f;
  for (std::size_t t = 0; t < idx.size() / 3; ++t) {
    const Vec3 &a = pos[idx[t * 3]], &c = pos[idx[t * 3 + 1]], &d = pos[idx[t * 3 + 2]];
    b.SetAttributeValuesForFace(att, draco::FaceIndex(std::uint32_t(t)), a.data(), c.data(), d.data());
    f.corners.insert(f.corners.end(), {a, c, d});
  }
  auto mesh = b.Finalize();
  draco::Encoder enc;
  enc.SetSpeedOptions(5, 5);
  // 16-bit position quantisation keeps the error well under the 0.01 grid used for comparison.
  enc.SetAttributeQuantization(draco::GeometryAttribute::POSITION, 16);
  draco::EncoderBuffer buf;
  EXPECT_TRUE(enc.EncodeMeshToBuffer(*mesh, &buf).ok());
  // The id is read from the finalised mesh, because that is the id the encoded stream carries.
  f.positionId = int(mesh->attribute(att)->unique_id());
  auto p = reinterpret_cast<const std::byte*>(buf.data());
  f.bytes.assign(p, p + buf.size());
  return f;
}

// Wraps the Draco bytes as a data-URI buffer. The accessors have no bufferView, so the data must
// come from the decoded mesh. The extension maps POSITION to the fixture's attribute id.
json dracoGltf(const DracoFixture& f) {
  return {
      {"asset", {{"version", "2.0"}}},
      {"extensionsUsed", {"KHR_draco_mesh_compression"}},
      {"extensionsRequired", {"KHR_draco_mesh_compression"}},
      {"buffers", {{{"byteLength", f.bytes.size()}, {"uri", test::dataUri(f.bytes)}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteLength", f.bytes.size()}}}},
      {"accessors", {{{"componentType", 5126}, {"count", 1}, {"type", "VEC3"}}, {{"componentType", 5125}, {"count", 3}, {"type", "SCALAR"}}}},
      {"meshes",
       {{{"primitives",
          {{{"attributes", {{"POSITION", 0}}},
            {"indices", 1},
            {"extensions", {{"KHR_draco_mesh_compression", {{"bufferView", 0}, {"attributes", {{"POSITION", f.positionId}}}}}}}}}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"scenes", {{{"nodes", {0}}}}},
      {"scene", 0},
  };
}

// Triangles compare as corner positions: Draco may reorder vertices.
void expectSameTriangles(const PrimitiveData& p, const std::vector<Vec3>& corners, float eps) {
  // One index per expected corner. Triangles are then compared as unordered sets of corner
  // triples.
  ASSERT_EQ(p.indices.size(), corners.size());
  std::vector<std::array<float, 9>> got, want;
  for (std::size_t t = 0; t < corners.size() / 3; ++t) {
    std::array<float, 9> g{}, w{};
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) {
        // Snaps each coordinate to a multiple of eps so quantisation error compares equal.
        g[std::size_t(k * 3 + c)] = std::round(p.positions[p.indices[t * 3 + std::size_t(k)]][std::size_t(c)] / eps) * eps;
        w[std::size_t(k * 3 + c)] = std::round(corners[t * 3 + std::size_t(k)][std::size_t(c)] / eps) * eps;
      }
    // Rotate each triangle so its smallest corner comes first.
    auto canon = [](std::array<float, 9> a) {
      std::array<float, 9> best = a;
      for (int r = 1; r < 3; ++r) {
        std::array<float, 9> b{};
        // Rotating by r whole corners keeps the winding: r=1 reads corners 1, 2, 0.
        for (int i = 0; i < 9; ++i) b[std::size_t(i)] = a[std::size_t((i + r * 3) % 9)];
        best = std::min(best, b);
      }
      return best;
    };
    got.push_back(canon(g));
    want.push_back(canon(w));
  }
  // Sorting makes the order of triangles irrelevant.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Draco, GltfPrimitiveDecodes) {
  auto f = dracoGrid(6);
  auto r = loadModel(test::toBytes(dracoGltf(f).dump()), "d.gltf");
  ASSERT_TRUE(r) << r.error;
  expectSameTriangles(r->meshes[0].primitives[0], f.corners, 0.01f);
}

TEST(Draco, GlbWithBinChunk) {
  auto f = dracoGrid(4);
  json j = dracoGltf(f);
  // Without a uri, buffer 0 becomes the GLB's BIN chunk.
  j["buffers"][0].erase("uri");
  auto r = loadModel(test::makeGlb(j.dump(), f.bytes), "d.glb");
  ASSERT_TRUE(r) << r.error;
  expectSameTriangles(r->meshes[0].primitives[0], f.corners, 0.01f);
}

TEST(Draco, BareDrcFile) {
  auto f = dracoGrid(3);
  // A bare .drc file is expected to become one mesh under a single root node 0.
  auto r = loadModel(f.bytes, "thing.drc");
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(r->meshes.size(), 1u);
  EXPECT_EQ(r->sceneRoots, std::vector<int>{0});
  expectSameTriangles(r->meshes[0].primitives[0], f.corners, 0.01f);
}

TEST(Draco, DamagedPayloadsAreRefused) {
  auto f = dracoGrid(4);
  // Empty, a 5-byte stub and half the stream must all be refused.
  for (std::size_t len : {std::size_t(0), std::size_t(5), f.bytes.size() / 2}) {
    Bytes cut(f.bytes.begin(), f.bytes.begin() + std::ptrdiff_t(len));
    auto r = loadModel(cut, "x.drc");
    ASSERT_FALSE(r) << len;
  }
  json j = dracoGltf(f);
  // 42 is not the id of any attribute in the encoded mesh.
  j["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"]["POSITION"] = 42;
  auto r = loadModel(test::toBytes(j.dump()), "d.gltf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error.find("Draco attribute POSITION does not exist"), std::string::npos) << r.error;
}

// Positions and triangle indices meshopt-encoded into buffer 0; buffer 1 is
// the data-less fallback that the decoded bytes land in.
json meshoptGltf(const std::vector<Vec3>& pos, const std::vector<std::uint32_t>& idx, bool glbStyle = false) {
  // Allocates the library's upper bound and then shrinks to the bytes actually written. Each
  // vertex is 12 bytes (three floats).
  Bytes vb(meshopt_encodeVertexBufferBound(pos.size(), 12));
  vb.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(vb.data()), vb.size(), pos.data(), pos.size(), 12));
  Bytes ib(meshopt_encodeIndexBufferBound(idx.size(), pos.size()));
  ib.resize(meshopt_encodeIndexBuffer(reinterpret_cast<unsigned char*>(ib.data()), ib.size(), idx.data(), idx.size()));
  Bytes all = vb;
  all.insert(all.end(), ib.begin(), ib.end());
  // Decoded sizes: these fill buffer 1 with vertices first, then indices.
  std::size_t vlen = pos.size() * 12, ilen = idx.size() * 4;
  (void)glbStyle;
  return {
      {"asset", {{"version", "2.0"}}},
      {"extensionsUsed", {"EXT_meshopt_compression"}},
      {"extensionsRequired", {"EXT_meshopt_compression"}},
      {"buffers",
       {{{"byteLength", all.size()}, {"uri", test::dataUri(all)}},
        {{"byteLength", vlen + ilen}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}}},
      {"bufferViews",
       {{{"buffer", 1},
         {"byteLength", vlen},
         {"byteStride", 12},
         {"extensions",
          {{"EXT_meshopt_compression",
            {{"buffer", 0}, {"byteLength", vb.size()}, {"byteStride", 12}, {"count", pos.size()}, {"mode", "ATTRIBUTES"}}}}}},
        {{"buffer", 1},
         {"byteOffset", vlen},
         {"byteLength", ilen},
         {"extensions",
          {{"EXT_meshopt_compression",
            {{"buffer", 0}, {"byteOffset", vb.size()}, {"byteLength", ib.size()}, {"byteStride", 4}, {"count", idx.size()}, {"mode", "TRIANGLES"}}}}}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", pos.size()}, {"type", "VEC3"}},
        {{"bufferView", 1}, {"componentType", 5125}, {"count", idx.size()}, {"type", "SCALAR"}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"scenes", {{{"nodes", {0}}}}},
      {"scene", 0},
  };
}

TEST(Meshopt, FallbackBuffersAreFilledByDecoding) {
  std::vector<Vec3> pos;
  std::vector<std::uint32_t> idx;
  test::grid(5, pos, idx);
  auto r = loadModel(test::toBytes(meshoptGltf(pos, idx).dump()), "m.gltf");
  ASSERT_TRUE(r) << r.error;
  const auto& p = r->meshes[0].primitives[0];
  // Vertex positions must match exactly. Triangles are compared by corners, since the index codec
  // may change which corner comes first.
  EXPECT_EQ(p.positions, pos);
  std::vector<Vec3> corners;  // the encoder may rotate triangles
  for (auto i : idx) corners.push_back(pos[i]);
  expectSameTriangles(p, corners, 0.001f);
}

// Each case breaks one field of an otherwise valid file and checks for a fragment of the expected
// error.
TEST(Meshopt, BadLayoutsAreRefused) {
  std::vector<Vec3> pos;
  std::vector<std::uint32_t> idx;
  test::grid(2, pos, idx);
  struct Case {
    const char* name;
    void (*mutate)(json&);
    const char* error;
  } cases[] = {
      {"unknown mode", [](json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]["mode"] = "BLOBS"; }, "unknown mode"},
      {"odd stride", [](json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]["byteStride"] = 6; }, "invalid stride"},
      {"source out of range", [](json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]["byteLength"] = 1 << 20; },
       "outside its buffer"},
      {"does not fit its view", [](json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]["count"] = 1000; },
       "does not fit"},
      {"truncated stream", [](json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"]["byteLength"] = 3; },
       "corrupt compressed data"},
      {"indices not triangles", [](json& j) { j["bufferViews"][1]["extensions"]["EXT_meshopt_compression"]["count"] = 4; },
       "invalid triangle index layout"},
  };
  for (const auto& c : cases) {
    json j = meshoptGltf(pos, idx);
    c.mutate(j);
    auto r = loadModel(test::toBytes(j.dump()), "m.gltf");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

}  // namespace
}  // namespace q::loaders

namespace q::loaders {
namespace {

TEST(Draco, WriterCompressesAndLoaderReadsBack) {
  ModelData m = test::richModel();
  m.meshes[0].primitives[0].targets.clear();  // morph targets stay uncompressed
  m.meshes[0].weights.clear();
  m.meshes[0].targetNames.clear();
  // Drops the last channel, which drove the morph weights cleared above.
  m.animations[0].channels.pop_back();  // the weights channel
  PrimitiveData big;
  std::vector<std::uint32_t> idx;
  // A second, larger primitive gives compression something to gain on.
  test::grid(8, big.positions, idx);
  big.indices = idx;
  m.meshes[0].primitives.push_back(big);
  WriteOptions o;
  o.draco = true;
  auto file = writeGltf(m, o);
  ASSERT_TRUE(file) << file.error;
  auto plain = writeGltf(m);
  // Compression must make the file smaller than the uncompressed write.
  EXPECT_LT(file->size(), plain->size());
  auto json = test::toString(*file);
  // The writer must mark the extension as required, not just used.
  EXPECT_NE(json.find("\"extensionsRequired\":[\"KHR_draco_mesh_compression\"]"), std::string::npos);

  auto r = loadModel(*file, "d.glb");
  ASSERT_TRUE(r) << r.error;
  // Both primitives must round-trip as the same set of triangles.
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& in = m.meshes[0].primitives[k];
    const auto& out = r->meshes[0].primitives[k];
    std::vector<Vec3> corners;
    for (auto i : in.indices) corners.push_back(in.positions[i]);
    expectSameTriangles(out, corners, 0.01f);
  }
  const auto& out = r->meshes[0].primitives[0];
  // Joints and UVs must survive one per vertex through Draco.
  ASSERT_EQ(out.joints.size(), out.positions.size());
  ASSERT_EQ(out.uvs.size(), out.positions.size());
  // Each vertex keeps its joints and its weights together.
  for (std::size_t v = 0; v < out.positions.size(); ++v) {
    bool found = false;
    // Vertices may be reordered, so each decoded vertex is matched back to the source's first four
    // vertices by x and y within 0.01.
    for (std::size_t w = 0; w < 4; ++w) {
      const auto& p = m.meshes[0].primitives[0].positions[w];
      if (std::fabs(p[0] - out.positions[v][0]) < 0.01f && std::fabs(p[1] - out.positions[v][1]) < 0.01f) {
        EXPECT_EQ(out.joints[v], m.meshes[0].primitives[0].joints[w]);
        EXPECT_NEAR(out.weights[v][0], m.meshes[0].primitives[0].weights[w][0], 0.01f);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace q::loaders
