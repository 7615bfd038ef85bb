// CircleShadow: a flat square under an object with a soft round shadow.
#pragma once
#include <memory>

#include "engine/render/scene.hpp"

namespace q::builders {

constexpr int kCircleShadowTextureSize = 128;

// Black with alpha falling smoothly from 1 at the centre to 0 at the
// inscribed circle's edge. Made once and shared.
render::TexturePtr circleShadowTexture();

// A `size` × `size` square in the xz plane facing down (−y), drawn from both
// sides, unlit, transparent, opacity = strength (clamped to 0..1), no depth
// writes so it never hides what stands on it.
std::shared_ptr<render::Mesh> makeCircleShadow(float size, float strength);
// Applies new `Size` and `Strength` values without making a new mesh.
void updateCircleShadow(render::Mesh& mesh, float size, float strength);

}  // namespace q::builders
