// Cairo font faces over a typeface's FreeType face. The face and the
// typeface stay alive as long as Cairo holds the font face (its caches may
// keep it after our last reference).
#pragma once
#include <cairo.h>

#include "engine/builders/typeface.hpp"

namespace q::builders::detail {

// A new reference; throws TypefaceError when the typeface has no font bytes.
cairo_font_face_t* cairoFontFace(const TypefacePtr& typeface);

// Cairo's ARGB32 (premultiplied, native-endian) to straight RGBA8 rows.
std::vector<uint8_t> cairoToRgba(cairo_surface_t* surface);

}  // namespace q::builders::detail
