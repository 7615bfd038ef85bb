// Helpers shared by the loader sources; not part of the module's interface.
#pragma once
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "engine/loaders/model_data.hpp"

namespace q::loaders::detail {

// "Model.GLB" -> "glb", ".obj" -> "obj", "ply" -> "ply".
inline std::string extensionOf(std::string_view nameOrExt) {
  auto dot = nameOrExt.rfind('.');
  auto slash = nameOrExt.find_last_of("/\\");
  std::string_view ext = nameOrExt;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) ext = nameOrExt.substr(dot + 1);
  std::string out(ext);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

inline bool startsWith(std::span<const std::byte> data, std::string_view magic, std::size_t at = 0) {
  return data.size() >= at + magic.size() && std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

// KTX 2.0 files open with "«KTX 20»\r\n\x1A\n".
inline bool isKtx2(std::span<const std::byte> data) {
  static constexpr char magic[] = {char(0xAB), 'K', 'T', 'X', ' ', '2', '0', char(0xBB), '\r', '\n', 0x1A, '\n'};
  return startsWith(data, std::string_view(magic, sizeof magic));
}

// The texture formats without a decoder here all fail with this text first.
inline constexpr std::string_view kUnsupportedTexture = "unsupported texture format";

// a * b without wrapping; false when it would exceed limit.
inline bool mulWithin(std::uint64_t a, std::uint64_t b, std::uint64_t limit, std::uint64_t& out) {
  if (a != 0 && b > limit / a) return false;
  out = a * b;
  return out <= limit;
}

}  // namespace q::loaders::detail
