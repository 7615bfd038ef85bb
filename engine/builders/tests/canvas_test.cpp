/*
 * Checks the raster builders by reading RGBA bytes straight out of the textures they produce.
 * Billboard labels are measured for canvas size, checked for panel, background and text colours at
 * chosen pixels, and fed hostile styles that must still yield a bounded, consistent texture. The
 * shared UV test texture is checked cell by cell for colour, grid lines and label placement, and
 * the circle shadow is checked for texture fall-off, a flat downward-facing mesh and clamped
 * updates.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/builders/billboard.hpp"
#include "engine/builders/circle_shadow.hpp"
#include "engine/builders/uv_texture.hpp"

namespace q::builders {
namespace {

using namespace q::render;

// Fields are int so that sums of channels, up to 765, do not wrap the way uint8_t arithmetic
// would.
struct Rgba {
  int r, g, b, a;
};
// Pixels are row-major with 4 bytes each; there is no bounds check, so callers must keep x and y
// inside the texture.
Rgba pixel(const Texture& t, int x, int y) {
  const uint8_t* p = t.pixels8.data() + (size_t(y) * t.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Zero padding and border leave a canvas sized by the text alone.
BillboardStyle bare(const std::string& text) {
  BillboardStyle s;
  s.text = text;
  s.padding = {0, 0};
  s.borderWidth = {0, 0};
  return s;
}

TEST(Billboard, CanvasIs128PxPerLinePlusBorderAndPadding) {
  BillboardLabel two = drawBillboardLabel(bare("Hello\nWorld!"));
  // Two lines at 128 px each give 256.
  EXPECT_EQ(two.canvasHeight, 256);
  EXPECT_EQ(two.texture->height, 256);
  // The width is the wider line's.
  BillboardLabel world = drawBillboardLabel(bare("World!"));
  BillboardLabel hello = drawBillboardLabel(bare("Hello"));
  EXPECT_EQ(two.canvasWidth, std::max(world.canvasWidth, hello.canvasWidth));
  EXPECT_GT(two.canvasWidth, 200);

  BillboardStyle framed = bare("Hello\nWorld!");
  framed.borderWidth = {2, 1};
  framed.padding = {5, 3};
  BillboardLabel f = drawBillboardLabel(framed);
  // Border and padding are added on both sides at 12.8 px per unit: width grows by 2 × (2 + 5) ×
  // 12.8 = 179.2 and height by 2 × (1 + 3) × 12.8 = 102.4.
  EXPECT_NEAR(f.canvasWidth, two.canvasWidth + 2 * (2 + 5) * 12.8, 1.0);
  EXPECT_NEAR(f.canvasHeight, 256 + 2 * (1 + 3) * 12.8, 1.0);
  EXPECT_EQ(f.texture->width, int(f.canvasWidth));
  EXPECT_EQ(f.sampler.minFilter, Filter::Linear);
  EXPECT_FALSE(f.texture->generateMipmaps);
}

TEST(Billboard, PanelsTextAndAlignmentAreDrawnWithTheirColours) {
  BillboardStyle s;
  s.text = "I\nIIIIIIII";
  s.textAlign = "left";
  s.borderWidth = {2, 2};
  s.padding = {1, 1};
  s.borderBackgroundColor = {255, 0, 0, 255};
  s.borderStrokeWidth = 0;
  s.backgroundColor = {0, 0, 255, 0.5};  // half transparent
  s.backgroundStrokeWidth = 0;
  s.textColor = {0, 255, 0, 255};
  s.textStrokeWidth = 0;
  s.outerRadius = 0;
  BillboardLabel l = drawBillboardLabel(s);
  const Texture& t = *l.texture;
  // x = 5 falls inside the 2 × 12.8 = 25.6 px red border.
  Rgba border = pixel(t, 5, t.height / 2);
  EXPECT_EQ(border.r, 255);
  EXPECT_EQ(border.a, 255);
  // Inside the inner panel, above the text: half blue over the red panel.
  Rgba inner = pixel(t, t.width - 30, 30);
  // Half-alpha blue over opaque red gives about 128 blue and 127 red, and alpha stays 255 because
  // the panel underneath is opaque.
  EXPECT_NEAR(inner.b, 128, 2);
  EXPECT_NEAR(inner.r, 127, 2);
  EXPECT_EQ(inner.a, 255);
  // First line ("I", left aligned): green near the left padding edge, none
  // near the right in the same rows.
  auto greenIn = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Rgba p = pixel(t, x, y);
        if (p.g > 200 && p.r < 50 && p.a > 200) ++n;
      }
    return n;
  };
  // (border 2 + padding 1) × 12.8 = 38.4, truncated to 38: the top-left corner of the text area.
  const int top = int(3 * 12.8), left = int(3 * 12.8);
  // Rows top + 40 to top + 120 lie within the first 128 px line, which holds only the single "I".
  EXPECT_GT(greenIn(left, left + 60, top + 40, top + 120), 100);
  EXPECT_EQ(greenIn(t.width / 2, t.width - left, top + 40, top + 120), 0);

  s.textAlign = "right";
  BillboardLabel r = drawBillboardLabel(s);
  const Texture& rt = *r.texture;
  auto greenR = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Rgba p = pixel(rt, x, y);
        if (p.g > 200 && p.r < 50 && p.a > 200) ++n;
      }
    return n;
  };
  // With right alignment, the same rows must be empty on the left half and filled near the right
  // padding edge.
  EXPECT_EQ(greenR(left, rt.width / 2, top + 40, top + 120), 0);
  EXPECT_GT(greenR(rt.width - left - 60, rt.width - left, top + 40, top + 120), 100);
}

// NaN and negative padding, a 1e9 border and out-of-range colour channels must still produce a
// texture no larger than kMaxLabelTexture whose byte count matches width × height × 4.
TEST(Billboard, HostileStylesStayDrawable) {
  BillboardStyle s;
  s.text = std::string(3000, 'W');
  s.padding = {NAN, -4};
  s.borderWidth = {1e9, 0};
  s.textColor = {NAN, 300, -5, 40};
  BillboardLabel l = drawBillboardLabel(s);
  ASSERT_TRUE(l.texture);
  EXPECT_LE(l.texture->width, kMaxLabelTexture);
  EXPECT_LE(l.texture->height, kMaxLabelTexture);
  EXPECT_EQ(l.texture->pixels8.size(), size_t(l.texture->width) * l.texture->height * 4);

  // Text longer than kMaxLabelText is refused with BuildError instead of being clamped.
  EXPECT_THROW(drawBillboardLabel(bare(std::string(kMaxLabelText + 1, 'x'))), BuildError);

  // Empty text still takes one line of height and a width of at least 1 px.
  BillboardLabel empty = drawBillboardLabel(bare(""));
  EXPECT_EQ(empty.canvasHeight, 128);
  EXPECT_GE(empty.texture->width, 1);
}

TEST(UvTexture, CellsGridAndLabels) {
  TexturePtr tex = uvTestTexture();
  // Repeated calls return the same pointer, so the texture is built once.
  ASSERT_EQ(tex, uvTestTexture());  // shared
  ASSERT_EQ(tex->width, 2048);
  ASSERT_EQ(tex->height, 2048);
  // 2048 / 8 cells gives 256 px per cell.
  const int cell = 256;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) {
      uint8_t c[3];
      uvTestCellColor(row, col, c);
      // 20 px in from the corner avoids both the grid line and the centred label.
      Rgba p = pixel(*tex, col * cell + 20, row * cell + 20);  // a corner away from the label
      EXPECT_EQ(p.r, c[0]) << row << "," << col;
      EXPECT_EQ(p.g, c[1]);
      EXPECT_EQ(p.b, c[2]);
      // For col > 0 this samples the pixel just left of the cell boundary (x = col × 256 − 1), and
      // for col 0 the first column; in both cases it must be black.
      Rgba line = pixel(*tex, col * cell + (col ? -1 : 0), row * cell + 100);
      EXPECT_EQ(line.r + line.g + line.b, 0) << "grid " << row << "," << col;
    }
  // Neighbours differ (every other cell darker), tints move with row and column.
  uint8_t a[3], b[3], c[3];
  uvTestCellColor(0, 0, a);
  uvTestCellColor(0, 1, b);
  uvTestCellColor(0, 2, c);
  EXPECT_LT(b[0], c[0]);
  EXPECT_LT(a[0], c[0]);
  // Each cell's centre band holds dark label pixels; the band above it none.
  for (int row : {0, 7})
    for (int col : {0, 7}) {
      int dark = 0, darkAbove = 0;
      for (int y = row * cell + 110; y < row * cell + 146; ++y)
        for (int x = col * cell + 40; x < col * cell + 216; ++x) {
          Rgba p = pixel(*tex, x, y);
          if (p.r + p.g + p.b < 120) ++dark;
          Rgba q = pixel(*tex, x, y - 70);
          if (q.r + q.g + q.b < 120) ++darkAbove;
        }
      EXPECT_GT(dark, 300) << row << "," << col;
      EXPECT_EQ(darkAbove, 0) << row << "," << col;
    }
}

TEST(CircleShadow, TextureFadesAndSquareFacesDown) {
  TexturePtr t = circleShadowTexture();
  const int n = kCircleShadowTextureSize;
  // The alpha must be opaque at the centre, zero at the corner and at the edge, and rise from row
  // n/8 to row n/4 on the way in.
  EXPECT_GT(pixel(*t, n / 2, n / 2).a, 250);
  EXPECT_EQ(pixel(*t, 0, 0).a, 0);
  EXPECT_EQ(pixel(*t, n - 1, n / 2).a, 0);
  EXPECT_GT(pixel(*t, n / 2, n / 4).a, pixel(*t, n / 2, n / 8).a);

  auto mesh = makeCircleShadow(3, 0.6f);
  const Geometry& g = *mesh->geometry;
  // Index 1 of each xyz triple is y, and it must be 0 for every vertex, so the mesh is flat.
  for (size_t i = 1; i < g.attr(Attrib::Position).data.size(); i += 3) EXPECT_EQ(g.attr(Attrib::Position).data[i], 0);
  // Winding agrees with the downward normal.
  const auto& p = g.attr(Attrib::Position).data;
  uint32_t i0 = g.index[0], i1 = g.index[1], i2 = g.index[2];
  Vec3 a{p[i0 * 3], p[i0 * 3 + 1], p[i0 * 3 + 2]}, b{p[i1 * 3], p[i1 * 3 + 1], p[i1 * 3 + 2]},
      c{p[i2 * 3], p[i2 * 3 + 1], p[i2 * 3 + 2]};
  // A negative y cross product for the first triangle means its front face points down.
  EXPECT_LT(cross(b - a, c - a).y, 0);
  EXPECT_EQ(mesh->scale.x, 3);
  EXPECT_EQ(mesh->scale.z, 3);
  EXPECT_FLOAT_EQ(mesh->material->opacity, 0.6f);
  // A NaN size must leave a positive scale, and opacity 7 ends up as 1.
  updateCircleShadow(*mesh, NAN, 7);
  EXPECT_GT(mesh->scale.x, 0);
  EXPECT_EQ(mesh->material->opacity, 1);
}

}  // namespace
}  // namespace q::builders
