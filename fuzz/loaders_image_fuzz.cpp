// Image bytes (PNG, JPEG, HDR, AVIF, anything) into loadImage.
#include "engine/loaders/loaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  using namespace q::loaders;
  ImageOptions opt;
  opt.limits.maxImageDimension = 4096;
  opt.limits.maxImagePixels = 4096u * 4096u;
  opt.flipY = size % 2 == 0;
  auto r = loadImage(std::span(reinterpret_cast<const std::byte*>(data), size), "fuzz", opt);
  if (r && !r->isFloat()) (void)encodePng(*r);
  return 0;
}
