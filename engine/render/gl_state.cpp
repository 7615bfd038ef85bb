// The GL state cache and the sampler objects.
#include <algorithm>

#include "engine/render/renderer_impl.hpp"

namespace q::render {

// Forces GL to known defaults and sets every cached field to match, so later comparisons can skip
// calls. blendMode −1 matches no mode, so the next blend setting is always issued. Units with a
// target are unbound, every sampler is unbound, and then the unit list is emptied.
void GlStateCache::reset() {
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
}

GLuint Renderer::Impl::samplerFor(const Sampler& s, bool mips, bool clampEnv) {
  // Packs each setting into its own bit field, with anisotropy clamped to 1–16, so equal settings
  // share one cached sampler.
  uint64_t key = uint64_t(s.wrapS) | uint64_t(s.wrapT) << 4 | uint64_t(s.magFilter) << 8 |
                 uint64_t(s.minFilter) << 12 | uint64_t(std::clamp(s.anisotropy, 1, 16)) << 16 |
                 uint64_t(mips) << 24 | uint64_t(clampEnv) << 25;
  auto it = samplers.find(key);
  if (it != samplers.end()) return it->second;
  GLuint id = 0;
  glGenSamplers(1, &id);
  // clampEnv forces clamping on S and T, and R is always clamped. The mag filter is only nearest
  // or linear, so every nearest-family value maps to nearest. Anisotropy is set only when
  // supported and above 1, capped at the device maximum.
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

}  // namespace q::render
