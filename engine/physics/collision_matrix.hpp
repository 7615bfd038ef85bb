// Layers to Bullet collision groups and masks. The matrix is square over the
// renderer's 30 layers and symmetric; bit 0 of every mask is kept for the
// queries, whose group is "everything".
#pragma once
#include <array>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::physics {

class CollisionMatrix {
 public:
  static constexpr int kLayers = 30;
  CollisionMatrix();  // [[0]]: layer 0 collides with layer 0
  // A list of lists: row r lists the layers it collides with. Malformed
  // input logs and leaves the matrix as it was; false then.
  bool set(const Json& matrix);
  bool collides(int a, int b) const;
  struct GroupMask {
    int group = 0, mask = 1;
  };
  GroupMask groupAndMask(const std::vector<int>& layers) const;
  // A node's `Layers` field (non-numbers and out-of-range entries ignored).
  static std::vector<int> layersOf(const Json& list);

 private:
  std::array<std::array<bool, kLayers>, kLayers> cells_{};
};

// Bit (index + 1) per listed layer name; -1 when no names are given or none
// matches (logged).
int maskFromLayerNames(const std::vector<std::string>& names, const std::vector<std::string>& layerNames);

}  // namespace q::physics
