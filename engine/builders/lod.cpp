/*
 * Turns a Lod node's comma-separated distance text into numbers, pairs each child with a distance
 * sorted in ascending order, and picks the level to show for a camera distance. chooseLodLevel's
 * scan relies on the ascending order that lodLevels produces.
 */
#include "engine/builders/lod.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace q::builders {

std::vector<double> parseLodDistances(std::string_view text) {
  std::vector<double> out;
  std::string entry;
  auto flush = [&] {
    if (!entry.empty()) {
      char* end = nullptr;
      double v = std::strtod(entry.c_str(), &end);
      // strtod must consume the whole entry, so "10x" is dropped. "inf" and "nan" parse but fail
      // isfinite and are dropped too.
      if (end == entry.c_str() + entry.size() && std::isfinite(v)) out.push_back(v);
    }
    entry.clear();
  };
  // Blanks are dropped even inside an entry, so "1 0" reads as 10.
  for (char c : text) {
    if (c == ',') flush();
    else if (!std::isspace(static_cast<unsigned char>(c))) entry += c;
  }
  flush();
  return out;
}

std::vector<LodLevel> lodLevels(const std::vector<double>& distances, int childCount) {
  std::vector<LodLevel> levels;
  for (int i = 0; i < childCount; ++i) {
    double d = distances.empty() ? 0 : distances[std::min<size_t>(i, distances.size() - 1)];
    levels.push_back({i, std::fabs(d)});
  }
  std::stable_sort(levels.begin(), levels.end(), [](const LodLevel& a, const LodLevel& b) { return a.distance < b.distance; });
  return levels;
}

// Example: levels at 0, 10 and 50 with camera distance 30 give index 1. A zoom of 0.5 doubles the
// distance to 60 and gives index 2. A NaN camera distance fails every comparison and gives 0.
int chooseLodLevel(const std::vector<LodLevel>& levels, double cameraDistance, double zoom) {
  if (levels.empty()) return -1;
  if (!(zoom > 0) || !std::isfinite(zoom)) zoom = 1;
  const double d = cameraDistance / zoom;
  int chosen = 0;
  for (size_t i = 1; i < levels.size(); ++i)
    if (levels[i].distance <= d) chosen = static_cast<int>(i);
  return chosen;
}

}  // namespace q::builders
