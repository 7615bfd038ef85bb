// Plain data that the loaders produce and the renderer, the importer and the
// animation mixer consume. No GPU objects, no library types: only vectors of
// floats and indices, so a model can be decoded on a worker thread and handed
// to the loop thread by value.
//
// Conventions (glTF's, whatever the source format):
// - right-handed, +Y up, metres; quaternions are (x, y, z, w);
// - matrices are column-major 4x4 (element [col * 4 + row]);
// - index fields (material, mesh, image, node, ...) are positions in the
//   ModelData's vectors, -1 for "none"; the loaders guarantee every index they
//   emit is in range, so consumers need not re-check;
// - images are stored top row first unless the caller asked for a flip.
//
// This header only grows: fields are added, never renamed or removed.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q::loaders {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Quat = std::array<float, 4>;   // x, y, z, w
using Mat4 = std::array<float, 16>;  // column-major

inline constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// ---------------------------------------------------------------------------
// Results and options

// A value or a clear error text; loaders never throw across their boundary.
template <class T>
struct LoadResult {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }

  static LoadResult success(T v) { return LoadResult{std::move(v), {}}; }
  static LoadResult failure(std::string message) { return LoadResult{std::nullopt, std::move(message)}; }
};

using Bytes = std::vector<std::byte>;

// Resolves a relative URI found inside a model (external .bin buffers,
// texture files) to its bytes. The loaders never open files themselves: the
// caller decides what a URI may reach (an item's attachments, a folder).
// data: URIs are decoded by the loaders and never reach the resolver.
using UriResolver = std::function<LoadResult<Bytes>(std::string_view uri)>;

// Upper bounds that hostile files hit before any allocation or read.
struct LoadLimits {
  std::uint32_t maxImageDimension = 16384;                 // width and height each
  std::uint64_t maxImagePixels = 8192ull * 8192ull;        // width * height (a 16384x4096 panorama fits)
  std::uint64_t maxBufferBytes = 1ull << 30;               // one buffer or file
  std::uint64_t maxTotalBytes = 2ull << 30;                // all decoded vertex data
  std::uint32_t maxElementCount = 1u << 27;                // items per accessor
  std::uint32_t maxNodeDepth = 256;                        // hierarchy nesting
  // Pixels per byte of an encoded image above which a JPEG or HDR file is
  // refused (real files stay far below; a tiny file claiming a huge size
  // would otherwise be decoded from padding), checked only past this size.
  std::uint64_t maxPixelsPerByte = 4096;
  std::uint64_t minPixelsWithoutRatioCheck = 1u << 20;
};

struct ImageOptions {
  bool flipY = false;         // store the bottom row first (GL upload order)
  int desiredChannels = 0;    // 0: as stored; 1..4: convert
  bool srgb = false;          // marks the result; pixels are not converted
  LoadLimits limits;
};

struct LoadOptions {
  UriResolver resolveUri;     // empty: any external URI is an error
  bool decodeImages = true;   // false: keep only the encoded bytes of images
  bool flipImagesY = false;
  LoadLimits limits;
};

// ---------------------------------------------------------------------------
// Images

struct ImageData {
  std::string name;
  std::string mimeType;                // "image/png", "image/jpeg", ...
  int width = 0;
  int height = 0;
  int channels = 0;                    // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;    // 8-bit images: width*height*channels
  std::vector<float> pixelsFloat;      // float images (HDR): width*height*channels
  bool srgb = false;                   // colour data (base colour, emissive)
  Bytes encoded;                       // the file's bytes when kept (writer reuses them)
  std::string uri;                     // a missing external image's reference: a written copy keeps it

  bool isFloat() const { return !pixelsFloat.empty(); }
  bool decoded() const { return !pixels.empty() || !pixelsFloat.empty(); }
};

// ---------------------------------------------------------------------------
// Materials

enum class WrapMode : std::uint8_t { Repeat, ClampToEdge, MirroredRepeat };
enum class FilterMode : std::uint8_t {
  Nearest,
  Linear,
  NearestMipmapNearest,
  LinearMipmapNearest,
  NearestMipmapLinear,
  LinearMipmapLinear,
};

struct SamplerData {
  WrapMode wrapS = WrapMode::Repeat;
  WrapMode wrapT = WrapMode::Repeat;
  FilterMode magFilter = FilterMode::Linear;
  FilterMode minFilter = FilterMode::LinearMipmapLinear;
  float anisotropy = 1.0f;
};

// KHR_texture_transform: uv' = T(offset) * R(rotation) * S(scale) * uv.
struct TextureTransform {
  Vec2 offset{0, 0};
  float rotation = 0;  // radians
  Vec2 scale{1, 1};
  int texCoord = -1;   // overrides TextureRef::texCoord when >= 0
};

struct TextureRef {
  int image = -1;      // into ModelData::images
  int texCoord = 0;    // 0 = uvs, 1 = uv2
  float scale = 1.0f;  // normal map scale, or occlusion strength
  SamplerData sampler;
  std::optional<TextureTransform> transform;

  bool valid() const { return image >= 0; }
};

enum class AlphaMode : std::uint8_t { Opaque, Mask, Blend };

struct MaterialData {
  std::string name;
  Vec4 baseColorFactor{1, 1, 1, 1};   // linear
  float metallicFactor = 1;
  float roughnessFactor = 1;
  Vec3 emissiveFactor{0, 0, 0};
  float emissiveStrength = 1;         // KHR_materials_emissive_strength
  AlphaMode alphaMode = AlphaMode::Opaque;
  float alphaCutoff = 0.5f;
  bool doubleSided = false;
  bool unlit = false;                 // KHR_materials_unlit
  TextureRef baseColorTexture;        // sRGB
  TextureRef metallicRoughnessTexture;// B = metalness, G = roughness
  TextureRef normalTexture;
  TextureRef occlusionTexture;        // R
  TextureRef emissiveTexture;         // sRGB
};

// ---------------------------------------------------------------------------
// Geometry

enum class PrimitiveMode : std::uint8_t {
  Points = 0,
  Lines = 1,
  LineLoop = 2,
  LineStrip = 3,
  Triangles = 4,
  TriangleStrip = 5,
  TriangleFan = 6,
};

// Deltas added to the base attributes, scaled by the morph weight.
struct MorphTargetData {
  std::vector<Vec3> positions;  // empty or vertexCount
  std::vector<Vec3> normals;
  std::vector<Vec3> tangents;
};

// One draw's worth of vertices. Every non-empty attribute has exactly
// positions.size() entries; indices are all < positions.size(); an empty
// index list means non-indexed drawing.
struct PrimitiveData {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;
  std::vector<Vec4> tangents;          // w = handedness
  std::vector<Vec2> uvs;
  std::vector<Vec2> uv2;
  std::vector<Vec4> colors;            // linear RGBA
  std::vector<std::array<std::uint16_t, 4>> joints;  // into the node's SkinData::joints
  std::vector<Vec4> weights;
  std::vector<std::uint32_t> indices;
  std::vector<MorphTargetData> targets;
  int material = -1;                   // into ModelData::materials
  PrimitiveMode mode = PrimitiveMode::Triangles;

  std::size_t vertexCount() const { return positions.size(); }
};

struct MeshData {
  std::string name;
  std::vector<PrimitiveData> primitives;
  std::vector<float> weights;          // default morph weights
  std::vector<std::string> targetNames;
};

// ---------------------------------------------------------------------------
// Scene

struct CameraData {
  enum class Type : std::uint8_t { Perspective, Orthographic };
  std::string name;
  Type type = Type::Perspective;
  float yfov = 0.8f;        // radians
  float aspectRatio = 0;    // 0: use the viewport's
  float znear = 0.01f;
  float zfar = 0;           // 0: infinite (perspective only)
  float xmag = 1, ymag = 1; // orthographic half extents
};

// KHR_lights_punctual.
struct LightData {
  enum class Type : std::uint8_t { Directional, Point, Spot };
  std::string name;
  Type type = Type::Point;
  Vec3 color{1, 1, 1};
  float intensity = 1;      // candela (point, spot) or lux (directional)
  float range = 0;          // 0: infinite
  float innerConeAngle = 0;
  float outerConeAngle = 0.7853982f;
};

struct NodeData {
  std::string name;
  Vec3 translation{0, 0, 0};
  Quat rotation{0, 0, 0, 1};
  Vec3 scale{1, 1, 1};
  int mesh = -1;
  int skin = -1;
  int camera = -1;
  int light = -1;
  std::vector<int> children;
  std::vector<float> weights;   // morph weights overriding the mesh's
  std::string extrasJson;       // the node's "extras", as JSON text ("" when none)
};

struct SkinData {
  std::string name;
  std::vector<int> joints;             // node indices
  std::vector<Mat4> inverseBindMatrices;  // one per joint (identity when absent)
  int skeleton = -1;
};

// ---------------------------------------------------------------------------
// Animation

enum class AnimationPath : std::uint8_t { Translation, Rotation, Scale, Weights };
enum class Interpolation : std::uint8_t { Step, Linear, CubicSpline };

// Keyframes of one property of one node. values holds `components` floats per
// key (3 translation/scale, 4 rotation, morph target count for weights); with
// CubicSpline each key holds in-tangent, value, out-tangent in that order.
struct AnimationChannel {
  int node = -1;
  AnimationPath path = AnimationPath::Translation;
  Interpolation interpolation = Interpolation::Linear;
  int components = 3;
  std::vector<float> times;   // seconds, non-decreasing
  std::vector<float> values;
};

struct AnimationClip {
  std::string name;
  std::vector<AnimationChannel> channels;
  float duration = 0;         // the latest key time over all channels
};

// ---------------------------------------------------------------------------
// A whole model

struct ModelData {
  std::string name;
  std::vector<ImageData> images;
  std::vector<MaterialData> materials;
  std::vector<MeshData> meshes;
  std::vector<NodeData> nodes;
  std::vector<SkinData> skins;
  std::vector<CameraData> cameras;
  std::vector<LightData> lights;
  std::vector<AnimationClip> animations;
  std::vector<int> sceneRoots;        // nodes at the top of the default scene
  std::vector<std::string> warnings;  // things skipped without failing the load
};

// Shared so an async result can be passed on without copying the vertex data.
using SharedModel = std::shared_ptr<ModelData>;

}  // namespace q::loaders
