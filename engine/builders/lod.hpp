// Level-of-detail helpers: the distance list of a Lod node and the level
// shown for a camera distance. Pure functions.
#pragma once
#include <string_view>
#include <vector>

namespace q::builders {

// "10, ,x,20" gives {10, 20}: blanks removed, empty and non-numeric entries
// (anything but a whole finite number text) dropped.
std::vector<double> parseLodDistances(std::string_view text);

struct LodLevel {
  int child;        // index of the child node
  double distance;  // absolute value
};

// Child i gets distance i, or the last distance when there are more
// children than distances (0 when there are none); sorted by distance,
// children of equal distance in child order.
std::vector<LodLevel> lodLevels(const std::vector<double>& distances, int childCount);

// Index into `levels` of the level to show: the one with the largest
// distance not above cameraDistance / zoom (the first level when all are
// above); -1 when there are no levels. A zoom that is not a positive
// number counts as 1.
int chooseLodLevel(const std::vector<LodLevel>& levels, double cameraDistance, double zoom = 1);

}  // namespace q::builders
