#include "ui/image_decode.hpp"

#include <avif/avif.h>
#include <stb_image.h>

#include <climits>
#include <cstring>
#include <memory>

namespace q::ui {

ImageFormat sniffImageFormat(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0) return ImageFormat::Jpeg;
  // An ISO-BMFF "ftyp" box naming avif or avis.
  if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0 &&
      (std::memcmp(b.data() + 8, "avif", 4) == 0 || std::memcmp(b.data() + 8, "avis", 4) == 0)) {
    return ImageFormat::Avif;
  }
  return ImageFormat::Unknown;
}

namespace {

DecodedImage fail(std::string why) {
  DecodedImage d;
  d.error = std::move(why);
  return d;
}

DecodedImage decodeStb(std::string_view bytes, int maxSide) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("the picture is too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, size, &w, &h, &channels)) return fail("not a readable picture");
  if (w <= 0 || h <= 0 || w > maxSide || h > maxSide) {
    return fail("the picture is " + std::to_string(w) + "x" + std::to_string(h) + ", more than " +
                std::to_string(maxSide) + " pixels on a side");
  }
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(data, size, &w, &h, &channels, 4),
                                               stbi_image_free);
  if (!px) return fail(std::string("not a readable picture: ") + stbi_failure_reason());
  DecodedImage d;
  d.width = w;
  d.height = h;
  d.rgba.assign(px.get(), px.get() + static_cast<std::size_t>(w) * h * 4);
  return d;
}

DecodedImage decodeAvif(std::string_view bytes, int maxSide) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> dec(avifDecoderCreate(), avifDecoderDestroy);
  if (!dec) return fail("out of memory");
  dec->imageDimensionLimit = static_cast<std::uint32_t>(maxSide);
  dec->imageSizeLimit = static_cast<std::uint32_t>(maxSide) * static_cast<std::uint32_t>(maxSide);
  dec->maxThreads = 1;
  avifResult r = avifDecoderSetIOMemory(dec.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(dec.get());
  if (r == AVIF_RESULT_OK) r = avifDecoderNextImage(dec.get());
  if (r != AVIF_RESULT_OK) return fail(std::string("not a readable AVIF picture: ") + avifResultToString(r));
  const avifImage* img = dec->image;
  if (img->width == 0 || img->height == 0 || img->width > static_cast<std::uint32_t>(maxSide) ||
      img->height > static_cast<std::uint32_t>(maxSide)) {
    return fail("the picture is larger than " + std::to_string(maxSide) + " pixels on a side");
  }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  DecodedImage d;
  d.width = static_cast<int>(img->width);
  d.height = static_cast<int>(img->height);
  d.rgba.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  rgb.pixels = d.rgba.data();
  rgb.rowBytes = static_cast<std::uint32_t>(d.width) * 4;
  r = avifImageYUVToRGB(img, &rgb);
  if (r != AVIF_RESULT_OK) return fail(std::string("AVIF colour conversion failed: ") + avifResultToString(r));
  return d;
}

}  // namespace

DecodedImage decodeImage(std::string_view bytes, int maxSide) {
  switch (sniffImageFormat(bytes)) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
      return decodeStb(bytes, maxSide);
    case ImageFormat::Avif:
      return decodeAvif(bytes, maxSide);
    case ImageFormat::Unknown:
      break;
  }
  return fail(bytes.empty() ? "no picture data" : "not a PNG, JPEG or AVIF picture");
}

}  // namespace q::ui
