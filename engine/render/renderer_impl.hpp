// Internal to the renderer: GL records, the helpers its parts share and
// the renderer's private state (Renderer::Impl). Impl's functions live in
// one file per concern: gl_state.cpp (state cache, samplers), programs.cpp
// (shader variants and the program cache), uploads.cpp (geometry, textures,
// instances, bones), shadows.cpp, environment.cpp (prefiltered cubes,
// background), targets.cpp (render targets, readback) and renderer.cpp
// (the frame: scene walk, uniforms, draws).
#pragma once
#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/render/gl_internal.hpp"
#include "engine/render/gl_state.hpp"
#include "engine/render/renderer.hpp"

namespace q::render {

struct GeometryGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint vao = 0;
  GLuint vbo[kAttribCount] = {};
  GLuint ebo = 0;
  GLuint wireVao = 0, wireEbo = 0;
  GLsizei wireCount = 0;
  uint32_t version = 0;
  uint32_t wireVersion = 0;
  bool valid = false;
  std::string error;
  // Morph deltas as an RGBA32F texture: (target * vertexCount + v) * 2 + {0 pos, 1 normal}.
  GLuint morphTex = 0;
  bool morphNormals = false;
  size_t bytes = 0;
};

struct TextureGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint tex = 0;
  GLenum target = GL_TEXTURE_2D;
  bool hasMips = false;
  uint32_t version = 0;
  bool valid = false;
  size_t bytes = 0;
  bool owned = true;  // false: name belongs to a render target record
};

struct InstanceGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint vao = 0;
  GLuint matrixVbo = 0, colorVbo = 0;
  uint32_t version = 0;
  uint32_t geometryVersion = 0;
  uint32_t geometryId = 0;
  int capacity = 0;
  size_t bytes = 0;
};

struct ShadowGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint fbo[6] = {};
  GLuint depthTex = 0;   // 2D or cube depth texture
  GLuint momentsTex = 0, momentsBlurTex = 0, blurFbo[2] = {};
  GLuint depthRb = 0;
  int size = 0;
  bool cube = false;
  bool vsm = false;
  bool nearest = false;
  size_t bytes = 0;
};

struct RenderTargetGpu {
  GpuHeapPtr heap;  // the renderer that made it
  GLuint fbo = 0;
  GLuint depthRb = 0;
  bool complete = false;
  size_t bytes = 0;
};

// One linked program and its cached uniform locations.
struct Program {
  GLuint id = 0;
  std::string key;
  std::unordered_map<std::string, GLint> locations;
  GLint loc(const std::string& name) {
    auto it = locations.find(name);
    if (it != locations.end()) return it->second;
    GLint l = glGetUniformLocation(id, name.c_str());
    locations.emplace(name, l);
    return l;
  }
  // Frequently set built-ins, looked up once.
  GLint uModel = -1, uView = -1, uProj = -1, uWorldNormal = -1, uNormal = -1, uModelView = -1, uCamPos = -1,
        uReceiveShadow = -1, uMorphWeights = -1, uMorphCount = -1, uMorphVertexCount = -1, uBindMatrix = -1,
        uBindMatrixInverse = -1;
  int channelUnit[kChannelCount];
  int envSpecularUnit = -1, envIrradianceUnit = -1, boneUnit = -1, morphUnit = -1;
  std::vector<int> shadowUnits;        // 2D shadows (directional then spot)
  std::vector<int> pointShadowUnits;
  std::map<std::string, int> userSamplerUnits;  // custom shader sampler uniforms
  uint64_t passStamp = 0;       // pass whose per-pass uniforms are set
  uint32_t lastMaterial = 0;    // material whose values are set
  uint64_t lastMaterialPass = 0;
  bool custom = false;
  int lastReceiveShadow = -1;
  void* uniformCache = nullptr;  // renderer.cpp's per-program value cache
  Program() { for (int& u : channelUnit) u = -1; }
};

// Per material: the programs it used, by variant.
struct MaterialGpu {
  struct Entry {
    uint64_t renderer;  // GpuHeap::id of the renderer whose program this is
    uint64_t variant;   // object features + scene state
    uint32_t version;   // material version compiled for
    Program* program;   // may be an older good one when the newest failed
  };
  std::vector<Entry> entries;
};

struct ShadowInfo;

// ---- helpers shared by the renderer's files ----

inline constexpr const char* kAttribNames[kAttribCount] = {"position", "normal",   "uv",        "uv2",
                                                     "color",    "tangent",  "skinIndex", "skinWeight"};

inline std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
inline std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

inline GLenum glWrap(Wrap w) {
  switch (w) {
    case Wrap::ClampToEdge: return GL_CLAMP_TO_EDGE;
    case Wrap::MirroredRepeat: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
  }
}
inline GLenum glFilter(Filter f, bool mips) {
  if (!mips) {
    switch (f) {
      case Filter::Nearest: case Filter::NearestMipmapNearest: case Filter::NearestMipmapLinear: return GL_NEAREST;
      default: return GL_LINEAR;
    }
  }
  switch (f) {
    case Filter::Nearest: return GL_NEAREST;
    case Filter::NearestMipmapNearest: return GL_NEAREST_MIPMAP_NEAREST;
    case Filter::NearestMipmapLinear: return GL_NEAREST_MIPMAP_LINEAR;
    case Filter::Linear: return GL_LINEAR;
    case Filter::LinearMipmapNearest: return GL_LINEAR_MIPMAP_NEAREST;
    default: return GL_LINEAR_MIPMAP_LINEAR;
  }
}
inline GLenum glBlendFactor(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero: return GL_ZERO;
    case BlendFactor::One: return GL_ONE;
    case BlendFactor::SrcColor: return GL_SRC_COLOR;
    case BlendFactor::OneMinusSrcColor: return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha: return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DstAlpha: return GL_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
    case BlendFactor::DstColor: return GL_DST_COLOR;
    case BlendFactor::OneMinusDstColor: return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::SrcAlphaSaturate: return GL_SRC_ALPHA_SATURATE;
  }
  return GL_ONE;
}
inline GLenum glBlendEq(BlendEquation e) {
  switch (e) {
    case BlendEquation::Subtract: return GL_FUNC_SUBTRACT;
    case BlendEquation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendEquation::Min: return GL_MIN;
    case BlendEquation::Max: return GL_MAX;
    default: return GL_FUNC_ADD;
  }
}
inline GLenum glDepthFunc_(DepthFunc f) {
  switch (f) {
    case DepthFunc::Never: return GL_NEVER;
    case DepthFunc::Always: return GL_ALWAYS;
    case DepthFunc::Less: return GL_LESS;
    case DepthFunc::Equal: return GL_EQUAL;
    case DepthFunc::GreaterEqual: return GL_GEQUAL;
    case DepthFunc::Greater: return GL_GREATER;
    case DepthFunc::NotEqual: return GL_NOTEQUAL;
    default: return GL_LEQUAL;
  }
}

// Channels each model reads.
inline bool modelUsesChannel(MaterialType t, Channel c) {
  using C = Channel;
  switch (t) {
    case MaterialType::Physical:
      return c != C::Specular && c != C::Gradient && c != C::Matcap;
    case MaterialType::Basic:
      return c == C::Albedo || c == C::Alpha || c == C::AmbientOcclusion || c == C::Environment ||
             c == C::LightMap || c == C::Specular;
    case MaterialType::Lambert:
    case MaterialType::Phong:
      return c == C::AmbientOcclusion || c == C::Alpha || c == C::Displacement || c == C::Emissive ||
             c == C::Environment || c == C::LightMap || c == C::Normal || c == C::Albedo || c == C::Specular;
    case MaterialType::Toon:
      return c == C::Emissive || c == C::Displacement || c == C::AmbientOcclusion || c == C::Alpha ||
             c == C::Gradient || c == C::LightMap || c == C::Albedo || c == C::Normal;
    case MaterialType::Matcap:
      return c == C::Displacement || c == C::Alpha || c == C::Albedo || c == C::Matcap || c == C::Normal;
    case MaterialType::Normal:
      return c == C::Displacement || c == C::Normal;
    case MaterialType::Points:
    case MaterialType::Sprite:
      return c == C::Albedo || c == C::Alpha;
    default:
      return false;
  }
}

inline const char* modelDefine(MaterialType t) {
  switch (t) {
    case MaterialType::Physical: return "MODEL_PHYSICAL";
    case MaterialType::Basic: return "MODEL_BASIC";
    case MaterialType::Lambert: return "MODEL_LAMBERT";
    case MaterialType::Phong: return "MODEL_PHONG";
    case MaterialType::Toon: return "MODEL_TOON";
    case MaterialType::Matcap: return "MODEL_MATCAP";
    case MaterialType::Normal: return "MODEL_NORMAL";
    case MaterialType::Points: return "MODEL_POINTS";
    case MaterialType::Line: return "MODEL_LINE";
    case MaterialType::Sprite: return "MODEL_SPRITE";
    case MaterialType::Shader: return "MODEL_SHADER";
  }
  return "MODEL_PHYSICAL";
}

// Object feature bits that select shader variants.
enum ObjFlag : uint32_t {
  kInstancing = 1u << 0,
  kInstanceColor = 1u << 1,
  kSkinning = 1u << 2,
  kMorph = 1u << 3,
  kMorphNormals = 1u << 4,
  kVertexColor = 1u << 5,
  kTangent = 1u << 6,
  kDepthPass = 1u << 7,
  kVsmPass = 1u << 8,
};

inline constexpr int kMaxMorph = 8;
inline constexpr int kMaxDirShadows = 2, kMaxSpotShadows = 2, kMaxPointShadows = 2;

// Material values uploaded with a per-program cache so that only changed
// values reach GL.
enum MatUniform {
  MU_diffuse, MU_opacity, MU_alphaTest, MU_emissive, MU_emissiveIntensity, MU_roughness, MU_metalness,
  MU_normalScale, MU_aoMapIntensity, MU_lightMapIntensity, MU_envMapIntensity, MU_clearcoat,
  MU_clearcoatRoughness, MU_clearcoatNormalScale, MU_ior, MU_reflectivity, MU_refractionRatio, MU_sheen,
  MU_sheenColor, MU_sheenRoughness, MU_transmission, MU_thickness, MU_attenuationDistance, MU_attenuationColor,
  MU_specularIntensity, MU_specularColor, MU_shininess, MU_displacementScale, MU_displacementBias, MU_pointSize,
  MU_spriteRotation, MU_spriteCenter, MU_COUNT
};
inline constexpr const char* kMatUniformNames[MU_COUNT] = {
    "diffuse", "opacity", "alphaTest", "emissive", "emissiveIntensity", "roughness", "metalness", "normalScale",
    "aoMapIntensity", "lightMapIntensity", "envMapIntensity", "clearcoat", "clearcoatRoughness",
    "clearcoatNormalScale", "ior", "reflectivity", "refractionRatio", "sheen", "sheenColor", "sheenRoughness",
    "transmission", "thickness", "attenuationDistance", "attenuationColor", "specularIntensity", "specularColor",
    "shininess", "displacementScale", "displacementBias", "pointSize", "spriteRotation", "spriteCenter"};

struct UniformCache {
  GLint loc[MU_COUNT];
  float val[MU_COUNT][4];
  GLint channelTransformLoc[kChannelCount];
  float channelTransform[kChannelCount][9];
};

struct RenderItem {
  Mesh* mesh;
  Geometry* geometry;
  Material* material;
  Program* program;
  float z;
  int renderOrder;
  uint32_t flags;
};

struct SceneLights {
  std::vector<DirectionalLight*> dir;
  std::vector<PointLight*> point;
  std::vector<SpotLight*> spot;
  std::vector<HemisphereLight*> hemi;
  Vec3 ambient;
  int dirShadows = 0, spotShadows = 0, pointShadows = 0;
};

struct Renderer::Impl : GlStateCache {
  Renderer& r;
  explicit Impl(Renderer& owner);

  // This renderer's GL names to delete and its statistics.
  GpuHeapPtr heap;

  void charge(int geometries, int textures, size_t bytes) {
    std::lock_guard lock(heap->mu);
    heap->counters.geometries += geometries;
    heap->counters.textures += textures;
    heap->counters.bytes += bytes;  // may wrap for a shrink: unsigned arithmetic undoes it
  }
  template <class Record>
  Record* made(Record* rec) {
    rec->heap = heap;
    return rec;
  }

  // A record made by another renderer is used as it is while that renderer
  // draws in this context (it keeps counting it). Otherwise it is given up
  // and made again here: its names are deleted by this renderer when its
  // maker has gone from this context, by its maker in another context.
  template <class Record>
  void claim(Record*& rec, void (*release)(Record*, GpuHeap*)) {
    if (!rec || rec->heap == heap) return;
    bool sameContext = false, makerOpen = false;
    if (rec->heap) {
      std::lock_guard lock(rec->heap->mu);
      sameContext = rec->heap->context == heap->context;
      makerOpen = rec->heap->open;
    }
    if (sameContext && makerOpen) return;
    release(rec, sameContext ? heap.get() : nullptr);
    rec = nullptr;
  }

  std::map<std::string, std::unique_ptr<Program>> programs;
  std::map<std::string, std::string> failedPrograms;  // key -> log
  std::unordered_map<Program*, std::unique_ptr<UniformCache>> uniformCaches;
  std::map<uint64_t, GLuint> samplers;
  std::set<uint64_t> warnedMaterials;
  GLuint emptyVao = 0;
  Program* skyProgram = nullptr;
  Program* texProgram = nullptr;
  Program* skyProgramLinear = nullptr;
  Program* texProgramLinear = nullptr;
  Program* equirectProgram = nullptr;
  Program* prefilterProgram = nullptr;
  Program* blurProgram = nullptr;
  std::shared_ptr<EnvironmentMap> defaultEnv;
  GLuint blackTex2D = 0;

  // Per-render state.
  uint64_t passStamp = 1;
  uint64_t sceneHash = 0;
  std::string sceneKey;
  SceneLights lights;
  Scene* scene = nullptr;
  Camera* camera = nullptr;
  bool outputSrgb = true;
  float viewportHeight = 1;
  std::vector<RenderItem> opaque, transparent;
  std::vector<Mesh*> casters;
  std::vector<Light*> allLights;
  Program* lastProgram = nullptr;
  Material* lastMaterial = nullptr;
  RenderInfo stats;

  // ---------------- GL state ----------------
  // The cache (GlStateCache) and what the last draw left bound.
  void resetState() {
    reset();
    lastProgram = nullptr;
    lastMaterial = nullptr;
  }

  GLuint samplerFor(const Sampler& s, bool mips, bool clampEnv);

  // ---------------- shaders ----------------
  static std::string shaderLog(GLuint sh);
  static std::string programLog(GLuint p);
  // Compiles one stage; 0 with `log` on failure.
  static GLuint compileStage(GLenum type, const std::string& src, std::string* log);
  Program* link(const std::string& key, const std::string& vs, const std::string& fs, std::string* log);

  // ---------------- program variants ----------------
  std::string sceneDefines() const;

  std::string lightsCode(bool vsm) const;

  static std::string channelDecl(Channel c, int uvSet, bool vertexStage);

  // Channels the material will bind, in unit order, within the unit budget.
  std::vector<Channel> activeChannels(const Material& m, bool depthPass) const;

  std::string commonDefines(const Material& m, uint32_t flags) const;

  Program* buildBuiltin(Material& m, uint32_t flags, std::string* log);

  static std::string depthBodyWithoutUvInputs();

  // User GLSL: version detection and the built-in prefix.
  struct UserSource {
    bool es300 = false;
    std::string body;
    bool ok = true;
    std::string error;
  };
  static UserSource parseUser(const std::string& src);

  static void replaceAll(std::string& s, const std::string& from, const std::string& to);

  std::string userVertex(const UserSource& u, uint32_t flags, const std::string& extraDefines) const;
  std::string userFragment(const UserSource& u, const std::string& extraDefines) const;

  static const char* defaultUserVertex();
  static const char* defaultUserFragment();

  Program* buildCustom(Material& m, uint32_t flags, std::string* log);

  uint64_t variantOf(uint32_t flags) const;

  // Program for drawing `m` with object features `flags`; keeps the last
  // good program of a material whose new code fails to compile.
  Program* programFor(Material& m, uint32_t flags);

  // ---------------- uploads ----------------
  bool uploadGeometry(Geometry& g);

  GLuint wireframeVao(Geometry& g, GLsizei& count);

  GLuint instanceVao(InstancedMesh& im, Geometry& g);

  // Uploads CPU pixels. Returns false for an empty or oversized texture.
  bool uploadTexture(Texture& t);

  void bindSlot(int unit, const TextureSlot& slot, bool env);

  bool uploadBones(Mesh& m);

  // ---------------- uniforms ----------------
  void setMat(Program* p, UniformCache& c, MatUniform u, const float* v, int n);
  void setF(Program* p, UniformCache& c, MatUniform u, float v) { setMat(p, c, u, &v, 1); }
  void setV2(Program* p, UniformCache& c, MatUniform u, Vec2 v) { float f[2] = {v.x, v.y}; setMat(p, c, u, f, 2); }
  void setV3(Program* p, UniformCache& c, MatUniform u, Vec3 v) { float f[3] = {v.x, v.y, v.z}; setMat(p, c, u, f, 3); }

  void uploadMaterialValues(Program* p, Material& m);

  void bindMaterialTextures(Program* p, Material& m);

  void uploadCustomUniforms(Program* p, Material& m);

  void uploadPassUniforms(Program* p, bool depthPass);

  void bindPassTextures(Program* p);

  void applyMaterialState(Material& m, bool depthPass, bool flipSide);

  uint32_t objectFlags(Mesh& mesh, Geometry& g) const;

  // Draws one item with the current camera. `flip`: the model matrix
  // mirrors (negative determinant), so the front face is reversed.
  void drawItem(RenderItem& it, bool depthPass, bool vsm);

  // ---------------- scene walk ----------------
  Frustum frustum;
  uint32_t cameraMask = 1;

  static bool isDrawable(ObjectType t);

  void collect(Object3D& o, const Mat4& pv);

  void gatherLights();

  // ---------------- shadows ----------------
  bool ensureShadow(Light& L, bool cube, bool vsm);

  // Texture-space matrix: maps clip space -1..1 to 0..1.
  static Mat4 biasMatrix();

  void renderShadowView(Camera& cam, GLuint fbo, int size);
  bool shadowVsm = false;

  void blurVsm(ShadowGpu& g, int samples, float radius);

  void renderShadows();

  // ---------------- background ----------------
  void drawBackground();

  // ---------------- render targets ----------------
  bool ensureTarget(RenderTarget& t, std::string* error);

  GLuint targetFbo() const { return r.target_ && r.target_->gpu ? r.target_->gpu->fbo : 0; }
  void targetSize(int& w, int& h) const;
  void bindTargetAndViewport();

  Program* buildFullscreen(const std::string& name, const char* fragBody, bool srgb);
};

}  // namespace q::render
