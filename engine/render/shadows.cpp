// Shadow maps: directional and spot depth maps, point-light cubes, VSM moments and their blur.
#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"

namespace q::render {

// Returns a usable shadow target for L, creating or recreating it as needed. The size is clamped
// to at least 16 and at most the smaller of 8192 and the device limit, using 4096 when the limit
// is unknown. For example, mapSize 10000 with a 16384 limit gives 8192. An existing target is kept
// only if size, cube, VSM and filtering all match. Otherwise it is released and the delete queue
// is drained before reallocating. Returns false, leaving s.gpu null, when any framebuffer is
// incomplete.
bool Renderer::Impl::ensureShadow(Light& L, bool cube, bool vsm) {
  LightShadow& s = L.shadow;
  int size = std::clamp(s.mapSize, 16, std::min(r.caps_.maxTextureSize > 0 ? r.caps_.maxTextureSize : 4096, 8192));
  bool nearest = r.shadowType_ == ShadowMapType::Basic;
  claim(s.gpu, releaseShadowGpu);
  // VSM is stored only for 2D maps, so the comparison uses vsm && !cube, the same value written
  // into g->vsm below.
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
  // Records the depth texture as the one bound on unit 0, so the tracked unit state matches the
  // bind just made.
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
  // Comparison mode makes shadow samplers return the result of ref <= stored depth (1 = lit)
  // instead of the raw depth value.
  glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  glTexParameteri(target, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  // Counts 4 bytes per texel for each face. A 1024 map is 4 MiB, and a 1024 cube is 24 MiB.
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
    // Adds 8 bytes per texel for each of the two moment textures, whichever format was chosen. A
    // 1024 map adds 16 MiB.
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
      // Depth-only framebuffers disable colour draw and read buffers, so they can be complete
      // without a colour attachment.
      GLenum none = GL_NONE;
      glDrawBuffers(1, &none);
      glReadBuffer(GL_NONE);
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
  }
  if (g->vsm) {
    glGenFramebuffers(2, g->blurFbo);
    // blurFbo[0] writes momentsBlurTex and blurFbo[1] writes back into momentsTex. The two-pass
    // blur in blurVsm therefore leaves its result in momentsTex.
    GLuint targets[2] = {g->momentsBlurTex, g->momentsTex};
    for (int i = 0; i < 2; ++i) {
      glBindFramebuffer(GL_FRAMEBUFFER, g->blurFbo[i]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targets[i], 0);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
    }
  }
  // Restores the framebuffer recorded in curFbo, which every bind above replaced.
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

// Maps clip-space -1..1 to texture space 0..1 on all three axes. The scale is 0.5, and the
// translation sits in column-major elements 12 to 14. For example, x = -1 becomes 0 and x = 1
// becomes 1, matching the 0..1 range that outsideShadow accepts.
Mat4 Renderer::Impl::biasMatrix() {
  Mat4 b = Mat4::scaling({0.5f, 0.5f, 0.5f});
  b.m[12] = b.m[13] = b.m[14] = 0.5f;
  return b;
}

// Draws all casters into one shadow target with cam standing in for the scene camera, which is
// restored at the end. Colour is cleared to 1 so VSM moments default to the far depth. passStamp
// is bumped and the cached program and material are cleared, so state from earlier passes is
// rebound. The polygon offset pushes written depth away from the surface. The framebuffer stays
// bound and is recorded in curFbo.
void Renderer::Impl::renderShadowView(Camera& cam, GLuint fbo, int size) {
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
    // Skinned and instanced meshes are never culled here, because the geometry's bounding sphere
    // does not follow bone or instance transforms.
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

void Renderer::Impl::blurVsm(ShadowGpu& g, int samples, float radius) {
  if (!blurProgram) return;
  useProgram(blurProgram->id);
  bindVao(emptyVao);
  setDepthTest(false);
  setDepthMask(false);
  setBlend(false);
  setCull(false, GL_BACK);
  glUniform1i(blurProgram->loc("source"), 0);
  // samples is clamped to 1..16, and the blur shader uses half = samples / 2 on each side. So 5
  // gives 5 taps and 16 gives 17.
  glUniform1i(blurProgram->loc("samples"), std::clamp(samples, 1, 16));
  // The tap spacing is in UV units, at least half a texel. For example, radius 2 on a 1024 map
  // steps 2/1024.
  float step = std::max(radius, 0.5f) / float(g.size);
  GLuint srcs[2] = {g.momentsTex, g.momentsBlurTex};
  Vec2 dirs[2] = {{step, 0}, {0, step}};
  for (int i = 0; i < 2; ++i) {
    glBindFramebuffer(GL_FRAMEBUFFER, g.blurFbo[i]);
    bindTexture(0, GL_TEXTURE_2D, srcs[i], 0);
    glUniform2f(blurProgram->loc("direction"), dirs[i].x, dirs[i].y);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  // The last bound framebuffer is blurFbo[1], so curFbo is updated to match.
  curFbo = g.blurFbo[1];
  setDepthTest(true);
  setDepthMask(true);
}

// Directional and spot shadows are drawn first and honour the VSM setting. Point-light cubes are
// always drawn without VSM, with shadowVsm saved and restored around them. A light whose target
// cannot be created is skipped.
void Renderer::Impl::renderShadows() {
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
      // The field of view is twice the cone's half-angle, so a 30° angle gives 60° over a square
      // aspect. The far plane is the light's distance when it is positive.
      cam = std::make_unique<PerspectiveCamera>(radToDeg(sl.angle) * 2, 1.0f, s.cameraNear, far);
    } else {
      cam = std::make_unique<OrthographicCamera>(-s.areaWidth / 2, s.areaWidth / 2, s.areaHeight / 2,
                                                 -s.areaHeight / 2, s.cameraNear, s.cameraFar);
    }
    Vec3 dir = normalize(target - pos);
    // When the light points almost straight up or down, up switches to +Z, because an up vector
    // parallel to the view direction gives no usable orientation.
    Vec3 up = std::fabs(dir.y) > 0.99f ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
    cam->position = pos;
    cam->quaternion = Mat4::quatFromRotation(Mat4::lookRotation(pos, pos + dir, up));
    cam->updateMatrixWorld(true);
    cam->updateProjectionMatrix();
    // Takes world coordinates to shadow-texture coordinates. The shader divides by w after
    // applying it.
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
    // The faces follow the GL cube-map order +X, -X, +Y, -Y, +Z, -Z, matching fbo[f] attached at
    // POSITIVE_X + f. The up vectors follow the cube-map face orientation.
    static const Vec3 fwd[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    static const Vec3 ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
    float far = L.distance > 0 ? L.distance : s.cameraFar;
    // The effective far plane is stored back, so later reads of cameraFar see the range the cube
    // was rendered with.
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

}  // namespace q::render
