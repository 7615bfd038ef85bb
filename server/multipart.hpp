// multipart/form-data read from a spooled request body on disk. Only the
// part boundaries and headers are held in memory; the caller copies each
// part's bytes from the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace q::server {

struct FormPart {
  std::string name;
  std::string fileName;  // the last path segment of the sent file name
  std::string contentType;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> multipartBoundary(const std::string& contentType);

// Parts of a body; nullopt (with the reason) when the body is malformed.
std::optional<std::vector<FormPart>> parseMultipartFile(const std::filesystem::path& file,
                                                        const std::string& boundary, std::string* error);

}  // namespace q::server
