// Model and image loaders: bytes in, plain data (model_data.hpp) out.
//
// Contract:
// - Never throws; every failure is a LoadResult with a readable error.
// - Hostile input (truncated, wrong counts, out-of-range indices, gigantic
//   dimensions) is refused before it is read or allocated: accessor and
//   buffer-view ranges are checked against their buffers, index values
//   against the vertex count, sizes against LoadOptions::limits.
// - Safe to call from any thread; no shared state. UriResolver callbacks run
//   on the calling thread.
// - KTX2/Basis textures have no decoder here: they fail with an error that
//   starts with "unsupported texture format".
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "engine/loaders/model_data.hpp"

namespace q::loaders {

// Formats by file extension (case-insensitive; a file name or a bare
// extension with or without the dot): gltf, glb, drc, fbx, obj, ply.
LoadResult<ModelData> loadModel(std::span<const std::byte> data, std::string_view fileNameOrExt,
                                const LoadOptions& options = {});

// True when loadModel() knows the extension.
bool isModelFormat(std::string_view fileNameOrExt);

// PNG, JPEG, HDR (Radiance RGBE, float pixels) and AVIF, recognised by their
// bytes; fileNameOrMime is only used for messages and for KTX2 detection.
LoadResult<ImageData> loadImage(std::span<const std::byte> data, std::string_view fileNameOrMime = {},
                                const ImageOptions& options = {});

// The MIME type of the image format the bytes start with ("image/png",
// "image/jpeg", "image/vnd.radiance", "image/avif", "image/ktx2"), or empty.
std::string_view imageMimeType(std::span<const std::byte> data);

// Encodes an 8-bit image as PNG (used by the glTF writer for images without
// their encoded bytes).
LoadResult<Bytes> encodePng(const ImageData& image);

enum class GltfFormat { Binary, Json };

struct WriteOptions {
  GltfFormat format = GltfFormat::Binary;
  bool prettyJson = false;
  std::string generator = "Quillora Studio";
  // Compress triangle primitives without morph targets with Draco
  // (edgebreaker, speed 5), marked as required; others are written as is.
  bool draco = false;
};

// ModelData -> GLB bytes, or .gltf JSON text with buffers and images embedded
// as data: URIs. Fails (without partial output) on inconsistent data, such as
// attribute lengths that differ from the position count.
LoadResult<Bytes> writeGltf(const ModelData& model, const WriteOptions& options = {});

}  // namespace q::loaders
