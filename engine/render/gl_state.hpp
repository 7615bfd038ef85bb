// The GL state a renderer set last (program, VAO, framebuffer, blend,
// depth, cull, colour mask, polygon offset, texture units and their sampler
// objects), so that only changes reach GL. Another renderer or the UI may
// change GL behind its back: reset() puts GL and the cache in a known state.
#pragma once
#include <epoxy/gl.h>

#include <cstddef>
#include <vector>

namespace q::render {

struct GlStateCache {
  GLuint curProgram = 0, curVao = 0, curFbo = 0;
  int blendMode = -1;  // cached material blend key
  bool blendOn = false, depthTestOn = false, depthMaskOn = true, cullOn = false, polyOffsetOn = false;
  GLenum cullFace = GL_BACK, depthFuncCur = GL_LESS;
  bool colorMaskOn = true;
  float polyFactor = 0, polyUnits = 0;
  struct UnitState { GLenum target = 0; GLuint tex = 0; GLuint sampler = 0; };
  std::vector<UnitState> units;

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

  void reset();
};

}  // namespace q::render
