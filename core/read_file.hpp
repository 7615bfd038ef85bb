// Reads a whole file. Header only, so the build tools that run before the
// core library exists can use it too.
#pragma once
#include <fstream>
#include <iterator>
#include <string>

namespace q {

// False when the file cannot be opened; out is left as it was then.
inline bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace q
