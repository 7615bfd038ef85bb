// Triangulation of flat outlines with holes (glyph caps): contours grouped
// by nesting, holes bridged into their outline, then ear clipping.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/builders/typeface.hpp"

namespace q::builders {

// Twice the signed area; positive for counter-clockwise contours.
double signedArea(const Contour& c);

struct Shape {
  Contour outer;               // counter-clockwise
  std::vector<Contour> holes;  // clockwise
};

// Sorts contours into shapes by nesting, whatever their winding: a contour
// inside an even number of others is an outline, inside an odd number a
// hole of the innermost outline around it. Orients them as Shape says.
std::vector<Shape> groupContours(std::vector<Contour> contours);

// Triangles (counter-clockwise) over the points of `outer` followed by the
// points of each hole in order. Expects the orientation groupContours gives.
std::vector<uint32_t> triangulate(const Contour& outer, const std::vector<Contour>& holes);

}  // namespace q::builders
