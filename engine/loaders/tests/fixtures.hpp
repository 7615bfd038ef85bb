// Small models built in code, written with our writer where a file is needed.
#pragma once
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/loaders/loaders.hpp"

namespace q::loaders::test {

// Copies exactly s.size() chars as bytes, so zero chars inside the view are kept and an empty view
// gives empty Bytes.
inline Bytes toBytes(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}
// Inverse of toBytes: it builds a string of exactly b.size() chars, so binary data with zero bytes
// survives. The tests use it to parse the writer's JSON output.
inline std::string toString(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// RGBA, 4 bytes per pixel, row by row, so pixel (x, y) starts at (y * w + x) * 4. Red is 255 where
// x + y is odd, green is x * 40 and blue is y * 40; pixel (1, 0) is {255, 40, 0, 255}. From 7 on,
// green and blue wrap modulo 256, so 7 * 40 = 280 becomes 24.
inline ImageData checkerImage(int w = 2, int h = 2) {
  ImageData img;
  img.name = "checker";
  img.width = w;
  img.height = h;
  img.channels = 4;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t v = (x + y) % 2 ? 255 : 0;
      img.pixels.insert(img.pixels.end(), {v, std::uint8_t(x * 40), std::uint8_t(y * 40), 255});
    }
  return img;
}

// A quad (two triangles) on a node under a root, with a material, a texture,
// a morph target, a two-joint skin and an animation over all four paths.
inline ModelData richModel() {
  ModelData m;
  m.name = "scene";
  m.images.push_back(checkerImage());
  MaterialData mat;
  mat.name = "paint";
  mat.baseColorFactor = {0.5f, 0.25f, 1.0f, 1.0f};
  mat.metallicFactor = 0.2f;
  mat.roughnessFactor = 0.7f;
  mat.emissiveFactor = {0.1f, 0.2f, 0.3f};
  mat.alphaMode = AlphaMode::Mask;
  mat.alphaCutoff = 0.3f;
  mat.doubleSided = true;
  // Both texture slots use image 0, the checker pushed above. The round-trip test expects srgb on
  // that image because of this base-colour use.
  mat.baseColorTexture.image = 0;
  mat.baseColorTexture.sampler.wrapS = WrapMode::ClampToEdge;
  mat.baseColorTexture.sampler.wrapT = WrapMode::MirroredRepeat;
  mat.baseColorTexture.sampler.minFilter = FilterMode::Nearest;
  // In aggregate order, offset {0.5, 0.25} comes first and scale {2, 3} third. The round-trip test
  // reads back offset[0] = 0.5 and scale[1] = 3.
  mat.baseColorTexture.transform = TextureTransform{{0.5f, 0.25f}, 0.1f, {2, 3}, -1};
  mat.normalTexture.image = 0;
  mat.normalTexture.scale = 0.5f;
  m.materials.push_back(mat);

  PrimitiveData p;
  // Four corners of the unit square. Every per-vertex array below has four entries to match, and
  // the writer refuses a primitive where one is shorter.
  p.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  p.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  p.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  p.uv2 = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}};
  p.colors = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 0.5f}};
  p.tangents = {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, -1}, {1, 0, 0, 1}};
  // Joint values index skin.joints, which has two entries; they are not node indices. Each weight
  // row sums to 1.
  p.joints = {{0, 1, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  p.weights = {{0.5f, 0.5f, 0, 0}, {0.75f, 0.25f, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  p.indices = {0, 1, 2, 0, 2, 3};
  p.material = 0;
  MorphTargetData t;
  // The one morph target raises vertices 0 and 1 by 1 in z. The mesh keeps one default weight and
  // one name per target.
  t.positions = {{0, 0, 1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}};
  p.targets.push_back(t);
  MeshData mesh;
  mesh.name = "quad";
  mesh.weights = {0.25f};
  mesh.targetNames = {"bulge"};
  mesh.primitives.push_back(p);
  m.meshes.push_back(mesh);

  NodeData root;
  root.name = "root";
  root.translation = {1, 2, 3};
  // These are indices into m.nodes as assigned below. Node 0 parents nodes 1 and 2 and is the only
  // scene root; the hostile cases rely on this when they add cycles, second parents or extra
  // roots.
  root.children = {1, 2};
  root.extrasJson = R"({"tag":"hello","n":3})";
  NodeData quad;
  quad.name = "quadNode";
  quad.mesh = 0;
  quad.skin = 0;
  quad.rotation = {0, 0.7071068f, 0, 0.7071068f};
  NodeData bone;
  bone.name = "bone";
  bone.scale = {2, 2, 2};
  bone.camera = 0;
  bone.light = 0;
  m.nodes = {root, quad, bone};
  m.sceneRoots = {0};

  SkinData skin;
  skin.joints = {0, 2};
  Mat4 ibm = kIdentity;
  // One element differs from identity, so the two inverse bind matrices can be told apart after a
  // round trip.
  ibm[12] = -1;
  skin.inverseBindMatrices = {kIdentity, ibm};
  m.skins.push_back(skin);

  CameraData cam;
  cam.name = "eye";
  cam.yfov = 0.9f;
  cam.znear = 0.1f;
  cam.zfar = 100;
  m.cameras.push_back(cam);
  LightData light;
  light.name = "lamp";
  light.type = LightData::Type::Spot;
  light.color = {1, 0.5f, 0};
  light.intensity = 3;
  m.lights.push_back(light);

  AnimationClip clip;
  clip.name = "wave";
  // Values hold keys × components numbers, or three times that for CubicSpline. That gives
  // translation 2 × 3 = 6, rotation 2 × 4 = 8, scale 2 × 3 × 3 = 18 and weights 2 × 1 = 2. The
  // weights channel targets node 1, which carries the morphed mesh.
  AnimationChannel tr{2, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {0, 0, 0, 0, 2, 0}};
  AnimationChannel rot{2, AnimationPath::Rotation, Interpolation::Step, 4, {0, 0.5f}, {0, 0, 0, 1, 0, 1, 0, 0}};
  AnimationChannel sc{2, AnimationPath::Scale, Interpolation::CubicSpline, 3, {0, 2},
                      {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0}};
  AnimationChannel w{1, AnimationPath::Weights, Interpolation::Linear, 1, {0, 1}, {0, 1}};
  clip.channels = {tr, rot, sc, w};
  clip.duration = 2;
  m.animations.push_back(clip);
  return m;
}

// Turns a writer failure into an exception carrying its error text, so fixtures can be built
// inline. The default output is binary GLB.
inline Bytes writeOrDie(const ModelData& m, GltfFormat f = GltfFormat::Binary) {
  WriteOptions o;
  o.format = f;
  auto r = writeGltf(m, o);
  if (!r) throw std::runtime_error(r.error);
  return *r;
}

}  // namespace q::loaders::test

namespace q::loaders::test {

// Takes three input bytes at a time into a 24-bit value and emits four 6-bit slices, high slice
// first. Missing trailing bytes become '=': 4 input bytes give 8 chars, the last two '='.
inline std::string base64(std::span<const std::byte> in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= std::uint32_t(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? tbl[v & 63] : '=';
  }
  return out;
}

inline std::string dataUri(std::span<const std::byte> in) { return "data:application/octet-stream;base64," + base64(in); }

// A grid of (n+1)^2 vertices and 2n^2 triangles in the XY plane.
inline void grid(int n, std::vector<Vec3>& pos, std::vector<std::uint32_t>& idx) {
  // Appends without clearing, and the indices start at 0, so pos should be empty on entry. z is (x
  // * y) % 3, so vertex (2, 2) sits at z = 1.
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) pos.push_back({float(x), float(y), float((x * y) % 3)});
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Vertices are row-major with n + 1 per row: a is a cell's lower-left, b its right
      // neighbour, c the one above and d the diagonal. For n = 2 and cell (1, 0): a=1, b=2, c=4,
      // d=5, giving triangles 1-2-5 and 1-5-4.
      std::uint32_t a = std::uint32_t(y * (n + 1) + x), b = a + 1, c = a + std::uint32_t(n + 1), d = c + 1;
      idx.insert(idx.end(), {a, b, d, a, d, c});
    }
}

}  // namespace q::loaders::test

namespace q::loaders::test {

// Packs JSON text and a BIN chunk into a GLB container.
inline Bytes makeGlb(const std::string& jsonText, const Bytes& bin) {
  // Both chunks are padded to multiples of 4 bytes, JSON with spaces and BIN with zeros. The
  // lengths written below are the padded sizes.
  std::string js = jsonText;
  while (js.size() % 4) js.push_back(' ');
  Bytes b = bin;
  while (b.size() % 4) b.push_back(std::byte{0});
  Bytes out;
  // Writes v little-endian, low byte first.
  auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(std::byte((v >> (8 * k)) & 0xff));
  };
  for (char c : std::string_view("glTF")) out.push_back(std::byte(c));
  u32(2);
  // Total = 12-byte header + 8-byte JSON chunk header + JSON, plus 8 + BIN when there is a BIN
  // chunk. For 10 JSON bytes (padded to 12) and 5 BIN bytes (padded to 8): 12 + 8 + 12 + 8 + 8 =
  // 48.
  u32(std::uint32_t(12 + 8 + js.size() + (b.empty() ? 0 : 8 + b.size())));
  u32(std::uint32_t(js.size()));
  u32(0x4E4F534A);
  for (char c : js) out.push_back(std::byte(c));
  // With empty bin, no BIN chunk is written at all, matching the length computed above.
  if (!b.empty()) {
    u32(std::uint32_t(b.size()));
    u32(0x004E4942);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace q::loaders::test
