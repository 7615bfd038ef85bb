// Texture, render target and material records, and the release of GL
// records into the heap of the renderer that made them.
#include <atomic>
#include <mutex>

#include "engine/render/material.hpp"
#include "engine/render/render_target.hpp"
#include "engine/render/renderer_impl.hpp"

namespace q::render {

namespace {

// Ids start at 1 and increase with each construction; the counters are atomic so threads can share
// them.
std::atomic<uint32_t> g_nextTextureId{1};
std::atomic<uint32_t> g_nextMaterialId{1};

// A zero name was never created, so it is never queued for deletion.
void push(std::vector<unsigned>& v, GLuint n) {
  if (n) v.push_back(n);
}

// Takes a record's counts off its own heap and hands its names to `namesTo`,
// or to its own heap while that is open (a closed heap's context is gone).
template <class PushNames>
void retire(const GpuHeapPtr& own, GpuHeap* namesTo, int geometries, int textures, size_t bytes, PushNames&& pushNames) {
  // Counts always leave the owning heap, even after it has closed. Names go to namesTo when it is
  // given, skipping the owning heap; otherwise they go to the owning heap only while it is open.
  // The two locks are taken one after the other and never held together.
  if (own) {
    std::lock_guard lock(own->mu);
    own->counters.geometries -= geometries;
    own->counters.textures -= textures;
    own->counters.bytes -= bytes;
    if (!namesTo && own->open) pushNames(*own);
  }
  if (namesTo) {
    std::lock_guard lock(namesTo->mu);
    pushNames(*namesTo);
  }
}

}  // namespace

void releaseGeometryGpu(GeometryGpu* g, GpuHeap* namesTo) {
  if (!g) return;
  // A record with version 0 gives back neither a count nor bytes. Its names are both VAOs, every
  // vertex buffer, both index buffers and the morph texture.
  retire(g->heap, namesTo, g->version ? 1 : 0, 0, g->version ? g->bytes : 0, [g](GpuHeap& q) {
    push(q.vaos, g->vao);
    push(q.vaos, g->wireVao);
    for (GLuint b : g->vbo) push(q.buffers, b);
    push(q.buffers, g->ebo);
    push(q.buffers, g->wireEbo);
    push(q.textures, g->morphTex);
  });
  delete g;
}

void releaseTextureGpu(TextureGpu* t, GpuHeap* namesTo) {
  if (!t) return;
  // A texture name is counted when non-zero, but it is queued for deletion only when the record is
  // marked owned.
  retire(t->heap, namesTo, 0, t->tex ? 1 : 0, t->tex ? t->bytes : 0, [t](GpuHeap& q) {
    if (t->owned) push(q.textures, t->tex);
  });
  delete t;
}

void releaseShadowGpu(ShadowGpu* s, GpuHeap* namesTo) {
  if (!s) return;
  // A shadow with size 0 gives back no count or bytes. Its names are every pass and blur
  // framebuffer, three textures and a depth renderbuffer.
  retire(s->heap, namesTo, 0, s->size ? 1 : 0, s->size ? s->bytes : 0, [s](GpuHeap& q) {
    for (GLuint f : s->fbo) push(q.fbos, f);
    for (GLuint f : s->blurFbo) push(q.fbos, f);
    push(q.textures, s->depthTex);
    push(q.textures, s->momentsTex);
    push(q.textures, s->momentsBlurTex);
    push(q.renderbuffers, s->depthRb);
  });
  delete s;
}

void releaseInstanceGpu(InstanceGpu* i, GpuHeap* namesTo) {
  if (!i) return;
  retire(i->heap, namesTo, 0, 0, i->bytes, [i](GpuHeap& q) {
    push(q.vaos, i->vao);
    push(q.buffers, i->matrixVbo);
    push(q.buffers, i->colorVbo);
  });
  delete i;
}

void releaseRenderTargetGpu(RenderTargetGpu* r, GpuHeap* namesTo) {
  if (!r) return;
  retire(r->heap, namesTo, 0, 0, r->bytes, [r](GpuHeap& q) {
    push(q.fbos, r->fbo);
    push(q.renderbuffers, r->depthRb);
  });
  delete r;
}

// Deletes each non-empty kind with one call and then clears all lists; the lock makes releases
// from other threads wait until the drain is done.
void drainDeleteQueue(GpuHeap& q) {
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
// Queues the GL names rather than deleting them, since no context may be current here.
Texture::~Texture() { releaseTextureGpu(gpu); }

std::shared_ptr<Texture> Texture::fromRgba8(int w, int h, std::vector<uint8_t> pixels, bool srgb) {
  auto t = std::make_shared<Texture>();
  // Needs exactly w·h·4 bytes; for example, 2×2 needs 16. Anything else, including a non-positive
  // size, gives nullptr.
  if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h) * 4) return nullptr;
  t->width = w;
  t->height = h;
  t->format = PixelFormat::RGBA8;
  t->srgb = srgb;
  t->pixels8 = std::move(pixels);
  return t;
}

std::shared_ptr<Texture> Texture::fromFloatRgba(int w, int h, std::vector<float> pixels) {
  // Needs four floats per pixel; a wrong count or a non-positive size gives nullptr.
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
  // Each side is capped at 16384. The data must hold w·h·channels bytes; for example, a 3×2
  // grey+alpha image needs 12. Each failure writes its reason to *error when one is given.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return fail("texture: invalid size " + std::to_string(w) + "x" + std::to_string(h));
  if (channels < 1 || channels > 4) return fail("texture: unsupported channel count " + std::to_string(channels));
  if (!data || size != size_t(w) * size_t(h) * size_t(channels)) return fail("texture: pixel data does not match its size");
  // Expand to RGBA: grey and grey+alpha become rgb, so sampling .rgb works for all.
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
    const uint8_t* s = data + i * channels;
    uint8_t* d = rgba.data() + i * 4;
    switch (channels) {
      // Example: a grey+alpha pixel (128, 200) becomes (128, 128, 128, 200). A missing alpha
      // becomes 255, fully opaque.
      case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
      case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
      case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
      default: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3]; break;
    }
  }
  return fromRgba8(w, h, std::move(rgba), srgb);
}

size_t Texture::byteSize() const {
  // Cube maps count six faces, and pixels take 16, 8 or 4 bytes by format. A mip chain adds about
  // a third: 256×256 RGBA8 is 262144 bytes, or 349525 with mipmaps.
  size_t px = size_t(width) * height * (kind == Kind::Cube ? 6 : 1);
  size_t bpp = format == PixelFormat::RGBA32F ? 16 : format == PixelFormat::RGBA16F ? 8 : 4;
  return px * bpp * (generateMipmaps ? 4 : 3) / 3;
}

// ---- RenderTarget ----

RenderTarget::RenderTarget(int w, int h, RenderTargetOptions o)
    : width_(std::max(1, w)), height_(std::max(1, h)), options_(o) {
  // Asks for 0 to 4 colour textures sized to the target; float targets use RGBA16F. No target
  // texture builds mipmaps, and a depth texture is made only when requested.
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
  // Sizes below 1 become 1, and an unchanged size does nothing. Otherwise the GL records of the
  // target and its textures are freed and cleared, but the Texture objects stay, so pointers to
  // them held elsewhere remain valid.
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
  // Of the listed types, every one but Normal gets fog on, and Normal gets it off; other types
  // keep the default.
  if (t == MaterialType::Points || t == MaterialType::Line || t == MaterialType::Basic || t == MaterialType::Sprite ||
      t == MaterialType::Normal)
    fog = t != MaterialType::Normal;
}
// Material records are deleted directly and are not queued on a heap.
Material::~Material() { delete gpu; }

const char* channelName(Channel c) {
  static const char* names[kChannelCount] = {
      "albedoMap",        "alphaMap",          "normalMap",          "roughnessMap",          "metalnessMap",
      "aoMap",            "emissiveMap",       "displacementMap",    "transmissionMap",       "clearcoatMap",
      "clearcoatNormalMap", "clearcoatRoughnessMap", "sheenRoughnessMap", "sheenColorMap", "specularColorMap",
      "specularIntensityMap", "thicknessMap",  "lightMap",           "specularMap",           "gradientMap",
      "matcapMap",        "envMap"};
  int i = static_cast<int>(c);
  // Names are indexed by the Channel value; a value out of range gives an empty name.
  return i >= 0 && i < kChannelCount ? names[i] : "";
}

}  // namespace q::render
