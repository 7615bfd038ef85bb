// Prefiltered environment cubes (specular mips, irradiance) and the background pass.
#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"
#include "engine/render/shaders.hpp"

namespace q::render {

// Nothing is drawn unless the scene has a background. A background environment whose specular cube
// has GPU data takes priority over a flat background texture. With neither, the function returns
// before touching GL state. In every drawing case, one three-vertex triangle is issued with no
// vertex buffers.
void Renderer::Impl::drawBackground() {
  if (!scene) return;
  Program* p = nullptr;
  // claim() runs on the specular texture's gpu slot before the test below reads that same pointer.
  if (scene->backgroundEnvironment && scene->backgroundEnvironment->specular)
    claim(scene->backgroundEnvironment->specular->gpu, releaseTextureGpu);
  if (scene->backgroundEnvironment && scene->backgroundEnvironment->specular &&
      scene->backgroundEnvironment->specular->gpu) {
    // The program is picked by output colour space; a missing program skips the background without
    // drawing.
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
    // The mip level is the clamped blurriness scaled by maxMip. For example, blurriness 0.5 with
    // maxMip 5 gives lod 2.5, and 1.3 clamps to 1, giving lod 5.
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
    // Clamping both axes keeps texels from the opposite edge out of the border pixels.
    slot.sampler.wrapS = slot.sampler.wrapT = Wrap::ClampToEdge;
    useProgram(p->id);
    bindSlot(0, slot, true);
    glUniform1i(p->loc("map"), 0);
    glUniform1f(p->loc("intensity"), scene->backgroundIntensity);
  } else {
    return;
  }
  bindVao(emptyVao);
  // Depth testing and writes are off, so the background neither hides nor is hidden by depth.
  // Blending and culling are off so every covered pixel is overwritten.
  setDepthTest(false);
  setDepthMask(false);
  setBlend(false);
  setCull(false, GL_BACK);
  setColorMask(true);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  stats.drawCalls++;
  // Clearing lastProgram keeps the next draw from assuming this program is still current.
  lastProgram = nullptr;
}

namespace {
// Entry f is the basis of the cube face GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, in GL face order +X,
// -X, +Y, -Y, +Z, -Z. drawFaces derives the right vector as cross(forward, up).
const Vec3 kFaceForward[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
const Vec3 kFaceUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};

// Wraps an already filled GL cube texture in a Texture marked valid. The given byte count is
// recorded on it and passed to charge().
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
  // A device cap of 0 or less counts as 512, and the result never exceeds 1024.
  int maxCube = std::min(caps_.maxCubeMapSize > 0 ? caps_.maxCubeMapSize : 512, 1024);
  // size becomes a power of two from 16 up, stopping at maxCube. For example, 100 becomes 128,
  // 2000 with maxCube 1024 becomes 1024, and 0 becomes 16.
  int s = 16;
  while (s < size && s < maxCube) s *= 2;
  size = s;
  bool fl = caps_.floatRenderTargets;
  GLenum ifmt = fl ? GL_RGBA16F : GL_RGBA8, type = fl ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE;
  size_t bpp = fl ? 8 : 4;
  int levelsFull = 1;
  // levelsFull counts the whole chain down to 1x1. Size 128 gives 8 levels, so maxMip is 5 and the
  // last specular level is 128>>5 = 4 texels wide.
  for (int v = size; v > 1; v /= 2) ++levelsFull;
  int maxMip = std::max(0, levelsFull - 3);  // smallest level 4x4
  const int irrSize = 16;

  GLuint tex[3];
  glGenTextures(3, tex);
  GLuint src = tex[0], specTerm = tex[1], irr = tex[2];
  // Allocates every face of every level without data. GL_TEXTURE_MAX_LEVEL caps sampling at
  // `levels`, so a short chain is still complete.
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
  // alloc bound textures with raw glBindTexture, so the unit bookkeeping is emptied to match.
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
  // drawFaces attaches face f of `target` at `level` and draws it with that face's basis. An
  // incomplete attachment clears ok and abandons the remaining faces.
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
  // Horizontal repeat lets longitude wrap across the seam, and vertical clamp stops the poles
  // bleeding into each other.
  slot.sampler.wrapS = Wrap::Repeat;
  slot.sampler.wrapT = Wrap::ClampToEdge;
  slot.sampler.minFilter = Filter::Linear;
  I.bindSlot(0, slot, false);
  glUniform1i(I.equirectProgram->loc("equirect"), 0);
  drawFaces(I.equirectProgram, src, 0, size);
  // The source cube gets its full mip chain here, before prefiltering samples it.
  I.bindTexture(0, GL_TEXTURE_CUBE_MAP, src, 0);
  glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
  // 2. Roughness levels and irradiance.
  Program* pf = I.prefilterProgram;
  I.useProgram(pf->id);
  glUniform1i(pf->loc("source"), 0);
  glUniform1f(pf->loc("sourceSize"), float(size));
  glUniform1i(pf->loc("mode"), 0);
  for (int l = 0; l <= maxMip && ok; ++l) {
    // Roughness is spread evenly over the levels; with maxMip 5, levels 0 to 5 get 0, 0.2, …, 1.
    glUniform1f(pf->loc("roughness"), maxMip > 0 ? float(l) / float(maxMip) : 0.0f);
    drawFaces(pf, specTerm, l, std::max(1, size >> l));
  }
  glUniform1i(pf->loc("mode"), 1);
  if (ok) drawFaces(pf, irr, 0, irrSize);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  I.curFbo = 0;
  glDeleteFramebuffers(1, &fbo);
  // Only the specular and irradiance cubes outlive this call; the source cube is deleted on both
  // success and failure.
  glDeleteTextures(1, &src);
  I.units.clear();
  I.resetState();
  if (!ok) {
    glDeleteTextures(2, &tex[1]);
    return fail("environment: cube map framebuffer is incomplete on this device");
  }
  size_t specBytes = 0;
  // For example, size 128 with maxMip 5 and bpp 8 gives (16384+4096+1024+256+64+16)·6·8 =
  // 1,048,320 bytes.
  for (int l = 0; l <= maxMip; ++l) specBytes += size_t(std::max(1, size >> l)) * std::max(1, size >> l) * 6 * bpp;
  auto env = std::make_shared<EnvironmentMap>();
  env->specular = makeCube(I, specTerm, size, specBytes, maxMip > 0);
  env->irradiance = makeCube(I, irr, irrSize, size_t(irrSize) * irrSize * 6 * bpp, false);
  env->size = size;
  env->maxMip = maxMip;
  return env;
}

std::shared_ptr<EnvironmentMap> Renderer::defaultEnvironment(std::string* error) {
  // Only a successful build is cached. A failed build leaves defaultEnv null, so the next call
  // tries again.
  if (impl_->defaultEnv) return impl_->defaultEnv;
  auto white = Texture::fromRgba8(128, 128, std::vector<uint8_t>(128 * 128 * 4, 255), true);
  impl_->defaultEnv = createEnvironment(white, 64, error);
  return impl_->defaultEnv;
}

}  // namespace q::render
