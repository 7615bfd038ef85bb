// FBX, OBJ and PLY into ModelData through assimp (see loaders.hpp).
#pragma once
#include <span>
#include <string_view>

#include "engine/loaders/model_data.hpp"

namespace q::loaders::detail {

LoadResult<ModelData> loadWithAssimp(std::span<const std::byte> data, std::string_view ext, const LoadOptions& options);

}  // namespace q::loaders::detail
