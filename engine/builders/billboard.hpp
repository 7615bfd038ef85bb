// Billboard labels: text on a rounded, bordered panel drawn with Cairo into
// a texture, 128 px per line of text.
#pragma once
#include <string>

#include "engine/builders/typeface.hpp"
#include "engine/render/texture.hpp"

namespace q::builders {

// r, g, b in 0..255; a in 0..1, above 1 counts as opaque (so 255 is too).
struct LabelColor {
  double r = 0, g = 0, b = 0, a = 255;
};

struct BillboardStyle {
  std::string text = "Text";
  TypefacePtr font;                  // null: the built-in sans-serif
  std::string textAlign = "center";  // "left", "center", "right"
  LabelColor textColor{0, 0, 0, 255};
  LabelColor textStrokeColor{255, 255, 255, 255};
  double textStrokeWidth = 2;  // × 12.8 px
  Vec2 padding{5, 5};          // × 12.8 px
  Vec2 borderWidth{2, 2};      // × 12.8 px
  LabelColor backgroundColor{255, 255, 255, 255};
  LabelColor backgroundStrokeColor{255, 255, 255, 255};
  double backgroundStrokeWidth = 1;
  LabelColor borderBackgroundColor{255, 255, 255, 255};
  LabelColor borderStrokeColor{255, 255, 255, 255};
  double borderStrokeWidth = 1;
  double outerRadius = 2;
  double innerRadius = 2;
};

constexpr double kLabelLineHeight = 128;  // px per text line (and the font size)
constexpr double kLabelUnit = 12.8;       // px per unit of border, padding and text stroke
constexpr int kMaxLabelTexture = 8192;    // px; bigger canvases are drawn scaled down
constexpr size_t kMaxLabelText = 10000;   // bytes of text

struct BillboardLabel {
  render::TexturePtr texture;  // RGBA8, sRGB, no mipmaps; sample it linearly, clamped
  // The canvas size the rule gives (what the sprite's scale follows); the
  // texture has this size unless it was larger than kMaxLabelTexture.
  double canvasWidth = 0, canvasHeight = 0;
  render::Sampler sampler;
};

// Throws TypefaceError when the style's font cannot be drawn with, and
// BuildError for text longer than kMaxLabelText.
BillboardLabel drawBillboardLabel(const BillboardStyle& style);

}  // namespace q::builders
