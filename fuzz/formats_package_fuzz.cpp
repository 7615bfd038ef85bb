// Package files as the reader gets them. Whatever it accepts, every file
// slice must lie inside the body, and rebasing must not throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/package_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q::formats::PackageReadLimits limits;
  limits.maxBodyBytes = 16 << 20;
  try {
    auto pc = q::formats::readPackage(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    for (auto& [id, s] : pc.files) {
      if (s.offset > pc.body.size() || s.size > pc.body.size() - s.offset) std::abort();
    }
    q::formats::rebasePackageIds(pc, "B");
  } catch (const q::formats::PackageError&) {
  }
  return 0;
}
