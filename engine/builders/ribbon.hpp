// Ribbon: a tube swept along a path, every shape given by a formula
// (formula.hpp). Pure geometry: no scene node, no engine.
#pragma once
#include <string>

#include "engine/render/geometry.hpp"

namespace q::builders {

struct RibbonParams {
  // Ring formulas see `theta` (0 .. 2π around the ring) and `t`; the others `t`.
  // An empty text counts as the formula's default ("0", "t", "1").
  std::string ringX = "0", ringY = "0", ringZ = "0";
  std::string pathX = "t", pathY = "t", pathZ = "t";
  std::string colorR = "1", colorG = "1", colorB = "1";
  std::string scale = "1";
  std::string twist = "0";  // radians
  int ringVertexCount = 0;  // 0: 3
  int pathStepCount = 0;    // 0: 2
  double startTime = 0, endTime = 0;
  bool vertexColors = false;
  bool closed = false;
  bool addCaps = false;
  render::Vec2 uvScale{1, 1};
};

// Ring vertex and path step counts are clamped to these so a typo cannot
// ask for billions of vertices.
constexpr int kMaxRingVertexCount = 1024;
constexpr int kMaxPathStepCount = 16384;
// And together: path steps are reduced until the rings hold at most this.
constexpr size_t kMaxRibbonVertices = size_t(1) << 20;

// Throws FormulaError (naming the formula) when a formula cannot be parsed.
// Non-finite results (a formula dividing by zero) become 0 so the mesh stays
// drawable.
render::GeometryPtr buildRibbonGeometry(const RibbonParams& params);

}  // namespace q::builders
