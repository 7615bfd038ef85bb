// Pictures of uploaded 3D models: drawn after the upload's answer from the
// file the service stored, or left out with a warning when the file is bad.
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/loaders/loaders.hpp"
#include "server/model_previews.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

namespace ld = q::loaders;

// Copies the writer's bytes into a std::string by explicit length, so zero bytes inside a binary
// glTF are kept rather than ending the string.
std::string str(const ld::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A cube of side 2 round the origin. The faces towards +x, +y and +z (the
// ones a viewer above the front-right corner sees) take `nearColour`, the
// others `farColour`; wound counter-clockwise seen from outside.
ld::ModelData cube(ld::Vec4 nearColour, ld::Vec4 farColour, bool doubleSided) {
  // Material 0 takes nearColour and material 1 takes farColour; each face below picks one of them
  // by the sign of its normal.
  ld::ModelData m;
  for (auto colour : {nearColour, farColour}) {
    ld::MaterialData mat;
    mat.baseColorFactor = colour;
    mat.doubleSided = doubleSided;
    m.materials.push_back(mat);
  }
  ld::MeshData mesh;
  // Each of the six faces is built from a unit normal n and two edge directions u and v, ordered
  // so that u × v equals n. For example, axis 0 with sign +1 gives n=(1,0,0), u=(0,1,0),
  // v=(0,0,1). With sign −1, u and v swap, giving u=(0,0,1), v=(0,1,0), so u × v is (−1,0,0) and
  // the winding stays counter-clockwise from outside.
  for (int axis = 0; axis < 3; ++axis) {
    for (int sign : {1, -1}) {
      ld::Vec3 n{}, u{}, v{};
      n[axis] = float(sign);
      u[(axis + (sign > 0 ? 1 : 2)) % 3] = 1;
      v[(axis + (sign > 0 ? 2 : 1)) % 3] = 1;
      ld::PrimitiveData p;
      // The corners n ± u ± v are taken in the order (−1,−1), (1,−1), (1,1), (−1,1), which runs
      // round the square. The indices 0,1,2 and 0,2,3 therefore split it into two triangles with
      // the same winding.
      for (auto [a, b] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
        p.positions.push_back({n[0] + a * u[0] + b * v[0], n[1] + a * u[1] + b * v[1], n[2] + a * u[2] + b * v[2]});
      }
      p.indices = {0, 1, 2, 0, 2, 3};
      p.material = sign > 0 ? 0 : 1;
      mesh.primitives.push_back(p);
    }
  }
  m.meshes.push_back(mesh);
  // A single node holds mesh 0 and is the only scene root, so the whole cube is drawn once,
  // untransformed.
  m.nodes.push_back({});
  m.nodes[0].mesh = 0;
  m.sceneRoots = {0};
  return m;
}

std::string gltf(const ld::ModelData& m, ld::GltfFormat format) {
  ld::WriteOptions options;
  options.format = format;
  auto bytes = ld::writeGltf(m, options);
  // A write failure is recorded but not fatal; the empty string returned then makes the upload's
  // later checks fail for that case alone.
  EXPECT_TRUE(bytes.ok()) << bytes.error;
  return bytes ? str(*bytes) : std::string();
}

struct Picture {
  ld::ImageData img;
  // Rows are packed RGBA with no padding: pixel (x,y) starts at byte (y·width + x)·4. For example,
  // (1,1) in a 128-wide image starts at byte 516. This relies on decode asking for 4 channels.
  const std::uint8_t* at(int x, int y) const { return &img.pixels[(std::size_t(y) * img.width + x) * 4]; }
  bool opaque(int x, int y) const { return at(x, y)[3] == 255; }
  // True when channel c (0 red, 1 green, 2 blue) clearly outweighs the others.
  bool dominant(int x, int y, int c) const {
    auto p = at(x, y);
    // The margin is 40 on the 0–255 scale: (200,100,50) counts as red-dominant because 200 > 140
    // and 200 > 90, while (200,170,50) does not.
    return p[c] > p[(c + 1) % 3] + 40 && p[c] > p[(c + 2) % 3] + 40;
  }
};

Picture decode(const std::string& png) {
  auto p = reinterpret_cast<const std::byte*>(png.data());
  ld::ImageOptions options;
  options.desiredChannels = 4;
  auto img = ld::loadImage(std::span(p, png.size()), "image/png", options);
  EXPECT_TRUE(img.ok()) << img.error;
  // On a failed decode the picture is empty with width 0, so the callers' size assertions stop
  // before at() reads any pixels.
  return {img ? std::move(*img) : ld::ImageData{}};
}

class ModelPreviewsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Keeps only Warn and above, one per line. The text is guarded by m because warnedAbout reads
    // it while the service may still be logging.
    sink = q::log::addSink([this](q::log::Level level, std::string_view text) {
      std::lock_guard lock(m);
      if (level >= q::log::Level::Warn) warnings.append(text).append("\n");
    });
  }
  void TearDown() override {
    // The sink captures this, so it is removed before the base teardown and the fixture's own
    // destruction.
    q::log::removeSink(sink);
    ServiceTest::TearDown();
  }

  Json attachmentsOf(Client& c, const std::string& id, std::size_t want) {
    Json list;
    // Previews are attached after the upload has answered, so the item is polled up to 400 times
    // at 25 ms each, about 10 s. The last list is returned even when short, so the caller's size
    // check reports the shortfall.
    for (int i = 0; i < 400; ++i) {
      list = c.get("item/" + id).data().value("attachments", Json::array());
      if (list.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return list;
  }

  // Polls on the same schedule for a warning whose text contains the item id, since bad models are
  // reported asynchronously after the upload succeeds.
  bool warnedAbout(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(m);
        if (warnings.find(id) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Handle returned by addSink, needed to remove the sink in TearDown.
  int sink = 0;
  std::mutex m;
  std::string warnings;
};

TEST_F(ModelPreviewsTest, ModelUploadsGetSquarePicturesOfTheModel) {
  auto a = account("alice");
  auto& c = *a.client;
  const ld::Vec4 red{0.9f, 0.05f, 0.02f, 1};
  // A square pyramid: four sloped triangles up to an apex at z=1, plus a base quad.
  const std::string obj =
      "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nv 0 0 1\n"
      "f 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\nf 1 4 3 2\n";
  // White material, blue texture: the texture gives the colour.
  ld::ModelData textured = cube({1, 1, 1, 1}, {1, 1, 1, 1}, false);
  ld::ImageData blue;
  blue.width = blue.height = 2;
  blue.channels = 4;
  // A 2×2 texture in which every pixel is the same blue, so any UV lookup gives blue.
  for (int i = 0; i < 4; ++i) blue.pixels.insert(blue.pixels.end(), {20, 40, 230, 255});
  textured.images.push_back(blue);
  // Both materials sample image 0, so near and far faces alike take the texture's blue over their
  // white factor.
  for (auto& mat : textured.materials) mat.baseColorTexture.image = 0;
  for (auto& prim : textured.meshes[0].primitives) prim.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  struct Case {
    const char* file;
    std::string content;
    const char* contentType;
    int colour;  // the dominant channel at the centre; -1: the OBJ loader's own grey
  };
  // The colour field is a channel index checked at the centre of each picture: 0 for red, 2 for
  // blue, and −1 to skip the check.
  for (const Case& k : {Case{"binary.glb", gltf(cube(red, red, false), ld::GltfFormat::Binary), "application/octet-stream", 0},
                        Case{"text.gltf", gltf(cube(red, red, false), ld::GltfFormat::Json), "application/octet-stream", 0},
                        Case{"textured.glb", gltf(textured, ld::GltfFormat::Binary), "model/gltf-binary", 2},
                        Case{"pyramid.obj", obj, "model/obj", -1}}) {
    SCOPED_TRACE(k.file);
    auto up = c.upload("item/uploadAndCreate/" + a.home, k.file, k.content, k.contentType);
    ASSERT_EQ(up.status, 200) << up.body;
    std::string id = up.data();
    // Six attachments are awaited before any picture is fetched.
    ASSERT_EQ(attachmentsOf(c, id, 6).size(), 6u);
    for (auto [path, size] : {std::pair{"item/thumbnail/" + id + "/32", 32},
                              {"item/thumbnail/" + id + "/128", 128},
                              {"item/attachment/" + id + "/preview/360", 360},
                              {"item/attachment/" + id + "/preview/1080", 1080}}) {
      SCOPED_TRACE(path);
      auto r = c.get(path);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "image/png");
      Picture pic = decode(r.body);
      ASSERT_EQ(pic.img.width, size);
      ASSERT_EQ(pic.img.height, size);
      // The model covers the centre, while points one pixel in from two opposite corners stay
      // fully transparent, so the model does not fill the square. For example, at size 32 these
      // are (1,1) and (30,30).
      EXPECT_TRUE(pic.opaque(size / 2, size / 2));
      if (k.colour >= 0) {
        EXPECT_TRUE(pic.dominant(size / 2, size / 2, k.colour));
      }
      EXPECT_EQ(pic.at(1, 1)[3], 0);
      EXPECT_EQ(pic.at(size - 2, size - 2)[3], 0);
    }
  }
}

// Only the faces towards the viewer show: the hidden ones are either
// culled or painted over, and the light tells the visible sides apart.
TEST_F(ModelPreviewsTest, HiddenFacesStayHiddenAndSidesAreShaded) {
  auto a = account("alice");
  auto& c = *a.client;
  for (bool doubleSided : {false, true}) {
    SCOPED_TRACE(doubleSided ? "double-sided" : "single-sided");
    // Near faces are green and far faces red, so any red pixel that shows would be a face that
    // should be hidden.
    std::string model = gltf(cube({0.05f, 0.9f, 0.05f, 1}, {0.9f, 0.05f, 0.05f, 1}, doubleSided), ld::GltfFormat::Binary);
    std::string id = c.upload("item/uploadAndCreate/" + a.home, doubleSided ? "two.glb" : "one.glb", model).data();
    ASSERT_EQ(attachmentsOf(c, id, 6).size(), 6u);
    Picture pic = decode(c.get("item/attachment/" + id + "/preview/360").body);
    ASSERT_EQ(pic.img.width, 360);
    std::size_t opaque = 0, green = 0, red = 0;
    std::map<int, std::size_t> shades;
    for (int y = 0; y < 360; ++y) {
      for (int x = 0; x < 360; ++x) {
        if (!pic.opaque(x, y)) continue;
        ++opaque;
        green += pic.dominant(x, y, 1);
        red += pic.dominant(x, y, 0);
        // Opaque pixels are bucketed by green value in steps of 8, so green 200 lands in bucket
        // 25; each lit side is expected to fall into its own bucket.
        ++shades[pic.at(x, y)[1] / 8];
      }
    }
    // Coverage must exceed a quarter of the picture, 32,400 of its 129,600 pixels.
    EXPECT_GT(opaque, 360u * 360u / 4);
    // Over 90% green and under 1% red must hold in both modes: single-sided back faces are culled,
    // and double-sided ones are drawn over by nearer faces.
    EXPECT_GT(green, opaque * 9 / 10);
    EXPECT_LT(red, opaque / 100);
    std::size_t sides = 0;
    // A bucket counts as a side only if it holds more than a tenth of the opaque pixels; exactly
    // three such buckets means the three visible faces are each shaded differently.
    for (auto& [shade, count] : shades) sides += count > opaque / 10;
    EXPECT_EQ(sides, 3u);
  }
}

TEST_F(ModelPreviewsTest, BrokenModelsGetNoPicturesAndTheServiceKeepsAnswering) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string glb = gltf(cube({1, 1, 1, 1}, {1, 1, 1, 1}, false), ld::GltfFormat::Binary);
  std::string json = gltf(cube({1, 1, 1, 1}, {1, 1, 1, 1}, false), ld::GltfFormat::Json);
  std::string badIndex = json;
  auto material = badIndex.find("\"material\":0");
  ASSERT_NE(material, std::string::npos);
  // Replaces the 12-character text "material":0 at its first match so that a primitive names
  // material 9, while the cube has only two materials.
  badIndex.replace(material, 12, "\"material\":9");
  ld::ModelData far = cube({1, 1, 1, 1}, {1, 1, 1, 1}, false);
  // A scale of 1e30 stretches the model's bounds far beyond the ordinary range of a float.
  far.nodes[0].scale = {1e30f, 1e30f, 1e30f};
  struct Case {
    const char* file;
    std::string content;
  };
  for (const Case& k : {Case{"truncated.glb", glb.substr(0, glb.size() / 2)},
                        Case{"far-away.glb", gltf(far, ld::GltfFormat::Binary)},
                        Case{"garbage.glb", std::string(4096, '\x7f')},
                        Case{"not-json.gltf", "{\"asset\": {\"version\": \"2.0\""},
                        Case{"bad-index.gltf", badIndex},
                        Case{"points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"},
                        Case{"empty.ply", ""}}) {
    SCOPED_TRACE(k.file);
    auto up = c.upload("item/uploadAndCreate/" + a.home, k.file, k.content);
    // Every broken file is still accepted; failures appear only as a warning and as missing
    // pictures.
    ASSERT_EQ(up.status, 200) << up.body;
    std::string id = up.data();
    EXPECT_TRUE(warnedAbout(id));
    EXPECT_EQ(c.get("item/" + id).data().value("attachments", Json::array()).size(), 0u);
    EXPECT_EQ(c.get("item/thumbnail/" + id + "/128").status, 404);
    // The stored original must come back byte for byte even though no pictures could be made from
    // it.
    EXPECT_EQ(c.get("item/download/" + id).body, k.content);
  }
  // A later unrelated request still succeeds after all the failed previews.
  EXPECT_EQ(c.get("auth/me").status, 200);
}

// The bounds a worker keeps to, on the renderer itself with small limits.
TEST(ModelPreviewLimits, BigModelsAreThinnedAndCostlyOnesRefused) {
  q::testing::ScratchDir scratch("server", "model-limits");
  const fs::path& dir = scratch.path();
  // A 100 x 100 grid of quads in the ground plane: 20,000 triangles.
  ld::ModelData m;
  ld::PrimitiveData p;
  const int n = 100;
  // The grid has (n+1)² = 10,201 vertices spanning −1 to 1 in x and z at y = 0.
  for (int z = 0; z <= n; ++z) {
    for (int x = 0; x <= n; ++x) p.positions.push_back({float(x) / n * 2 - 1, 0, float(z) / n * 2 - 1});
  }
  for (std::uint32_t z = 0; z < n; ++z) {
    for (std::uint32_t x = 0; x < n; ++x) {
      // i is the quad's lower-left vertex. For x=0, z=0 the two triangles are (0,101,1) and
      // (1,101,102), so each quad adds 2 triangles, 20,000 in all.
      std::uint32_t i = z * (n + 1) + x;
      p.indices.insert(p.indices.end(), {i, i + n + 1, i + 1, i + 1, i + n + 1, i + n + 2});
    }
  }
  m.meshes.push_back({"grid", {p}, {}, {}});
  fs::path file = dir / "grid.glb";
  std::ofstream(file, std::ios::binary) << gltf(m, ld::GltfFormat::Binary);

  std::string why;
  q::server::ModelPreviewLimits thin;
  thin.maxTriangles = 500;
  // The limit of 500 triangles is a fortieth of the grid's count, so the model must be thinned
  // rather than refused.
  auto images = q::server::makeModelImages(file, "glb", true, false, &why, thin);
  ASSERT_EQ(images.size(), 3u) << why;
  Picture pic = decode(images[0].png);
  ASSERT_EQ(pic.img.width, 128);
  // The thinned triangles still spread over the whole grid.
  int left = 128, right = -1;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      if (pic.at(x, y)[3] > 0) left = std::min(left, x), right = std::max(right, x);
    }
  }
  EXPECT_LT(left, 20);
  EXPECT_GT(right, 108);

  // Far more than the free memory a child inherits from the test's heap
  // (the limit counts only new address space); sparse, so nothing is written.
  fs::path big = dir / "big.glb";
  // The comma expression first creates the empty file through a temporary ofstream, then yields
  // the path; the file is extended to 512 MiB, since 512 << 20 is 536,870,912 bytes.
  fs::resize_file((std::ofstream(big), big), 512u << 20);
  struct Case {
    const char* name;
    fs::path file;
    q::server::ModelPreviewLimits limits;
    const char* error;
  };
  q::server::ModelPreviewLimits small, slow, tight;
  small.maxFileBytes = 1000;
  // Zero time allowed, so even the small grid runs out of time.
  slow.maxTime = std::chrono::milliseconds(0);
  tight.maxMemoryBytes = 1 << 20;
  // The file limit is raised to 1 GiB so the 512 MiB file passes the size check and reaches the 1
  // MiB memory limit.
  tight.maxFileBytes = 1u << 30;
  for (const Case& k : {Case{"file too large", file, small, "too large"}, Case{"out of time", file, slow, "too long"},
                        Case{"out of memory", big, tight, "memory"}}) {
    why.clear();
    // Each refusal must give no images and a reason containing the case's key phrase.
    EXPECT_TRUE(q::server::makeModelImages(k.file, "glb", true, true, &why, k.limits).empty()) << k.name;
    EXPECT_NE(why.find(k.error), std::string::npos) << k.name << ": " << why;
  }
}

TEST(ModelPreviewFormats, ContentTypeFirstThenFileName) {
  struct Case {
    const char* mime;
    const char* file;
    const char* format;
  };
  // A model content type wins over the file name: x.bin with model/gltf-binary gives glb. For
  // octet-stream or an empty type the extension decides, case-insensitively, taking the last one,
  // and parameters after ';' are ignored. A non-model type, an unknown extension, or a name with
  // no dot gives an empty format.
  for (const Case& k : {Case{"model/gltf-binary", "x.bin", "glb"}, Case{"application/octet-stream", "Ship.GLTF", "gltf"},
                        Case{"model/obj; charset=utf-8", "x", "obj"}, Case{"", "a.b.fbx", "fbx"},
                        Case{"image/png", "x.glb", ""}, Case{"application/octet-stream", "x.usdz", ""},
                        Case{"application/octet-stream", "glb", ""}}) {
    EXPECT_EQ(q::server::modelFormat(k.mime, k.file), k.format) << k.mime << " " << k.file;
  }
}

}  // namespace
}  // namespace qt
