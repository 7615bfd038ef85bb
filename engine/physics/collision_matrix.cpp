#include "engine/physics/collision_matrix.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace q::physics {

CollisionMatrix::CollisionMatrix() { cells_[0][0] = true; }

bool CollisionMatrix::set(const Json& matrix) {
  if (!matrix.is_array()) {
    log::warn("Collision matrix must be an array.");
    return false;
  }
  std::array<std::array<bool, kLayers>, kLayers> cells{};
  for (std::size_t r = 0; r < matrix.size(); ++r) {
    const Json& row = matrix[r];
    if (!row.is_array()) {
      log::warn("Collision matrix must be an array of arrays, containing integers");
      return false;
    }
    if (r >= std::size_t(kLayers)) continue;
    for (const Json& e : row) {
      if (!e.is_number_integer()) {
        log::warn("Collision matrix must be an array of arrays, containing integers");
        return false;
      }
      const auto layer = e.get<long long>();
      if (layer < 0 || layer >= kLayers) continue;
      cells[r][layer] = cells[layer][r] = true;
    }
  }
  cells_ = cells;
  return true;
}

bool CollisionMatrix::collides(int a, int b) const {
  return a >= 0 && b >= 0 && a < kLayers && b < kLayers && cells_[a][b];
}

CollisionMatrix::GroupMask CollisionMatrix::groupAndMask(const std::vector<int>& layers) const {
  GroupMask out;
  for (int l : layers) {
    if (l < 0 || l >= kLayers) continue;
    out.group |= 1 << (l + 1);
    for (int other = 0; other < kLayers; ++other)
      if (cells_[l][other]) out.mask |= 1 << (other + 1);
  }
  return out;
}

std::vector<int> CollisionMatrix::layersOf(const Json& list) {
  std::vector<int> out;
  if (!list.is_array()) return {0};
  for (const Json& e : list)
    if (e.is_number_integer()) {
      const auto l = e.get<long long>();
      if (l >= 0 && l < kLayers) out.push_back(int(l));
    }
  return out;
}

int maskFromLayerNames(const std::vector<std::string>& names, const std::vector<std::string>& layerNames) {
  if (names.empty()) return -1;
  int mask = 0;
  for (std::size_t i = 0; i < layerNames.size() && i < std::size_t(CollisionMatrix::kLayers); ++i)
    if (!layerNames[i].empty() && std::find(names.begin(), names.end(), layerNames[i]) != names.end())
      mask |= 1 << (i + 1);
  if (mask == 0) {
    log::warn("No layers matched the raycasting filter. Matching all layers.");
    return -1;
  }
  return mask;
}

}  // namespace q::physics
