// Image decoding: libpng (simplified API) for PNG, libjpeg for JPEG, stb_image
// for Radiance HDR, libavif for AVIF. The header is read first and checked
// against the limits, so a file claiming 100000x100000 pixels costs nothing.
// stb is not used for PNG and JPEG: Debian's libstb is built with assertions,
// and corrupt JPEG data trips one (an abort, not an error).
#include <avif/avif.h>
#include <png.h>

#include <cstdlib>

// stb is compiled here, static to this file, instead of calling libstb:
// Debian's libdraco (which assimp pulls in) exports its own stb_image under
// the same names, and a link line that lists draco first would route our
// calls to that copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
// Zeroed allocations: stb's HDR decoder leaves pixels of corrupt scanlines
// unwritten, which would hand out stale heap memory.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
#define STBIW_MALLOC(size) std::calloc(1, size)
#define STBIW_REALLOC(p, size) std::realloc(p, size)
#define STBIW_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "engine/loaders/detail.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {
namespace {

using detail::startsWith;

// The format chosen from the leading bytes. Ktx2 is recognised only so that loadImage can refuse
// it with the unsupported-texture message, and Unknown covers everything else.
enum class Kind { Png, Jpeg, Hdr, Avif, Ktx2, Unknown };

// Only the content is consulted, never a name, so a mislabelled file still reaches the right
// decoder. Signatures are tested in a fixed order and the first match wins.
Kind sniff(std::span<const std::byte> data) {
  if (startsWith(data, "\x89PNG\r\n\x1a\n")) return Kind::Png;
  if (startsWith(data, "\xFF\xD8\xFF")) return Kind::Jpeg;
  // A Radiance file may begin with either program tag, and both map to Hdr.
  if (startsWith(data, "#?RADIANCE") || startsWith(data, "#?RGBE")) return Kind::Hdr;
  if (detail::isKtx2(data)) return Kind::Ktx2;
  // ISO BMFF: size, "ftyp", major brand.
  if (startsWith(data, "ftyp", 4) && (startsWith(data, "avif", 8) || startsWith(data, "avis", 8))) return Kind::Avif;
  return Kind::Unknown;
}

// Unknown maps to an empty string, which imageMimeType passes on to mean that no format was
// recognised.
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

// Builds the subject of every error message. An empty name gives the bare word, and "a.png" gives
// image 'a.png'.
std::string label(std::string_view name) { return name.empty() ? std::string("image") : "image '" + std::string(name) + "'"; }

// Returns an empty string when the size is acceptable, otherwise the error text. An encodedBytes
// of 0 skips the pixels-per-byte test, so PNG, AVIF and post-decode checks only apply the
// dimension and pixel limits.
std::string checkSize(std::uint64_t w, std::uint64_t h, const LoadLimits& lim, std::string_view name,
                      std::uint64_t encodedBytes = 0) {
  // Zero sides are refused first, because a product of 0 would pass every limit below.
  if (w == 0 || h == 0) return "Invalid " + label(name) + ": empty dimensions";
  std::uint64_t pixels = 0;
  // Each side is bounded before the product is formed, and mulWithin also fills pixels for the
  // ratio test. With the default limits a 16384x4096 panorama is exactly 8192*8192 pixels and
  // passes, while 16384x8192 fails on the product.
  if (w > lim.maxImageDimension || h > lim.maxImageDimension || !detail::mulWithin(w, h, lim.maxImagePixels, pixels)) {
    return "Image too large: " + label(name) + " is " + std::to_string(w) + "x" + std::to_string(h) +
           " (limit " + std::to_string(lim.maxImageDimension) + " per side, " + std::to_string(lim.maxImagePixels) +
           " pixels)";
  }
  // A few hundred bytes claiming millions of pixels would make the decoder
  // fill them from nothing (JPEG and HDR decoders pad truncated data).
  if (encodedBytes && pixels > lim.minPixelsWithoutRatioCheck && pixels / lim.maxPixelsPerByte > encodedBytes) {
    return "Image too large: " + label(name) + " claims " + std::to_string(w) + "x" + std::to_string(h) +
           " pixels for " + std::to_string(encodedBytes) + " bytes of data";
  }
  return {};
}

// Swaps row y with row h-1-y over the top half, working in place on either 8-bit or float pixels.
// With h = 5, rows 0 and 4 swap, rows 1 and 3 swap, and row 2 stays.
template <class T>
void flipRows(std::vector<T>& px, int w, int h, int ch) {
  // The row length counts elements (width times channels), not bytes, so the same code serves
  // float rows.
  std::size_t row = std::size_t(w) * std::size_t(ch);
  for (int y = 0; y < h / 2; ++y) {
    std::swap_ranges(px.begin() + std::ptrdiff_t(row * y), px.begin() + std::ptrdiff_t(row * (y + 1)),
                     px.begin() + std::ptrdiff_t(row * (h - 1 - y)));
  }
}

// Uses libpng's simplified API in two passes: begin_read parses the header, the format is
// narrowed, then finish_read writes into a buffer sized here. Every exit after begin_read calls
// png_image_free.
LoadResult<ImageData> decodePng(std::span<const std::byte> data, std::string_view name, const ImageOptions& opt) {
  // PNG states its size up front; check it before libpng reads anything
  // (its own checks would report a CRC or size error less clearly).
  if (data.size() >= 24) {
    // Per the PNG layout, width and height are big-endian 32-bit values at offsets 16 and 20,
    // inside IHDR after the 8-byte signature. Shorter inputs skip this early test.
    auto be = [&](std::size_t at) {
      return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 | std::uint32_t(data[at + 3]);
    };
    if (auto e = checkSize(be(16), be(20), opt.limits, name); !e.empty()) return LoadResult<ImageData>::failure(e);
  }
  png_image image;
  // The simplified API expects a zeroed struct with only the version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + why);
  }
  // Checked again from libpng's own parse, which also covers inputs too short for the early test.
  if (auto e = checkSize(image.width, image.height, opt.limits, name); !e.empty()) {
    png_image_free(&image);
    return LoadResult<ImageData>::failure(e);
  }
  bool alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
  bool colour = image.format & PNG_FORMAT_FLAG_COLOR;
  // 16-bit files are read as 16-bit and shifted down here: asking libpng for
  // 8 bits would gamma-encode them as if they were linear light.
  bool wide = image.format & PNG_FORMAT_FLAG_LINEAR;
  // Grey 1, grey+alpha 2, RGB 3, RGBA 4, matching the ImageData channel convention.
  int channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  // Rebuilt from just these three flags, so no other flag libpng reported affects the layout of
  // the buffer.
  image.format = (colour ? PNG_FORMAT_FLAG_COLOR : 0) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0) | (wide ? PNG_FORMAT_FLAG_LINEAR : 0);
  // An element count, not bytes. The 16-bit path allocates the same number of uint16 values.
  std::size_t count = std::size_t(image.width) * image.height * std::size_t(channels);
  ImageData img;
  img.name = std::string(name);
  img.mimeType = "image/png";
  img.srgb = opt.srgb;
  img.width = int(image.width);
  img.height = int(image.height);
  img.channels = channels;
  if (wide) {
    std::vector<std::uint16_t> buf(count);
    // A stride of 0 lets libpng use the packed row stride. No background or colour map is passed.
    if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + why);
    }
    img.pixels.resize(count);
    // Keeps the high byte: 0x1234 becomes 0x12, and 65535 becomes 255.
    for (std::size_t i = 0; i < count; ++i) img.pixels[i] = std::uint8_t(buf[i] >> 8);
  } else {
    img.pixels.resize(count);
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + why);
    }
  }
  png_image_free(&image);
  return LoadResult<ImageData>::success(std::move(img));
}

// mgr must stay the first member, because jpegFail casts the jpeg_error_mgr pointer libjpeg hands
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg reports fatal errors by calling error_exit, which must not return.
void jpegFail(j_common_ptr c) {
  // Valid only because cinfo.err points at err.mgr, the first member of a JpegError.
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  // Returns into the setjmp in decodeJpegInto, with the text already in message.
  std::longjmp(e->jump, 1);
}
// Replaces the default emitter so that warnings and trace messages are not printed.
void jpegQuiet(j_common_ptr, int) {}

// Plain-C style on purpose: no object with a destructor is created between
// setjmp and a longjmp, so the jump skips nothing. Returns "" or the error.
std::string decodeJpegInto(const unsigned char* bytes, unsigned long size, const LoadLimits& limits,
                           std::vector<std::uint8_t>& out, int& width, int& height, int& channels) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  err.message[0] = 0;
  // Zero on the first pass. After a longjmp from jpegFail, the decompressor is destroyed and the
  // formatted message is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return err.message;
  }
  jpeg_create_decompress(&cinfo);
  // Caps libjpeg's memory manager at the buffer limit, clamped because the field is a long.
  cinfo.mem->max_memory_to_use = long(std::min<std::uint64_t>(limits.maxBufferBytes, LONG_MAX));
  jpeg_mem_src(&cinfo, bytes, size);
  // TRUE demands an image rather than a tables-only stream. Any failure longjmps.
  jpeg_read_header(&cinfo, TRUE);
  std::uint64_t pixels = 0;
  // Mirrors checkSize, including the ratio test against the encoded size, but leaves the wording
  // to the caller.
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > limits.maxImageDimension ||
      cinfo.image_height > limits.maxImageDimension ||
      !detail::mulWithin(cinfo.image_width, cinfo.image_height, limits.maxImagePixels, pixels) ||
      (pixels > limits.minPixelsWithoutRatioCheck && pixels / limits.maxPixelsPerByte > size)) {
    // Clamped so the int out-parameters cannot overflow. decodeJpeg feeds them back into checkSize
    // to build the message.
    width = int(std::min<std::uint32_t>(cinfo.image_width, INT_MAX));
    height = int(std::min<std::uint32_t>(cinfo.image_height, INT_MAX));
    jpeg_destroy_decompress(&cinfo);
    // A sentinel compared verbatim in decodeJpeg. Changing either side turns size errors into
    // generic "Invalid" messages.
    return "too large";
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    return "CMYK JPEG is not supported";
  }
  // One component decodes as grey and anything else as RGB, so channels ends up 1 or 3.
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  width = int(cinfo.output_width);
  height = int(cinfo.output_height);
  channels = cinfo.output_components;
  // output_width, output_height and output_components are only set once start_decompress has run.
  out.resize(std::size_t(width) * std::size_t(height) * std::size_t(channels));
  while (cinfo.output_scanline < cinfo.output_height) {
    // Points at the next unread row and advances one row per call.
    JSAMPROW row = out.data() + std::size_t(cinfo.output_scanline) * std::size_t(width) * std::size_t(channels);
    // Rows not reached keep the zeros that resize wrote.
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return {};
}

// Maps the helper's string result: the sentinel becomes checkSize's message with the file size,
// and any other text becomes an "Invalid" error.
LoadResult<ImageData> decodeJpeg(std::span<const std::byte> data, std::string_view name, const ImageOptions& opt) {
  ImageData img;
  int w = 0, h = 0, ch = 0;
  std::string e = decodeJpegInto(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
                                 opt.limits, img.pixels, w, h, ch);
  if (e == "too large") return LoadResult<ImageData>::failure(checkSize(std::uint64_t(w), std::uint64_t(h), opt.limits, name, data.size()));
  if (!e.empty()) return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + e);
  img.name = std::string(name);
  img.mimeType = "image/jpeg";
  img.srgb = opt.srgb;
  img.width = w;
  img.height = h;
  img.channels = ch;
  return LoadResult<ImageData>::success(std::move(img));
}

// Grey <-> RGB(A) conversion for a requested channel count; alpha 255 when
// the source has none.
void convertChannels(ImageData& img, int want) {
  // Does nothing for a requested count of 0 or outside 1..4, for a count that already matches, or
  // for float images.
  if (want < 1 || want > 4 || want == img.channels || img.isFloat()) return;
  std::size_t n = std::size_t(img.width) * std::size_t(img.height);
  std::vector<std::uint8_t> out(n * std::size_t(want));
  int c = img.channels;
  bool srcAlpha = c == 2 || c == 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &img.pixels[i * std::size_t(c)];
    // Grey sources repeat into g and b. For a 2-channel source, s[1] is alpha and is never read as
    // green, because that needs c >= 3.
    std::uint8_t r = s[0], g = c >= 3 ? s[1] : s[0], b = c >= 3 ? s[2] : s[0];
    // Alpha comes from the last channel of 2- and 4-channel sources, and is opaque otherwise.
    std::uint8_t a = srcAlpha ? s[c - 1] : 255;
    std::uint8_t* d = &out[i * std::size_t(want)];
    switch (want) {
      // Reducing to 1 or 2 channels keeps red only, with no luminance weighting: RGB (10,20,30)
      // becomes grey 10.
      case 1: d[0] = r; break;
      case 2: d[0] = r; d[1] = a; break;
      case 3: d[0] = r; d[1] = g; d[2] = b; break;
      default: d[0] = r; d[1] = g; d[2] = b; d[3] = a; break;
    }
  }
  img.pixels = std::move(out);
  img.channels = want;
}

// stb takes an int length, hence the INT_MAX refusal. The header is read with stbi_info and
// checked with the ratio test before any decode.
LoadResult<ImageData> decodeStb(std::span<const std::byte> data, Kind kind, std::string_view name,
                                const ImageOptions& opt) {
  if (data.size() > std::size_t(INT_MAX)) return LoadResult<ImageData>::failure("Image file too large: " + label(name));
  auto bytes = reinterpret_cast<const stbi_uc*>(data.data());
  int len = int(data.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes, len, &w, &h, &comp)) {
    return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "unreadable header"));
  }
  if (auto e = checkSize(std::uint64_t(w), std::uint64_t(h), opt.limits, name, data.size()); !e.empty()) return LoadResult<ImageData>::failure(e);
  // Passed to stb, which converts channels itself. Float images skip convertChannels later, so
  // this is their only conversion.
  int want = opt.desiredChannels >= 1 && opt.desiredChannels <= 4 ? opt.desiredChannels : 0;
  ImageData img;
  img.name = std::string(name);
  img.mimeType = mimeOf(kind);
  img.srgb = opt.srgb;
  int gotW = 0, gotH = 0, gotComp = 0;
  if (kind == Kind::Hdr) {
    // The deleter frees stb's buffer on every return, after its pixels are copied into the owned
    // vector.
    std::unique_ptr<float, void (*)(void*)> px(stbi_loadf_from_memory(bytes, len, &gotW, &gotH, &gotComp, want), stbi_image_free);
    if (!px) return LoadResult<ImageData>::failure("Invalid " + label(name) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
    // With want 0 the buffer holds the file's own component count, otherwise it holds want.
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

// Limits are handed to libavif so it can refuse on its own. Parse reads the container, the first
// frame is decoded, and the size is checked after each step, since the decoded image can differ.
LoadResult<ImageData> decodeAvif(std::span<const std::byte> data, std::string_view name, const ImageOptions& opt) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> dec(avifDecoderCreate(), avifDecoderDestroy);
  if (!dec) return LoadResult<ImageData>::failure("AVIF decoder unavailable");
  dec->imageDimensionLimit = opt.limits.maxImageDimension;
  // libavif's pixel limit is 32-bit, so the 64-bit limit is clamped.
  dec->imageSizeLimit = std::uint32_t(std::min<std::uint64_t>(opt.limits.maxImagePixels, UINT32_MAX));
  dec->imageCountLimit = 1;  // only the first frame of a sequence is used
  dec->ignoreExif = AVIF_TRUE;
  dec->ignoreXMP = AVIF_TRUE;
  // Turns a libavif result code into the library's text for the error message.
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
  // Any source bit depth is converted to 8-bit output to fit pixels.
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
  // Tightly packed rows written straight into img's vector, so no libavif-owned buffer needs
  // freeing.
  rgb.rowBytes = rgb.width * std::uint32_t(img.channels);
  if ((r = avifImageYUVToRGB(dec->image, &rgb)) != AVIF_RESULT_OK) return fail(r);

  return LoadResult<ImageData>::success(std::move(img));
}

}  // namespace

// Looks at bytes only and applies no limits.
std::string_view imageMimeType(std::span<const std::byte> data) { return mimeOf(sniff(data)); }

// Refuses empty or oversized input, sniffs the format, then decodes. 8-bit results get channel
// conversion and an optional flip. Exceptions are caught, so failures come back as results.
LoadResult<ImageData> loadImage(std::span<const std::byte> data, std::string_view nameOrMime, const ImageOptions& opt) {
  try {
    if (data.empty()) return LoadResult<ImageData>::failure("Invalid " + label(nameOrMime) + ": no data");
    if (data.size() > opt.limits.maxBufferBytes) return LoadResult<ImageData>::failure("Image file too large: " + label(nameOrMime));
    Kind kind = sniff(data);
    auto ext = detail::extensionOf(nameOrMime);
    // Refused by content, by a ktx2 or basis extension, or by the ktx2 MIME, so a Basis file
    // without a KTX2 header still gets the unsupported-texture text.
    if (kind == Kind::Ktx2 || ext == "ktx2" || ext == "basis" || nameOrMime == "image/ktx2") {
      return LoadResult<ImageData>::failure(std::string(detail::kUnsupportedTexture) + ": KTX2/Basis (" + label(nameOrMime) + ")");
    }
    LoadResult<ImageData> res;
    switch (kind) {
      case Kind::Png: res = decodePng(data, nameOrMime, opt); break;
      case Kind::Jpeg: res = decodeJpeg(data, nameOrMime, opt); break;
      case Kind::Hdr: res = decodeStb(data, kind, nameOrMime, opt); break;
      case Kind::Avif: res = decodeAvif(data, nameOrMime, opt); break;
      default:
        return LoadResult<ImageData>::failure(std::string(detail::kUnsupportedTexture) + ": " + label(nameOrMime) +
                                              " is not PNG, JPEG, HDR or AVIF");
    }
    // Float images are skipped, because their channel count was fixed in decodeStb.
    if (res && !res->isFloat()) convertChannels(*res, opt.desiredChannels);
    // Flipped after conversion, so the row length uses the final channel count.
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

// Validates the buffer, then streams stb's output through a callback that appends each chunk to
// out.
LoadResult<Bytes> encodePng(const ImageData& image) {
  if (image.isFloat()) return LoadResult<Bytes>::failure("PNG cannot hold float pixels (" + label(image.name) + ")");
  // The pixel count must match the dimensions exactly, since stb reads width*height*channels
  // bytes.
  if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels)) {
    return LoadResult<Bytes>::failure("Inconsistent pixel data in " + label(image.name));
  }
  Bytes out;
  // Captureless, so it converts to the plain function pointer stb expects. Its context is &out.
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
