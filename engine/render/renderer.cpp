// The renderer's public entry points and the frame: scene walk, lights,
// uniforms and draws. The other parts of Renderer::Impl are listed in
// renderer_impl.hpp.
#include "engine/render/renderer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"
#include "engine/render/shaders.hpp"

namespace q::render {

namespace {

// The GL context current on this thread, or null. Checked before the first
// GL call, because calling GL without a context aborts in libepoxy.
void* currentContext() {
  using GetCtx = void* (*)();
  // EGL libraries are tried first, then GLX; the first one that reports a non-null current context
  // wins.
  const char* eglLibs[] = {"libEGL.so.1", "libEGL.so"};
  for (const char* lib : eglLibs) {
    // RTLD_NOLOAD only succeeds for a library the process has already loaded, so this probe never
    // loads GL itself; dlclose drops the reference this dlopen added.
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
  // Null when neither EGL nor GLX reports a context current on this thread.
  return nullptr;
}

bool anyContextCurrent() { return currentContext() != nullptr; }

// Ids start at 1 and are atomic, so renderers created on different threads still get distinct heap
// ids.
std::atomic<uint64_t> g_nextRendererId{1};

}  // namespace

// Each Impl owns a fresh GpuHeap tagged with the next id; the destructor and dispose work through
// this heap.
Renderer::Impl::Impl(Renderer& owner) : r(owner), heap(std::make_shared<GpuHeap>()) { heap->id = g_nextRendererId++; }

// Skips uniforms the program lacks (location -1) and values equal to the cached copy for this
// program; n selects 1 to 3 components, and anything larger is sent as 4. The comparison is
// bytewise, so -0 and 0 count as different values.
void Renderer::Impl::setMat(Program* p, UniformCache& c, MatUniform u, const float* v, int n) {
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

// Sends every built-in material scalar through the per-program cache, so a material that repeats
// last draw's values costs no GL calls. The shininess is floored at 1e-4.
void Renderer::Impl::uploadMaterialValues(Program* p, Material& m) {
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
  // Texture transforms are sent only for channels that the program samples and that the material
  // fills, and again only when the matrix changed.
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

// Every channel the program samples gets a binding, either the material's texture or the 1x1 black
// texture made in initGl, so no unit keeps whatever the previous draw left on it.
void Renderer::Impl::bindMaterialTextures(Program* p, Material& m) {
  for (int ch = 0; ch < kChannelCount; ++ch) {
    int unit = p->channelUnit[ch];
    if (unit < 0) continue;
    const TextureSlot& slot = m.channels[ch];
    if (slot.texture) bindSlot(unit, slot, Channel(ch) == Channel::Environment);
    else bindTexture(unit, GL_TEXTURE_2D, blackTex2D, 0);
  }
}

// Custom uniforms bypass the cache and are resent on every call. Texture values take units 0, 1, 2
// in m.uniforms iteration order, but only those whose name has a location in the program consume a
// unit.
void Renderer::Impl::uploadCustomUniforms(Program* p, Material& m) {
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
            // An empty float array is skipped, since zero elements would leave nothing to upload.
            if (!v.empty()) glUniform1fv(l, GLsizei(v.size()), v.data());
          } else if constexpr (std::is_same_v<T, TexturePtr>) {
            int u = unit++;
            if (v) {
              TextureSlot slot;
              slot.texture = v;
              bindSlot(u, slot, false);
            } else {
              // A null texture uniform still gets a unit, bound to black, so the sampler reads
              // defined data.
              bindTexture(u, GL_TEXTURE_2D, blackTex2D, 0);
            }
            glUniform1i(l, u);
          }
        },
        value);
  }
}

// Called once per program per pass through passStamp in drawItem. Camera data goes to every
// program; depth passes and custom programs stop after that, so lights, fog and environment are
// only set for lit built-in programs.
void Renderer::Impl::uploadPassUniforms(Program* p, bool depthPass) {
  Camera& cam = *camera;
  if (p->uView >= 0) glUniformMatrix4fv(p->uView, 1, GL_FALSE, cam.viewMatrix.m);
  if (p->uProj >= 0) glUniformMatrix4fv(p->uProj, 1, GL_FALSE, cam.projectionMatrix.m);
  Vec3 cp = cam.worldPosition();
  if (p->uCamPos >= 0) glUniform3f(p->uCamPos, cp.x, cp.y, cp.z);
  GLint l;
  if ((l = p->loc("isOrthographic")) >= 0) glUniform1i(l, cam.type() == ObjectType::OrthographicCamera);
  // Half the viewport height, uploaded as pointScale.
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
  // Each light's vec3 values are packed as three consecutive floats, matching one glUniform3fv
  // call with count equal to the number of lights.
  auto pack3 = [](std::vector<float>& v, Vec3 x) { v.insert(v.end(), {x.x, x.y, x.z}); };
  if (!lights.dir.empty()) {
    a.clear(); b.clear();
    for (auto* L : lights.dir) {
      // The directional vector points from the target toward the light.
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
      // Example: angle 0.5 rad with penumbra 0.2 gives coneCos = cos 0.5 ≈ 0.878 and penCos = cos
      // 0.4 ≈ 0.921. Penumbra is clamped to 0..1.
      float coneCos = std::cos(L->angle), penCos = std::cos(L->angle * (1 - std::clamp(L->penumbra, 0.0f, 1.0f)));
      // With penumbra 0 both cosines are equal, so the inner one is nudged up to keep penCos
      // strictly above coneCos.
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
  // k numbers the shadowMatrix/shadowParams slots with directional shadows first, then spot. This
  // matches gatherLights moving casters to the front, so dir[i] with i below dirShadows really
  // casts.
  auto shadowUniforms = [&](Light* L, int idx) {
    LightShadow& s = L->shadow;
    glUniformMatrix4fv(p->loc("shadowMatrix" + std::to_string(idx)), 1, GL_FALSE, s.matrix.m);
    glUniform4f(p->loc("shadowParams" + std::to_string(idx)), s.bias, s.normalBias, s.radius, float(s.mapSize));
  };
  for (int i = 0; i < lights.dirShadows; ++i) shadowUniforms(lights.dir[i], k++);
  for (int i = 0; i < lights.spotShadows; ++i) shadowUniforms(lights.spot[i], k++);
  // Point shadows use their own index i, sending bias, normal bias and camera near and far instead
  // of a matrix.
  for (int i = 0; i < lights.pointShadows; ++i) {
    LightShadow& s = lights.point[i]->shadow;
    glUniform4f(p->loc("pointShadowParams" + std::to_string(i)), s.bias, s.normalBias, s.cameraNear, s.cameraFar);
  }
  if (scene->environment) {
    if ((l = p->loc("envMaxMip")) >= 0) glUniform1f(l, float(scene->environment->maxMip));
    if ((l = p->loc("envIntensity")) >= 0) glUniform1f(l, scene->environmentIntensity);
  }
}

// Binds textures shared by the pass: environment cubes, then shadow maps in the same order
// uploadPassUniforms numbered them.
void Renderer::Impl::bindPassTextures(Program* p) {
  if (scene->environment && p->envSpecularUnit >= 0) {
    auto& e = *scene->environment;
    if (e.specular) claim(e.specular->gpu, releaseTextureGpu);
    if (e.irradiance) claim(e.irradiance->gpu, releaseTextureGpu);
    if (e.specular && e.specular->gpu) bindTexture(p->envSpecularUnit, GL_TEXTURE_CUBE_MAP, e.specular->gpu->tex, 0);
    if (e.irradiance && e.irradiance->gpu)
      bindTexture(p->envIrradianceUnit, GL_TEXTURE_CUBE_MAP, e.irradiance->gpu->tex, 0);
  }
  int k = 0;
  // Unit k advances even when the light has no shadow GPU data, keeping the units aligned with the
  // shadowMatrix indices.
  auto bindShadow = [&](Light* L) {
    int unit = p->shadowUnits[k++];
    ShadowGpu* g = L->shadow.gpu;
    if (!g) return;
    // VSM shadows sample the moments texture; other shadow types sample depth.
    if (g->vsm) bindTexture(unit, GL_TEXTURE_2D, g->momentsTex, 0);
    else bindTexture(unit, GL_TEXTURE_2D, g->depthTex, 0);
  };
  if (!p->shadowUnits.empty()) {
    for (int i = 0; i < lights.dirShadows; ++i) bindShadow(lights.dir[i]);
    for (int i = 0; i < lights.spotShadows; ++i) bindShadow(lights.spot[i]);
  }
  // Bounded by the program's point-shadow units as well as the light count.
  for (int i = 0; i < lights.pointShadows && i < int(p->pointShadowUnits.size()); ++i) {
    ShadowGpu* g = lights.point[i]->shadow.gpu;
    if (g) bindTexture(p->pointShadowUnits[i], GL_TEXTURE_CUBE_MAP, g->depthTex, 0);
  }
}

// Depth passes force opaque, depth-writing, LEQUAL state whatever the material asks for; only the
// face culling below still follows the material.
void Renderer::Impl::applyMaterialState(Material& m, bool depthPass, bool flipSide) {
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
      // blendMode caches the last blend setup, so GL is called only when the key changes. Built-in
      // modes use blending | premultiplied << 4; custom keys start at 1000, e.g. src 2, dst 3,
      // equation 0 gives 1000 + 512 + 48 = 1560.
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
          // Covers every remaining mode. The alpha channel always uses ONE, ONE_MINUS_SRC_ALPHA,
          // and only the colour factors differ with premultipliedAlpha.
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
  // A mirrored world transform reverses triangle winding, so flipSide swaps which face is culled;
  // Double disables culling.
  bool front = !flipSide;
  switch (m.side) {
    case Side::Front: setCull(true, front ? GL_BACK : GL_FRONT); break;
    case Side::Back: setCull(true, front ? GL_FRONT : GL_BACK); break;
    case Side::Double: setCull(false, GL_BACK); break;
  }
}

// Builds the bits that select a shader variant from the mesh type and the geometry's attributes.
uint32_t Renderer::Impl::objectFlags(Mesh& mesh, Geometry& g) const {
  uint32_t f = 0;
  if (mesh.type() == ObjectType::InstancedMesh) {
    f |= kInstancing;
    if (!static_cast<InstancedMesh&>(mesh).instanceColors.empty()) f |= kInstanceColor;
  }
  // Skinning is enabled only when there are bones and both skin attributes, so a bare SkinnedMesh
  // draws unskinned.
  if (mesh.type() == ObjectType::SkinnedMesh && mesh.skeleton && !mesh.skeleton->bones.empty() &&
      g.has(Attrib::SkinIndex) && g.has(Attrib::SkinWeight))
    f |= kSkinning;
  // Morphing depends on g.gpu->morphTex, so this must run after uploadGeometry; render's prepare
  // keeps that order.
  if (!g.morphTargets.empty() && g.gpu && g.gpu->morphTex) {
    f |= kMorph;
    if (g.gpu->morphNormals) f |= kMorphNormals;
  }
  if (g.has(Attrib::Color)) f |= kVertexColor;
  if (g.has(Attrib::Tangent)) f |= kTangent;
  return f;
}

// Draws one item with the program chosen for its flags plus the pass bits. Pass uniforms go once
// per program per pass, and material uniforms and textures go only when the program or material
// changes from the previous draw, so sorted input saves uploads.
void Renderer::Impl::drawItem(RenderItem& it, bool depthPass, bool vsm) {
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
  // A negative determinant means the world transform mirrors the mesh.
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
  // receiveShadow is cached per program, so it is sent only when it differs from the last draw
  // with that program.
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
    // Weights past the geometry's targets are ignored, and missing influences stay 0 from the
    // zero-filled array.
    for (int i = 0; i < n && size_t(i) < mesh.morphTargetInfluences.size(); ++i) w[i] = mesh.morphTargetInfluences[i];
    if (p->uMorphWeights >= 0) glUniform1fv(p->uMorphWeights, kMaxMorph, w);
    if (p->uMorphCount >= 0) glUniform1i(p->uMorphCount, n);
    if (p->uMorphVertexCount >= 0) glUniform1i(p->uMorphVertexCount, GLint(g.vertexCount()));
    bindTexture(p->morphUnit, GL_TEXTURE_2D, g.gpu->morphTex, 0);
  }

  GLenum mode = GL_TRIANGLES;
  GLuint vao = g.gpu->vao;
  bool indexed = !g.index.empty();
  // Example: 36 elements, drawStart 6 and drawCount 100 give start 6 and count min(30, 100) = 30;
  // a negative drawCount draws the remaining 30.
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
    // An instanced mesh with no instances to draw is skipped.
    if (instances <= 0) return;
  }
  // Wireframe replaces the VAO with one that indexes lines from element 0; instanced meshes and
  // depth passes keep their triangles.
  if (m.wireframe && mode == GL_TRIANGLES && !depthPass && !(flags & kInstancing)) {
    vao = wireframeVao(g, count);
    start = 0;
    indexed = true;
    mode = GL_LINES;
  }
  if (count <= 0) return;
  bindVao(vao);
  if (indexed) {
    // Offsets are in bytes, and indices are GL_UNSIGNED_INT, so each element is 4 bytes.
    const void* off = reinterpret_cast<const void*>(uintptr_t(start) * 4);
    // Instanced meshes always take the instanced call, even when there is a single instance.
    if (instances > 1 || (flags & kInstancing)) glDrawElementsInstanced(mode, count, GL_UNSIGNED_INT, off, instances);
    else glDrawElements(mode, count, GL_UNSIGNED_INT, off);
  } else {
    if (instances > 1 || (flags & kInstancing)) glDrawArraysInstanced(mode, start, count, instances);
    else glDrawArrays(mode, start, count);
  }
  stats.drawCalls++;
  // Triangles count whole triples and GL_LINES count pairs; strips and loops add count - 1
  // segments per instance.
  if (mode == GL_TRIANGLES) stats.triangles += count / 3 * instances;
  else if (mode == GL_POINTS) stats.points += count * instances;
  else if (mode == GL_LINES) stats.lines += count / 2 * instances;
  else stats.lines += std::max(0, count - 1) * instances;
}

// Unlike the raycaster's type list, Sprite counts as drawable here.
bool Renderer::Impl::isDrawable(ObjectType t) {
  return t == ObjectType::Mesh || t == ObjectType::SkinnedMesh || t == ObjectType::InstancedMesh ||
         t == ObjectType::Points || t == ObjectType::Lines || t == ObjectType::Sprite;
}

// Walks the scene once per frame, collecting lights, shadow casters and camera-visible draw items.
// An invisible object prunes its whole subtree.
void Renderer::Impl::collect(Object3D& o, const Mat4& pv) {
  if (!o.visible) return;
  ObjectType t = o.type();
  switch (t) {
    case ObjectType::AmbientLight: case ObjectType::HemisphereLight: case ObjectType::DirectionalLight:
    case ObjectType::PointLight: case ObjectType::SpotLight:
      // Lights are gathered whatever their layers; gatherLights sorts them later.
      allLights.push_back(static_cast<Light*>(&o));
      break;
    default: break;
  }
  if (isDrawable(t)) {
    Mesh& mesh = static_cast<Mesh&>(o);
    // An override material on the scene replaces every mesh's own material, including its visible
    // flag.
    Material* mat = scene->overrideMaterial ? scene->overrideMaterial.get() : mesh.material.get();
    if (mesh.geometry && mat && mat->visible) {
      Geometry& g = *mesh.geometry;
      // Casters are recorded before the layer and frustum tests, so objects outside the view still
      // cast shadows.
      if (mesh.castShadow) casters.push_back(&mesh);
      if ((o.layers.mask & cameraMask) != 0) {
        bool inside = true;
        // Skinned meshes and sprites are never frustum culled; an empty bounding sphere also
        // counts as inside.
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
          // z is the NDC depth of the object's origin, used for near-to-far and far-to-near
          // sorting; a zero w gives 0.
          float z = clip.w != 0 ? clip.z / clip.w : 0;
          RenderItem item{&mesh, &g, mat, nullptr, z, o.renderOrder, 0};
          (mat->transparent || mat->transmission > 0 ? transparent : opaque).push_back(item);
        }
      }
    }
  }
  // Children are visited even when this object is not drawable.
  for (const auto& c : o.children()) collect(*c, pv);
}

// Rebuilds the per-type light lists from the lights collect found. Ambient lights are summed into
// one colour instead of being listed.
void Renderer::Impl::gatherLights() {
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
    // stable_partition keeps scene order within casters and non-casters. Example: dir lights [A
    // no, B cast, C cast] with a limit of 1 become [B, C, A], and only B gets shadow slot 0.
    std::stable_partition(v.begin(), v.end(), [&](Light* L) { return L->castShadow && r.shadowsEnabled; });
    int n = 0;
    for (auto* L : v) if (L->castShadow && r.shadowsEnabled) ++n;
    return std::min(n, maxShadows);
  };
  lights.dirShadows = casterFirst(lights.dir, kMaxDirShadows);
  lights.spotShadows = casterFirst(lights.spot, kMaxSpotShadows);
  lights.pointShadows = casterFirst(lights.point, kMaxPointShadows);
}

// ======================= Renderer =======================

Renderer::Renderer() : impl_(std::make_unique<Impl>(*this)) {}
// If this renderer's own context is current, dispose frees its GL objects. Either way, the shared
// heap is then marked closed and its lists emptied under the lock.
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

// Probes the current context, fills caps_, and creates the objects every frame needs. ready_ is
// set only at the end, so any failure leaves the other entry points doing nothing.
bool Renderer::initGl(std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  if (!anyContextCurrent()) return fail("No GL context available");
  int ver = epoxy_gl_version();
  if (ver == 0) return fail("No GL context available");
  caps_.isGles = !epoxy_is_desktop_gl();
  // epoxy reports the version as major * 10 + minor, e.g. 33 for 3.3.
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
  // Desktop GL below 4.3 needs GL_ARB_ES3_compatibility to compile the GLSL ES 3.00 sources.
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
    // Desktop GL reports scalar components, so dividing by 4 gives the vec4 counts GLES reports
    // directly.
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
  // Drains errors queued by the queries above, so later checks do not see them.
  while (glGetError() != GL_NO_ERROR) {}

  if (!caps_.isGles) {
    // Desktop core needs these switched on for what GLES does by default.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  }
  Impl& I = *impl_;
  // Created only when absent; dispose zeroes these handles, so a later initGl makes them again.
  if (!I.emptyVao) glGenVertexArrays(1, &I.emptyVao);
  if (!I.blackTex2D) {
    glGenTextures(1, &I.blackTex2D);
    glBindTexture(GL_TEXTURE_2D, I.blackTex2D);
    // One opaque black texel, bound to any sampler with nothing to read.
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
  // log collects link output for the error message.
  if (!I.skyProgram || !I.texProgram || !I.equirectProgram || !I.prefilterProgram || !I.blurProgram)
    return fail("the renderer's built-in shaders do not compile on this device: " + log);
  I.resetState();
  {
    std::lock_guard lock(I.heap->mu);
    // Records which context owns the heap; the destructor compares against it before freeing GL
    // objects.
    I.heap->context = currentContext();
  }
  ready_ = true;
  return true;
}

void Renderer::setSize(int w, int h) {
  // Sizes are clamped to at least 1, while viewport sizes below may be 0.
  width_ = std::max(1, w);
  height_ = std::max(1, h);
}

void Renderer::setViewport(int x, int y, int w, int h) {
  vpX_ = x; vpY_ = y; vpW_ = std::max(0, w); vpH_ = std::max(0, h);
}

void Renderer::setClearColor(Vec3 c, float a) { clearColor_ = {c.x, c.y, c.z, a}; }

void Renderer::setShadowType(ShadowMapType t) {
  // Unknown shadow types fall back to Pcf.
  if (t != ShadowMapType::Basic && t != ShadowMapType::Pcf && t != ShadowMapType::PcfSoft && t != ShadowMapType::Vsm)
    t = ShadowMapType::Pcf;
  shadowType_ = t;
}

// glClear respects write masks, so colour and depth writes are enabled first. The clear colour is
// sRGB-encoded after clamping to 0..1 when output is sRGB and the target is not float; alpha is
// never encoded.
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

// One frame: free queued deletions, reset GL state, walk the scene, choose variants, upload and
// sort, render shadows, then clear and draw background, opaque and transparent items.
void Renderer::render(Scene& scene, Camera& camera) {
  if (!ready_) return;
  auto started = std::chrono::steady_clock::now();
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
  // The frustum comes from projection times view, matching pv used for item depth.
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
  // The key includes the shadow counts, e.g. a suffix "vsm1/0/2", so adding a shadow-casting light
  // switches programs to another variant.
  I.sceneHash = std::hash<std::string>{}(I.sceneKey);

  // Uploads and variants before any pass so sorting sees programs.
  auto prepare = [&](std::vector<RenderItem>& list) {
    // Compacts the list in place: w is the write index, and items whose geometry fails to upload
    // or that get no program are dropped.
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
  // Opaque items are grouped by program, material and geometry to cut state changes and let
  // drawItem skip uploads, and drawn near to far within a group.
  std::sort(I.opaque.begin(), I.opaque.end(), [](const RenderItem& a, const RenderItem& b) {
    if (a.renderOrder != b.renderOrder) return a.renderOrder < b.renderOrder;
    if (a.program != b.program) return a.program < b.program;
    if (a.material != b.material) return a.material < b.material;
    if (a.geometry != b.geometry) return a.geometry < b.geometry;
    return a.z < b.z;
  });
  // Transparent items are drawn far to near; stable_sort keeps scene order for ties.
  std::stable_sort(I.transparent.begin(), I.transparent.end(), [](const RenderItem& a, const RenderItem& b) {
    if (a.renderOrder != b.renderOrder) return a.renderOrder < b.renderOrder;
    return a.z > b.z;
  });

  if (shadowsEnabled && (I.lights.dirShadows || I.lights.spotShadows || I.lights.pointShadows)) I.renderShadows();

  I.bindTargetAndViewport();
  // A new stamp makes every program resend its pass uniforms for the main pass, and clearing
  // lastProgram and lastMaterial forces the first material upload.
  ++I.passStamp;
  I.lastProgram = nullptr;
  I.lastMaterial = nullptr;
  if (autoClear) {
    Vec4 saved = clearColor_;
    // A scene background colour replaces the clear colour for this frame only, always with alpha
    // 1.
    if (scene.backgroundColor) clearColor_ = {scene.backgroundColor->x, scene.backgroundColor->y, scene.backgroundColor->z, 1};
    clear(true, true);
    clearColor_ = saved;
  }
  I.drawBackground();
  for (RenderItem& it : I.opaque) I.drawItem(it, false, false);
  for (RenderItem& it : I.transparent) I.drawItem(it, false, false);
  // Leaves depth and colour writes enabled and no VAO bound for whoever uses the context next.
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
  I.stats.cpuMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // info_ only changes when recordInfo is set; the frame number still counts from info_.
  if (recordInfo) info_ = I.stats;
  // Clearing scene is what lets compile tell that it runs outside a frame.
  I.scene = nullptr;
}

// Builds the material's program with no variant flags. Outside a frame it uses an empty scene,
// default camera, no lights and a key ending "0/0/0", so it matches a frame with no shadows.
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
  // Resets the cached program along with GL, so the next useProgram is not skipped.
  I.curProgram = 0;
  glUseProgram(0);
  if (!m.compileLog().empty()) {
    if (log) *log = m.compileLog();
    return false;
  }
  if (log) log->clear();
  return p != nullptr;
}

// Returns the compile log, which is empty on success. Context and creation failures return empty
// too and report through error instead, so an empty result means success only when error was left
// unchanged.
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

// Draining both before and after also frees whatever releasing the environment queues. Zeroed
// handles and ready_ = false make every entry point a no-op until initGl runs again.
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

}  // namespace q::render
