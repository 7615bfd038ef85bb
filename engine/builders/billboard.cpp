#include "engine/builders/billboard.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "engine/builders/cairo_font.hpp"

namespace q::builders {

using namespace q::render;

namespace {

double clean(double v, double lo = 0) { return std::isfinite(v) ? std::max(v, lo) : lo; }

void setColor(cairo_t* cr, const LabelColor& c) {
  auto ch = [](double v) { return std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 255.0) / 255.0; };
  double a = std::isfinite(c.a) ? std::clamp(c.a, 0.0, 1.0) : 1.0;
  cairo_set_source_rgba(cr, ch(c.r), ch(c.g), ch(c.b), a);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') lines.emplace_back();
    else if (c != '\r') lines.back() += c;
  }
  return lines;
}

}  // namespace

BillboardLabel drawBillboardLabel(const BillboardStyle& s) {
  if (s.text.size() > kMaxLabelText)
    throw BuildError("The label text is too long (" + std::to_string(s.text.size()) + " bytes, at most " +
                     std::to_string(kMaxLabelText) + ")");
  TypefacePtr face = s.font ? s.font : Typeface::builtin();
  cairo_font_face_t* font = detail::cairoFontFace(face);

  const double bx = clean(s.borderWidth.x) * kLabelUnit, by = clean(s.borderWidth.y) * kLabelUnit;
  const double px = clean(s.padding.x) * kLabelUnit, py = clean(s.padding.y) * kLabelUnit;
  const std::vector<std::string> lines = splitLines(s.text);

  // Measure on a scratch surface, as a canvas measures before it is sized.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* m = cairo_create(scratch);
  cairo_set_font_face(m, font);
  cairo_set_font_size(m, kLabelLineHeight);
  std::vector<double> widths;
  double widest = 0;
  for (const std::string& line : lines) {
    cairo_text_extents_t ext;
    cairo_text_extents(m, line.c_str(), &ext);
    widths.push_back(std::isfinite(ext.x_advance) ? ext.x_advance : 0);
    widest = std::max(widest, widths.back());
  }
  cairo_destroy(m);
  cairo_surface_destroy(scratch);

  BillboardLabel label;
  label.canvasWidth = std::max(1.0, std::ceil(widest + 2 * (bx + px) - 1e-6));
  label.canvasHeight = std::max(1.0, std::ceil(kLabelLineHeight * lines.size() + 2 * (by + py) - 1e-6));
  const double fit = std::min({1.0, kMaxLabelTexture / label.canvasWidth, kMaxLabelTexture / label.canvasHeight});
  const int tw = std::max(1, static_cast<int>(std::ceil(label.canvasWidth * fit - 1e-6)));
  const int th = std::max(1, static_cast<int>(std::ceil(label.canvasHeight * fit - 1e-6)));

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, fit, fit);
  const double W = label.canvasWidth, H = label.canvasHeight;

  // Outer panel: fill, then outline.
  roundedRect(cr, 0, 0, W, H, clean(s.outerRadius));
  setColor(cr, s.borderBackgroundColor);
  cairo_fill_preserve(cr);
  if (clean(s.borderStrokeWidth) > 0) {
    cairo_set_line_width(cr, clean(s.borderStrokeWidth));
    setColor(cr, s.borderStrokeColor);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  // Inner panel: outline, then fill.
  roundedRect(cr, bx, by, std::max(0.0, W - 2 * bx), std::max(0.0, H - 2 * by), clean(s.innerRadius));
  if (clean(s.backgroundStrokeWidth) > 0) {
    cairo_set_line_width(cr, clean(s.backgroundStrokeWidth));
    setColor(cr, s.backgroundStrokeColor);
    cairo_stroke_preserve(cr);
  }
  setColor(cr, s.backgroundColor);
  cairo_fill(cr);

  // Text lines: baseline n + 1 lines below the padding corner.
  cairo_set_font_face(cr, font);
  cairo_set_font_size(cr, kLabelLineHeight);
  const double strokeWidth = clean(s.textStrokeWidth) * kLabelUnit;
  for (size_t n = 0; n < lines.size(); ++n) {
    double x = bx + px;
    if (s.textAlign == "left") {
    } else if (s.textAlign == "right") {
      x += widest - widths[n];
    } else {
      x += (widest - widths[n]) / 2;
    }
    const double y = by + py + (n + 1) * kLabelLineHeight;
    cairo_new_path(cr);
    cairo_move_to(cr, x, y);
    cairo_text_path(cr, lines[n].c_str());
    if (strokeWidth > 0) {
      cairo_set_line_width(cr, strokeWidth);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
      setColor(cr, s.textStrokeColor);
      cairo_stroke_preserve(cr);
    }
    setColor(cr, s.textColor);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_font_face_destroy(font);

  auto pixels = detail::cairoToRgba(surface);
  cairo_surface_destroy(surface);
  label.texture = Texture::fromRgba8(tw, th, std::move(pixels), true);
  label.texture->name = "Billboard label";
  label.texture->generateMipmaps = false;
  label.sampler.wrapS = label.sampler.wrapT = Wrap::ClampToEdge;
  label.sampler.minFilter = label.sampler.magFilter = Filter::Linear;
  return label;
}

}  // namespace q::builders
