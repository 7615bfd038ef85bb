/*
 * Decodes an image held in memory with stb into 8-bit RGBA and uploads it as a mipmapped,
 * edge-clamped GL texture. The object owns the texture name: it deletes it when destroyed and
 * hands it over on move, and id 0 means empty. Every failure returns an empty texture, with the
 * reason in `*error` when a pointer is given.
 */
#include "ui/texture.hpp"

#include <epoxy/gl.h>
#include <stb_image.h>

namespace q {

GlTexture::~GlTexture() {
  if (id_) glDeleteTextures(1, &id_);
}

// The source's id is zeroed so that only one object deletes the texture.
GlTexture::GlTexture(GlTexture&& o) noexcept : id_(o.id_), width_(o.width_), height_(o.height_) { o.id_ = 0; }

GlTexture& GlTexture::operator=(GlTexture&& o) noexcept {
  if (this != &o) {
    // The texture already held is deleted before the other one is taken, otherwise it would leak.
    if (id_) glDeleteTextures(1, &id_);
    id_ = o.id_;
    width_ = o.width_;
    height_ = o.height_;
    o.id_ = 0;
  }
  return *this;
}

GlTexture GlTexture::fromImageBytes(std::string_view bytes, std::string* error) {
  GlTexture t;
  int w = 0, h = 0, channels = 0;
  // stb takes the length as an int, so larger inputs are refused before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (error) *error = "empty or oversized image";
    return t;
  }
  // Refuse absurd dimensions before decoding allocates for them.
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &channels) ||
      w <= 0 || h <= 0 || w > 8192 || h > 8192) {
    if (error) *error = "not a readable image";
    return t;
  }
  // Four channels are forced, which matches the GL_RGBA upload below.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!pixels) {
    if (error) *error = stbi_failure_reason();
    return t;
  }
  glGenTextures(1, &t.id_);
  glBindTexture(GL_TEXTURE_2D, t.id_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glGenerateMipmap(GL_TEXTURE_2D);
  // The pixels are freed only after glTexImage2D has copied them.
  stbi_image_free(pixels);
  t.width_ = w;
  t.height_ = h;
  return t;
}

}  // namespace q
