#include "engine/render/renderer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include <stb/stb_image_write.h>

#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"
#include "engine/render/shaders.hpp"

namespace q::render {

namespace {

// The GL context current on this thread, or null. Checked before the first
// GL call, because calling GL without a context aborts in libepoxy.
void* currentContext() {
  using GetCtx = void* (*)();
  const char* eglLibs[] = {"libEGL.so.1", "libEGL.so"};
  for (const char* lib : eglLibs) {
    if (void* h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD)) {
      auto fn = reinterpret_cast<GetCtx>(dlsym(h, "eglGetCurrentContext"));
      void* ctx = fn ? fn() : nullptr;
      dlclose(h);
      if (ctx) return ctx;
    }
  }
  const char* glxLibs[] = {"libGLX.so.0", "libGL.so.1"};
  for (const char* lib : glxLibs) {
    if (void* h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD)) {
      auto fn = reinterpret_cast<GetCtx>(dlsym(h, "glXGetCurrentContext"));
      void* ctx = fn ? fn() : nullptr;
      dlclose(h);
      if (ctx) return ctx;
    }
  }
  return nullptr;
}

bool anyContextCurrent() { return currentContext() != nullptr; }

std::atomic<uint64_t> g_nextRendererId{1};

constexpr const char* kAttribNames[kAttribCount] = {"position", "normal",   "uv",        "uv2",
                                                     "color",    "tangent",  "skinIndex", "skinWeight"};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

GLenum glWrap(Wrap w) {
  switch (w) {
    case Wrap::ClampToEdge: return GL_CLAMP_TO_EDGE;
    case Wrap::MirroredRepeat: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
  }
}
GLenum glFilter(Filter f, bool mips) {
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
GLenum glBlendFactor(BlendFactor f) {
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
GLenum glBlendEq(BlendEquation e) {
  switch (e) {
    case BlendEquation::Subtract: return GL_FUNC_SUBTRACT;
    case BlendEquation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendEquation::Min: return GL_MIN;
    case BlendEquation::Max: return GL_MAX;
    default: return GL_FUNC_ADD;
  }
}
GLenum glDepthFunc_(DepthFunc f) {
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
bool modelUsesChannel(MaterialType t, Channel c) {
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

const char* modelDefine(MaterialType t) {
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

constexpr int kMaxMorph = 8;
constexpr int kMaxDirShadows = 2, kMaxSpotShadows = 2, kMaxPointShadows = 2;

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
constexpr const char* kMatUniformNames[MU_COUNT] = {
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

}  // namespace

struct Renderer::Impl {
  Renderer& r;
  explicit Impl(Renderer& owner) : r(owner), heap(std::make_shared<GpuHeap>()) { heap->id = g_nextRendererId++; }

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

  // ---- GL state cache ----
  GLuint curProgram = 0, curVao = 0, curFbo = 0;
  int blendMode = -1;  // cached material blend key
  bool blendOn = false, depthTestOn = false, depthMaskOn = true, cullOn = false, polyOffsetOn = false;
  GLenum cullFace = GL_BACK, depthFuncCur = GL_LESS;
  bool colorMaskOn = true;
  float polyFactor = 0, polyUnits = 0;
  struct UnitState { GLenum target = 0; GLuint tex = 0; GLuint sampler = 0; };
  std::vector<UnitState> units;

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

  // ---------------- state helpers ----------------
  void useProgram(GLuint p) {
    if (curProgram != p) { glUseProgram(p); curProgram = p; }
  }
  void bindVao(GLuint v) {
    if (curVao != v) { glBindVertexArray(v); curVao = v; }
  }
  void setBlend(bool on) {
    if (blendOn != on) { on ? glEnable(GL_BLEND) : glDisable(GL_BLEND); blendOn = on; }
  }
  void setDepthTest(bool on) {
    if (depthTestOn != on) { on ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST); depthTestOn = on; }
  }
  void setDepthMask(bool on) {
    if (depthMaskOn != on) { glDepthMask(on ? GL_TRUE : GL_FALSE); depthMaskOn = on; }
  }
  void setDepthFunc(GLenum f) {
    if (depthFuncCur != f) { glDepthFunc(f); depthFuncCur = f; }
  }
  void setCull(bool on, GLenum face) {
    if (cullOn != on) { on ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE); cullOn = on; }
    if (on && cullFace != face) { glCullFace(face); cullFace = face; }
  }
  void setColorMask(bool on) {
    if (colorMaskOn != on) { glColorMask(on, on, on, on); colorMaskOn = on; }
  }
  void setPolygonOffset(bool on, float f, float u) {
    if (polyOffsetOn != on) { on ? glEnable(GL_POLYGON_OFFSET_FILL) : glDisable(GL_POLYGON_OFFSET_FILL); polyOffsetOn = on; }
    if (on && (polyFactor != f || polyUnits != u)) { glPolygonOffset(f, u); polyFactor = f; polyUnits = u; }
  }
  void bindTexture(int unit, GLenum target, GLuint tex, GLuint sampler) {
    if (unit < 0) return;
    if (size_t(unit) >= units.size()) units.resize(unit + 1);
    UnitState& u = units[unit];
    if (u.tex == tex && u.target == target && u.sampler == sampler) return;
    glActiveTexture(GL_TEXTURE0 + unit);
    if (u.target && u.target != target) glBindTexture(u.target, 0);
    glBindTexture(target, tex);
    if (u.sampler != sampler) glBindSampler(unit, sampler);
    u = {target, tex, sampler};
  }
  void resetState() {
    glUseProgram(0); curProgram = 0;
    glBindVertexArray(0); curVao = 0;
    glDisable(GL_BLEND); blendOn = false; blendMode = -1;
    glEnable(GL_DEPTH_TEST); depthTestOn = true;
    glDepthMask(GL_TRUE); depthMaskOn = true;
    glDepthFunc(GL_LEQUAL); depthFuncCur = GL_LEQUAL;
    glDisable(GL_CULL_FACE); cullOn = false;
    glCullFace(GL_BACK); cullFace = GL_BACK;
    glColorMask(1, 1, 1, 1); colorMaskOn = true;
    glDisable(GL_POLYGON_OFFSET_FILL); polyOffsetOn = false;
    glDisable(GL_SCISSOR_TEST);
    for (size_t i = 0; i < units.size(); ++i) {
      glActiveTexture(GL_TEXTURE0 + GLenum(i));
      if (units[i].target) glBindTexture(units[i].target, 0);
      glBindSampler(GLuint(i), 0);
    }
    units.clear();
    lastProgram = nullptr;
    lastMaterial = nullptr;
  }

  GLuint samplerFor(const Sampler& s, bool mips, bool clampEnv) {
    uint64_t key = uint64_t(s.wrapS) | uint64_t(s.wrapT) << 4 | uint64_t(s.magFilter) << 8 |
                   uint64_t(s.minFilter) << 12 | uint64_t(std::clamp(s.anisotropy, 1, 16)) << 16 |
                   uint64_t(mips) << 24 | uint64_t(clampEnv) << 25;
    auto it = samplers.find(key);
    if (it != samplers.end()) return it->second;
    GLuint id = 0;
    glGenSamplers(1, &id);
    glSamplerParameteri(id, GL_TEXTURE_WRAP_S, clampEnv ? GL_CLAMP_TO_EDGE : glWrap(s.wrapS));
    glSamplerParameteri(id, GL_TEXTURE_WRAP_T, clampEnv ? GL_CLAMP_TO_EDGE : glWrap(s.wrapT));
    glSamplerParameteri(id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER,
                        s.magFilter == Filter::Nearest || s.magFilter == Filter::NearestMipmapNearest ||
                                s.magFilter == Filter::NearestMipmapLinear
                            ? GL_NEAREST
                            : GL_LINEAR);
    glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, glFilter(s.minFilter, mips));
    if (r.caps_.anisotropy && s.anisotropy > 1)
      glSamplerParameterf(id, GL_TEXTURE_MAX_ANISOTROPY_EXT, std::min<float>(s.anisotropy, r.caps_.maxAnisotropy));
    samplers.emplace(key, id);
    return id;
  }

  // ---------------- shaders ----------------
  static std::string shaderLog(GLuint sh) {
    GLint len = 0;
    glGetShaderiv(sh, GL_INFO_LOG_LENGTH, &len);
    std::string s(std::max(len, 1), '\0');
    glGetShaderInfoLog(sh, len, nullptr, s.data());
    while (!s.empty() && (s.back() == '\0' || s.back() == '\n')) s.pop_back();
    return s;
  }
  static std::string programLog(GLuint p) {
    GLint len = 0;
    glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
    std::string s(std::max(len, 1), '\0');
    glGetProgramInfoLog(p, len, nullptr, s.data());
    while (!s.empty() && (s.back() == '\0' || s.back() == '\n')) s.pop_back();
    return s;
  }
  // Compiles one stage; 0 with `log` on failure.
  static GLuint compileStage(GLenum type, const std::string& src, std::string* log) {
    GLuint sh = glCreateShader(type);
    if (!sh) {
      if (log) *log = "Shader could not be created!";
      return 0;
    }
    const char* p = src.c_str();
    glShaderSource(sh, 1, &p, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      if (log) *log = shaderLog(sh);
      if (log && log->empty()) *log = "compile failed";
      glDeleteShader(sh);
      return 0;
    }
    return sh;
  }
  Program* link(const std::string& key, const std::string& vs, const std::string& fs, std::string* log) {
    if (auto it = programs.find(key); it != programs.end()) return it->second.get();
    if (auto it = failedPrograms.find(key); it != failedPrograms.end()) {
      if (log) *log = it->second;
      return nullptr;
    }
    std::string vlog, flog;
    GLuint v = compileStage(GL_VERTEX_SHADER, vs, &vlog);
    GLuint f = v ? compileStage(GL_FRAGMENT_SHADER, fs, &flog) : 0;
    std::string err;
    if (!v) err = "Vertex shader: " + vlog;
    else if (!f) err = "Fragment shader: " + flog;
    GLuint p = 0;
    if (err.empty()) {
      p = glCreateProgram();
      glAttachShader(p, v);
      glAttachShader(p, f);
      for (int i = 0; i < kAttribCount; ++i) glBindAttribLocation(p, i, kAttribNames[i]);
      glBindAttribLocation(p, kInstanceMatrixLocation, "instanceMatrix");
      glBindAttribLocation(p, kInstanceColorLocation, "instanceColor");
      glLinkProgram(p);
      GLint ok = 0;
      glGetProgramiv(p, GL_LINK_STATUS, &ok);
      if (!ok) {
        err = "Link: " + programLog(p);
        glDeleteProgram(p);
        p = 0;
      }
    }
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    if (!p) {
      failedPrograms[key] = err;
      if (log) *log = err;
      return nullptr;
    }
    auto prog = std::make_unique<Program>();
    prog->id = p;
    prog->key = key;
    prog->uModel = glGetUniformLocation(p, "modelMatrix");
    prog->uView = glGetUniformLocation(p, "viewMatrix");
    prog->uProj = glGetUniformLocation(p, "projectionMatrix");
    prog->uWorldNormal = glGetUniformLocation(p, "worldNormalMatrix");
    prog->uNormal = glGetUniformLocation(p, "normalMatrix");
    prog->uModelView = glGetUniformLocation(p, "modelViewMatrix");
    prog->uCamPos = glGetUniformLocation(p, "cameraPosition");
    prog->uReceiveShadow = glGetUniformLocation(p, "receiveShadow");
    prog->uMorphWeights = glGetUniformLocation(p, "morphWeights");
    prog->uMorphCount = glGetUniformLocation(p, "morphCount");
    prog->uMorphVertexCount = glGetUniformLocation(p, "morphVertexCount");
    prog->uBindMatrix = glGetUniformLocation(p, "bindMatrix");
    prog->uBindMatrixInverse = glGetUniformLocation(p, "bindMatrixInverse");
    Program* raw = prog.get();
    programs.emplace(key, std::move(prog));
    auto cache = std::make_unique<UniformCache>();
    for (int i = 0; i < MU_COUNT; ++i) {
      cache->loc[i] = glGetUniformLocation(p, kMatUniformNames[i]);
      std::fill(std::begin(cache->val[i]), std::end(cache->val[i]), NAN);
    }
    for (int c = 0; c < kChannelCount; ++c) {
      cache->channelTransformLoc[c] =
          glGetUniformLocation(p, (std::string(channelName(Channel(c))) + "Transform").c_str());
      std::fill(std::begin(cache->channelTransform[c]), std::end(cache->channelTransform[c]), NAN);
    }
    raw->uniformCache = cache.get();
    uniformCaches[raw] = std::move(cache);
    return raw;
  }

  // ---------------- program variants ----------------
  std::string sceneDefines() const {
    std::ostringstream d;
    d << "#define NUM_DIR_LIGHTS " << lights.dir.size() << "\n#define NUM_POINT_LIGHTS " << lights.point.size()
      << "\n#define NUM_SPOT_LIGHTS " << lights.spot.size() << "\n#define NUM_HEMI_LIGHTS " << lights.hemi.size()
      << "\n#define SHADOW_TYPE " << int(r.shadowType_) << "\n";
    if (scene && scene->environment) d << "#define USE_SCENE_ENV\n";
    if (scene && scene->fog) {
      d << "#define USE_FOG_SCENE\n";
      if (scene->fog->kind == Fog::Kind::Exp2) d << "#define FOG_EXP2\n";
    }
    d << "#define TONE_MAPPING " << int(r.toneMapping) << "\n";
    if (outputSrgb) d << "#define OUTPUT_SRGB\n";
    return d.str();
  }

  std::string lightsCode(bool vsm) const {
    std::ostringstream s;
    size_t nd = lights.dir.size(), np = lights.point.size(), ns = lights.spot.size(), nh = lights.hemi.size();
    if (nd) s << "uniform vec3 dirLightDirection[" << nd << "];\nuniform vec3 dirLightColor[" << nd << "];\n";
    if (np)
      s << "uniform vec3 pointLightPosition[" << np << "];\nuniform vec3 pointLightColor[" << np
        << "];\nuniform vec2 pointLightDistanceDecay[" << np << "];\n";
    if (ns)
      s << "uniform vec3 spotLightPosition[" << ns << "];\nuniform vec3 spotLightDirection[" << ns
        << "];\nuniform vec3 spotLightColor[" << ns << "];\nuniform vec4 spotLightParams[" << ns << "];\n";
    if (nh)
      s << "uniform vec3 hemiLightSky[" << nh << "];\nuniform vec3 hemiLightGround[" << nh
        << "];\nuniform vec3 hemiLightDirection[" << nh << "];\n";
    int n2d = lights.dirShadows + lights.spotShadows;
    for (int i = 0; i < n2d; ++i)
      s << "uniform " << (vsm ? "sampler2D" : "sampler2DShadow") << " shadowMap" << i << ";\nuniform mat4 shadowMatrix"
        << i << ";\nuniform vec4 shadowParams" << i << ";\n";
    for (int i = 0; i < lights.pointShadows; ++i)
      s << "uniform samplerCubeShadow pointShadowMap" << i << ";\nuniform vec4 pointShadowParams" << i << ";\n";
    s << "vec3 hemisphereRadiance() {\n  vec3 r = vec3(0.0);\n";
    for (size_t i = 0; i < nh; ++i)
      s << "  r += mix(hemiLightGround[" << i << "], hemiLightSky[" << i << "], dot(N, hemiLightDirection[" << i
        << "]) * 0.5 + 0.5);\n";
    s << "  return r;\n}\nvoid accumulateLights() {\n";
    for (size_t i = 0; i < nd; ++i) {
      s << "  { float sh = 1.0;\n";
      if (int(i) < lights.dirShadows)
        s << "    if (receiveShadow) sh = shadow2D(shadowMap" << i << ", shadowMatrix" << i << ", shadowParams" << i << ");\n";
      s << "    directLight(dirLightDirection[" << i << "], dirLightColor[" << i << "] * sh); }\n";
    }
    for (size_t i = 0; i < np; ++i) {
      s << "  { vec3 d = pointLightPosition[" << i << "] - vWorldPosition; float dist = max(length(d), 1e-4);\n"
        << "    float sh = 1.0;\n";
      if (int(i) < lights.pointShadows)
        s << "    if (receiveShadow) sh = shadowPoint(pointShadowMap" << i << ", pointLightPosition[" << i
          << "], pointShadowParams" << i << ");\n";
      s << "    directLight(d / dist, pointLightColor[" << i << "] * distanceFalloff(dist, pointLightDistanceDecay[" << i
        << "].x, pointLightDistanceDecay[" << i << "].y) * sh); }\n";
    }
    for (size_t i = 0; i < ns; ++i) {
      s << "  { vec3 d = spotLightPosition[" << i << "] - vWorldPosition; float dist = max(length(d), 1e-4);\n"
        << "    vec3 L = d / dist; vec4 sp = spotLightParams[" << i << "];\n"
        << "    float cone = smoothstep(sp.z, sp.w, dot(-L, spotLightDirection[" << i << "]));\n"
        << "    if (cone > 0.0) { float sh = 1.0;\n";
      if (int(i) < lights.spotShadows) {
        int k = lights.dirShadows + int(i);
        s << "      if (receiveShadow) sh = shadow2D(shadowMap" << k << ", shadowMatrix" << k << ", shadowParams" << k << ");\n";
      }
      s << "      directLight(L, spotLightColor[" << i << "] * distanceFalloff(dist, sp.x, sp.y) * cone * sh); } }\n";
    }
    s << "}\n";
    return s.str();
  }

  static std::string channelDecl(Channel c, int uvSet, bool vertexStage) {
    std::string n = channelName(c);
    std::string fn = "sample" + capitalised(n);
    std::ostringstream s;
    s << "#define USE_" << upper(n) << "\nuniform sampler2D " << n << ";\nuniform mat3 " << n << "Transform;\n";
    if (vertexStage) {
      s << "vec4 " << fn << "() { return textureLod(" << n << ", (" << n << "Transform * vec3(" << (uvSet ? "uv2" : "uv")
        << ", 1.0)).xy, 0.0); }\n";
    } else {
      s << "vec4 " << fn << "At(vec2 u) { return texture(" << n << ", (" << n << "Transform * vec3(u, 1.0)).xy); }\n";
      s << "vec4 " << fn << "() { return " << fn << "At(" << (uvSet ? "vUv2" : "vUv") << "); }\n";
    }
    return s.str();
  }

  // Channels the material will bind, in unit order, within the unit budget.
  std::vector<Channel> activeChannels(const Material& m, bool depthPass) const {
    std::vector<Channel> out;
    for (int i = 0; i < kChannelCount; ++i) {
      Channel c = Channel(i);
      if (!m.channels[i].texture) continue;
      if (depthPass) {
        if ((c == Channel::Albedo && m.alphaTest > 0) || c == Channel::Displacement) out.push_back(c);
        continue;
      }
      if (modelUsesChannel(m.type, c)) out.push_back(c);
    }
    return out;
  }

  std::string commonDefines(const Material& m, uint32_t flags) const {
    std::ostringstream d;
    if (flags & kInstancing) d << "#define USE_INSTANCING\n";
    if (flags & kInstanceColor) d << "#define USE_INSTANCE_COLOR\n";
    if (flags & kSkinning) d << "#define USE_SKINNING\n";
    if (flags & kMorph) d << "#define USE_MORPH\n#define MAX_MORPH " << kMaxMorph << "\n";
    if (flags & kMorphNormals) d << "#define MORPH_NORMALS\n";
    if ((flags & kVertexColor) && m.vertexColors) d << "#define USE_VERTEX_COLOR\n";
    if (flags & kTangent) d << "#define USE_TANGENT\n";
    if (m.alphaTest > 0) d << "#define USE_ALPHATEST\n";
    return d.str();
  }

  Program* buildBuiltin(Material& m, uint32_t flags, std::string* log) {
    bool depth = flags & kDepthPass;
    bool vsm = flags & kVsmPass;
    auto chans = activeChannels(m, depth);
    int budget = std::max(4, r.caps_.maxCombinedTextureUnits > 0 ? std::min(r.caps_.maxTextureUnits, 16) : 16);
    int reserved = depth ? 0 : 2 + lights.dirShadows + lights.spotShadows + lights.pointShadows;
    reserved += (flags & kSkinning ? 1 : 0) + (flags & kMorph ? 1 : 0);
    bool dropped = false;
    std::string droppedNames;
    while (int(chans.size()) + reserved > budget && !chans.empty()) {
      droppedNames += std::string(droppedNames.empty() ? "" : ", ") + channelName(chans.back());
      chans.pop_back();
      dropped = true;
    }
    if (dropped && warnedMaterials.insert((uint64_t(m.id()) << 32) | m.version).second)
      q::log::warn(std::string("[RENDER] too many textures on material '") + m.name + "' for this device, leaving out: " +
                   droppedNames);
    std::ostringstream key;
    key << (depth ? (vsm ? "depthvsm" : "depth") : modelDefine(m.type)) << '|' << flags << '|';
    for (Channel c : chans) key << int(c) << ':' << m.channel(c).uvSet << ',';
    if (!depth) {
      key << '|' << m.vertexColors << m.flatShading << int(m.side) << (m.alphaTest > 0) << int(m.normalMapType)
          << int(m.combine) << m.sizeAttenuation << m.premultipliedAlpha << m.toneMapped << m.fog << '|' << sceneKey;
    } else {
      key << (m.alphaTest > 0);
    }
    std::string k = key.str();
    if (auto it = programs.find(k); it != programs.end()) return it->second.get();

    std::string defines = commonDefines(m, flags);
    std::string header = "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n"
                         "precision highp samplerCube;\nprecision highp sampler2DShadow;\nprecision highp samplerCubeShadow;\n";
    std::ostringstream vdecl, fdecl, fdefs;
    fdefs << sceneDefines();
    if (!depth) {
      fdefs << "#define " << modelDefine(m.type) << "\n";
      if (m.flatShading) fdefs << "#define FLAT_SHADING\n";
      if (m.side != Side::Front) fdefs << "#define TWO_SIDED\n";
      if (m.normalMapType == NormalMapType::ObjectSpace) fdefs << "#define OBJECTSPACE_NORMALMAP\n";
      fdefs << "#define ENV_COMBINE " << int(m.combine) << "\n";
      if (m.fog && scene && scene->fog) fdefs << "#define USE_FOG\n";
      if (m.toneMapped && r.toneMapping != ToneMapping::None) fdefs << "#define TONE_MAPPED\n";
      if (m.premultipliedAlpha) fdefs << "#define PREMULTIPLIED_ALPHA\n";
    } else if (vsm) {
      fdefs << "#define DEPTH_VSM\n";
    }
    std::string vdefs = "#define " + std::string(depth ? "MODEL_DEPTH" : modelDefine(m.type)) + "\n";
    if (m.type == MaterialType::Points && m.sizeAttenuation) vdefs += "#define SIZE_ATTENUATION\n";
    for (Channel c : chans) {
      if (c == Channel::Displacement) {
        vdecl << channelDecl(c, m.channel(c).uvSet, true)
              << "uniform float displacementScale;\nuniform float displacementBias;\n";
      } else {
        fdecl << channelDecl(c, m.channel(c).uvSet, false);
      }
    }
    std::string vs = header + defines + vdefs + glsl::kVertexInputs + vdecl.str() + glsl::kVertexBody;
    std::string fs;
    if (depth) {
      fs = header + defines + fdefs.str() + "in vec3 vWorldPosition;\nin vec2 vUv;\nin vec2 vUv2;\n" + fdecl.str() +
           depthBodyWithoutUvInputs();
    } else {
      fs = header + defines + fdefs.str() + glsl::kFragmentInputs + fdecl.str() + glsl::kFragmentCommon +
           lightsCode(r.shadowType_ == ShadowMapType::Vsm) + glsl::kFragmentMain;
    }
    Program* p = link(k, vs, fs, log);
    if (!p) return nullptr;
    // Fixed sampler units.
    useProgram(p->id);
    int unit = 0;
    for (Channel c : chans) {
      p->channelUnit[int(c)] = unit;
      glUniform1i(p->loc(channelName(c)), unit++);
    }
    if (!depth) {
      if (scene && scene->environment) {
        p->envSpecularUnit = unit;
        glUniform1i(p->loc("envSpecular"), unit++);
        p->envIrradianceUnit = unit;
        glUniform1i(p->loc("envIrradiance"), unit++);
      }
      for (int i = 0; i < lights.dirShadows + lights.spotShadows; ++i) {
        p->shadowUnits.push_back(unit);
        glUniform1i(p->loc("shadowMap" + std::to_string(i)), unit++);
      }
      for (int i = 0; i < lights.pointShadows; ++i) {
        p->pointShadowUnits.push_back(unit);
        glUniform1i(p->loc("pointShadowMap" + std::to_string(i)), unit++);
      }
    }
    if (flags & kSkinning) { p->boneUnit = unit; glUniform1i(p->loc("boneTexture"), unit++); }
    if (flags & kMorph) { p->morphUnit = unit; glUniform1i(p->loc("morphTexture"), unit++); }
    return p;
  }

  static std::string depthBodyWithoutUvInputs() {
    std::string body = glsl::kDepthFragment;
    // Drop the input declarations the generated header already made.
    auto cut = [&](const std::string& line) {
      auto pos = body.find(line);
      if (pos != std::string::npos) body.erase(pos, line.size());
    };
    cut("in vec3 vWorldPosition;\n");
    cut("in vec2 vUv;\n");
    cut("in vec2 vUv2;\n");
    return body;
  }

  // User GLSL: version detection and the built-in prefix.
  struct UserSource {
    bool es300 = false;
    std::string body;
    bool ok = true;
    std::string error;
  };
  static UserSource parseUser(const std::string& src) {
    UserSource u;
    u.body = src;
    size_t pos = 0;
    // The #version line must be the first non-blank line.
    while (pos < src.size()) {
      size_t eol = src.find('\n', pos);
      if (eol == std::string::npos) eol = src.size();
      std::string line = src.substr(pos, eol - pos);
      size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) { pos = eol + 1; continue; }
      if (line.compare(first, 8, "#version") == 0) {
        std::string v = line.substr(first + 8);
        if (v.find("300") != std::string::npos) {
          if (v.find("es") == std::string::npos) { u.ok = false; u.error = "only GLSL ES versions \"300 es\" and \"100\" are accepted"; }
          u.es300 = true;
        } else if (v.find("100") == std::string::npos) {
          u.ok = false;
          u.error = "only GLSL ES versions \"300 es\" and \"100\" are accepted";
        }
        // Blank the line but keep the line count so log line numbers match.
        u.body.replace(pos, eol - pos, std::string(eol - pos, ' '));
      }
      break;
    }
    return u;
  }

  static void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }

  std::string userVertex(const UserSource& u, uint32_t flags, const std::string& extraDefines) const {
    std::ostringstream s;
    s << (u.es300 ? "#version 300 es\n" : "#version 100\n") << extraDefines;
    if (flags & kInstancing) s << "#define USE_INSTANCING\n";
    s << "precision highp float;\nprecision highp int;\n"
      << "uniform mat4 modelMatrix;\nuniform mat4 modelViewMatrix;\nuniform mat4 projectionMatrix;\n"
      << "uniform mat4 viewMatrix;\nuniform mat3 normalMatrix;\nuniform vec3 cameraPosition;\n";
    const char* kw = u.es300 ? "in" : "attribute";
    s << kw << " vec3 position;\n" << kw << " vec3 normal;\n" << kw << " vec2 uv;\n" << kw << " vec2 uv2;\n"
      << kw << " vec4 color;\n" << kw << " vec4 tangent;\n";
    if (flags & kInstancing) s << kw << " mat4 instanceMatrix;\n";
    s << "#line 1\n" << u.body;
    return s.str();
  }
  std::string userFragment(const UserSource& u, const std::string& extraDefines) const {
    std::ostringstream s;
    std::string body = u.body;
    s << (u.es300 ? "#version 300 es\n" : "#version 100\n") << extraDefines;
    s << "precision highp float;\nprecision highp int;\nuniform mat4 viewMatrix;\nuniform vec3 cameraPosition;\n";
    if (u.es300 && body.find("gl_FragColor") != std::string::npos) {
      replaceAll(body, "gl_FragColor", "q_FragColor");
      s << "layout(location = 0) out highp vec4 q_FragColor;\n";
    }
    s << "#line 1\n" << body;
    return s.str();
  }

  static const char* defaultUserVertex() {
    return "varying vec2 vUv;\nvoid main() {\n  vUv = uv;\n"
           "#ifdef USE_INSTANCING\n  gl_Position = projectionMatrix * modelViewMatrix * instanceMatrix * vec4(position, 1.0);\n"
           "#else\n  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);\n#endif\n}\n";
  }
  static const char* defaultUserFragment() {
    return "varying vec2 vUv;\nvoid main() {\n  gl_FragColor = vec4(1.0, vUv.x, vUv.y, 1.0);\n}\n";
  }

  Program* buildCustom(Material& m, uint32_t flags, std::string* log) {
    std::string vsrc = m.vertexShader.empty() ? defaultUserVertex() : m.vertexShader;
    std::string fsrc = m.fragmentShader.empty() ? defaultUserFragment() : m.fragmentShader;
    std::string k = "custom|" + std::to_string(flags & (kInstancing)) + "|" + std::to_string(m.rawShader) + "|" +
                    std::to_string(std::hash<std::string>{}(vsrc)) + "|" + std::to_string(std::hash<std::string>{}(fsrc)) +
                    "|" + std::to_string(vsrc.size()) + ":" + std::to_string(fsrc.size());
    if (auto it = programs.find(k); it != programs.end()) return it->second.get();
    std::string vs, fs;
    if (m.rawShader) {
      vs = vsrc;
      fs = fsrc;
    } else {
      UserSource uv = parseUser(vsrc), uf = parseUser(fsrc);
      if (m.vertexShader.empty()) uv.es300 = uf.es300;  // the default stage follows the user's version
      if (m.fragmentShader.empty()) uf.es300 = uv.es300;
      std::string err = !uv.ok ? uv.error : (!uf.ok ? uf.error : "");
      if (err.empty() && uv.es300 != uf.es300) err = "vertex and fragment shader must use the same GLSL version";
      if (!err.empty()) {
        failedPrograms[k] = err;
        if (log) *log = err;
        return nullptr;
      }
      if (uv.es300) {
        // Defaults are written in the 100 dialect; lift them to 300 es.
        if (m.vertexShader.empty()) { replaceAll(uv.body, "varying", "out"); }
        if (m.fragmentShader.empty()) { replaceAll(uf.body, "varying", "in"); }
      }
      vs = userVertex(uv, flags, "");
      fs = userFragment(uf, "");
    }
    Program* p = link(k, vs, fs, log);
    if (p) p->custom = true;
    return p;
  }

  uint64_t variantOf(uint32_t flags) const {
    return sceneHash ^ (uint64_t(flags) * 0x9E3779B97F4A7C15ull);
  }

  // Program for drawing `m` with object features `flags`; keeps the last
  // good program of a material whose new code fails to compile.
  Program* programFor(Material& m, uint32_t flags) {
    if (!m.gpu) m.gpu = new MaterialGpu();
    bool custom = m.type == MaterialType::Shader && !(flags & kDepthPass);
    uint64_t variant = custom ? uint64_t(flags & kInstancing) : variantOf(flags);
    for (auto& e : m.gpu->entries) {
      if (e.renderer == heap->id && e.variant == variant) {
        if (e.version == m.version) return e.program;
        std::string log;
        Program* p = custom ? buildCustom(m, flags, &log) : buildBuiltin(m, flags, &log);
        e.version = m.version;
        if (p) {
          e.program = p;
          m.compileLog_.clear();
        } else {
          m.compileLog_ = log;
          q::log::error("[RENDER] shader of material '" + m.name + "' failed to compile: " + log);
        }
        return e.program;
      }
    }
    std::string log;
    Program* p = custom ? buildCustom(m, flags, &log) : buildBuiltin(m, flags, &log);
    if (!p) {
      m.compileLog_ = log;
      q::log::error("[RENDER] shader of material '" + m.name + "' failed to compile: " + log);
      // Remember the failure for this version; a previous program of another
      // variant is the fallback when there is one.
      Program* fallback = nullptr;
      for (auto& e : m.gpu->entries)
        if (e.renderer == heap->id && e.program && ((e.variant & ~uint64_t(kInstancing)) == (variant & ~uint64_t(kInstancing)) || custom)) fallback = e.program;
      m.gpu->entries.push_back({heap->id, variant, m.version, fallback});
      return fallback;
    }
    m.compileLog_.clear();
    m.gpu->entries.push_back({heap->id, variant, m.version, p});
    return p;
  }

  // ---------------- uploads ----------------
  bool uploadGeometry(Geometry& g) {
    claim(g.gpu, releaseGeometryGpu);
    if (g.gpu && g.gpu->version == g.version) return g.gpu->valid;
    if (!g.gpu) g.gpu = made(new GeometryGpu());
    GeometryGpu& G = *g.gpu;
    bool fresh = G.version == 0;
    std::string err;
    G.valid = g.validate(&err);
    if (!G.valid) {
      if (G.error != err) q::log::error("[RENDER] " + err);
      G.error = err;
      G.version = g.version;
      if (fresh) charge(1, 0, 0);
      return false;
    }
    if (!G.vao) glGenVertexArrays(1, &G.vao);
    bindVao(G.vao);
    size_t bytes = 0;
    for (int i = 0; i < kAttribCount; ++i) {
      const Attribute& a = g.attributes[i];
      if (!a.present()) {
        glDisableVertexAttribArray(i);
        continue;
      }
      if (!G.vbo[i]) glGenBuffers(1, &G.vbo[i]);
      glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(a.data.size() * 4), a.data.data(), GL_STATIC_DRAW);
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, a.itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
      bytes += a.data.size() * 4;
    }
    // Absent colour reads as white.
    if (!g.has(Attrib::Color)) glVertexAttrib4f(int(Attrib::Color), 1, 1, 1, 1);
    if (!g.index.empty()) {
      if (!G.ebo) glGenBuffers(1, &G.ebo);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.ebo);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(g.index.size() * 4), g.index.data(), GL_STATIC_DRAW);
      bytes += g.index.size() * 4;
    }
    bindVao(0);
    // Morph deltas into a float texture, 2 texels (position, normal) per vertex and target.
    if (!g.morphTargets.empty() && g.vertexCount() > 0) {
      size_t n = g.vertexCount();
      size_t targets = std::min<size_t>(g.morphTargets.size(), kMaxMorph);
      size_t texels = targets * n * 2;
      int w = std::min<int>(r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096, 4096);
      int h = int((texels + w - 1) / w);
      std::vector<float> data(size_t(w) * h * 4, 0.0f);
      G.morphNormals = false;
      for (size_t t = 0; t < targets; ++t) {
        const MorphTarget& mt = g.morphTargets[t];
        if (!mt.normals.empty()) G.morphNormals = true;
        for (size_t v = 0; v < n; ++v) {
          size_t i = (t * n + v) * 2;
          for (int c = 0; c < 3; ++c) {
            data[i * 4 + c] = mt.positions[v * 3 + c];
            if (!mt.normals.empty()) data[(i + 1) * 4 + c] = mt.normals[v * 3 + c];
          }
        }
      }
      if (h > (r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096)) {
        q::log::error("[RENDER] morph targets too large for a texture");
      } else {
        if (!G.morphTex) glGenTextures(1, &G.morphTex);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, G.morphTex);
        if (!units.empty()) units[0] = {GL_TEXTURE_2D, G.morphTex, units[0].sampler};
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, data.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        bytes += data.size() * 4;
      }
    }
    charge(fresh ? 1 : 0, 0, bytes - G.bytes);
    G.bytes = bytes;
    G.version = g.version;
    G.wireVersion = 0;
    return true;
  }

  GLuint wireframeVao(Geometry& g, GLsizei& count) {
    GeometryGpu& G = *g.gpu;
    if (G.wireVersion != g.version) {
      const auto& idx = g.wireframeIndex();
      if (!G.wireVao) glGenVertexArrays(1, &G.wireVao);
      bindVao(G.wireVao);
      for (int i = 0; i < kAttribCount; ++i) {
        if (!G.vbo[i] || !g.attributes[i].present()) continue;
        glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
        glEnableVertexAttribArray(i);
        glVertexAttribPointer(i, g.attributes[i].itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
      }
      if (!G.wireEbo) glGenBuffers(1, &G.wireEbo);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.wireEbo);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(idx.size() * 4), idx.data(), GL_STATIC_DRAW);
      G.wireCount = GLsizei(idx.size());
      G.wireVersion = g.version;
      bindVao(0);
    }
    count = G.wireCount;
    return G.wireVao;
  }

  GLuint instanceVao(InstancedMesh& im, Geometry& g) {
    claim(im.gpuInstances, releaseInstanceGpu);
    if (!im.gpuInstances) im.gpuInstances = made(new InstanceGpu());
    InstanceGpu& I = *im.gpuInstances;
    bool rebuildVao = I.geometryId != g.id() || I.geometryVersion != g.version || !I.vao;
    if (rebuildVao) {
      if (!I.vao) glGenVertexArrays(1, &I.vao);
      bindVao(I.vao);
      GeometryGpu& G = *g.gpu;
      for (int i = 0; i < kAttribCount; ++i) {
        if (!G.vbo[i] || !g.attributes[i].present()) { glDisableVertexAttribArray(i); continue; }
        glBindBuffer(GL_ARRAY_BUFFER, G.vbo[i]);
        glEnableVertexAttribArray(i);
        glVertexAttribPointer(i, g.attributes[i].itemSize, GL_FLOAT, GL_FALSE, 0, nullptr);
      }
      if (!g.has(Attrib::Color)) glVertexAttrib4f(int(Attrib::Color), 1, 1, 1, 1);
      if (G.ebo) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, G.ebo);
      if (!I.matrixVbo) glGenBuffers(1, &I.matrixVbo);
      glBindBuffer(GL_ARRAY_BUFFER, I.matrixVbo);
      for (int c = 0; c < 4; ++c) {
        glEnableVertexAttribArray(kInstanceMatrixLocation + c);
        glVertexAttribPointer(kInstanceMatrixLocation + c, 4, GL_FLOAT, GL_FALSE, 64,
                              reinterpret_cast<void*>(uintptr_t(c * 16)));
        glVertexAttribDivisor(kInstanceMatrixLocation + c, 1);
      }
      if (!I.colorVbo) glGenBuffers(1, &I.colorVbo);
      glBindBuffer(GL_ARRAY_BUFFER, I.colorVbo);
      glEnableVertexAttribArray(kInstanceColorLocation);
      glVertexAttribPointer(kInstanceColorLocation, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
      glVertexAttribDivisor(kInstanceColorLocation, 1);
      I.geometryId = g.id();
      I.geometryVersion = g.version;
      I.version = 0;
    }
    if (I.version != im.instanceVersion) {
      bindVao(I.vao);
      int n = std::min<int>(im.count, int(im.instanceMatrices.size()));
      glBindBuffer(GL_ARRAY_BUFFER, I.matrixVbo);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n) * 64, im.instanceMatrices.data(), GL_DYNAMIC_DRAW);
      std::vector<float> cols(size_t(n) * 3, 1.0f);
      for (int i = 0; i < n && size_t(i) < im.instanceColors.size(); ++i) {
        cols[i * 3] = im.instanceColors[i].x;
        cols[i * 3 + 1] = im.instanceColors[i].y;
        cols[i * 3 + 2] = im.instanceColors[i].z;
      }
      glBindBuffer(GL_ARRAY_BUFFER, I.colorVbo);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(cols.size() * 4), cols.data(), GL_DYNAMIC_DRAW);
      size_t bytes = size_t(n) * 64 + cols.size() * 4;
      charge(0, 0, bytes - I.bytes);
      I.bytes = bytes;
      I.version = im.instanceVersion;
    }
    return I.vao;
  }

  // Uploads CPU pixels. Returns false for an empty or oversized texture.
  bool uploadTexture(Texture& t) {
    claim(t.gpu, releaseTextureGpu);
    if (t.gpu && (t.gpu->version == t.version || (t.pixels8.empty() && t.pixelsF.empty()))) return t.gpu->valid;
    if (t.pixels8.empty() && t.pixelsF.empty()) return false;
    bool fresh = !t.gpu;
    if (!t.gpu) t.gpu = made(new TextureGpu());
    TextureGpu& T = *t.gpu;
    T.version = t.version;
    int maxSize = r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096;
    size_t bpp = t.pixelsF.empty() ? 4 : 16;
    size_t need = size_t(t.width) * t.height * bpp;
    if (t.width <= 0 || t.height <= 0 || t.width > maxSize || t.height > maxSize ||
        (t.pixelsF.empty() ? t.pixels8.size() * 1 : t.pixelsF.size() * 4) != need || t.kind != Texture::Kind::Tex2D) {
      if (T.valid || fresh) q::log::error("[RENDER] texture '" + t.name + "' has an invalid size or pixel count");
      T.valid = false;
      return false;
    }
    if (!T.tex) {
      glGenTextures(1, &T.tex);
      charge(0, 1, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, T.tex);
    if (!units.empty()) units[0].target = GL_TEXTURE_2D, units[0].tex = T.tex;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Files store the top row first; GL wants the bottom row first.
    size_t row = size_t(t.width) * bpp;
    std::vector<uint8_t> flipped(need);
    const uint8_t* src = t.pixelsF.empty() ? t.pixels8.data() : reinterpret_cast<const uint8_t*>(t.pixelsF.data());
    for (int y = 0; y < t.height; ++y) std::memcpy(flipped.data() + size_t(y) * row, src + size_t(t.height - 1 - y) * row, row);
    if (t.pixelsF.empty()) {
      glTexImage2D(GL_TEXTURE_2D, 0, t.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, t.width, t.height, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, flipped.data());
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, r.caps_.floatLinearFilter ? GL_RGBA32F : GL_RGBA16F, t.width, t.height, 0,
                   GL_RGBA, GL_FLOAT, flipped.data());
    }
    T.hasMips = t.generateMipmaps;
    if (T.hasMips) glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, T.hasMips ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    size_t bytes = t.byteSize();
    charge(0, 0, bytes - T.bytes);
    T.bytes = bytes;
    T.valid = true;
    T.target = GL_TEXTURE_2D;
    return true;
  }

  void bindSlot(int unit, const TextureSlot& slot, bool env) {
    Texture& t = *slot.texture;
    claim(t.gpu, releaseTextureGpu);
    if (!t.gpu || (!t.pixels8.empty() || !t.pixelsF.empty())) uploadTexture(t);
    if (!t.gpu || !t.gpu->valid) {
      bindTexture(unit, GL_TEXTURE_2D, blackTex2D, 0);
      return;
    }
    bindTexture(unit, t.gpu->target, t.gpu->tex, samplerFor(slot.sampler, t.gpu->hasMips, env));
  }

  bool uploadBones(Mesh& m) {
    Skeleton& s = *m.skeleton;
    s.update();
    if (s.bones.empty()) return false;
    claim(s.gpuBoneTexture, releaseTextureGpu);
    if (!s.gpuBoneTexture) {
      s.gpuBoneTexture = made(new TextureGpu());
      glGenTextures(1, &s.gpuBoneTexture->tex);
      charge(0, 1, 0);
    }
    int texels = int(s.bones.size()) * 4;
    int w = std::min(texels, 1024), h = (texels + w - 1) / w;
    std::vector<float> data(size_t(w) * h * 4, 0.0f);
    std::copy(s.boneMatrices.begin(), s.boneMatrices.end(), data.begin());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s.gpuBoneTexture->tex);
    if (!units.empty()) units[0].target = GL_TEXTURE_2D, units[0].tex = s.gpuBoneTexture->tex;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, data.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    size_t bytes = data.size() * 4;
    charge(0, 0, bytes - s.gpuBoneTexture->bytes);
    s.gpuBoneTexture->bytes = bytes;
    s.gpuBoneTexture->valid = true;
    return true;
  }

  // ---------------- uniforms ----------------
  void setMat(Program* p, UniformCache& c, MatUniform u, const float* v, int n) {
    GLint l = c.loc[u];
    if (l < 0) return;
    if (std::memcmp(c.val[u], v, sizeof(float) * n) == 0) return;
    std::memcpy(c.val[u], v, sizeof(float) * n);
    switch (n) {
      case 1: glUniform1f(l, v[0]); break;
      case 2: glUniform2fv(l, 1, v); break;
      case 3: glUniform3fv(l, 1, v); break;
      default: glUniform4fv(l, 1, v); break;
    }
    (void)p;
  }
  void setF(Program* p, UniformCache& c, MatUniform u, float v) { setMat(p, c, u, &v, 1); }
  void setV2(Program* p, UniformCache& c, MatUniform u, Vec2 v) { float f[2] = {v.x, v.y}; setMat(p, c, u, f, 2); }
  void setV3(Program* p, UniformCache& c, MatUniform u, Vec3 v) { float f[3] = {v.x, v.y, v.z}; setMat(p, c, u, f, 3); }

  void uploadMaterialValues(Program* p, Material& m) {
    UniformCache& c = *static_cast<UniformCache*>(p->uniformCache);
    setV3(p, c, MU_diffuse, m.color);
    setF(p, c, MU_opacity, m.opacity);
    setF(p, c, MU_alphaTest, m.alphaTest);
    setV3(p, c, MU_emissive, m.emissive);
    setF(p, c, MU_emissiveIntensity, m.emissiveIntensity);
    setF(p, c, MU_roughness, m.roughness);
    setF(p, c, MU_metalness, m.metalness);
    setV2(p, c, MU_normalScale, m.normalScale);
    setF(p, c, MU_aoMapIntensity, m.aoMapIntensity);
    setF(p, c, MU_lightMapIntensity, m.lightMapIntensity);
    setF(p, c, MU_envMapIntensity, m.envMapIntensity);
    setF(p, c, MU_clearcoat, m.clearcoat);
    setF(p, c, MU_clearcoatRoughness, m.clearcoatRoughness);
    setV2(p, c, MU_clearcoatNormalScale, m.clearcoatNormalScale);
    setF(p, c, MU_ior, m.ior);
    setF(p, c, MU_reflectivity, m.reflectivity);
    setF(p, c, MU_refractionRatio, m.refractionRatio);
    setF(p, c, MU_sheen, m.sheen);
    setV3(p, c, MU_sheenColor, m.sheenColor);
    setF(p, c, MU_sheenRoughness, m.sheenRoughness);
    setF(p, c, MU_transmission, m.transmission);
    setF(p, c, MU_thickness, m.thickness);
    setF(p, c, MU_attenuationDistance, m.attenuationDistance);
    setV3(p, c, MU_attenuationColor, m.attenuationColor);
    setF(p, c, MU_specularIntensity, m.specularIntensity);
    setV3(p, c, MU_specularColor, m.specularColor);
    setF(p, c, MU_shininess, std::max(m.shininess, 1e-4f));
    setF(p, c, MU_displacementScale, m.displacementScale);
    setF(p, c, MU_displacementBias, m.displacementBias);
    setF(p, c, MU_pointSize, m.pointSize);
    setF(p, c, MU_spriteRotation, m.rotation);
    setV2(p, c, MU_spriteCenter, m.center);
    for (int ch = 0; ch < kChannelCount; ++ch) {
      int unit = p->channelUnit[ch];
      if (unit < 0) continue;
      const TextureSlot& slot = m.channels[ch];
      if (!slot.texture) continue;
      if (c.channelTransformLoc[ch] >= 0) {
        Mat3 t = slot.transform.matrix();
        if (std::memcmp(c.channelTransform[ch], t.m, sizeof(t.m)) != 0) {
          std::memcpy(c.channelTransform[ch], t.m, sizeof(t.m));
          glUniformMatrix3fv(c.channelTransformLoc[ch], 1, GL_FALSE, t.m);
        }
      }
    }
  }

  void bindMaterialTextures(Program* p, Material& m) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      int unit = p->channelUnit[ch];
      if (unit < 0) continue;
      const TextureSlot& slot = m.channels[ch];
      if (slot.texture) bindSlot(unit, slot, Channel(ch) == Channel::Environment);
      else bindTexture(unit, GL_TEXTURE_2D, blackTex2D, 0);
    }
  }

  void uploadCustomUniforms(Program* p, Material& m) {
    int unit = 0;
    for (auto& [name, value] : m.uniforms) {
      GLint l = p->loc(name);
      if (l < 0) continue;
      std::visit(
          [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float>) glUniform1f(l, v);
            else if constexpr (std::is_same_v<T, int>) glUniform1i(l, v);
            else if constexpr (std::is_same_v<T, bool>) glUniform1i(l, v ? 1 : 0);
            else if constexpr (std::is_same_v<T, Vec2>) glUniform2f(l, v.x, v.y);
            else if constexpr (std::is_same_v<T, Vec3>) glUniform3f(l, v.x, v.y, v.z);
            else if constexpr (std::is_same_v<T, Vec4>) glUniform4f(l, v.x, v.y, v.z, v.w);
            else if constexpr (std::is_same_v<T, Mat3>) glUniformMatrix3fv(l, 1, GL_FALSE, v.m);
            else if constexpr (std::is_same_v<T, Mat4>) glUniformMatrix4fv(l, 1, GL_FALSE, v.m);
            else if constexpr (std::is_same_v<T, std::vector<float>>) {
              if (!v.empty()) glUniform1fv(l, GLsizei(v.size()), v.data());
            } else if constexpr (std::is_same_v<T, TexturePtr>) {
              int u = unit++;
              if (v) {
                TextureSlot slot;
                slot.texture = v;
                bindSlot(u, slot, false);
              } else {
                bindTexture(u, GL_TEXTURE_2D, blackTex2D, 0);
              }
              glUniform1i(l, u);
            }
          },
          value);
    }
  }

  void uploadPassUniforms(Program* p, bool depthPass) {
    Camera& cam = *camera;
    if (p->uView >= 0) glUniformMatrix4fv(p->uView, 1, GL_FALSE, cam.viewMatrix.m);
    if (p->uProj >= 0) glUniformMatrix4fv(p->uProj, 1, GL_FALSE, cam.projectionMatrix.m);
    Vec3 cp = cam.worldPosition();
    if (p->uCamPos >= 0) glUniform3f(p->uCamPos, cp.x, cp.y, cp.z);
    GLint l;
    if ((l = p->loc("isOrthographic")) >= 0) glUniform1i(l, cam.type() == ObjectType::OrthographicCamera);
    if ((l = p->loc("pointScale")) >= 0) glUniform1f(l, viewportHeight / 2);
    if (depthPass || p->custom) return;
    if ((l = p->loc("toneMappingExposure")) >= 0) glUniform1f(l, r.exposure);
    Vec3 amb = lights.ambient;
    if ((l = p->loc("ambientLightColor")) >= 0) glUniform3f(l, amb.x, amb.y, amb.z);
    if (scene->fog) {
      const Fog& f = *scene->fog;
      if ((l = p->loc("fogColor")) >= 0) glUniform3f(l, f.color.x, f.color.y, f.color.z);
      if ((l = p->loc("fogParams")) >= 0) glUniform3f(l, f.near, f.far, f.density);
    }
    std::vector<float> a, b, c, d;
    auto pack3 = [](std::vector<float>& v, Vec3 x) { v.insert(v.end(), {x.x, x.y, x.z}); };
    if (!lights.dir.empty()) {
      a.clear(); b.clear();
      for (auto* L : lights.dir) {
        pack3(a, normalize(L->worldPosition() - L->targetWorldPosition()));
        pack3(b, L->color * L->intensity);
      }
      glUniform3fv(p->loc("dirLightDirection"), GLsizei(lights.dir.size()), a.data());
      glUniform3fv(p->loc("dirLightColor"), GLsizei(lights.dir.size()), b.data());
    }
    if (!lights.point.empty()) {
      a.clear(); b.clear(); c.clear();
      for (auto* L : lights.point) {
        pack3(a, L->worldPosition());
        pack3(b, L->color * L->intensity);
        c.insert(c.end(), {L->distance, L->decay});
      }
      GLsizei n = GLsizei(lights.point.size());
      glUniform3fv(p->loc("pointLightPosition"), n, a.data());
      glUniform3fv(p->loc("pointLightColor"), n, b.data());
      glUniform2fv(p->loc("pointLightDistanceDecay"), n, c.data());
    }
    if (!lights.spot.empty()) {
      a.clear(); b.clear(); c.clear(); d.clear();
      for (auto* L : lights.spot) {
        pack3(a, L->worldPosition());
        pack3(b, normalize(L->targetWorldPosition() - L->worldPosition()));
        pack3(c, L->color * L->intensity);
        float coneCos = std::cos(L->angle), penCos = std::cos(L->angle * (1 - std::clamp(L->penumbra, 0.0f, 1.0f)));
        if (penCos <= coneCos) penCos = coneCos + 1e-4f;
        d.insert(d.end(), {L->distance, L->decay, coneCos, penCos});
      }
      GLsizei n = GLsizei(lights.spot.size());
      glUniform3fv(p->loc("spotLightPosition"), n, a.data());
      glUniform3fv(p->loc("spotLightDirection"), n, b.data());
      glUniform3fv(p->loc("spotLightColor"), n, c.data());
      glUniform4fv(p->loc("spotLightParams"), n, d.data());
    }
    if (!lights.hemi.empty()) {
      a.clear(); b.clear(); c.clear();
      for (auto* L : lights.hemi) {
        pack3(a, L->color * L->intensity);
        pack3(b, L->groundColor * L->intensity);
        pack3(c, normalize(L->worldPosition()));
      }
      GLsizei n = GLsizei(lights.hemi.size());
      glUniform3fv(p->loc("hemiLightSky"), n, a.data());
      glUniform3fv(p->loc("hemiLightGround"), n, b.data());
      glUniform3fv(p->loc("hemiLightDirection"), n, c.data());
    }
    // Shadows.
    int k = 0;
    auto shadowUniforms = [&](Light* L, int idx) {
      LightShadow& s = L->shadow;
      glUniformMatrix4fv(p->loc("shadowMatrix" + std::to_string(idx)), 1, GL_FALSE, s.matrix.m);
      glUniform4f(p->loc("shadowParams" + std::to_string(idx)), s.bias, s.normalBias, s.radius, float(s.mapSize));
    };
    for (int i = 0; i < lights.dirShadows; ++i) shadowUniforms(lights.dir[i], k++);
    for (int i = 0; i < lights.spotShadows; ++i) shadowUniforms(lights.spot[i], k++);
    for (int i = 0; i < lights.pointShadows; ++i) {
      LightShadow& s = lights.point[i]->shadow;
      glUniform4f(p->loc("pointShadowParams" + std::to_string(i)), s.bias, s.normalBias, s.cameraNear, s.cameraFar);
    }
    if (scene->environment) {
      if ((l = p->loc("envMaxMip")) >= 0) glUniform1f(l, float(scene->environment->maxMip));
      if ((l = p->loc("envIntensity")) >= 0) glUniform1f(l, scene->environmentIntensity);
    }
  }

  void bindPassTextures(Program* p) {
    if (scene->environment && p->envSpecularUnit >= 0) {
      auto& e = *scene->environment;
      if (e.specular) claim(e.specular->gpu, releaseTextureGpu);
      if (e.irradiance) claim(e.irradiance->gpu, releaseTextureGpu);
      if (e.specular && e.specular->gpu) bindTexture(p->envSpecularUnit, GL_TEXTURE_CUBE_MAP, e.specular->gpu->tex, 0);
      if (e.irradiance && e.irradiance->gpu)
        bindTexture(p->envIrradianceUnit, GL_TEXTURE_CUBE_MAP, e.irradiance->gpu->tex, 0);
    }
    int k = 0;
    auto bindShadow = [&](Light* L) {
      int unit = p->shadowUnits[k++];
      ShadowGpu* g = L->shadow.gpu;
      if (!g) return;
      if (g->vsm) bindTexture(unit, GL_TEXTURE_2D, g->momentsTex, 0);
      else bindTexture(unit, GL_TEXTURE_2D, g->depthTex, 0);
    };
    if (!p->shadowUnits.empty()) {
      for (int i = 0; i < lights.dirShadows; ++i) bindShadow(lights.dir[i]);
      for (int i = 0; i < lights.spotShadows; ++i) bindShadow(lights.spot[i]);
    }
    for (int i = 0; i < lights.pointShadows && i < int(p->pointShadowUnits.size()); ++i) {
      ShadowGpu* g = lights.point[i]->shadow.gpu;
      if (g) bindTexture(p->pointShadowUnits[i], GL_TEXTURE_CUBE_MAP, g->depthTex, 0);
    }
  }

  void applyMaterialState(Material& m, bool depthPass, bool flipSide) {
    if (depthPass) {
      setBlend(false);
      setDepthTest(true);
      setDepthMask(true);
      setDepthFunc(GL_LEQUAL);
      setColorMask(true);
    } else {
      bool blend = m.transparent && m.blending != Blending::None;
      setBlend(blend);
      if (blend) {
        int key = int(m.blending) | int(m.premultipliedAlpha) << 4;
        if (m.blending == Blending::Custom)
          key = 1000 + int(m.blendSrc) * 256 + int(m.blendDst) * 16 + int(m.blendEquation);
        if (key != blendMode) {
          blendMode = key;
          switch (m.blending) {
            case Blending::Additive:
              glBlendEquation(GL_FUNC_ADD);
              if (m.premultipliedAlpha) glBlendFunc(GL_ONE, GL_ONE);
              else glBlendFunc(GL_SRC_ALPHA, GL_ONE);
              break;
            case Blending::Subtractive:
              glBlendEquation(GL_FUNC_ADD);
              if (m.premultipliedAlpha) glBlendFuncSeparate(GL_ZERO, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
              else glBlendFunc(GL_ZERO, GL_ONE_MINUS_SRC_COLOR);
              break;
            case Blending::Multiply:
              glBlendEquation(GL_FUNC_ADD);
              if (m.premultipliedAlpha) glBlendFuncSeparate(GL_ZERO, GL_SRC_COLOR, GL_ZERO, GL_SRC_ALPHA);
              else glBlendFunc(GL_ZERO, GL_SRC_COLOR);
              break;
            case Blending::Custom:
              glBlendEquation(glBlendEq(m.blendEquation));
              glBlendFunc(glBlendFactor(m.blendSrc), glBlendFactor(m.blendDst));
              break;
            default:
              glBlendEquation(GL_FUNC_ADD);
              if (m.premultipliedAlpha) glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
              else glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
              break;
          }
        }
      }
      setDepthTest(m.depthTest);
      setDepthMask(m.depthWrite);
      setDepthFunc(glDepthFunc_(m.depthFunc));
      setColorMask(m.colorWrite);
      setPolygonOffset(m.polygonOffset, m.polygonOffsetFactor, m.polygonOffsetUnits);
    }
    bool front = !flipSide;
    switch (m.side) {
      case Side::Front: setCull(true, front ? GL_BACK : GL_FRONT); break;
      case Side::Back: setCull(true, front ? GL_FRONT : GL_BACK); break;
      case Side::Double: setCull(false, GL_BACK); break;
    }
  }

  uint32_t objectFlags(Mesh& mesh, Geometry& g) const {
    uint32_t f = 0;
    if (mesh.type() == ObjectType::InstancedMesh) {
      f |= kInstancing;
      if (!static_cast<InstancedMesh&>(mesh).instanceColors.empty()) f |= kInstanceColor;
    }
    if (mesh.type() == ObjectType::SkinnedMesh && mesh.skeleton && !mesh.skeleton->bones.empty() &&
        g.has(Attrib::SkinIndex) && g.has(Attrib::SkinWeight))
      f |= kSkinning;
    if (!g.morphTargets.empty() && g.gpu && g.gpu->morphTex) {
      f |= kMorph;
      if (g.gpu->morphNormals) f |= kMorphNormals;
    }
    if (g.has(Attrib::Color)) f |= kVertexColor;
    if (g.has(Attrib::Tangent)) f |= kTangent;
    return f;
  }

  // Draws one item with the current camera. `flip`: the model matrix
  // mirrors (negative determinant), so the front face is reversed.
  void drawItem(RenderItem& it, bool depthPass, bool vsm) {
    Mesh& mesh = *it.mesh;
    Geometry& g = *it.geometry;
    Material& m = *it.material;
    uint32_t flags = it.flags | (depthPass ? uint32_t(kDepthPass) : 0u) | (vsm ? uint32_t(kVsmPass) : 0u);
    Program* p = programFor(m, flags);
    if (!p) return;
    useProgram(p->id);
    if (p->passStamp != passStamp) {
      uploadPassUniforms(p, depthPass);
      p->passStamp = passStamp;
    }
    if (p != lastProgram || &m != lastMaterial) {
      if (p->custom) {
        uploadCustomUniforms(p, m);
      } else {
        uploadMaterialValues(p, m);
        bindMaterialTextures(p, m);
        if (!depthPass) bindPassTextures(p);
      }
      lastProgram = p;
      lastMaterial = &m;
    }
    bool flip = mesh.matrixWorld.upper3().determinant() < 0;
    applyMaterialState(m, depthPass, flip);
    if (p->uModel >= 0) glUniformMatrix4fv(p->uModel, 1, GL_FALSE, mesh.matrixWorld.m);
    if (p->uWorldNormal >= 0) {
      Mat3 n = mesh.matrixWorld.normalMatrix();
      glUniformMatrix3fv(p->uWorldNormal, 1, GL_FALSE, n.m);
    }
    if (p->uModelView >= 0 || p->uNormal >= 0) {
      Mat4 mv = camera->viewMatrix * mesh.matrixWorld;
      if (p->uModelView >= 0) glUniformMatrix4fv(p->uModelView, 1, GL_FALSE, mv.m);
      if (p->uNormal >= 0) {
        Mat3 n = mv.normalMatrix();
        glUniformMatrix3fv(p->uNormal, 1, GL_FALSE, n.m);
      }
    }
    if (p->uReceiveShadow >= 0 && p->lastReceiveShadow != int(mesh.receiveShadow)) {
      glUniform1i(p->uReceiveShadow, mesh.receiveShadow ? 1 : 0);
      p->lastReceiveShadow = int(mesh.receiveShadow);
    }
    if (flags & kSkinning) {
      if (mesh.skinIgnoresMeshTransform) {
        // model * inverse(model) cancels the mesh transform.
        Mat4 ident, inv = mesh.matrixWorld.inverseOrIdentity();
        if (p->uBindMatrix >= 0) glUniformMatrix4fv(p->uBindMatrix, 1, GL_FALSE, ident.m);
        if (p->uBindMatrixInverse >= 0) glUniformMatrix4fv(p->uBindMatrixInverse, 1, GL_FALSE, inv.m);
      } else {
        if (p->uBindMatrix >= 0) glUniformMatrix4fv(p->uBindMatrix, 1, GL_FALSE, mesh.bindMatrix.m);
        if (p->uBindMatrixInverse >= 0)
          glUniformMatrix4fv(p->uBindMatrixInverse, 1, GL_FALSE, mesh.bindMatrixInverse.m);
      }
      if (mesh.skeleton->gpuBoneTexture) bindTexture(p->boneUnit, GL_TEXTURE_2D, mesh.skeleton->gpuBoneTexture->tex, 0);
    }
    if (flags & kMorph) {
      float w[kMaxMorph] = {};
      int n = std::min<int>(kMaxMorph, int(g.morphTargets.size()));
      for (int i = 0; i < n && size_t(i) < mesh.morphTargetInfluences.size(); ++i) w[i] = mesh.morphTargetInfluences[i];
      if (p->uMorphWeights >= 0) glUniform1fv(p->uMorphWeights, kMaxMorph, w);
      if (p->uMorphCount >= 0) glUniform1i(p->uMorphCount, n);
      if (p->uMorphVertexCount >= 0) glUniform1i(p->uMorphVertexCount, GLint(g.vertexCount()));
      bindTexture(p->morphUnit, GL_TEXTURE_2D, g.gpu->morphTex, 0);
    }

    GLenum mode = GL_TRIANGLES;
    GLuint vao = g.gpu->vao;
    bool indexed = !g.index.empty();
    GLsizei count = GLsizei(g.elementCount());
    GLsizei start = std::min<GLsizei>(g.drawStart, count);
    if (g.drawCount >= 0) count = std::min<GLsizei>(count - start, g.drawCount);
    else count -= start;
    switch (mesh.type()) {
      case ObjectType::Points: mode = GL_POINTS; break;
      case ObjectType::Lines: {
        auto lm = static_cast<Lines&>(mesh).mode;
        mode = lm == Lines::Mode::Strip ? GL_LINE_STRIP : lm == Lines::Mode::Loop ? GL_LINE_LOOP : GL_LINES;
        break;
      }
      default: break;
    }
    int instances = 1;
    if (flags & kInstancing) {
      auto& im = static_cast<InstancedMesh&>(mesh);
      vao = instanceVao(im, g);
      instances = std::min<int>(im.count, int(im.instanceMatrices.size()));
      if (instances <= 0) return;
    }
    if (m.wireframe && mode == GL_TRIANGLES && !depthPass && !(flags & kInstancing)) {
      vao = wireframeVao(g, count);
      start = 0;
      indexed = true;
      mode = GL_LINES;
    }
    if (count <= 0) return;
    bindVao(vao);
    if (indexed) {
      const void* off = reinterpret_cast<const void*>(uintptr_t(start) * 4);
      if (instances > 1 || (flags & kInstancing)) glDrawElementsInstanced(mode, count, GL_UNSIGNED_INT, off, instances);
      else glDrawElements(mode, count, GL_UNSIGNED_INT, off);
    } else {
      if (instances > 1 || (flags & kInstancing)) glDrawArraysInstanced(mode, start, count, instances);
      else glDrawArrays(mode, start, count);
    }
    stats.drawCalls++;
    if (mode == GL_TRIANGLES) stats.triangles += count / 3 * instances;
    else if (mode == GL_POINTS) stats.points += count * instances;
    else if (mode == GL_LINES) stats.lines += count / 2 * instances;
    else stats.lines += std::max(0, count - 1) * instances;
  }

  // ---------------- scene walk ----------------
  Frustum frustum;
  uint32_t cameraMask = 1;

  static bool isDrawable(ObjectType t) {
    return t == ObjectType::Mesh || t == ObjectType::SkinnedMesh || t == ObjectType::InstancedMesh ||
           t == ObjectType::Points || t == ObjectType::Lines || t == ObjectType::Sprite;
  }

  void collect(Object3D& o, const Mat4& pv) {
    if (!o.visible) return;
    ObjectType t = o.type();
    switch (t) {
      case ObjectType::AmbientLight: case ObjectType::HemisphereLight: case ObjectType::DirectionalLight:
      case ObjectType::PointLight: case ObjectType::SpotLight:
        allLights.push_back(static_cast<Light*>(&o));
        break;
      default: break;
    }
    if (isDrawable(t)) {
      Mesh& mesh = static_cast<Mesh&>(o);
      Material* mat = scene->overrideMaterial ? scene->overrideMaterial.get() : mesh.material.get();
      if (mesh.geometry && mat && mat->visible) {
        Geometry& g = *mesh.geometry;
        if (mesh.castShadow) casters.push_back(&mesh);
        if ((o.layers.mask & cameraMask) != 0) {
          bool inside = true;
          if (o.frustumCulled && t != ObjectType::SkinnedMesh && t != ObjectType::Sprite) {
            // Bounds go stale when the arrays changed since the last upload.
            if ((g.boundingSphere.empty() || (g.gpu && g.gpu->version != g.version)) && g.vertexCount() > 0)
              g.computeBounds();
            Sphere s = t == ObjectType::InstancedMesh ? static_cast<InstancedMesh&>(mesh).instancesBoundingSphere()
                                                      : g.boundingSphere;
            if (!s.empty()) inside = frustum.intersectsSphere(s.transformed(o.matrixWorld));
          }
          if (inside) {
            Vec3 c = o.matrixWorld.translation();
            Vec4 clip = pv * Vec4(c, 1);
            float z = clip.w != 0 ? clip.z / clip.w : 0;
            RenderItem item{&mesh, &g, mat, nullptr, z, o.renderOrder, 0};
            (mat->transparent || mat->transmission > 0 ? transparent : opaque).push_back(item);
          }
        }
      }
    }
    for (const auto& c : o.children()) collect(*c, pv);
  }

  void gatherLights() {
    lights = SceneLights{};
    for (Light* L : allLights) {
      switch (L->type()) {
        case ObjectType::AmbientLight: lights.ambient += L->color * L->intensity; break;
        case ObjectType::HemisphereLight: lights.hemi.push_back(static_cast<HemisphereLight*>(L)); break;
        case ObjectType::DirectionalLight: lights.dir.push_back(static_cast<DirectionalLight*>(L)); break;
        case ObjectType::PointLight: lights.point.push_back(static_cast<PointLight*>(L)); break;
        case ObjectType::SpotLight: lights.spot.push_back(static_cast<SpotLight*>(L)); break;
        default: break;
      }
    }
    // Shadow casters first, so shadow i belongs to light i.
    auto casterFirst = [&](auto& v, int maxShadows) {
      std::stable_partition(v.begin(), v.end(), [&](Light* L) { return L->castShadow && r.shadowsEnabled; });
      int n = 0;
      for (auto* L : v) if (L->castShadow && r.shadowsEnabled) ++n;
      return std::min(n, maxShadows);
    };
    lights.dirShadows = casterFirst(lights.dir, kMaxDirShadows);
    lights.spotShadows = casterFirst(lights.spot, kMaxSpotShadows);
    lights.pointShadows = casterFirst(lights.point, kMaxPointShadows);
  }

  // ---------------- shadows ----------------
  bool ensureShadow(Light& L, bool cube, bool vsm) {
    LightShadow& s = L.shadow;
    int size = std::clamp(s.mapSize, 16, std::min(r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096, 8192));
    bool nearest = r.shadowType_ == ShadowMapType::Basic;
    claim(s.gpu, releaseShadowGpu);
    if (s.gpu && (s.gpu->size != size || s.gpu->cube != cube || s.gpu->vsm != (vsm && !cube) || s.gpu->nearest != nearest)) {
      releaseShadowGpu(s.gpu);
      s.gpu = nullptr;
      drainDeleteQueue(*heap);
    }
    if (s.gpu) return true;
    auto* g = made(new ShadowGpu());
    g->size = size;
    g->cube = cube;
    g->vsm = vsm && !cube;
    g->nearest = nearest;
    glGenTextures(1, &g->depthTex);
    GLenum target = cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(target, g->depthTex);
    if (!units.empty()) units[0].target = target, units[0].tex = g->depthTex;
    if (cube) {
      for (int f = 0; f < 6; ++f)
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GL_DEPTH_COMPONENT24, size, size, 0, GL_DEPTH_COMPONENT,
                     GL_UNSIGNED_INT, nullptr);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, size, size, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, nullptr);
    }
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(target, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    g->bytes = size_t(size) * size * 4 * (cube ? 6 : 1);
    if (g->vsm) {
      GLenum fmt = r.caps_.floatRenderTargets ? GL_RGBA16F : GL_RGBA8;
      GLenum type = r.caps_.floatRenderTargets ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE;
      GLuint texs[2];
      glGenTextures(2, texs);
      g->momentsTex = texs[0];
      g->momentsBlurTex = texs[1];
      for (GLuint t : texs) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, fmt, size, size, 0, GL_RGBA, type, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      }
      if (!units.empty()) units[0].tex = texs[1];
      g->bytes += size_t(size) * size * 8 * 2;
    }
    int faces = cube ? 6 : 1;
    glGenFramebuffers(faces, g->fbo);
    bool ok = true;
    for (int f = 0; f < faces; ++f) {
      glBindFramebuffer(GL_FRAMEBUFFER, g->fbo[f]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + f : GL_TEXTURE_2D,
                             g->depthTex, 0);
      if (g->vsm) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g->momentsTex, 0);
        GLenum db = GL_COLOR_ATTACHMENT0;
        glDrawBuffers(1, &db);
      } else {
        GLenum none = GL_NONE;
        glDrawBuffers(1, &none);
        glReadBuffer(GL_NONE);
      }
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
    }
    if (g->vsm) {
      glGenFramebuffers(2, g->blurFbo);
      GLuint targets[2] = {g->momentsBlurTex, g->momentsTex};
      for (int i = 0; i < 2; ++i) {
        glBindFramebuffer(GL_FRAMEBUFFER, g->blurFbo[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targets[i], 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
      }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, curFbo);
    charge(0, 1, g->bytes);
    s.gpu = g;
    if (!ok) {
      q::log::error("[RENDER] shadow map framebuffer is incomplete; shadows of this light are off");
      releaseShadowGpu(s.gpu);
      s.gpu = nullptr;
      return false;
    }
    return true;
  }

  // Texture-space matrix: maps clip space -1..1 to 0..1.
  static Mat4 biasMatrix() {
    Mat4 b = Mat4::scaling({0.5f, 0.5f, 0.5f});
    b.m[12] = b.m[13] = b.m[14] = 0.5f;
    return b;
  }

  void renderShadowView(Camera& cam, GLuint fbo, int size) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    curFbo = fbo;
    glViewport(0, 0, size, size);
    setDepthMask(true);
    setColorMask(true);
    glClearColor(1, 1, 1, 1);
    glClear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
    Camera* saved = camera;
    camera = &cam;
    ++passStamp;
    lastProgram = nullptr;
    lastMaterial = nullptr;
    Frustum f = cam.frustum();
    setPolygonOffset(true, 1.1f, 4.0f);
    bool vsm = r.shadowType_ == ShadowMapType::Vsm && cam.type() == ObjectType::OrthographicCamera;
    (void)vsm;
    for (Mesh* m : casters) {
      Geometry& g = *m->geometry;
      if (!uploadGeometry(g)) continue;
      if (m->frustumCulled && m->type() != ObjectType::SkinnedMesh && m->type() != ObjectType::InstancedMesh &&
          !g.boundingSphere.empty() && !f.intersectsSphere(g.boundingSphere.transformed(m->matrixWorld)))
        continue;
      Material* mat = m->material.get();
      if (!mat || mat->type == MaterialType::Line || mat->type == MaterialType::Points ||
          mat->type == MaterialType::Sprite)
        continue;
      if (m->type() == ObjectType::SkinnedMesh && m->skeleton) uploadBones(*m);
      RenderItem it{m, &g, mat, nullptr, 0, 0, objectFlags(*m, g)};
      drawItem(it, true, shadowVsm);
    }
    setPolygonOffset(false, 0, 0);
    camera = saved;
  }
  bool shadowVsm = false;

  void blurVsm(ShadowGpu& g, int samples, float radius) {
    if (!blurProgram) return;
    useProgram(blurProgram->id);
    bindVao(emptyVao);
    setDepthTest(false);
    setDepthMask(false);
    setBlend(false);
    setCull(false, GL_BACK);
    glUniform1i(blurProgram->loc("source"), 0);
    glUniform1i(blurProgram->loc("samples"), std::clamp(samples, 1, 16));
    float step = std::max(radius, 0.5f) / float(g.size);
    GLuint srcs[2] = {g.momentsTex, g.momentsBlurTex};
    Vec2 dirs[2] = {{step, 0}, {0, step}};
    for (int i = 0; i < 2; ++i) {
      glBindFramebuffer(GL_FRAMEBUFFER, g.blurFbo[i]);
      bindTexture(0, GL_TEXTURE_2D, srcs[i], 0);
      glUniform2f(blurProgram->loc("direction"), dirs[i].x, dirs[i].y);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    curFbo = g.blurFbo[1];
    setDepthTest(true);
    setDepthMask(true);
  }

  void renderShadows() {
    shadowVsm = r.shadowType_ == ShadowMapType::Vsm;
    auto dirOrSpot = [&](Light& L, bool spot) {
      if (!ensureShadow(L, false, shadowVsm)) return;
      LightShadow& s = L.shadow;
      Vec3 pos = L.worldPosition();
      Vec3 target = spot ? static_cast<SpotLight&>(L).targetWorldPosition()
                         : static_cast<DirectionalLight&>(L).targetWorldPosition();
      std::unique_ptr<Camera> cam;
      if (spot) {
        auto& sl = static_cast<SpotLight&>(L);
        float far = sl.distance > 0 ? sl.distance : s.cameraFar;
        cam = std::make_unique<PerspectiveCamera>(radToDeg(sl.angle) * 2, 1.0f, s.cameraNear, far);
      } else {
        cam = std::make_unique<OrthographicCamera>(-s.areaWidth / 2, s.areaWidth / 2, s.areaHeight / 2,
                                                   -s.areaHeight / 2, s.cameraNear, s.cameraFar);
      }
      Vec3 dir = normalize(target - pos);
      Vec3 up = std::fabs(dir.y) > 0.99f ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
      cam->position = pos;
      cam->quaternion = Mat4::quatFromRotation(Mat4::lookRotation(pos, pos + dir, up));
      cam->updateMatrixWorld(true);
      cam->updateProjectionMatrix();
      s.matrix = biasMatrix() * cam->projectionMatrix * cam->viewMatrix;
      renderShadowView(*cam, L.shadow.gpu->fbo[0], L.shadow.gpu->size);
      if (L.shadow.gpu->vsm) blurVsm(*L.shadow.gpu, s.blurSamples, s.radius);
    };
    for (int i = 0; i < lights.dirShadows; ++i) dirOrSpot(*lights.dir[i], false);
    for (int i = 0; i < lights.spotShadows; ++i) dirOrSpot(*lights.spot[i], true);
    bool savedVsm = shadowVsm;
    shadowVsm = false;
    for (int i = 0; i < lights.pointShadows; ++i) {
      PointLight& L = *lights.point[i];
      if (!ensureShadow(L, true, false)) continue;
      LightShadow& s = L.shadow;
      Vec3 pos = L.worldPosition();
      static const Vec3 fwd[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
      static const Vec3 ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
      float far = L.distance > 0 ? L.distance : s.cameraFar;
      s.cameraFar = far;
      for (int f = 0; f < 6; ++f) {
        PerspectiveCamera cam(90, 1, s.cameraNear, far);
        cam.position = pos;
        cam.quaternion = Mat4::quatFromRotation(Mat4::lookRotation(pos, pos + fwd[f], ups[f]));
        cam.updateMatrixWorld(true);
        renderShadowView(cam, s.gpu->fbo[f], s.gpu->size);
      }
    }
    shadowVsm = savedVsm;
  }

  // ---------------- background ----------------
  void drawBackground() {
    if (!scene) return;
    Program* p = nullptr;
    if (scene->backgroundEnvironment && scene->backgroundEnvironment->specular)
      claim(scene->backgroundEnvironment->specular->gpu, releaseTextureGpu);
    if (scene->backgroundEnvironment && scene->backgroundEnvironment->specular &&
        scene->backgroundEnvironment->specular->gpu) {
      p = outputSrgb ? skyProgram : skyProgramLinear;
      if (!p) return;
      useProgram(p->id);
      Mat4 invProj = camera->projectionMatrix.inverseOrIdentity();
      Mat3 invRot = camera->matrixWorld.upper3();
      // Remove scale from the camera's rotation.
      for (int c = 0; c < 3; ++c) {
        Vec3 col{invRot.m[c * 3], invRot.m[c * 3 + 1], invRot.m[c * 3 + 2]};
        col = normalize(col);
        invRot.m[c * 3] = col.x; invRot.m[c * 3 + 1] = col.y; invRot.m[c * 3 + 2] = col.z;
      }
      glUniformMatrix4fv(p->loc("invProjection"), 1, GL_FALSE, invProj.m);
      glUniformMatrix3fv(p->loc("invViewRotation"), 1, GL_FALSE, invRot.m);
      glUniform1f(p->loc("lod"), std::clamp(scene->backgroundBlurriness, 0.0f, 1.0f) *
                                     float(scene->backgroundEnvironment->maxMip));
      glUniform1f(p->loc("intensity"), scene->backgroundIntensity);
      glUniform1i(p->loc("envSpecular"), 0);
      bindTexture(0, GL_TEXTURE_CUBE_MAP, scene->backgroundEnvironment->specular->gpu->tex, 0);
    } else if (scene->backgroundTexture) {
      p = outputSrgb ? texProgram : texProgramLinear;
      if (!p) return;
      TextureSlot slot;
      slot.texture = scene->backgroundTexture;
      slot.sampler.wrapS = slot.sampler.wrapT = Wrap::ClampToEdge;
      useProgram(p->id);
      bindSlot(0, slot, true);
      glUniform1i(p->loc("map"), 0);
      glUniform1f(p->loc("intensity"), scene->backgroundIntensity);
    } else {
      return;
    }
    bindVao(emptyVao);
    setDepthTest(false);
    setDepthMask(false);
    setBlend(false);
    setCull(false, GL_BACK);
    setColorMask(true);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    stats.drawCalls++;
    lastProgram = nullptr;
  }

  // ---------------- render targets ----------------
  bool ensureTarget(RenderTarget& t, std::string* error) {
    claim(t.gpu, releaseRenderTargetGpu);
    for (auto& tex : t.textures_) claim(tex->gpu, releaseTextureGpu);
    if (t.depth_) claim(t.depth_->gpu, releaseTextureGpu);
    if (t.gpu && t.gpu->complete && std::all_of(t.textures_.begin(), t.textures_.end(), [](const TexturePtr& x) { return x->gpu; }) &&
        (!t.depth_ || t.depth_->gpu)) {
      return true;
    }
    if (t.options_.floatColor && !r.caps_.floatRenderTargets) {
      if (error) *error = "float render targets are not supported by this device";
      return false;
    }
    if (t.width_ > r.caps_.maxRenderbufferSize && r.caps_.maxRenderbufferSize > 0) {
      if (error) *error = "render target larger than the device allows";
      return false;
    }
    if (!t.gpu) t.gpu = made(new RenderTargetGpu());
    RenderTargetGpu& G = *t.gpu;
    if (!G.fbo) glGenFramebuffers(1, &G.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, G.fbo);
    std::vector<GLenum> bufs;
    size_t bytes = 0;
    for (size_t i = 0; i < t.textures_.size(); ++i) {
      Texture& tex = *t.textures_[i];
      if (!tex.gpu) {
        tex.gpu = made(new TextureGpu());
        glGenTextures(1, &tex.gpu->tex);
        charge(0, 1, 0);
      }
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, tex.gpu->tex);
      if (!units.empty()) units[0].target = GL_TEXTURE_2D, units[0].tex = tex.gpu->tex;
      if (t.options_.floatColor) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, t.width_, t.height_, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
      else glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.width_, t.height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      GLenum filt = t.options_.filter == Filter::Nearest ? GL_NEAREST : GL_LINEAR;
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filt);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filt);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      tex.gpu->valid = true;
      tex.gpu->hasMips = false;
      tex.gpu->target = GL_TEXTURE_2D;
      tex.gpu->version = tex.version;
      tex.format = t.options_.floatColor ? PixelFormat::RGBA16F : PixelFormat::RGBA8;
      size_t b = size_t(t.width_) * t.height_ * (t.options_.floatColor ? 8 : 4);
      charge(0, 0, b - tex.gpu->bytes);
      tex.gpu->bytes = b;
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + GLenum(i), GL_TEXTURE_2D, tex.gpu->tex, 0);
      bufs.push_back(GL_COLOR_ATTACHMENT0 + GLenum(i));
    }
    if (t.depth_) {
      Texture& d = *t.depth_;
      if (!d.gpu) {
        d.gpu = made(new TextureGpu());
        glGenTextures(1, &d.gpu->tex);
        charge(0, 1, 0);
      }
      glBindTexture(GL_TEXTURE_2D, d.gpu->tex);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, t.width_, t.height_, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      d.gpu->valid = true;
      d.gpu->target = GL_TEXTURE_2D;
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, d.gpu->tex, 0);
      bytes += size_t(t.width_) * t.height_ * 4;
    } else if (t.options_.depthBuffer) {
      if (!G.depthRb) glGenRenderbuffers(1, &G.depthRb);
      glBindRenderbuffer(GL_RENDERBUFFER, G.depthRb);
      glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, t.width_, t.height_);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, G.depthRb);
      bytes += size_t(t.width_) * t.height_ * 4;
    }
    if (bufs.empty()) {
      GLenum none = GL_NONE;
      glDrawBuffers(1, &none);
    } else {
      glDrawBuffers(GLsizei(bufs.size()), bufs.data());
    }
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    G.complete = status == GL_FRAMEBUFFER_COMPLETE;
    charge(0, 0, bytes - G.bytes);
    G.bytes = bytes;
    glBindFramebuffer(GL_FRAMEBUFFER, curFbo);
    if (!G.complete) {
      std::ostringstream e;
      e << "render target framebuffer is incomplete (status 0x" << std::hex << status << ")";
      if (error) *error = e.str();
      return false;
    }
    return true;
  }

  GLuint targetFbo() const { return r.target_ && r.target_->gpu ? r.target_->gpu->fbo : 0; }
  void targetSize(int& w, int& h) const {
    if (r.target_) { w = r.target_->width(); h = r.target_->height(); }
    else { w = r.width_; h = r.height_; }
  }
  void bindTargetAndViewport() {
    GLuint fbo = targetFbo();
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    curFbo = fbo;
    int w, h;
    targetSize(w, h);
    if (r.vpW_ > 0 && r.vpH_ > 0) {
      glViewport(r.vpX_, r.vpY_, r.vpW_, r.vpH_);
      viewportHeight = float(r.vpH_);
    } else {
      glViewport(0, 0, w, h);
      viewportHeight = float(h);
    }
  }

  Program* buildFullscreen(const std::string& name, const char* fragBody, bool srgb) {
    std::string fs = std::string("#version 300 es\nprecision highp float;\n") + (srgb ? "#define OUTPUT_SRGB\n" : "") +
                     glsl::kOutputHelpers + fragBody;
    std::string log;
    Program* p = link(name, glsl::kFullscreenVertex, fs, &log);
    if (!p) q::log::error("[RENDER] internal shader " + name + " failed: " + log);
    return p;
  }
};

// ======================= Renderer =======================

Renderer::Renderer() : impl_(std::make_unique<Impl>(*this)) {}
Renderer::~Renderer() {
  GpuHeap& heap = *impl_->heap;
  // Not disposed: free what can be freed while our own context is current
  // (a preview closing while the studio's context lives on).
  if (ready_ && heap.context && currentContext() == heap.context) dispose();
  std::lock_guard lock(heap.mu);
  heap.open = false;
  heap.buffers.clear();
  heap.textures.clear();
  heap.vaos.clear();
  heap.fbos.clear();
  heap.renderbuffers.clear();
}

bool Renderer::initGl(std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  if (!anyContextCurrent()) return fail("No GL context available");
  int ver = epoxy_gl_version();
  if (ver == 0) return fail("No GL context available");
  caps_.isGles = !epoxy_is_desktop_gl();
  caps_.glMajor = ver / 10;
  caps_.glMinor = ver % 10;
  auto str = [](GLenum e) {
    const GLubyte* s = glGetString(e);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  };
  caps_.version = str(GL_VERSION);
  caps_.shadingLanguageVersion = str(GL_SHADING_LANGUAGE_VERSION);
  caps_.vendor = str(GL_VENDOR);
  caps_.renderer = str(GL_RENDERER);
  if (caps_.isGles ? ver < 30 : ver < 33)
    return fail("OpenGL " + std::string(caps_.isGles ? "ES 3.0" : "3.3") + " or newer is required, this context offers " +
                caps_.version);
  GLint n = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &n);
  caps_.extensions.clear();
  for (GLint i = 0; i < n; ++i) {
    const GLubyte* e = glGetStringi(GL_EXTENSIONS, GLuint(i));
    if (e) caps_.extensions.emplace_back(reinterpret_cast<const char*>(e));
  }
  auto has = [&](const char* e) { return std::find(caps_.extensions.begin(), caps_.extensions.end(), e) != caps_.extensions.end(); };
  if (!caps_.isGles && ver < 43 && !has("GL_ARB_ES3_compatibility"))
    return fail("this OpenGL context cannot compile GLSL ES 3.00 shaders (needs GL 4.3 or GL_ARB_ES3_compatibility)");
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &caps_.maxTextureSize);
  glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &caps_.maxCubeMapSize);
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &caps_.maxTextureUnits);
  glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &caps_.maxVertexTextureUnits);
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &caps_.maxCombinedTextureUnits);
  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &caps_.maxVertexAttribs);
  glGetIntegerv(GL_MAX_DRAW_BUFFERS, &caps_.maxDrawBuffers);
  glGetIntegerv(GL_MAX_SAMPLES, &caps_.maxSamples);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &caps_.maxRenderbufferSize);
  if (caps_.isGles) {
    glGetIntegerv(GL_MAX_VERTEX_UNIFORM_VECTORS, &caps_.maxVertexUniformVectors);
    glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_VECTORS, &caps_.maxFragmentUniformVectors);
  } else {
    GLint c = 0;
    glGetIntegerv(GL_MAX_VERTEX_UNIFORM_COMPONENTS, &c);
    caps_.maxVertexUniformVectors = c / 4;
    glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, &c);
    caps_.maxFragmentUniformVectors = c / 4;
  }
  caps_.anisotropy = has("GL_EXT_texture_filter_anisotropic") || has("GL_ARB_texture_filter_anisotropic");
  if (caps_.anisotropy) glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &caps_.maxAnisotropy);
  caps_.floatRenderTargets = !caps_.isGles || has("GL_EXT_color_buffer_float");
  caps_.floatLinearFilter = !caps_.isGles || has("GL_OES_texture_float_linear");
  if (caps_.maxTextureUnits < 8 || caps_.maxVertexTextureUnits < 2 || caps_.maxVertexAttribs < 13)
    return fail("the GL device has too few texture units or vertex attributes");
  while (glGetError() != GL_NO_ERROR) {}

  if (!caps_.isGles) {
    // Desktop core needs these switched on for what GLES does by default.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  }
  Impl& I = *impl_;
  if (!I.emptyVao) glGenVertexArrays(1, &I.emptyVao);
  if (!I.blackTex2D) {
    glGenTextures(1, &I.blackTex2D);
    glBindTexture(GL_TEXTURE_2D, I.blackTex2D);
    uint8_t px[4] = {0, 0, 0, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  I.skyProgram = I.buildFullscreen("sky-srgb", glsl::kSkyFragment, true);
  I.skyProgramLinear = I.buildFullscreen("sky-linear", glsl::kSkyFragment, false);
  I.texProgram = I.buildFullscreen("bgtex-srgb", glsl::kTextureFragment, true);
  I.texProgramLinear = I.buildFullscreen("bgtex-linear", glsl::kTextureFragment, false);
  std::string log;
  I.equirectProgram = I.link("equirect", glsl::kFullscreenVertex, glsl::kEquirectToCubeFragment, &log);
  I.prefilterProgram = I.link("prefilter", glsl::kFullscreenVertex, glsl::kPrefilterFragment, &log);
  I.blurProgram = I.link("vsmblur", glsl::kFullscreenVertex, glsl::kVsmBlurFragment, &log);
  if (!I.skyProgram || !I.texProgram || !I.equirectProgram || !I.prefilterProgram || !I.blurProgram)
    return fail("the renderer's built-in shaders do not compile on this device: " + log);
  I.resetState();
  {
    std::lock_guard lock(I.heap->mu);
    I.heap->context = currentContext();
  }
  ready_ = true;
  return true;
}

void Renderer::setSize(int w, int h) {
  width_ = std::max(1, w);
  height_ = std::max(1, h);
}

void Renderer::setViewport(int x, int y, int w, int h) {
  vpX_ = x; vpY_ = y; vpW_ = std::max(0, w); vpH_ = std::max(0, h);
}

void Renderer::setClearColor(Vec3 c, float a) { clearColor_ = {c.x, c.y, c.z, a}; }

void Renderer::setShadowType(ShadowMapType t) {
  if (t != ShadowMapType::Basic && t != ShadowMapType::Pcf && t != ShadowMapType::PcfSoft && t != ShadowMapType::Vsm)
    t = ShadowMapType::Pcf;
  shadowType_ = t;
}

bool Renderer::setRenderTarget(RenderTarget* target, std::string* error) {
  if (!ready_) {
    if (error) *error = "No GL context available";
    return false;
  }
  if (target && !impl_->ensureTarget(*target, error)) return false;
  target_ = target;
  impl_->bindTargetAndViewport();
  return true;
}

void Renderer::clear(bool color, bool depth) {
  if (!ready_) return;
  Impl& I = *impl_;
  I.bindTargetAndViewport();
  GLbitfield bits = 0;
  if (color) {
    I.setColorMask(true);
    bool srgbOut = outputEncoding == OutputEncoding::sRGB && !(target_ && target_->options().floatColor);
    auto enc = [&](float c) { return srgbOut ? linearToSrgb(std::clamp(c, 0.0f, 1.0f)) : c; };
    glClearColor(enc(clearColor_.x), enc(clearColor_.y), enc(clearColor_.z), clearColor_.w);
    bits |= GL_COLOR_BUFFER_BIT;
  }
  if (depth) {
    I.setDepthMask(true);
    bits |= GL_DEPTH_BUFFER_BIT;
  }
  glClear(bits);
}

void Renderer::render(Scene& scene, Camera& camera) {
  if (!ready_) return;
  Impl& I = *impl_;
  drainDeleteQueue(*I.heap);
  // Another renderer (or the UI) may have drawn in this context since our
  // last frame: start from known GL state, not from what the cache remembers.
  I.resetState();
  I.stats = RenderInfo{};
  I.stats.frame = info_.frame + 1;
  I.scene = &scene;
  I.camera = &camera;
  I.outputSrgb = outputEncoding == OutputEncoding::sRGB && !(target_ && target_->options().floatColor);

  scene.updateMatrixWorld();
  camera.updateWorldMatrix(true, false);
  camera.updateViewMatrix();
  Mat4 pv = camera.projectionMatrix * camera.viewMatrix;
  I.frustum = Frustum::fromMatrix(pv);
  I.cameraMask = camera.layers.mask;
  I.opaque.clear();
  I.transparent.clear();
  I.casters.clear();
  I.allLights.clear();
  I.collect(scene, pv);
  I.gatherLights();

  // Scene state that selects shader variants.
  I.sceneKey = I.sceneDefines() + (shadowType_ == ShadowMapType::Vsm ? "vsm" : "") + std::to_string(I.lights.dirShadows) +
               "/" + std::to_string(I.lights.spotShadows) + "/" + std::to_string(I.lights.pointShadows);
  I.sceneHash = std::hash<std::string>{}(I.sceneKey);

  // Uploads and variants before any pass so sorting sees programs.
  auto prepare = [&](std::vector<RenderItem>& list) {
    size_t w = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      RenderItem& it = list[i];
      if (!I.uploadGeometry(*it.geometry)) continue;
      if (it.mesh->type() == ObjectType::SkinnedMesh && it.mesh->skeleton) I.uploadBones(*it.mesh);
      it.flags = I.objectFlags(*it.mesh, *it.geometry);
      it.program = I.programFor(*it.material, it.flags);
      if (!it.program) continue;
      list[w++] = it;
    }
    list.resize(w);
  };
  prepare(I.opaque);
  prepare(I.transparent);
  std::sort(I.opaque.begin(), I.opaque.end(), [](const RenderItem& a, const RenderItem& b) {
    if (a.renderOrder != b.renderOrder) return a.renderOrder < b.renderOrder;
    if (a.program != b.program) return a.program < b.program;
    if (a.material != b.material) return a.material < b.material;
    if (a.geometry != b.geometry) return a.geometry < b.geometry;
    return a.z < b.z;
  });
  std::stable_sort(I.transparent.begin(), I.transparent.end(), [](const RenderItem& a, const RenderItem& b) {
    if (a.renderOrder != b.renderOrder) return a.renderOrder < b.renderOrder;
    return a.z > b.z;
  });

  if (shadowsEnabled && (I.lights.dirShadows || I.lights.spotShadows || I.lights.pointShadows)) I.renderShadows();

  I.bindTargetAndViewport();
  ++I.passStamp;
  I.lastProgram = nullptr;
  I.lastMaterial = nullptr;
  if (autoClear) {
    Vec4 saved = clearColor_;
    if (scene.backgroundColor) clearColor_ = {scene.backgroundColor->x, scene.backgroundColor->y, scene.backgroundColor->z, 1};
    clear(true, true);
    clearColor_ = saved;
  }
  I.drawBackground();
  for (RenderItem& it : I.opaque) I.drawItem(it, false, false);
  for (RenderItem& it : I.transparent) I.drawItem(it, false, false);
  I.setDepthMask(true);
  I.setColorMask(true);
  I.bindVao(0);

  {
    std::lock_guard lock(I.heap->mu);
    I.stats.geometries = I.heap->counters.geometries;
    I.stats.textures = I.heap->counters.textures;
    I.stats.gpuMemoryBytes = I.heap->counters.bytes;
  }
  I.stats.programs = int(I.programs.size());
  info_ = I.stats;
  I.scene = nullptr;
}

bool Renderer::compile(Material& m, std::string* log) {
  if (!ready_) {
    if (log) *log = "No GL context available";
    return false;
  }
  Impl& I = *impl_;
  Scene empty;
  PerspectiveCamera cam;
  bool hadScene = I.scene != nullptr;
  if (!hadScene) {
    I.scene = &empty;
    I.camera = &cam;
    I.lights = SceneLights{};
    I.outputSrgb = outputEncoding == OutputEncoding::sRGB;
    I.sceneKey = I.sceneDefines() + "0/0/0";
    I.sceneHash = std::hash<std::string>{}(I.sceneKey);
  }
  uint32_t before = m.version;
  (void)before;
  Program* p = I.programFor(m, 0);
  if (!hadScene) I.scene = nullptr;
  I.curProgram = 0;
  glUseProgram(0);
  if (!m.compileLog().empty()) {
    if (log) *log = m.compileLog();
    return false;
  }
  if (log) log->clear();
  return p != nullptr;
}

std::string Renderer::verifyShader(ShaderStage stage, const std::string& source, std::string* error) {
  if (!ready_ || !anyContextCurrent()) {
    if (error) *error = "No GL context available";
    return {};
  }
  GLuint sh = glCreateShader(stage == ShaderStage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
  if (!sh) {
    if (error) *error = "Shader could not be created!";
    return {};
  }
  const char* p = source.c_str();
  glShaderSource(sh, 1, &p, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  std::string log = ok ? std::string() : Impl::shaderLog(sh);
  if (!ok && log.empty()) log = "compile failed";
  glDeleteShader(sh);
  return log;
}

namespace {
// The checks both readbacks share: a context, and a rectangle inside the target.
bool readRectUsable(bool ready, int tw, int th, int x, int y, int w, int h, std::string* error) {
  if (!ready) {
    if (error) *error = "No GL context available";
    return false;
  }
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > tw || y + h > th) {
    if (error) *error = "readPixels: rectangle outside the target";
    return false;
  }
  return true;
}
}  // namespace

bool Renderer::readPixels(int x, int y, int w, int h, std::vector<uint8_t>& out, std::string* error) {
  int tw = 0, th = 0;
  if (ready_) impl_->targetSize(tw, th);
  if (!readRectUsable(ready_, tw, th, x, y, w, h, error)) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, impl_->targetFbo());
  impl_->curFbo = impl_->targetFbo();
  if (target_) glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<uint8_t> raw(size_t(w) * h * 4);
  // y counts from the top for callers; GL counts from the bottom.
  glReadPixels(x, th - y - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  out.resize(raw.size());
  size_t row = size_t(w) * 4;
  for (int r = 0; r < h; ++r) std::memcpy(out.data() + size_t(r) * row, raw.data() + size_t(h - 1 - r) * row, row);
  return true;
}

bool Renderer::readPixelsFloat(int x, int y, int w, int h, std::vector<float>& out, std::string* error) {
  int tw = 0, th = 0;
  if (ready_) impl_->targetSize(tw, th);
  if (!readRectUsable(ready_, tw, th, x, y, w, h, error)) return false;
  if (!target_ || !target_->options().floatColor) {
    if (error) *error = "readPixelsFloat needs a float render target";
    return false;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, impl_->targetFbo());
  impl_->curFbo = impl_->targetFbo();
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  std::vector<float> raw(size_t(w) * h * 4);
  glReadPixels(x, th - y - h, w, h, GL_RGBA, GL_FLOAT, raw.data());
  out.resize(raw.size());
  size_t row = size_t(w) * 4;
  for (int r = 0; r < h; ++r)
    std::memcpy(out.data() + size_t(r) * row, raw.data() + size_t(h - 1 - r) * row, row * sizeof(float));
  return true;
}

void Renderer::dispose() {
  if (!ready_) return;
  Impl& I = *impl_;
  drainDeleteQueue(*I.heap);
  for (auto& [k, p] : I.programs) glDeleteProgram(p->id);
  I.programs.clear();
  I.failedPrograms.clear();
  I.uniformCaches.clear();
  for (auto& [k, s] : I.samplers) glDeleteSamplers(1, &s);
  I.samplers.clear();
  if (I.emptyVao) glDeleteVertexArrays(1, &I.emptyVao);
  if (I.blackTex2D) glDeleteTextures(1, &I.blackTex2D);
  I.emptyVao = I.blackTex2D = 0;
  I.defaultEnv.reset();
  drainDeleteQueue(*I.heap);
  ready_ = false;
}

// ---- environment maps ----

namespace {
const Vec3 kFaceForward[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
const Vec3 kFaceUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};

TexturePtr makeCube(Renderer::Impl& I, GLuint tex, int size, size_t bytes, bool mips) {
  auto t = std::make_shared<Texture>();
  t->kind = Texture::Kind::Cube;
  t->width = t->height = size;
  t->generateMipmaps = mips;
  t->gpu = I.made(new TextureGpu());
  t->gpu->tex = tex;
  t->gpu->target = GL_TEXTURE_CUBE_MAP;
  t->gpu->hasMips = mips;
  t->gpu->valid = true;
  t->gpu->bytes = bytes;
  I.charge(0, 1, bytes);
  return t;
}
}  // namespace

std::shared_ptr<EnvironmentMap> Renderer::createEnvironment(const TexturePtr& equirect, int size, std::string* error) {
  auto fail = [&](const std::string& m) -> std::shared_ptr<EnvironmentMap> {
    if (error) *error = m;
    return nullptr;
  };
  if (!ready_) return fail("No GL context available");
  if (!equirect || equirect->kind != Texture::Kind::Tex2D) return fail("environment: no equirectangular image");
  Impl& I = *impl_;
  if (!I.uploadTexture(*equirect)) return fail("environment: the image could not be uploaded (empty or too large)");
  int maxCube = std::min(caps_.maxCubeMapSize > 0 ? caps_.maxCubeMapSize : 512, 1024);
  int s = 16;
  while (s < size && s < maxCube) s *= 2;
  size = s;
  bool fl = caps_.floatRenderTargets;
  GLenum ifmt = fl ? GL_RGBA16F : GL_RGBA8, type = fl ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE;
  size_t bpp = fl ? 8 : 4;
  int levelsFull = 1;
  for (int v = size; v > 1; v /= 2) ++levelsFull;
  int maxMip = std::max(0, levelsFull - 3);  // smallest level 4x4
  const int irrSize = 16;

  GLuint tex[3];
  glGenTextures(3, tex);
  GLuint src = tex[0], specTerm = tex[1], irr = tex[2];
  auto alloc = [&](GLuint t, int sz, int levels) {
    glBindTexture(GL_TEXTURE_CUBE_MAP, t);
    for (int l = 0; l < levels; ++l)
      for (int f = 0; f < 6; ++f)
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, l, ifmt, std::max(1, sz >> l), std::max(1, sz >> l), 0, GL_RGBA,
                     type, nullptr);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAX_LEVEL, levels - 1);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  };
  glActiveTexture(GL_TEXTURE0);
  alloc(src, size, levelsFull);
  alloc(specTerm, size, maxMip + 1);
  alloc(irr, irrSize, 1);
  I.units.clear();
  I.units.resize(1);

  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  I.curFbo = fbo;
  I.setBlend(false);
  I.setDepthTest(false);
  I.setDepthMask(false);
  I.setCull(false, GL_BACK);
  I.setColorMask(true);
  I.bindVao(I.emptyVao);
  bool ok = true;
  auto drawFaces = [&](Program* p, GLuint target, int level, int sz) {
    glViewport(0, 0, sz, sz);
    for (int f = 0; f < 6; ++f) {
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, target, level);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) { ok = false; return; }
      Vec3 fw = kFaceForward[f], up = kFaceUp[f], right = cross(fw, up);
      glUniform3f(p->loc("faceForward"), fw.x, fw.y, fw.z);
      glUniform3f(p->loc("faceRight"), right.x, right.y, right.z);
      glUniform3f(p->loc("faceUp"), up.x, up.y, up.z);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  };
  // 1. Equirect to the source cube, then its mip chain.
  I.useProgram(I.equirectProgram->id);
  TextureSlot slot;
  slot.texture = equirect;
  slot.sampler.wrapS = Wrap::Repeat;
  slot.sampler.wrapT = Wrap::ClampToEdge;
  slot.sampler.minFilter = Filter::Linear;
  I.bindSlot(0, slot, false);
  glUniform1i(I.equirectProgram->loc("equirect"), 0);
  drawFaces(I.equirectProgram, src, 0, size);
  I.bindTexture(0, GL_TEXTURE_CUBE_MAP, src, 0);
  glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
  // 2. Roughness levels and irradiance.
  Program* pf = I.prefilterProgram;
  I.useProgram(pf->id);
  glUniform1i(pf->loc("source"), 0);
  glUniform1f(pf->loc("sourceSize"), float(size));
  glUniform1i(pf->loc("mode"), 0);
  for (int l = 0; l <= maxMip && ok; ++l) {
    glUniform1f(pf->loc("roughness"), maxMip > 0 ? float(l) / float(maxMip) : 0.0f);
    drawFaces(pf, specTerm, l, std::max(1, size >> l));
  }
  glUniform1i(pf->loc("mode"), 1);
  if (ok) drawFaces(pf, irr, 0, irrSize);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  I.curFbo = 0;
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &src);
  I.units.clear();
  I.resetState();
  if (!ok) {
    glDeleteTextures(2, &tex[1]);
    return fail("environment: cube map framebuffer is incomplete on this device");
  }
  size_t specBytes = 0;
  for (int l = 0; l <= maxMip; ++l) specBytes += size_t(std::max(1, size >> l)) * std::max(1, size >> l) * 6 * bpp;
  auto env = std::make_shared<EnvironmentMap>();
  env->specular = makeCube(I, specTerm, size, specBytes, maxMip > 0);
  env->irradiance = makeCube(I, irr, irrSize, size_t(irrSize) * irrSize * 6 * bpp, false);
  env->size = size;
  env->maxMip = maxMip;
  return env;
}

std::shared_ptr<EnvironmentMap> Renderer::defaultEnvironment(std::string* error) {
  if (impl_->defaultEnv) return impl_->defaultEnv;
  auto white = Texture::fromRgba8(128, 128, std::vector<uint8_t>(128 * 128 * 4, 255), true);
  impl_->defaultEnv = createEnvironment(white, 64, error);
  return impl_->defaultEnv;
}

bool Renderer::saveScreenshot(const std::string& path, std::string* error) {
  int w, h;
  if (!ready_) {
    if (error) *error = "No GL context available";
    return false;
  }
  impl_->targetSize(w, h);
  std::vector<uint8_t> px;
  if (!readPixels(0, 0, w, h, px, error)) return false;
  if (!stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) {
    if (error) *error = "could not write " + path;
    return false;
  }
  return true;
}

}  // namespace q::render
