// Image-based lighting: an environment prefiltered once into a cube map
// whose mip levels hold the reflection at rising roughness, plus a small
// irradiance cube for diffuse light. Made by Renderer::createEnvironment.
#pragma once
#include "engine/render/texture.hpp"

namespace q::render {

struct EnvironmentMap {
  TexturePtr specular;    // cube, size x size, mips 0..maxMip (roughness = mip / maxMip)
  TexturePtr irradiance;  // cube, small, cosine-convolved radiance
  int size = 0;
  int maxMip = 0;
};

}  // namespace q::render
