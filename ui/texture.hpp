// A GL texture decoded from an image file in memory (PNG, JPEG via stb).
// Needs a current GL context; move-only, deletes its texture.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace q {

class GlTexture {
 public:
  GlTexture() = default;
  ~GlTexture();
  GlTexture(GlTexture&& o) noexcept;
  GlTexture& operator=(GlTexture&& o) noexcept;
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;

  // Empty texture and *error set when the bytes are not a readable image.
  static GlTexture fromImageBytes(std::string_view bytes, std::string* error = nullptr);

  bool valid() const { return id_ != 0; }
  std::uint32_t id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // For ImGui::Image.
  void* imguiId() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id_)); }

 private:
  std::uint32_t id_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace q
