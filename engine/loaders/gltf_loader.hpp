// glTF 2.0 and GLB into ModelData (see loaders.hpp for the contract).
#pragma once
#include <span>

#include "engine/loaders/model_data.hpp"

namespace q::loaders::detail {

// binaryHint: the caller named a .glb, so the GLB header is required.
LoadResult<ModelData> loadGltf(std::span<const std::byte> data, bool binaryHint, const LoadOptions& options);

}  // namespace q::loaders::detail
