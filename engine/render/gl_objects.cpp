// Texture, render target and material records, and the queue that frees GL
// names of objects destroyed while no context may be current.
#include <atomic>
#include <mutex>

#include "engine/render/material.hpp"
#include "engine/render/render_target.hpp"
#include "engine/render/renderer_impl.hpp"

namespace q::render {

namespace {

struct DeleteQueue {
  std::mutex mu;
  std::vector<GLuint> buffers, textures, vaos, fbos, renderbuffers;
};
DeleteQueue& queue() {
  static DeleteQueue q;
  return q;
}
std::atomic<uint32_t> g_nextTextureId{1};
std::atomic<uint32_t> g_nextMaterialId{1};

void push(std::vector<GLuint>& v, GLuint n) {
  if (n) v.push_back(n);
}

}  // namespace

GpuCounters& gpuCounters() {
  static GpuCounters c;
  return c;
}

void releaseGeometryGpu(GeometryGpu* g) {
  if (!g) return;
  {
    std::lock_guard lock(queue().mu);
    auto& q = queue();
    push(q.vaos, g->vao);
    push(q.vaos, g->wireVao);
    for (GLuint b : g->vbo) push(q.buffers, b);
    push(q.buffers, g->ebo);
    push(q.buffers, g->wireEbo);
    push(q.textures, g->morphTex);
    if (g->version) {
      gpuCounters().geometries--;
      gpuCounters().bytes -= g->bytes;
    }
  }
  delete g;
}

void releaseTextureGpu(TextureGpu* t) {
  if (!t) return;
  {
    std::lock_guard lock(queue().mu);
    if (t->owned) push(queue().textures, t->tex);
    if (t->tex) {
      gpuCounters().textures--;
      gpuCounters().bytes -= t->bytes;
    }
  }
  delete t;
}

void releaseShadowGpu(ShadowGpu* s) {
  if (!s) return;
  {
    std::lock_guard lock(queue().mu);
    auto& q = queue();
    for (GLuint f : s->fbo) push(q.fbos, f);
    for (GLuint f : s->blurFbo) push(q.fbos, f);
    push(q.textures, s->depthTex);
    push(q.textures, s->momentsTex);
    push(q.textures, s->momentsBlurTex);
    push(q.renderbuffers, s->depthRb);
    if (s->size) {
      gpuCounters().textures--;
      gpuCounters().bytes -= s->bytes;
    }
  }
  delete s;
}

void releaseInstanceGpu(InstanceGpu* i) {
  if (!i) return;
  {
    std::lock_guard lock(queue().mu);
    auto& q = queue();
    push(q.vaos, i->vao);
    push(q.buffers, i->matrixVbo);
    push(q.buffers, i->colorVbo);
    gpuCounters().bytes -= i->bytes;
  }
  delete i;
}

void releaseRenderTargetGpu(RenderTargetGpu* r) {
  if (!r) return;
  {
    std::lock_guard lock(queue().mu);
    push(queue().fbos, r->fbo);
    push(queue().renderbuffers, r->depthRb);
    gpuCounters().bytes -= r->bytes;
  }
  delete r;
}

// Called by the renderer with its context current.
void drainDeleteQueue() {
  DeleteQueue& q = queue();
  std::lock_guard lock(q.mu);
  if (!q.buffers.empty()) glDeleteBuffers(GLsizei(q.buffers.size()), q.buffers.data());
  if (!q.textures.empty()) glDeleteTextures(GLsizei(q.textures.size()), q.textures.data());
  if (!q.vaos.empty()) glDeleteVertexArrays(GLsizei(q.vaos.size()), q.vaos.data());
  if (!q.fbos.empty()) glDeleteFramebuffers(GLsizei(q.fbos.size()), q.fbos.data());
  if (!q.renderbuffers.empty()) glDeleteRenderbuffers(GLsizei(q.renderbuffers.size()), q.renderbuffers.data());
  q.buffers.clear();
  q.textures.clear();
  q.vaos.clear();
  q.fbos.clear();
  q.renderbuffers.clear();
}

// ---- Texture ----

Texture::Texture() : id_(g_nextTextureId++) {}
Texture::~Texture() { releaseTextureGpu(gpu); }

std::shared_ptr<Texture> Texture::fromRgba8(int w, int h, std::vector<uint8_t> pixels, bool srgb) {
  auto t = std::make_shared<Texture>();
  if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h) * 4) return nullptr;
  t->width = w;
  t->height = h;
  t->format = PixelFormat::RGBA8;
  t->srgb = srgb;
  t->pixels8 = std::move(pixels);
  return t;
}

std::shared_ptr<Texture> Texture::fromFloatRgba(int w, int h, std::vector<float> pixels) {
  if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h) * 4) return nullptr;
  auto t = std::make_shared<Texture>();
  t->width = w;
  t->height = h;
  t->format = PixelFormat::RGBA32F;
  t->pixelsF = std::move(pixels);
  return t;
}

std::shared_ptr<Texture> Texture::fromPixels(int w, int h, int channels, const uint8_t* data, size_t size, bool srgb,
                                             std::string* error) {
  auto fail = [&](const std::string& m) -> std::shared_ptr<Texture> {
    if (error) *error = m;
    return nullptr;
  };
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return fail("texture: invalid size " + std::to_string(w) + "x" + std::to_string(h));
  if (channels < 1 || channels > 4) return fail("texture: unsupported channel count " + std::to_string(channels));
  if (!data || size != size_t(w) * size_t(h) * size_t(channels)) return fail("texture: pixel data does not match its size");
  // Expand to RGBA: grey and grey+alpha become rgb, so sampling .rgb works for all.
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
    const uint8_t* s = data + i * channels;
    uint8_t* d = rgba.data() + i * 4;
    switch (channels) {
      case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
      case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
      case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
      default: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3]; break;
    }
  }
  return fromRgba8(w, h, std::move(rgba), srgb);
}

size_t Texture::byteSize() const {
  size_t px = size_t(width) * height * (kind == Kind::Cube ? 6 : 1);
  size_t bpp = format == PixelFormat::RGBA32F ? 16 : format == PixelFormat::RGBA16F ? 8 : 4;
  return px * bpp * (generateMipmaps ? 4 : 3) / 3;
}

// ---- RenderTarget ----

RenderTarget::RenderTarget(int w, int h, RenderTargetOptions o)
    : width_(std::max(1, w)), height_(std::max(1, h)), options_(o) {
  options_.colorAttachments = std::clamp(options_.colorAttachments, 0, 4);
  for (int i = 0; i < options_.colorAttachments; ++i) {
    auto t = std::make_shared<Texture>();
    t->width = width_;
    t->height = height_;
    t->format = o.floatColor ? PixelFormat::RGBA16F : PixelFormat::RGBA8;
    t->generateMipmaps = false;
    textures_.push_back(t);
  }
  if (o.depthTexture) {
    depth_ = std::make_shared<Texture>();
    depth_->width = width_;
    depth_->height = height_;
    depth_->generateMipmaps = false;
  }
}

RenderTarget::~RenderTarget() { releaseRenderTargetGpu(gpu); }

void RenderTarget::setSize(int w, int h) {
  w = std::max(1, w);
  h = std::max(1, h);
  if (w == width_ && h == height_) return;
  width_ = w;
  height_ = h;
  releaseRenderTargetGpu(gpu);
  gpu = nullptr;
  for (auto& t : textures_) {
    releaseTextureGpu(t->gpu);
    t->gpu = nullptr;
    t->width = w;
    t->height = h;
  }
  if (depth_) {
    releaseTextureGpu(depth_->gpu);
    depth_->gpu = nullptr;
    depth_->width = w;
    depth_->height = h;
  }
}

// ---- Material ----

Material::Material(MaterialType t) : type(t), id_(g_nextMaterialId++) {
  if (t == MaterialType::Points || t == MaterialType::Line || t == MaterialType::Basic || t == MaterialType::Sprite ||
      t == MaterialType::Normal)
    fog = t != MaterialType::Normal;
}
Material::~Material() { delete gpu; }

const char* channelName(Channel c) {
  static const char* names[kChannelCount] = {
      "albedoMap",        "alphaMap",          "normalMap",          "roughnessMap",          "metalnessMap",
      "aoMap",            "emissiveMap",       "displacementMap",    "transmissionMap",       "clearcoatMap",
      "clearcoatNormalMap", "clearcoatRoughnessMap", "sheenRoughnessMap", "sheenColorMap", "specularColorMap",
      "specularIntensityMap", "thicknessMap",  "lightMap",           "specularMap",           "gradientMap",
      "matcapMap",        "envMap"};
  int i = static_cast<int>(c);
  return i >= 0 && i < kChannelCount ? names[i] : "";
}

}  // namespace q::render
