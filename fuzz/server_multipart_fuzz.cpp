// Upload bodies as the service reads them back from its spool file: the
// first line is the request's content type, the rest the body. Every part
// found must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "server/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quillora-multipart-fuzz-" + std::to_string(::getpid()));
  std::string input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string contentType = input.substr(0, newline);
  std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  auto boundary = q::server::multipartBoundary(contentType);
  if (!boundary) return 0;
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(body.data(), 1, body.size(), out);
    std::fclose(out);
  } else {
    return 0;
  }
  std::string why;
  if (auto parts = q::server::parseMultipartFile(file, *boundary, &why)) {
    for (auto& p : *parts) {
      if (p.offset > body.size() || p.length > body.size() - p.offset) std::abort();
    }
  }
  return 0;
}
