// Thumbnails and previews of uploaded 3D models: the file is read with the
// project's loaders and drawn in software with Cairo from a fixed 3/4 view,
// flat-shaded triangles in back-to-front order under one directional light,
// on a transparent square. Same names and sizes as the image pictures.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/image_previews.hpp"

namespace q::server {

// Bounds on what one model may cost the worker that draws it.
struct ModelPreviewLimits {
  std::uint64_t maxFileBytes = 256ull << 20;      // larger files are refused unread
  std::uint64_t maxDecodedBytes = 512ull << 20;   // vertex data the loader may produce
  std::size_t maxTriangles = 200'000;             // more are thinned to an even subset
  std::uint64_t maxTexturePixels = 4096ull * 4096ull;  // bigger textures fall back to the material colour
  std::uint64_t maxMemoryBytes = 2ull << 30;      // address space the reader may add
  std::chrono::milliseconds maxTime{30'000};      // reading and drawing
};

// The loader format ("glb", "gltf", "obj", "fbx", "ply", "drc") of an
// uploaded file, from its content type, else from its file name when the
// content type says nothing more specific; empty when it is no model the
// loaders read.
std::string modelFormat(const std::string& mimeType, const std::string& fileName);

// The pictures of the model in the file; empty with *error set when the file
// cannot be read, is too large, has nothing to draw or takes too long. The
// file is read and drawn in a child process (a parser fault ends only the
// child; memory and CPU time are limited there); blocks until it is done.
std::vector<ScaledImage> makeModelImages(const std::filesystem::path& file, const std::string& format,
                                         bool thumbnails, bool previews, std::string* error,
                                         const ModelPreviewLimits& limits = {});

}  // namespace q::server
