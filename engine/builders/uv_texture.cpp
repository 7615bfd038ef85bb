/*
 * Paints the UV test texture with cairo: tinted cells, black grid lines, and then uv labels set in
 * the built-in typeface. The result is converted to RGBA and wrapped in a Texture. uvTestTexture
 * builds it once through call_once and hands out the same pointer every time.
 */
#include "engine/builders/uv_texture.hpp"

#include <cairo.h>

#include <cstdio>
#include <mutex>

#include "engine/builders/cairo_font.hpp"

namespace q::builders {

using namespace q::render;

// Red rises with the column and green with the row, each from 0.30 to 0.95, while blue falls from
// 0.90 to 0.45 along the diagonal. Cells where row+col is odd are scaled by 0.82. Row 0, column 0
// gives 77, 77, 230.
void uvTestCellColor(int row, int col, uint8_t rgb[3]) {
  const float fc = col / float(kUvTextureCells - 1), fr = row / float(kUvTextureCells - 1);
  float r = 0.30f + 0.65f * fc, g = 0.30f + 0.65f * fr, b = 0.90f - 0.45f * (fc + fr) * 0.5f;
  if ((row + col) % 2 == 1) {
    r *= 0.82f;
    g *= 0.82f;
    b *= 0.82f;
  }
  rgb[0] = static_cast<uint8_t>(r * 255 + 0.5f);
  rgb[1] = static_cast<uint8_t>(g * 255 + 0.5f);
  rgb[2] = static_cast<uint8_t>(b * 255 + 0.5f);
}

namespace {

TexturePtr drawUvTexture() {
  const int size = kUvTextureSize, cells = kUvTextureCells, cell = size / cells;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  for (int row = 0; row < cells; ++row)
    for (int col = 0; col < cells; ++col) {
      uint8_t c[3];
      uvTestCellColor(row, col, c);
      cairo_set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
      cairo_rectangle(cr, col * cell, row * cell, cell, cell);
      cairo_fill(cr);
    }
  // Grid lines: 2 px on every cell boundary, the outer edges included.
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Each line is 2 px wide and starts one pixel before its boundary. Clamping puts the first line
  // at 0 and the last at 2046, inside the 2048-pixel image.
  for (int k = 0; k <= cells; ++k) {
    int at = std::clamp(k * cell - 1, 0, size - 2);
    cairo_rectangle(cr, at, 0, 2, size);
    cairo_rectangle(cr, 0, at, size, 2);
  }
  cairo_fill(cr);

  cairo_font_face_t* font = nullptr;
  try {
    font = detail::cairoFontFace(Typeface::builtin());
  } catch (const std::exception&) {
    font = nullptr;  // labels are a help, not a requirement
  }
  if (font) {
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, cell * 0.16);
    for (int row = 0; row < cells; ++row)
      for (int col = 0; col < cells; ++col) {
        char label[32];
        // Rows count down from the top, so v is (cells-1-row)/cells. Row 5, column 2 reads
        // "0.25,0.25".
        std::snprintf(label, sizeof label, "%.2f,%.2f", double(col) / cells, double(cells - 1 - row) / cells);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, label, &ext);
        // Subtracting the bearings centres the inked box of the text, not the pen origin, within
        // the cell.
        double x = col * cell + (cell - ext.width) / 2 - ext.x_bearing;
        double y = row * cell + (cell - ext.height) / 2 - ext.y_bearing;
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, label);
      }
    cairo_font_face_destroy(font);
  }
  cairo_destroy(cr);
  auto pixels = detail::cairoToRgba(surface);
  cairo_surface_destroy(surface);
  auto tex = Texture::fromRgba8(size, size, std::move(pixels), true);
  tex->name = "UV test texture";
  return tex;
}

}  // namespace

TexturePtr uvTestTexture() {
  static std::once_flag once;
  static TexturePtr texture;
  std::call_once(once, [] { texture = drawUvTexture(); });
  return texture;
}

}  // namespace q::builders
