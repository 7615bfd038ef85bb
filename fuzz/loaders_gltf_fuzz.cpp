// glTF, GLB and Draco bytes into loadModel. Whatever loads must also write
// back and load again: the writer and the loader agree on what is valid.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/loaders/loaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  using namespace q::loaders;
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  LoadOptions opt;
  opt.limits.maxBufferBytes = 64u << 20;
  opt.limits.maxTotalBytes = 256u << 20;
  opt.limits.maxImageDimension = 4096;
  opt.limits.maxImagePixels = 4096u * 4096u;
  opt.resolveUri = [](std::string_view) { return LoadResult<Bytes>::failure("no files while fuzzing"); };
  const char* kind = size >= 4 && std::memcmp(data, "glTF", 4) == 0 ? "f.glb" : size >= 5 && std::memcmp(data, "DRACO", 5) == 0 ? "f.drc" : "f.gltf";
  auto r = loadModel(bytes, kind, opt);
  if (!r) return 0;
  auto written = writeGltf(*r);
  if (!written) {
    std::fprintf(stderr, "loaded model cannot be written: %s\n", written.error.c_str());
    std::abort();
  }
  auto again = loadModel(*written, "again.glb", opt);
  if (!again) {
    std::fprintf(stderr, "written model does not load: %s\n", again.error.c_str());
    std::abort();
  }
  return 0;
}
