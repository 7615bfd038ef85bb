/*
 * Builds the sky dome as a sphere with a custom shader material and keeps its uniforms in step
 * with a SkyParams record. makeSky first writes every uniform from a default SkyParams, sets the
 * mesh scale to the default size, then calls updateSky to lay the caller's values over those.
 * updateSky and setSkyTime only touch the material's uniform table and the mesh scale, and every
 * float is checked with finite first, so a bad value keeps whatever was there before. The shaders
 * derive the colour from the view direction and the sun direction alone, so the dome's size never
 * changes what is drawn.
 */
#include "engine/builders/sky.hpp"

#include <cmath>

namespace q::builders {

using namespace q::render;

namespace {

// The vertex shader uses modelMatrix, position and the projection matrices without declaring them,
// and the fragment shader does the same with cameraPosition, so both compile only when the
// renderer supplies those names for Shader materials. The vertex shader passes the world position
// on so the fragment shader can form the view ray from the camera. Setting z to w makes z/w equal
// 1 after the divide, so the dome sits on the far plane even when its radius of 1000 lies beyond a
// camera's far distance.
const char* kVertex = R"(#version 300 es
out vec3 vWorldPosition;
void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vWorldPosition = world.xyz;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
  gl_Position.z = gl_Position.w;  // on the far plane, whatever the dome's size
}
)";

// Preetham et al., "A Practical Analytic Model for Daylight" (1999):
// Rayleigh and Mie scattering along the view ray, the sun's extinction by
// its zenith angle, Henyey-Greenstein for the Mie lobe. Clouds are value
// noise on a plane above the viewer, drifting with time.
const char* kFragment = R"(#version 300 es
precision highp float;
in vec3 vWorldPosition;
out vec4 fragColor;

uniform vec3 sunPosition;
uniform float turbidity;
uniform float rayleigh;
uniform float mieCoefficient;
uniform float mieDirectionalG;
uniform bool showSunDisc;
uniform float cloudScale;
uniform float cloudSpeed;
uniform float cloudCoverage;
uniform float cloudDensity;
uniform float cloudElevation;
uniform float iTime;

const float PI = 3.141592653589793;
const vec3 UP = vec3(0.0, 1.0, 0.0);
// Wavelengths of red, green and blue (m) and their Mie K factors.
const vec3 LAMBDA = vec3(680e-9, 550e-9, 450e-9);
const vec3 MIE_K = vec3(0.686, 0.678, 0.666);
// Rayleigh total scattering at sea level for those wavelengths (1/m).
const vec3 RAYLEIGH_BETA = vec3(5.804e-6, 1.3558e-5, 3.0264e-5);
const float SUN_INTENSITY = 1000.0;
const float SUN_CUTOFF = 1.6110731556870734;  // zenith angle where the sun fades out
const float SUN_STEEPNESS = 1.5;
const float SUN_ANGULAR_COS = 0.9999566769;   // cosine of the sun disc's angular radius
const float RAYLEIGH_HEIGHT = 8.4e3;
const float MIE_HEIGHT = 1.25e3;

vec3 mieBeta(float T) {
  float c = (0.2 * T) * 10e-18;
  // v = 4 (Junge exponent); (2π/λ)^(v−2)
  return 0.434 * c * PI * pow(2.0 * PI / LAMBDA, vec3(2.0)) * MIE_K;
}

float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}
float noise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x), mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}
float fbm(vec2 p) {
  float sum = 0.0, amp = 0.5;
  for (int i = 0; i < 5; ++i) {
    sum += amp * noise(p);
    p = p * 2.03 + vec2(17.1, 9.7);
    amp *= 0.5;
  }
  return sum;
}

void main() {
  vec3 dir = normalize(vWorldPosition - cameraPosition);
  vec3 sunDir = normalize(sunPosition);

  float sunZenithCos = dot(sunDir, UP);
  float sunE = SUN_INTENSITY * max(0.0, 1.0 - exp(-((SUN_CUTOFF - acos(clamp(sunZenithCos, -1.0, 1.0))) / SUN_STEEPNESS)));
  float sunFade = 1.0 - clamp(1.0 - exp(sunDir.y), 0.0, 1.0);
  vec3 betaR = RAYLEIGH_BETA * max(rayleigh - (1.0 - sunFade), 0.0);
  vec3 betaM = mieBeta(turbidity) * mieCoefficient;

  // Optical path lengths through the atmosphere along the view direction.
  float zenith = acos(max(0.0, dot(UP, dir)));
  float airMass = 1.0 / (cos(zenith) + 0.15 * pow(93.885 - zenith * 180.0 / PI, -1.253));
  vec3 extinction = exp(-(betaR * RAYLEIGH_HEIGHT + betaM * MIE_HEIGHT) * airMass);

  float cosTheta = dot(dir, sunDir);
  float phaseR = 3.0 / (16.0 * PI) * (1.0 + cosTheta * cosTheta);
  float g = mieDirectionalG;
  float phaseM = (1.0 - g * g) / (4.0 * PI * pow(max(1.0 - 2.0 * g * cosTheta + g * g, 1e-4), 1.5));
  vec3 scatter = (betaR * phaseR + betaM * phaseM) / max(betaR + betaM, vec3(1e-12));

  vec3 lin = pow(sunE * scatter * (1.0 - extinction), vec3(1.5));
  lin *= mix(vec3(1.0), pow(sunE * scatter * extinction, vec3(0.5)), clamp(pow(1.0 - sunZenithCos, 5.0), 0.0, 1.0));

  // Scaled into display range, with a faint night floor and the sun disc.
  vec3 color = (lin + vec3(0.1) * extinction) * 0.04;
  if (showSunDisc) {
    float disc = smoothstep(SUN_ANGULAR_COS, SUN_ANGULAR_COS + 0.00002, cosTheta);
    color += sunE * 760.0 * extinction * disc;
  }

  // Clouds on a plane above the viewer; higher elevation flattens them.
  if (dir.y > 0.0 && cloudCoverage > 0.0) {
    float height = mix(0.2, 2.0, clamp(cloudElevation, 0.0, 1.0));
    vec2 uv = dir.xz / (dir.y + 0.05) * height;
    uv = uv / max(cloudScale * 10.0, 1e-4) * 0.02 + vec2(iTime * cloudSpeed, iTime * cloudSpeed * 0.6);
    float n = fbm(uv);
    float cover = smoothstep(1.0 - cloudCoverage, 1.0 - cloudCoverage + 0.3, n);
    float alpha = cover * clamp(cloudDensity * 2.0, 0.0, 1.0) * smoothstep(0.0, 0.15, dir.y);
    vec3 cloudColor = vec3(mix(0.15, 1.2, smoothstep(-0.05, 0.4, sunDir.y)));  // lit by day, grey at dusk
    color = mix(color, cloudColor, alpha);
  }

  // Exposure tone map, then sRGB-like gamma (custom shaders get no encoding).
  vec3 mapped = 1.0 - exp(-color * 1.5);
  fragColor = vec4(pow(clamp(mapped, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}
)";

// Every setter below passes its float through this, so NaN or ±infinity from a params record never
// reaches a uniform or the scale.
bool finite(float v) { return std::isfinite(v); }

}  // namespace

// With the defaults (inclination 0.49, azimuth 0.25, size 1000): θ = −0.0314 and φ = −π/2, so the
// result is about (0, 25.1, −799.6), a sun just above the horizon towards −z.
Vec3 skySunPosition(const SkyParams& p) {
  const float theta = kPi * (p.inclination - 0.5f);
  const float phi = 2 * kPi * (p.azimuth - 0.5f);
  // The point lies at 0.8 of the dome's radius; the fragment shader normalizes sunPosition, so
  // only the direction affects the sky.
  const float r = 0.8f * p.size;
  return {r * std::cos(phi), r * std::sin(phi) * std::sin(theta), r * std::sin(phi) * std::cos(theta)};
}

std::shared_ptr<Mesh> makeSky(const SkyParams& params) {
  auto material = std::make_shared<Material>(MaterialType::Shader);
  material->name = "Sky";
  material->vertexShader = kVertex;
  material->fragmentShader = kFragment;
  // The camera sits inside the sphere, so only the inner faces, the back faces, are ever in view.
  material->side = Side::Back;
  // Without depth writes, geometry drawn after the dome is not hidden by the far-plane depth the
  // dome would leave behind.
  material->depthWrite = false;
  material->fog = false;
  // The fragment shader does its own exposure and gamma, so the renderer's tone mapping would
  // apply a second curve.
  material->toneMapped = false;
  // Defaults first, so a partly bad record still leaves every uniform set.
  {
    // These defaults guarantee that every uniform the shader reads exists before updateSky, which
    // skips any non-finite field.
    SkyParams d;
    material->setUniform("sunPosition", skySunPosition(d));
    material->setUniform("turbidity", d.turbidity);
    material->setUniform("rayleigh", d.rayleigh);
    material->setUniform("mieCoefficient", d.mieCoefficient);
    material->setUniform("mieDirectionalG", d.mieDirectionalG);
    material->setUniform("showSunDisc", d.showSunDisc);
    // The same /100 as in updateSky: the default 0.02 reaches the shader as 0.0002.
    material->setUniform("cloudScale", d.cloudScale / 100);
    material->setUniform("cloudSpeed", d.cloudSpeed / 100);
    material->setUniform("cloudCoverage", d.cloudCoverage);
    material->setUniform("cloudDensity", d.cloudDensity);
    material->setUniform("cloudElevation", d.cloudElevation);
    material->setUniform("iTime", 0.0f);
  }
  auto mesh = std::make_shared<Mesh>(makeSphere(1, 32, 15), material);
  mesh->name = "Sky";
  mesh->userData.kind = "sky";
  // The unit sphere scaled to 1000 can extend past a camera's far plane (the render test uses a
  // far distance of 100), yet the vertex shader still draws it, so bounds-based culling would
  // wrongly drop it.
  mesh->frustumCulled = false;
  // This default scale stays in place when updateSky finds params.size non-finite or not positive.
  mesh->scale = {SkyParams{}.size, SkyParams{}.size, SkyParams{}.size};
  // Applies the caller's values over the defaults set above; the material built here is reused
  // from then on.
  updateSky(*mesh, params);
  return mesh;
}

void updateSky(Mesh& sky, const SkyParams& p) {
  // A mesh without a material is left alone.
  if (!sky.material) return;
  Material& m = *sky.material;
  auto setF = [&](const char* name, float v) {
    if (finite(v)) m.setUniform(name, v);
  };
  setF("turbidity", p.turbidity);
  setF("rayleigh", p.rayleigh);
  setF("mieCoefficient", p.mieCoefficient);
  setF("mieDirectionalG", p.mieDirectionalG);
  setF("cloudScale", p.cloudScale / 100);
  setF("cloudSpeed", p.cloudSpeed / 100);
  setF("cloudCoverage", p.cloudCoverage);
  setF("cloudDensity", p.cloudDensity);
  setF("cloudElevation", p.cloudElevation);
  // A bool has no invalid values, so it is written unconditionally.
  m.setUniform("showSunDisc", p.showSunDisc);
  // A copy, so the size can be replaced without touching the caller's record; a NaN or zero size
  // becomes 1 and the sun still moves.
  SkyParams sun = p;
  if (!finite(sun.size) || sun.size <= 0) sun.size = 1;  // only the direction matters to the shader
  // Both angles must be finite; if either is bad, the previous sun direction stays.
  if (finite(p.inclination) && finite(p.azimuth)) m.setUniform("sunPosition", skySunPosition(sun));
  // The scale changes only for a finite, positive size; otherwise the previous radius is kept.
  if (finite(p.size) && p.size > 0) sky.scale = {p.size, p.size, p.size};
}

// The shader adds iTime × cloudSpeed to the cloud coordinates, so only this value moves the
// clouds; a non-finite time is ignored.
void setSkyTime(Mesh& sky, float seconds) {
  if (sky.material && finite(seconds)) sky.material->setUniform("iTime", seconds);
}

}  // namespace q::builders
