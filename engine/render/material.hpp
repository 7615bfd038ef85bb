// Materials: the surface model and the fixed-function state of a draw.
// One class for every model; `type` picks the shader, the fields a model
// does not use are ignored. Change a field, then call `markChanged()` when
// the change affects which shader variant is needed (a texture channel
// appearing or disappearing, vertex colours, flat shading, the model); plain
// values (colours, factors) are read every frame and need no call.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/math.hpp"
#include "engine/render/texture.hpp"

namespace q::render {

using namespace q::math;  // vectors and matrices are core's

enum class MaterialType {
  Physical,  // metal/roughness PBR with clearcoat, sheen, transmission, specular
  Basic,     // unlit
  Lambert,
  Phong,
  Toon,
  Matcap,
  Normal,  // normals as colours
  Points,
  Line,
  Sprite,
  Shader,  // user GLSL
};

// Texture channels. The order is also the sampler unit order.
enum class Channel : int {
  Albedo,
  Alpha,
  Normal,
  Roughness,
  Metalness,
  AmbientOcclusion,
  Emissive,
  Displacement,
  Transmission,
  Clearcoat,
  ClearcoatNormal,
  ClearcoatRoughness,
  SheenRoughness,
  SheenColor,
  SpecularColor,
  SpecularIntensity,
  Thickness,
  LightMap,
  Specular,
  Gradient,
  Matcap,
  Environment,
};
constexpr int kChannelCount = 22;
const char* channelName(Channel c);

enum class Side { Front, Back, Double };
enum class Blending { None, Normal, Additive, Subtractive, Multiply, Custom };
enum class BlendFactor {
  Zero,
  One,
  SrcColor,
  OneMinusSrcColor,
  SrcAlpha,
  OneMinusSrcAlpha,
  DstAlpha,
  OneMinusDstAlpha,
  DstColor,
  OneMinusDstColor,
  SrcAlphaSaturate,
};
enum class BlendEquation { Add, Subtract, ReverseSubtract, Min, Max };
enum class DepthFunc { Never, Always, Less, LessEqual, Equal, GreaterEqual, Greater, NotEqual };
enum class NormalMapType { TangentSpace, ObjectSpace };
enum class EnvCombine { Multiply, Mix, Add };

// Values a custom shader's uniform can take. Texture uniforms are sampler2D
// (or samplerCube when the texture is a cube).
using UniformValue = std::variant<float, int, bool, Vec2, Vec3, Vec4, Mat3, Mat4, TexturePtr, std::vector<float>>;

struct MaterialGpu;

class Material {
 public:
  explicit Material(MaterialType type = MaterialType::Physical);
  ~Material();
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  std::string name;
  MaterialType type;

  // Common state.
  Side side = Side::Front;
  bool transparent = false;
  float opacity = 1;
  float alphaTest = 0;
  Blending blending = Blending::Normal;
  BlendFactor blendSrc = BlendFactor::SrcAlpha;
  BlendFactor blendDst = BlendFactor::OneMinusSrcAlpha;
  BlendEquation blendEquation = BlendEquation::Add;
  bool premultipliedAlpha = false;
  bool depthTest = true;
  bool depthWrite = true;
  DepthFunc depthFunc = DepthFunc::LessEqual;
  bool colorWrite = true;
  bool wireframe = false;
  bool vertexColors = false;
  bool flatShading = false;
  bool fog = true;
  bool toneMapped = true;
  bool polygonOffset = false;
  float polygonOffsetFactor = 0, polygonOffsetUnits = 0;
  bool visible = true;

  // Surface values (linear colours).
  Vec3 color{1, 1, 1};
  Vec3 emissive{0, 0, 0};
  float emissiveIntensity = 1;
  float roughness = 1;
  float metalness = 0;
  Vec2 normalScale{1, 1};
  NormalMapType normalMapType = NormalMapType::TangentSpace;
  float displacementScale = 1, displacementBias = 0;
  float aoMapIntensity = 1;
  float lightMapIntensity = 1;
  float envMapIntensity = 1;
  float clearcoat = 0, clearcoatRoughness = 0;
  Vec2 clearcoatNormalScale{1, 1};
  float ior = 1.5f;
  float reflectivity = 0.5f;
  float refractionRatio = 0.98f;
  float sheen = 0, sheenRoughness = 1;
  Vec3 sheenColor{0, 0, 0};
  float transmission = 0, thickness = 0;
  float attenuationDistance = 0;  // 0: none (infinite)
  Vec3 attenuationColor{1, 1, 1};
  float specularIntensity = 1;
  Vec3 specularColor{1, 1, 1};  // Phong: specular colour (set 0x111111 for the classic look)
  float shininess = 30;
  EnvCombine combine = EnvCombine::Multiply;
  // Points and sprites.
  float pointSize = 1;
  bool sizeAttenuation = true;
  float rotation = 0;        // sprite rotation in radians
  Vec2 center{0.5f, 0.5f};   // sprite anchor

  std::array<TextureSlot, kChannelCount> channels;
  TextureSlot& channel(Channel c) { return channels[static_cast<int>(c)]; }
  const TextureSlot& channel(Channel c) const { return channels[static_cast<int>(c)]; }
  void setTexture(Channel c, TexturePtr t) { channel(c).texture = std::move(t); markChanged(); }

  // Custom shader model. The sources are GLSL ES: "#version 300 es" or
  // "#version 100" (the default when no #version line is given).
  std::string vertexShader;
  std::string fragmentShader;
  std::map<std::string, UniformValue> uniforms;
  // With `rawShader` nothing is prepended: the code declares everything.
  bool rawShader = false;
  void setUniform(const std::string& name, UniformValue v) { uniforms[name] = std::move(v); }

  // Bumped by markChanged(); the renderer picks or compiles the variant again.
  uint32_t version = 1;
  void markChanged() { ++version; }
  // Log of the last failed compile, empty when the current code compiled.
  // A failed compile keeps the previous program drawing.
  const std::string& compileLog() const { return compileLog_; }
  uint32_t id() const { return id_; }

  MaterialGpu* gpu = nullptr;

 private:
  friend class Renderer;
  std::string compileLog_;
  uint32_t id_;
};

using MaterialPtr = std::shared_ptr<Material>;

}  // namespace q::render
