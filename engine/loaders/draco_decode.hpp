// Draco geometry (KHR_draco_mesh_compression payloads and bare .drc files)
// decoded into float arrays, one per attribute.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/loaders/model_data.hpp"

namespace q::loaders::detail {

struct DracoAttribute {
  int uniqueId = -1;
  int type = 0;          // draco::GeometryAttribute::Type
  int components = 0;
  std::vector<float> values;  // numPoints * components
};

struct DracoGeometry {
  bool isMesh = false;
  std::size_t numPoints = 0;
  std::vector<std::uint32_t> indices;     // triangles; all < numPoints
  std::vector<DracoAttribute> attributes; // in the file's order
  const DracoAttribute* byUniqueId(int id) const {
    for (auto& a : attributes)
      if (a.uniqueId == id) return &a;
    return nullptr;
  }
};

// Empty string on success, else the reason.
std::string decodeDraco(std::span<const std::byte> data, const LoadLimits& limits, DracoGeometry& out);

// A whole .drc file as a one-mesh model (point clouds become Points).
LoadResult<ModelData> loadDracoFile(std::span<const std::byte> data, const LoadOptions& options);

}  // namespace q::loaders::detail
