// Textures: CPU pixels (8-bit or float) uploaded on first use, 2D or cube.
// Sampling settings live with the material channel that uses a texture
// (TextureSlot), so one image can be wrapped differently per channel.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/math.hpp"

namespace q::render {

using namespace q::math;  // vectors and matrices are core's

enum class Wrap { Repeat, ClampToEdge, MirroredRepeat };
enum class Filter {
  Nearest,
  NearestMipmapNearest,
  NearestMipmapLinear,
  Linear,
  LinearMipmapNearest,
  LinearMipmapLinear,
};

struct Sampler {
  Wrap wrapS = Wrap::Repeat;
  Wrap wrapT = Wrap::Repeat;
  Filter magFilter = Filter::Linear;
  Filter minFilter = Filter::LinearMipmapLinear;
  int anisotropy = 1;  // 1, 2, 4, 8 or 16; clamped to what the device offers
  bool operator==(const Sampler&) const = default;
};

enum class PixelFormat { R8, RG8, RGB8, RGBA8, RGBA16F, RGBA32F };

struct TextureGpu;

class Texture {
 public:
  enum class Kind { Tex2D, Cube };
  Texture();
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Row 0 of `pixels` is the top of the image (as files store it); the
  // upload flips it so that uv (0, 0) is the bottom-left corner.
  static std::shared_ptr<Texture> fromRgba8(int width, int height, std::vector<uint8_t> pixels, bool srgb = true);
  static std::shared_ptr<Texture> fromFloatRgba(int width, int height, std::vector<float> pixels);
  // Accepts 1..4 channels of 8-bit data. Returns null with `error` when
  // sizes do not match the data or exceed the device limits checked later.
  static std::shared_ptr<Texture> fromPixels(int width, int height, int channels, const uint8_t* data,
                                             size_t size, bool srgb, std::string* error);

  std::string name;
  Kind kind = Kind::Tex2D;
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::RGBA8;
  bool srgb = false;
  bool generateMipmaps = true;
  std::vector<uint8_t> pixels8;
  std::vector<float> pixelsF;

  uint32_t version = 1;
  void markChanged() { ++version; }
  uint32_t id() const { return id_; }
  size_t byteSize() const;

  // Textures the renderer creates itself (render targets, prefiltered
  // environments) have no CPU pixels; their GL name lives here.
  TextureGpu* gpu = nullptr;

 private:
  uint32_t id_;
};

using TexturePtr = std::shared_ptr<Texture>;

// Repeat, offset and rotation (about `center`) applied to the channel's uv.
struct TextureTransform {
  Vec2 offset{0, 0};
  Vec2 repeat{1, 1};
  float rotation = 0;
  Vec2 center{0, 0};
  // When set, used instead of the fields above (imported transforms).
  std::optional<Mat3> explicitMatrix;
  Mat3 matrix() const { return explicitMatrix ? *explicitMatrix : Mat3::uvTransform(offset, repeat, rotation, center); }
};

struct TextureSlot {
  TexturePtr texture;
  Sampler sampler;
  TextureTransform transform;
  int uvSet = 0;  // 0: uv, 1: uv2
  explicit operator bool() const { return texture != nullptr; }
};

}  // namespace q::render
