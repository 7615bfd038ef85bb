// The sky dome: Preetham daylight scattering with a sun disc and animated
// procedural clouds, as a custom-shader mesh.
#pragma once
#include <memory>

#include "engine/render/scene.hpp"

namespace q::builders {

struct SkyParams {
  float size = 1000;  // dome radius
  float turbidity = 10;
  float rayleigh = 2;
  float mieCoefficient = 0.005f;
  float mieDirectionalG = 0.8f;
  float inclination = 0.49f;  // fractions
  float azimuth = 0.25f;
  bool showSunDisc = true;
  float cloudScale = 0.02f;  // the field values; divided by 100 in use
  float cloudSpeed = 0.01f;
  float cloudCoverage = 0.4f;
  float cloudDensity = 0.4f;
  float cloudElevation = 0.5f;
};

// sun = 0.8 × size × (cos φ, sin φ sin θ, sin φ cos θ) with
// θ = π (inclination − 0.5) and φ = 2π (azimuth − 0.5).
render::Vec3 skySunPosition(const SkyParams& p);

// A back-faced sphere of radius 1 scaled to `size`, drawn at the far plane
// without writing depth; userData.kind = "sky" so picking leaves it out.
std::shared_ptr<render::Mesh> makeSky(const SkyParams& params);

// Writes changed fields into the mesh's uniforms and scale; no rebuild.
// Non-finite values keep the previous ones.
void updateSky(render::Mesh& sky, const SkyParams& params);

// Cloud animation time in seconds (the `iTime` uniform).
void setSkyTime(render::Mesh& sky, float seconds);

}  // namespace q::builders
