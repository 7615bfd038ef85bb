// Image decoding: stb_image for PNG, JPEG and Radiance HDR, libavif for AVIF.
// The header is read first (dimensions, channels) and checked against the
// limits, so a file claiming 100000x100000 pixels costs nothing.
#include <avif/avif.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <climits>
#include <cstring>
#include <memory>

#include "engine/loaders/detail.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {
namespace {

using detail::startsWith;

enum class Kind { Png, Jpeg, Hdr, Avif, Ktx2, Unknown };

Kind sniff(std::span<const std::byte> data) {
  if (startsWith(data, "\x89PNG\r\n\x1a\n")) return Kind::Png;
  if (startsWith(data, "\xFF\xD8\xFF")) return Kind::Jpeg;
  if (startsWith(data, "#?RADIANCE") || startsWith(data, "#?RGBE")) return Kind::Hdr;
  if (detail::isKtx2(data)) return Kind::Ktx2;
  // ISO BMFF: size, "ftyp", major brand.
  if (startsWith(data, "ftyp", 4) && (startsWith(data, "avif", 8) || startsWith(data, "avis", 8))) return Kind::Avif;
  return Kind::Unknown;
}

const char* mimeOf(Kind k) {
  switch (k) {
    case Kind::Png: return "image/png";
    case Kind::Jpeg: return "image/jpeg";
    case Kind::Hdr: return "image/vnd.radiance";
    case Kind::Avif: return "image/avif";
    case Kind::Ktx2: return "image/ktx2";
    default: return "";
  }
}

std::string label(std::string_view name) { return name.empty() ? std::string("image") : "image '" + std::string(name) + "'"; }

std::string checkSize(std::uint64_t w, std::uint64_t h, const LoadLimits& lim, std::string_view name) {
  if (w == 0 || h == 0) return "Invalid " + label(name) + ": empty dimensions";
  std::uint64_t pixels = 0;
  if (w > lim.maxImageDimension || h > lim.maxImageDimension || !detail::mulWithin(w, h, lim.maxImagePixels, pixels)) {
    return "Image too large: " + label(name) + " is " + std::to_string(w) + "x" + std::to_string(h) +
           " (limit " + std::to_string(lim.maxImageDimension) + " per side, " + std::to_string(lim.maxImagePixels) +
           " pixels)";
  }
  return {};
}

template <class T>
void flipRows(std::vector<T>& px, int w, int h, int ch) {
  std::size_t row = std::size_t(w) * std::size_t(ch);
  for (int y = 0; y < h / 2; ++y) {
    std::swap_ranges(px.begin() + std::ptrdiff_t(row * y), px.begin() + std::ptrdiff_t(row * (y + 1)),
                     px.begin() + std::ptrdiff_t(row * (h - 1 - y)));
  }
}

LoadResult<ImageData> decodeStb(std::span<const std::byte> data, Kind kind, std::string_view name,
                                const ImageOptions& opt) {
  if (data.size() > std::size_t(INT_MAX)) return LoadResult<ImageData>::failure("Image file too large: " + label(name));
  auto bytes = reinterpret_cast<const stbi_uc*>(data.data());
  int len = int(data.size());
  // PNG states its size up front; stb refuses very large ones with a vague
  // "unknown image type", so check it here for a clear message.
  if (kind == Kind::Png && data.size() >= 24) {
    auto be = [&](std::size_t at) {
      return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 | std::uint32_t(data[at + 3]);
    };
    if (auto e = checkSize(be(16), be(20), opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);
  }
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes, len, &w, &h, &comp)) {
    return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "unreadable header"));
  }
  if (auto e = checkSize(std::uint64_t(w), std::uint64_t(h), opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);
  int want = opt.desiredChannels >= 1 && opt.desiredChannels <= 4 ? opt.desiredChannels : 0;
  ImageData img;
  img.name = std::string(name);
  img.mimeType = mimeOf(kind);
  img.srgb = opt.srgb;
  int gotW = 0, gotH = 0, gotComp = 0;
  if (kind == Kind::Hdr) {
    std::unique_ptr<float, void (*)(void*)> px(stbi_loadf_from_memory(bytes, len, &gotW, &gotH, &gotComp, want), stbi_image_free);
    if (!px) return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
    int ch = want ? want : gotComp;
    img.pixelsFloat.assign(px.get(), px.get() + std::size_t(gotW) * std::size_t(gotH) * std::size_t(ch));
    img.channels = ch;
  } else {
    std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(bytes, len, &gotW, &gotH, &gotComp, want), stbi_image_free);
    if (!px) return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
    int ch = want ? want : gotComp;
    img.pixels.assign(px.get(), px.get() + std::size_t(gotW) * std::size_t(gotH) * std::size_t(ch));
    img.channels = ch;
  }
  // The header said one size, the decoder may say another: trust the decoder
  // but keep it inside the limits too.
  if (auto e = checkSize(std::uint64_t(gotW), std::uint64_t(gotH), opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);
  img.width = gotW;
  img.height = gotH;
  return LoadResult<ImageData>::success(std::move(img));
}

LoadResult<ImageData> decodeAvif(std::span<const std::byte> data, std::string_view name, const ImageOptions& opt) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> dec(avifDecoderCreate(), avifDecoderDestroy);
  if (!dec) return LoadResult<ImageData>::failure("AVIF decoder unavailable");
  dec->imageDimensionLimit = opt.limits.maxImageDimension;
  dec->imageSizeLimit = std::uint32_t(std::min<std::uint64_t>(opt.limits.maxImagePixels, UINT32_MAX));
  dec->imageCountLimit = 1;  // only the first frame of a sequence is used
  dec->ignoreExif = AVIF_TRUE;
  dec->ignoreXMP = AVIF_TRUE;
  auto fail = [&](avifResult r) {
    return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + avifResultToString(r));
  };
  avifResult r = avifDecoderSetIOMemory(dec.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (r != AVIF_RESULT_OK) return fail(r);
  if ((r = avifDecoderParse(dec.get())) != AVIF_RESULT_OK) return fail(r);
  if (auto e = checkSize(dec->image->width, dec->image->height, opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);
  if ((r = avifDecoderNextImage(dec.get())) != AVIF_RESULT_OK) return fail(r);
  if (auto e = checkSize(dec->image->width, dec->image->height, opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, dec->image);
  rgb.depth = 8;
  bool alpha = dec->image->alphaPlane != nullptr;
  rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  ImageData img;
  img.name = std::string(name);
  img.mimeType = "image/avif";
  img.srgb = opt.srgb;
  img.width = int(rgb.width);
  img.height = int(rgb.height);
  img.channels = alpha ? 4 : 3;
  img.pixels.resize(std::size_t(rgb.width) * rgb.height * std::size_t(img.channels));
  rgb.pixels = img.pixels.data();
  rgb.rowBytes = rgb.width * std::uint32_t(img.channels);
  if ((r = avifImageYUVToRGB(dec->image, &rgb)) != AVIF_RESULT_OK) return fail(r);

  int want = opt.desiredChannels;
  if (want >= 1 && want <= 4 && want != img.channels) {
    // Reduce/expand channels: grey from R, alpha 255 when missing.
    std::vector<std::uint8_t> out(std::size_t(img.width) * img.height * std::size_t(want));
    std::size_t n = std::size_t(img.width) * img.height;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* s = &img.pixels[i * std::size_t(img.channels)];
      std::uint8_t a = img.channels == 4 ? s[3] : 255;
      std::uint8_t* d = &out[i * std::size_t(want)];
      if (want == 1) d[0] = s[0];
      else if (want == 2) { d[0] = s[0]; d[1] = a; }
      else { d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; if (want == 4) d[3] = a; }
    }
    img.pixels = std::move(out);
    img.channels = want;
  }
  return LoadResult<ImageData>::success(std::move(img));
}

}  // namespace

LoadResult<ImageData> loadImage(std::span<const std::byte> data, std::string_view nameOrMime, const ImageOptions& opt) {
  try {
    if (data.empty()) return LoadResult<ImageData>::failure("Invalid " + label(nameOrMime) + ": no data");
    if (data.size() > opt.limits.maxBufferBytes) return LoadResult<ImageData>::failure("Image file too large: " + label(nameOrMime));
    Kind kind = sniff(data);
    auto ext = detail::extensionOf(nameOrMime);
    if (kind == Kind::Ktx2 || ext == "ktx2" || ext == "basis" || nameOrMime == "image/ktx2") {
      return LoadResult<ImageData>::failure(std::string(detail::kUnsupportedTexture) + ": KTX2/Basis (" + label(nameOrMime) + ")");
    }
    LoadResult<ImageData> res;
    switch (kind) {
      case Kind::Png:
      case Kind::Jpeg:
      case Kind::Hdr: res = decodeStb(data, kind, nameOrMime, opt); break;
      case Kind::Avif: res = decodeAvif(data, nameOrMime, opt); break;
      default:
        return LoadResult<ImageData>::failure(std::string(detail::kUnsupportedTexture) + ": " + label(nameOrMime) +
                                              " is not PNG, JPEG, HDR or AVIF");
    }
    if (res && opt.flipY) {
      auto& im = *res;
      if (im.isFloat()) flipRows(im.pixelsFloat, im.width, im.height, im.channels);
      else flipRows(im.pixels, im.width, im.height, im.channels);
    }
    return res;
  } catch (const std::bad_alloc&) {
    return LoadResult<ImageData>::failure("Out of memory decoding " + label(nameOrMime));
  } catch (const std::exception& e) {
    return LoadResult<ImageData>::failure("Invalid " + label(nameOrMime) + ": " + e.what());
  }
}

LoadResult<Bytes> encodePng(const ImageData& image) {
  if (image.isFloat()) return LoadResult<Bytes>::failure("PNG cannot hold float pixels (" + label(image.name) + ")");
  if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels)) {
    return LoadResult<Bytes>::failure("Inconsistent pixel data in " + label(image.name));
  }
  Bytes out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* o = static_cast<Bytes*>(ctx);
    auto* p = static_cast<const std::byte*>(data);
    o->insert(o->end(), p, p + size);
  };
  if (!stbi_write_png_to_func(sink, &out, image.width, image.height, image.channels, image.pixels.data(),
                              image.width * image.channels)) {
    return LoadResult<Bytes>::failure("PNG encoding failed for " + label(image.name));
  }
  return LoadResult<Bytes>::success(std::move(out));
}

}  // namespace q::loaders
