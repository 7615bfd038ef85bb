// Extruded 3D text: glyph outlines of a typeface laid out along lines,
// triangulated with their holes for the front and back caps, joined by side
// walls, with an optional rounded bevel.
#pragma once
#include <string_view>
#include <vector>

#include "engine/builders/triangulate.hpp"
#include "engine/builders/typeface.hpp"
#include "engine/render/geometry.hpp"

namespace q::builders {

struct TextParams {
  float size = 1;
  float height = 1;  // depth of the extrusion
  int curveSegments = 12;
  bool bevelEnabled = false;
  float bevelThickness = 0.1f;
  float bevelSize = 0.03f;
  float bevelOffset = 0;
  int bevelSegments = 3;
  Vec2 uvScale{1, 1};
};

constexpr int kMaxBevelSegments = 32;
constexpr size_t kMaxTextLength = 10000;  // characters
// Outline points per glyph; glyphs with more curves get fewer pieces per curve.
constexpr size_t kMaxGlyphPoints = 5000;

// The outlines of the laid-out text at `size` (glyphs placed along the
// baseline, lines going down), grouped into shapes with their holes.
// Characters without a glyph use "?" or are skipped.
std::vector<Shape> layoutTextShapes(const Typeface& face, std::string_view text, float size, int curveSegments);

// Front cap at z = height (+ bevel thickness), back cap at z = 0 (−
// bevel thickness); normals, uv and uv2 = uv. Empty text or size 0 gives an
// empty geometry. Throws BuildError for non-finite sizes and text longer
// than kMaxTextLength; segment counts are clamped.
render::GeometryPtr buildTextGeometry(const Typeface& face, std::string_view text, const TextParams& params);

enum class HorizontalAlign { Left, Center, Right };
enum class VerticalAlign { Top, Middle, Bottom, Baseline };
// Field values ("left", "center", "right"; "top", "middle", "bottom",
// "baseline"); anything else is the default (center, baseline).
HorizontalAlign parseHorizontalAlign(std::string_view s);
VerticalAlign parseVerticalAlign(std::string_view s);

// How far the text mesh moves from the node origin for an alignment, from
// the geometry's bounding box: horizontal center 0, right +width, left
// −width; vertical top +height, middle −0.3 × the box's top, bottom
// −height, baseline 0.
render::Vec3 textAlignOffset(const render::Box3& box, HorizontalAlign h, VerticalAlign v);

}  // namespace q::builders
