/*
 * Decodes an uploaded PNG or JPEG held in memory into a Cairo surface and turns it into PNG copies
 * that fit each thumbnail or preview box. Width and height are read from the file header and
 * checked before any pixel is decoded. PNG goes through Cairo's stream reader; JPEG goes through
 * libjpeg, whose errors come back by longjmp. scaledPng does the shrinking and PNG encoding, and
 * the model preview code calls it too.
 */
#include "server/image_previews.hpp"

#include <cairo.h>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "server/cairo_images.hpp"

namespace q::server {

namespace {

// Upper bound on either side. It also sets the size of the JPEG row buffer on the stack.
constexpr std::uint64_t kMaxSide = 16384;
// A separate bound on total pixel count. It refuses images whose sides each pass but whose area is
// huge.
constexpr std::uint64_t kMaxPixels = 50'000'000;

using Surface = CairoSurface;

// Zero-sized images are refused. For example, 10000 x 5000 gives exactly 50,000,000 pixels and
// passes, while 16384 x 16384 is about 268 million and fails. Values are 64-bit, so w * h cannot
// overflow once each side is at most 16384.
bool sizeAllowed(std::uint64_t w, std::uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

// Read cursor for Cairo's PNG stream callback. bytes points at the caller's string, which must
// outlive the decode.
struct ReadState {
  const std::string* bytes;
  std::size_t at = 0;
};

// Serves exactly length bytes or fails. The subtraction cannot wrap because at never passes size.
// A truncated file therefore becomes a Cairo read error rather than a read past the end.
cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* s = static_cast<ReadState*>(closure);
  if (s->bytes->size() - s->at < length) return CAIRO_STATUS_READ_ERROR;
  std::copy_n(s->bytes->data() + s->at, length, data);
  s->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Appends each chunk Cairo writes to the std::string passed as closure.
cairo_status_t writeBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

Surface decodePng(const std::string& bytes, std::string* error) {
  // Width and height from the header chunk, checked before decoding.
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Needs at least 24 bytes: the 8-byte signature, the first chunk's length and type at offset 12,
  // then width at 16 and height at 20.
  if (bytes.size() < 24 || !std::equal(sig, sig + 8, reinterpret_cast<const unsigned char*>(bytes.data())) ||
      bytes.compare(12, 4, "IHDR") != 0) {
    *error = "not a PNG image";
    return nullptr;
  }
  // Reads a big-endian 32-bit value at offset i; 24 bytes are already known to be there.
  auto be32 = [&](std::size_t i) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
    return (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
  };
  if (!sizeAllowed(be32(16), be32(20))) {
    *error = "image too large";
    return nullptr;
  }
  ReadState state{&bytes};
  // Cairo reports failure through the surface's status rather than a null pointer, so the status
  // is checked next.
  Surface s(cairo_image_surface_create_from_png_stream(readBytes, &state));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("unreadable PNG: ") + cairo_status_to_string(cairo_surface_status(s.get()));
    return nullptr;
  }
  return s;
}

// mgr must stay the first member. jpegFail casts libjpeg's error pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Installed as error_exit. It formats libjpeg's message and jumps back to the setjmp in
// decodeJpegInto, never returning to libjpeg.
void jpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Only plain C objects live between setjmp and a longjmp here.
bool decodeJpegInto(const std::string& bytes, cairo_surface_t** out, char* why) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.message[0] = '\0';
  // volatile, so the value set after setjmp is still correct when longjmp lands in the error
  // branch, where it is destroyed.
  cairo_surface_t* volatile surface = nullptr;
  // Returns 0 on the first pass. It returns nonzero when jpegFail jumps here from any later
  // libjpeg call.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    if (surface) cairo_surface_destroy(surface);
    std::snprintf(why, JMSG_LENGTH_MAX, "unreadable JPEG: %s", err.message);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // The header gives the size before any pixel is decoded, so oversized images cost only the
  // header read.
  if (!sizeAllowed(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    std::snprintf(why, JMSG_LENGTH_MAX, "image too large");
    return false;
  }
  // Asks libjpeg for 3 bytes per pixel whatever the source colour space, which the packing loop
  // below expects.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(info.output_width),
                                       static_cast<int>(info.output_height));
  unsigned char* base = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Large enough for the widest allowed row: 3 x 16384 bytes.
  unsigned char row[3 * kMaxSide];
  while (info.output_scanline < info.output_height) {
    unsigned char* rows[1] = {row};
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    JDIMENSION y = info.output_scanline;
    jpeg_read_scanlines(&info, rows, 1);
    auto* px = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
    for (JDIMENSION x = 0; x < info.output_width; ++x) {
      // Packs each pixel as 0xffRRGGBB in one 32-bit word, the layout Cairo's RGB24 format uses.
      px[x] = 0xff000000u | (std::uint32_t(row[3 * x]) << 16) | (std::uint32_t(row[3 * x + 1]) << 8) | row[3 * x + 2];
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Required after writing pixels directly into the surface's memory, so Cairo drops any cached
  // copy.
  cairo_surface_mark_dirty(surface);
  *out = surface;
  return true;
}

Surface decodeJpeg(const std::string& bytes, std::string* error) {
  cairo_surface_t* raw = nullptr;
  // Sized to hold the "unreadable JPEG: " prefix plus libjpeg's longest message.
  char why[JMSG_LENGTH_MAX + 32] = {};
  if (!decodeJpegInto(bytes, &raw, why)) {
    *error = why;
    return nullptr;
  }
  return Surface(raw);
}

}  // namespace

// Fits the image into a box x box square keeping its aspect, never enlarging. For example, 4000 x
// 3000 into 128 gives scale 0.032 and 128 x 96, while 100 x 50 into 1080 stays 100 x 50. Each side
// is at least 1 pixel.
std::string scaledPng(cairo_surface_t* source, int box) {
  const int w = cairo_image_surface_get_width(source);
  const int h = cairo_image_surface_get_height(source);
  const double scale = std::min(1.0, double(box) / std::max(w, h));
  const int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
  Surface target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, dh));
  cairo_t* cr = cairo_create(target.get());
  // Scales each axis separately, so rounding in dw and dh cannot leave an unpainted edge.
  cairo_scale(cr, double(dw) / w, double(dh) / h);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(target.get(), writeBytes, &png);
  return png;
}

// Callers check this first: makeScaledImages decodes every type other than PNG as JPEG.
bool canScale(const std::string& mimeType) { return mimeType == "image/png" || mimeType == "image/jpeg"; }

std::vector<ScaledImage> makeScaledImages(const std::filesystem::path& file, const std::string& mimeType,
                                          bool thumbnails, bool previews, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read the stored file";
    return {};
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Any mimeType other than image/png is decoded as JPEG.
  Surface source = mimeType == "image/png" ? decodePng(bytes, error) : decodeJpeg(bytes, error);
  if (!source) return {};
  std::vector<ScaledImage> out;
  if (thumbnails) {
    // Results come thumbnails first, then previews, each in the order of the size arrays. The same
    // decoded source is reused for every size.
    for (int size : kThumbnailSizes) out.push_back({"thumbnail", std::to_string(size), scaledPng(source.get(), size)});
  }
  if (previews) {
    for (int size : kPreviewSizes) out.push_back({"preview", std::to_string(size), scaledPng(source.get(), size)});
  }
  return out;
}

}  // namespace q::server
