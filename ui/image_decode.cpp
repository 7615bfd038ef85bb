// The UI's pictures go through the engine's image loader: one decoder, with
// its limits and its handling of corrupt data, for thumbnails and models.
#include "ui/image_decode.hpp"

#include <algorithm>
#include <span>

#include "engine/loaders/loaders.hpp"

namespace q::ui {

namespace {

std::span<const std::byte> asBytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

DecodedImage fail(std::string why) {
  DecodedImage d;
  d.error = std::move(why);
  return d;
}

}  // namespace

ImageFormat sniffImageFormat(std::string_view bytes) {
  std::string_view mime = loaders::imageMimeType(asBytes(bytes));
  if (mime == "image/png") return ImageFormat::Png;
  if (mime == "image/jpeg") return ImageFormat::Jpeg;
  if (mime == "image/avif") return ImageFormat::Avif;
  return ImageFormat::Unknown;
}

DecodedImage decodeImage(std::string_view bytes, int maxSide) {
  // The UI shows 8-bit pictures only: HDR and texture formats are refused here.
  if (sniffImageFormat(bytes) == ImageFormat::Unknown) {
    return fail(bytes.empty() ? "no picture data" : "not a PNG, JPEG or AVIF picture");
  }
  if (maxSide <= 0) return fail("no picture size is allowed");
  loaders::ImageOptions options;
  options.desiredChannels = 4;
  auto side = static_cast<std::uint64_t>(maxSide);
  options.limits.maxImageDimension = static_cast<std::uint32_t>(std::min<std::uint64_t>(side, options.limits.maxImageDimension));
  options.limits.maxImagePixels = std::min(options.limits.maxImagePixels, side * side);
  auto loaded = loaders::loadImage(asBytes(bytes), {}, options);
  if (!loaded) return fail(loaded.error);
  if (loaded->isFloat() || loaded->channels != 4) return fail("not an 8-bit picture");
  DecodedImage d;
  d.width = loaded->width;
  d.height = loaded->height;
  d.rgba = std::move(loaded->pixels);
  return d;
}

}  // namespace q::ui
