// Render targets, readback and screenshots.
#include <cstring>
#include <sstream>

#include <stb/stb_image_write.h>

#include "core/log.hpp"
#include "engine/render/renderer_impl.hpp"

namespace q::render {

// Builds or rebuilds a render target's framebuffer. Each color texture is allocated at the
// target's size and attached as color attachment i, and depth goes into the depth texture if there
// is one, otherwise into a renderbuffer. Returns true early when all GPU objects exist and the
// last completeness check passed. On an incomplete framebuffer it writes the status in hex to
// error and returns false.
bool Renderer::Impl::ensureTarget(RenderTarget& t, std::string* error) {
  claim(t.gpu, releaseRenderTargetGpu);
  for (auto& tex : t.textures_) claim(tex->gpu, releaseTextureGpu);
  if (t.depth_) claim(t.depth_->gpu, releaseTextureGpu);
  // The early return needs the framebuffer object, every color texture and any depth texture to
  // have GPU objects, and the previous status check to have succeeded.
  if (t.gpu && t.gpu->complete && std::all_of(t.textures_.begin(), t.textures_.end(), [](const TexturePtr& x) { return x->gpu; }) &&
      (!t.depth_ || t.depth_->gpu)) {
    return true;
  }
  if (t.options_.floatColor && !r.caps_.floatRenderTargets) {
    if (error) *error = "float render targets are not supported by this device";
    return false;
  }
  // Only the width is compared with the device limit, and a limit of 0 skips this check.
  if (t.width_ > r.caps_.maxRenderbufferSize && r.caps_.maxRenderbufferSize > 0) {
    if (error) *error = "render target larger than the device allows";
    return false;
  }
  if (!t.gpu) t.gpu = made(new RenderTargetGpu());
  RenderTargetGpu& G = *t.gpu;
  // The framebuffer name is created once and reused on later rebuilds.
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
    // The texture is bound on unit 0 for the upload. The units[0] record is updated so it matches
    // what GL now has bound there.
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
    // Bytes per pixel are 8 for RGBA16F and 4 for RGBA8, so a 256x128 float texture is 262144
    // bytes. charge gets the difference from the texture's previous size, so a rebuild at the same
    // size charges nothing.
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
    // A 24-bit depth texture is counted as 4 bytes per pixel.
    bytes += size_t(t.width_) * t.height_ * 4;
  } else if (t.options_.depthBuffer) {
    if (!G.depthRb) glGenRenderbuffers(1, &G.depthRb);
    glBindRenderbuffer(GL_RENDERBUFFER, G.depthRb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, t.width_, t.height_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, G.depthRb);
    bytes += size_t(t.width_) * t.height_ * 4;
  }
  // With no color textures the draw buffer is set to none, so a depth-only framebuffer can still
  // pass the completeness check.
  if (bufs.empty()) {
    GLenum none = GL_NONE;
    glDrawBuffers(1, &none);
  } else {
    glDrawBuffers(GLsizei(bufs.size()), bufs.data());
  }
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  G.complete = status == GL_FRAMEBUFFER_COMPLETE;
  // G.bytes covers only depth storage; color bytes are charged per texture above.
  charge(0, 0, bytes - G.bytes);
  G.bytes = bytes;
  // Rebinds the framebuffer recorded in curFbo, so building a target does not change where drawing
  // goes.
  glBindFramebuffer(GL_FRAMEBUFFER, curFbo);
  if (!G.complete) {
    std::ostringstream e;
    e << "render target framebuffer is incomplete (status 0x" << std::hex << status << ")";
    if (error) *error = e.str();
    return false;
  }
  return true;
}

// Gives the size of the current render target, or of the default framebuffer when no target is
// set.
void Renderer::Impl::targetSize(int& w, int& h) const {
  if (r.target_) { w = r.target_->width(); h = r.target_->height(); }
  else { w = r.width_; h = r.height_; }
}

void Renderer::Impl::bindTargetAndViewport() {
  GLuint fbo = targetFbo();
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  curFbo = fbo;
  int w, h;
  targetSize(w, h);
  // A viewport with positive width and height overrides the full target size. viewportHeight
  // follows whichever one is applied.
  if (r.vpW_ > 0 && r.vpH_ > 0) {
    glViewport(r.vpX_, r.vpY_, r.vpW_, r.vpH_);
    viewportHeight = float(r.vpH_);
  } else {
    glViewport(0, 0, w, h);
    viewportHeight = float(h);
  }
}

// A null target selects the default framebuffer. If ensureTarget fails, target_ is left unchanged.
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

namespace {
// The checks both readbacks share: a context, and a rectangle inside the target.
bool readRectUsable(bool ready, int tw, int th, int x, int y, int w, int h, std::string* error) {
  if (!ready) {
    if (error) *error = "No GL context available";
    return false;
  }
  // The rectangle must lie fully inside the target. For example, on a 256x256 target, x 200 with w
  // 60 fails because 260 > 256.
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
  // A render target is read from its first color attachment. The default framebuffer keeps its
  // current read buffer.
  if (target_) glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Example: with th 256, y 10 and h 20, GL rows 226 to 245 are read. These are the bottom-up form
  // of the caller's rows 10 to 29.
  std::vector<uint8_t> raw(size_t(w) * h * 4);
  // y counts from the top for callers; GL counts from the bottom.
  glReadPixels(x, th - y - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  out.resize(raw.size());
  size_t row = size_t(w) * 4;
  // GL returns the bottom row first. Copying row h-1-r of raw into row r of out turns the block
  // top-down.
  for (int r = 0; r < h; ++r) std::memcpy(out.data() + size_t(r) * row, raw.data() + size_t(h - 1 - r) * row, row);
  return true;
}

bool Renderer::readPixelsFloat(int x, int y, int w, int h, std::vector<float>& out, std::string* error) {
  int tw = 0, th = 0;
  if (ready_) impl_->targetSize(tw, th);
  if (!readRectUsable(ready_, tw, th, x, y, w, h, error)) return false;
  // Only float render targets can be read as floats; the default framebuffer and RGBA8 targets are
  // refused.
  if (!target_ || !target_->options().floatColor) {
    if (error) *error = "readPixelsFloat needs a float render target";
    return false;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, impl_->targetFbo());
  impl_->curFbo = impl_->targetFbo();
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  std::vector<float> raw(size_t(w) * h * 4);
  // Each row is w*16 bytes, so no pack alignment adds padding. The vertical flip is the same as in
  // readPixels.
  glReadPixels(x, th - y - h, w, h, GL_RGBA, GL_FLOAT, raw.data());
  out.resize(raw.size());
  size_t row = size_t(w) * 4;
  for (int r = 0; r < h; ++r)
    std::memcpy(out.data() + size_t(r) * row, raw.data() + size_t(h - 1 - r) * row, row * sizeof(float));
  return true;
}

// The ready check comes before targetSize, so on failure w and h are never used unset.
bool Renderer::saveScreenshot(const std::string& path, std::string* error) {
  int w, h;
  if (!ready_) {
    if (error) *error = "No GL context available";
    return false;
  }
  impl_->targetSize(w, h);
  std::vector<uint8_t> px;
  // Reads the whole target top-down, which is the row order the PNG writer takes.
  if (!readPixels(0, 0, w, h, px, error)) return false;
  if (!stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) {
    if (error) *error = "could not write " + path;
    return false;
  }
  return true;
}

}  // namespace q::render
