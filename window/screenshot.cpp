/*
 * Reads the current framebuffer with glReadPixels, reverses the row order so the top row comes
 * first, sets every alpha byte to 255 and writes the result with stb's PNG writer after creating
 * any missing parent directories. It returns an empty string on success and a message on failure.
 */
#include "window/screenshot.hpp"

#include <epoxy/gl.h>
#include <stb_image_write.h>

#include <algorithm>
#include <vector>

namespace q {

std::string writeFramebufferPng(const std::filesystem::path& path, int width, int height) {
  if (width <= 0 || height <= 0) return "the window has no pixels";
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
  // An alignment of 1 removes row padding, so each row is exactly width*4 bytes, matching the
  // buffer size and the stride used below.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // GL's rows run bottom-up; PNG's top-down.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < height; ++y) {
    std::copy_n(&pixels[static_cast<std::size_t>(height - 1 - y) * stride], stride, &flipped[y * stride]);
  }
  for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;  // the window is opaque
  if (path.has_parent_path()) {
    std::error_code ec;
    // Errors here are swallowed through ec; a directory that cannot be made surfaces as the failed
    // write below.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  if (!stbi_write_png(path.string().c_str(), width, height, 4, flipped.data(), static_cast<int>(stride))) {
    return "cannot write " + path.string();
  }
  return {};
}

}  // namespace q
