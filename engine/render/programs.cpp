// Shader variants of the built-in models and user GLSL, and the program cache.
#include <sstream>

#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"
#include "engine/render/shaders.hpp"

namespace q::render {

// Reads a shader's info log. The buffer holds at least one byte, so data() is writable when GL
// reports length 0, and trailing NULs and newlines are trimmed.
std::string Renderer::Impl::shaderLog(GLuint sh) {
  GLint len = 0;
  glGetShaderiv(sh, GL_INFO_LOG_LENGTH, &len);
  std::string s(std::max(len, 1), '\0');
  glGetShaderInfoLog(sh, len, nullptr, s.data());
  while (!s.empty() && (s.back() == '\0' || s.back() == '\n')) s.pop_back();
  return s;
}

// Same as shaderLog, for a program's link log.
std::string Renderer::Impl::programLog(GLuint p) {
  GLint len = 0;
  glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
  std::string s(std::max(len, 1), '\0');
  glGetProgramInfoLog(p, len, nullptr, s.data());
  while (!s.empty() && (s.back() == '\0' || s.back() == '\n')) s.pop_back();
  return s;
}

// Returns 0 on failure, with the driver log or a fixed text when that log is empty. A failed
// shader is deleted here, so callers only delete nonzero results.
GLuint Renderer::Impl::compileStage(GLenum type, const std::string& src, std::string* log) {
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

// Links and caches programs by key. Successes and failures are both remembered, so a broken source
// compiles once and later calls with that key return null with the stored log.
Program* Renderer::Impl::link(const std::string& key, const std::string& vs, const std::string& fs, std::string* log) {
  if (auto it = programs.find(key); it != programs.end()) return it->second.get();
  if (auto it = failedPrograms.find(key); it != failedPrograms.end()) {
    if (log) *log = it->second;
    return nullptr;
  }
  std::string vlog, flog;
  GLuint v = compileStage(GL_VERTEX_SHADER, vs, &vlog);
  // The fragment stage is compiled only if the vertex stage succeeded, and the error names the
  // stage that failed.
  GLuint f = v ? compileStage(GL_FRAGMENT_SHADER, fs, &flog) : 0;
  std::string err;
  if (!v) err = "Vertex shader: " + vlog;
  else if (!f) err = "Fragment shader: " + flog;
  GLuint p = 0;
  if (err.empty()) {
    p = glCreateProgram();
    glAttachShader(p, v);
    glAttachShader(p, f);
    // Attribute locations are bound before linking, since glBindAttribLocation only takes effect
    // at link time; this gives each attribute the same slot in every program.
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
  // Shaders are deleted whether or not the link worked; a linked program keeps its attached stages
  // alive.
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
  // Uniforms absent from the program get location -1 from GL, which uniform calls ignore.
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
  // The raw pointer stays valid while programs owns the unique_ptr; the uniform cache is attached
  // after emplacement.
  Program* raw = prog.get();
  programs.emplace(key, std::move(prog));
  auto cache = std::make_unique<UniformCache>();
  for (int i = 0; i < MU_COUNT; ++i) {
    cache->loc[i] = glGetUniformLocation(p, kMatUniformNames[i]);
    // Cached values start as NaN, which compares unequal to every value, so an equality check
    // against the first real value always fails.
    std::fill(std::begin(cache->val[i]), std::end(cache->val[i]), NAN);
  }
  for (int c = 0; c < kChannelCount; ++c) {
    cache->channelTransformLoc[c] =
        glGetUniformLocation(p, (std::string(channelName(Channel(c))) + "Transform").c_str());
    std::fill(std::begin(cache->channelTransform[c]), std::end(cache->channelTransform[c]), NAN);
  }
  raw->uniformCache = cache.get();
  // uniformCaches owns the cache; the program keeps only a pointer to it.
  uniformCaches[raw] = std::move(cache);
  return raw;
}

// Scene-wide defines: light counts per kind, shadow type, environment, fog, tone mapping and sRGB
// output.
std::string Renderer::Impl::sceneDefines() const {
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

std::string Renderer::Impl::lightsCode(bool vsm) const {
  std::ostringstream s;
  size_t nd = lights.dir.size(), np = lights.point.size(), ns = lights.spot.size(), nh = lights.hemi.size();
  // Arrays are declared only for light kinds that are present, since GLSL rejects zero-length
  // arrays.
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
  // Directional and spot shadows share one numbered sequence of 2D maps, directional first, then
  // spot.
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
    // Only the first dirShadows directional lights sample a shadow map; the rest are drawn
    // unshadowed.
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
    // sp.x and sp.y feed distanceFalloff, and sp.z and sp.w are smoothstep edges on the cosine
    // between the spot direction and -L. The light adds nothing where the cone factor is 0.
    s << "  { vec3 d = spotLightPosition[" << i << "] - vWorldPosition; float dist = max(length(d), 1e-4);\n"
      << "    vec3 L = d / dist; vec4 sp = spotLightParams[" << i << "];\n"
      << "    float cone = smoothstep(sp.z, sp.w, dot(-L, spotLightDirection[" << i << "]));\n"
      << "    if (cone > 0.0) { float sh = 1.0;\n";
    if (int(i) < lights.spotShadows) {
      // Spot shadow maps follow the directional ones: with 2 directional shadows, spot light 0
      // reads shadowMap2.
      int k = lights.dirShadows + int(i);
      s << "      if (receiveShadow) sh = shadow2D(shadowMap" << k << ", shadowMatrix" << k << ", shadowParams" << k << ");\n";
    }
    s << "      directLight(L, spotLightColor[" << i << "] * distanceFalloff(dist, sp.x, sp.y) * cone * sh); } }\n";
  }
  s << "}\n";
  return s.str();
}

// Declares a channel's sampler, its transform and a sample helper. The vertex stage samples at
// level 0 with textureLod, since implicit mip selection needs fragment derivatives. The fragment
// stage also gets an At(u) variant for custom coordinates.
std::string Renderer::Impl::channelDecl(Channel c, int uvSet, bool vertexStage) {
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

// In depth passes only albedo (when alpha testing) and displacement are kept, since they decide
// coverage and vertex position. Otherwise every textured channel the material type uses is kept,
// in channel-index order.
std::vector<Channel> Renderer::Impl::activeChannels(const Material& m, bool depthPass) const {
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

std::string Renderer::Impl::commonDefines(const Material& m, uint32_t flags) const {
  std::ostringstream d;
  if (flags & kInstancing) d << "#define USE_INSTANCING\n";
  if (flags & kInstanceColor) d << "#define USE_INSTANCE_COLOR\n";
  if (flags & kSkinning) d << "#define USE_SKINNING\n";
  if (flags & kMorph) d << "#define USE_MORPH\n#define MAX_MORPH " << kMaxMorph << "\n";
  if (flags & kMorphNormals) d << "#define MORPH_NORMALS\n";
  // Vertex colours need both the caller's flag and the material's own setting.
  if ((flags & kVertexColor) && m.vertexColors) d << "#define USE_VERTEX_COLOR\n";
  if (flags & kTangent) d << "#define USE_TANGENT\n";
  if (m.alphaTest > 0) d << "#define USE_ALPHATEST\n";
  return d.str();
}

Program* Renderer::Impl::buildBuiltin(Material& m, uint32_t flags, std::string* log) {
  bool depth = flags & kDepthPass;
  bool vsm = flags & kVsmPass;
  auto chans = activeChannels(m, depth);
  // The texture unit budget is at least 4 and at most 16: maxTextureUnits when a combined count is
  // reported, otherwise 16.
  int budget = std::max(4, r.caps_.maxCombinedTextureUnits > 0 ? std::min(r.caps_.maxTextureUnits, 16) : 16);
  // Two units are held for the environment maps even when the scene has none, plus one per shadow
  // map, skin and morph texture. Depth passes reserve no lighting units.
  int reserved = depth ? 0 : 2 + lights.dirShadows + lights.spotShadows + lights.pointShadows;
  reserved += (flags & kSkinning ? 1 : 0) + (flags & kMorph ? 1 : 0);
  bool dropped = false;
  std::string droppedNames;
  // Channels are dropped from the end, highest channel index first, until they fit. Example:
  // budget 8 with 2 + 2 shadow units reserved leaves room for 4 channels.
  while (int(chans.size()) + reserved > budget && !chans.empty()) {
    droppedNames += std::string(droppedNames.empty() ? "" : ", ") + channelName(chans.back());
    chans.pop_back();
    dropped = true;
  }
  // Warns once per material id and version, packed as the id in the high 32 bits and the version
  // in the low 32.
  if (dropped && warnedMaterials.insert((uint64_t(m.id()) << 32) | m.version).second)
    q::log::warn(std::string("[RENDER] too many textures on material '") + m.name + "' for this device, leaving out: " +
                 droppedNames);
  std::ostringstream key;
  // The key covers what changes the generated source: pass or model, flags, each channel with its
  // UV set, material switches and sceneKey. Depth keys add only the alpha-test switch.
  key << (depth ? (vsm ? "depthvsm" : "depth") : modelDefine(m.type)) << '|' << flags << '|';
  for (Channel c : chans) key << int(c) << ':' << m.channel(c).uvSet << ',';
  if (!depth) {
    key << '|' << m.vertexColors << m.flatShading << int(m.side) << (m.alphaTest > 0) << int(m.normalMapType)
        << int(m.combine) << m.sizeAttenuation << m.premultipliedAlpha << m.toneMapped << m.fog << '|' << sceneKey;
  } else {
    key << (m.alphaTest > 0);
  }
  std::string k = key.str();
  // A cache hit skips source generation and sampler setup, which were done when this key was first
  // linked.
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
  // Depth fragments declare the three inputs here and strip them from the stock depth body, so
  // each is declared once.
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

// Each declaration is removed at its first occurrence only, and a missing one is ignored.
std::string Renderer::Impl::depthBodyWithoutUvInputs() {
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

// Only the first non-blank line is checked for #version; a source without one passes unchanged,
// with UserSource's default settings.
Renderer::Impl::UserSource Renderer::Impl::parseUser(const std::string& src) {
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
      // Version text containing 300 counts as 300 es but is an error without es; text containing
      // 100 is accepted as version 100; anything else is an error.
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

// The search resumes after the inserted text, so a replacement that contains from isn't replaced
// again.
void Renderer::Impl::replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string Renderer::Impl::userVertex(const UserSource& u, uint32_t flags, const std::string& extraDefines) const {
  std::ostringstream s;
  s << (u.es300 ? "#version 300 es\n" : "#version 100\n") << extraDefines;
  if (flags & kInstancing) s << "#define USE_INSTANCING\n";
  s << "precision highp float;\nprecision highp int;\n"
    << "uniform mat4 modelMatrix;\nuniform mat4 modelViewMatrix;\nuniform mat4 projectionMatrix;\n"
    << "uniform mat4 viewMatrix;\nuniform mat3 normalMatrix;\nuniform vec3 cameraPosition;\n";
  // Attributes use in for 300 es and attribute for 100.
  const char* kw = u.es300 ? "in" : "attribute";
  s << kw << " vec3 position;\n" << kw << " vec3 normal;\n" << kw << " vec2 uv;\n" << kw << " vec2 uv2;\n"
    << kw << " vec4 color;\n" << kw << " vec4 tangent;\n";
  if (flags & kInstancing) s << kw << " mat4 instanceMatrix;\n";
  s << "#line 1\n" << u.body;
  return s.str();
}

std::string Renderer::Impl::userFragment(const UserSource& u, const std::string& extraDefines) const {
  std::ostringstream s;
  std::string body = u.body;
  s << (u.es300 ? "#version 300 es\n" : "#version 100\n") << extraDefines;
  s << "precision highp float;\nprecision highp int;\nuniform mat4 viewMatrix;\nuniform vec3 cameraPosition;\n";
  // 300 es has no gl_FragColor, so a body that uses it is rewritten to a declared output at
  // location 0.
  if (u.es300 && body.find("gl_FragColor") != std::string::npos) {
    replaceAll(body, "gl_FragColor", "q_FragColor");
    s << "layout(location = 0) out highp vec4 q_FragColor;\n";
  }
  s << "#line 1\n" << body;
  return s.str();
}

// Written in the 100 dialect; buildCustom rewrites varying for 300 es, and userFragment renames
// gl_FragColor.
const char* Renderer::Impl::defaultUserVertex() {
  return "varying vec2 vUv;\nvoid main() {\n  vUv = uv;\n"
         "#ifdef USE_INSTANCING\n  gl_Position = projectionMatrix * modelViewMatrix * instanceMatrix * vec4(position, 1.0);\n"
         "#else\n  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);\n#endif\n}\n";
}

const char* Renderer::Impl::defaultUserFragment() {
  return "varying vec2 vUv;\nvoid main() {\n  gl_FragColor = vec4(1.0, vUv.x, vUv.y, 1.0);\n}\n";
}

Program* Renderer::Impl::buildCustom(Material& m, uint32_t flags, std::string* log) {
  std::string vsrc = m.vertexShader.empty() ? defaultUserVertex() : m.vertexShader;
  std::string fsrc = m.fragmentShader.empty() ? defaultUserFragment() : m.fragmentShader;
  // The key holds the instancing bit, the raw flag, and both sources' hashes and lengths; the
  // lengths make two different sources less likely to share a key.
  std::string k = "custom|" + std::to_string(flags & (kInstancing)) + "|" + std::to_string(m.rawShader) + "|" +
                  std::to_string(std::hash<std::string>{}(vsrc)) + "|" + std::to_string(std::hash<std::string>{}(fsrc)) +
                  "|" + std::to_string(vsrc.size()) + ":" + std::to_string(fsrc.size());
  if (auto it = programs.find(k); it != programs.end()) return it->second.get();
  std::string vs, fs;
  // Raw shaders reach GL verbatim, with no header, defines or version handling.
  if (m.rawShader) {
    vs = vsrc;
    fs = fsrc;
  } else {
    UserSource uv = parseUser(vsrc), uf = parseUser(fsrc);
    if (m.vertexShader.empty()) uv.es300 = uf.es300;  // the default stage follows the user's version
    if (m.fragmentShader.empty()) uf.es300 = uv.es300;
    // A version error in either stage, or stages of different versions, is stored under the key
    // and returned without compiling.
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
  // Marks the program as built from user source.
  if (p) p->custom = true;
  return p;
}

// Multiplies the flags by a fixed odd constant and XORs the result into the scene hash, so the
// same flags under another scene setup give a different variant.
uint64_t Renderer::Impl::variantOf(uint32_t flags) const {
  return sceneHash ^ (uint64_t(flags) * 0x9E3779B97F4A7C15ull);
}

// Returns the material's program for these flags, building it on demand. Results are kept in the
// material's MaterialGpu entries, one per renderer and variant, with the material version they
// were built for.
Program* Renderer::Impl::programFor(Material& m, uint32_t flags) {
  // Allocated on first use and stored on the material.
  if (!m.gpu) m.gpu = new MaterialGpu();
  // User shader materials use their own source except in depth passes, which use the builtin depth
  // program.
  bool custom = m.type == MaterialType::Shader && !(flags & kDepthPass);
  // Custom variants depend only on the instancing bit, not on scene state.
  uint64_t variant = custom ? uint64_t(flags & kInstancing) : variantOf(flags);
  for (auto& e : m.gpu->entries) {
    if (e.renderer == heap->id && e.variant == variant) {
      // Same version: returns what was stored, which may be null after a failure, so a failing
      // build isn't retried on each call.
      if (e.version == m.version) return e.program;
      std::string log;
      Program* p = custom ? buildCustom(m, flags, &log) : buildBuiltin(m, flags, &log);
      // The version is updated even on failure, so the previous program keeps drawing and no
      // rebuild is tried until the material changes again.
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
    // The fallback is the last entry of this renderer that has a program and whose variant matches
    // with the kInstancing bit masked out; for custom shaders any such entry qualifies.
    for (auto& e : m.gpu->entries)
      if (e.renderer == heap->id && e.program && ((e.variant & ~uint64_t(kInstancing)) == (variant & ~uint64_t(kInstancing)) || custom)) fallback = e.program;
    // The failure is stored with its version, so later calls return the fallback without
    // rebuilding.
    m.gpu->entries.push_back({heap->id, variant, m.version, fallback});
    return fallback;
  }
  m.compileLog_.clear();
  m.gpu->entries.push_back({heap->id, variant, m.version, p});
  return p;
}

// Fullscreen programs are cached under their name in link, so a later call with the same name
// reuses the program or its stored failure.
Program* Renderer::Impl::buildFullscreen(const std::string& name, const char* fragBody, bool srgb) {
  std::string fs = std::string("#version 300 es\nprecision highp float;\n") + (srgb ? "#define OUTPUT_SRGB\n" : "") +
                   glsl::kOutputHelpers + fragBody;
  std::string log;
  Program* p = link(name, glsl::kFullscreenVertex, fs, &log);
  if (!p) q::log::error("[RENDER] internal shader " + name + " failed: " + log);
  return p;
}

}  // namespace q::render
