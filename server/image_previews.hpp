// Thumbnails and previews the service makes of uploaded PNG and JPEG
// images, drawn with Cairo: thumbnails fit into 128, 64 and 32 pixels,
// previews into 1080, 720 and 360, never enlarged, all written as PNG.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace q::server {

struct ScaledImage {
  std::string name;        // "thumbnail" or "preview"
  std::string queryParam;  // the size
  std::string png;
};

inline constexpr int kThumbnailSizes[] = {128, 64, 32};
inline constexpr int kPreviewSizes[] = {1080, 720, 360};

// True for the types makeScaledImages reads.
bool canScale(const std::string& mimeType);

// The scaled copies of the image in the file; empty with *error set when
// the file is not a readable PNG or JPEG or is larger than 16384 pixels on
// a side or 50 million pixels in all (refused before it is decoded).
std::vector<ScaledImage> makeScaledImages(const std::filesystem::path& file, const std::string& mimeType,
                                          bool thumbnails, bool previews, std::string* error);

}  // namespace q::server
