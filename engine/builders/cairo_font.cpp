#include "engine/builders/cairo_font.hpp"

#include <cairo-ft.h>

#include "engine/builders/freetype_shared.hpp"

namespace q::builders::detail {

namespace {

struct FaceHolder {
  FT_Face face;
  TypefacePtr typeface;  // owns the bytes the face reads
};

const cairo_user_data_key_t kHolderKey{};

void releaseHolder(void* p) {
  auto* h = static_cast<FaceHolder*>(p);
  closeFace(h->face);
  delete h;
}

}  // namespace

cairo_font_face_t* cairoFontFace(const TypefacePtr& typeface) {
  if (!typeface || typeface->fontBytes().empty())
    throw TypefaceError("The typeface has no font file to draw text with");
  FT_Face face = openFace(typeface->fontBytes());
  auto* holder = new FaceHolder{face, typeface};
  cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
  if (cairo_font_face_status(cf) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(cf, &kHolderKey, holder, releaseHolder) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cf);
    releaseHolder(holder);
    throw TypefaceError("Cairo could not use the font");
  }
  return cf;
}

std::vector<uint8_t> cairoToRgba(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* o = out.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      uint32_t px = row[x];
      uint32_t a = px >> 24, r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
      if (a != 0 && a != 255) {
        r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
      }
      o[x * 4 + 0] = static_cast<uint8_t>(r);
      o[x * 4 + 1] = static_cast<uint8_t>(g);
      o[x * 4 + 2] = static_cast<uint8_t>(b);
      o[x * 4 + 3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

}  // namespace q::builders::detail
