// Decodes PNG, JPEG and AVIF pictures into 8-bit RGBA, through the engine's
// image loader (engine/loaders: libpng, libjpeg, libavif).
// Pure CPU work with no GL: the texture cache runs it on its worker thread.
// Pictures larger than maxSide on either side are refused before decoding.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q::ui {

struct DecodedImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top-down
  std::string error;               // non-empty: nothing decoded
  bool ok() const { return error.empty(); }
};

enum class ImageFormat { Unknown, Png, Jpeg, Avif };

ImageFormat sniffImageFormat(std::string_view bytes);
DecodedImage decodeImage(std::string_view bytes, int maxSide = 8192);

}  // namespace q::ui
