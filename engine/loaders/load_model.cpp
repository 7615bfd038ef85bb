// Picks the loader by extension.
#include "engine/loaders/assimp_loader.hpp"
#include "engine/loaders/detail.hpp"
#include "engine/loaders/draco_decode.hpp"
#include "engine/loaders/gltf_loader.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {

// Must list the same extensions loadModel dispatches on, or a format would be reported as known
// yet refused.
bool isModelFormat(std::string_view nameOrExt) {
  auto ext = detail::extensionOf(nameOrExt);
  for (auto* known : {"gltf", "glb", "drc", "fbx", "obj", "ply"})
    if (ext == known) return true;
  return false;
}

// Chooses by extension only, never by content. Only the Draco branch checks size and catches
// exceptions here; the others pass data and options straight through.
LoadResult<ModelData> loadModel(std::span<const std::byte> data, std::string_view nameOrExt, const LoadOptions& options) {
  auto ext = detail::extensionOf(nameOrExt);
  if (data.empty()) return LoadResult<ModelData>::failure("Empty model file");
  // The same loader handles both, and the flag selects the binary container.
  if (ext == "gltf" || ext == "glb") return detail::loadGltf(data, ext == "glb", options);
  if (ext == "drc") {
    if (data.size() > options.limits.maxBufferBytes) return LoadResult<ModelData>::failure("Model file too large");
    try {
      return detail::loadDracoFile(data, options);
    } catch (const std::exception& e) {
      return LoadResult<ModelData>::failure(std::string("Invalid Draco data: ") + e.what());
    }
  }
  if (ext == "fbx" || ext == "obj" || ext == "ply") return detail::loadWithAssimp(data, ext, options);
  return LoadResult<ModelData>::failure("Unsupported file format: " + ext);
}

}  // namespace q::loaders
