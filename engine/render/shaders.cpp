// GLSL of the built-in models, written in GLSL ES 3.00 so that the same
// text compiles on desktop GL (ES3 compatibility) and GLES 3.0 / WebGL 2.
// The renderer puts "#version 300 es", the precision block and a block of
// #defines and generated declarations in front of these bodies.
#include "engine/render/shaders.hpp"

namespace q::render::glsl {

// Declares the vertex attributes, transform uniforms and varyings shared by every built-in model's
// vertex stage. The outputs must match the inputs of kFragmentInputs and kDepthFragment by name
// and type, because kVertexBody is linked with either one. A mat4 attribute such as instanceMatrix
// takes four consecutive attribute locations. instanceColor is declared only when USE_INSTANCING
// is also defined, because its #ifdef is nested inside that one.
const char* kVertexInputs = R"(
in vec3 position;
in vec3 normal;
in vec2 uv;
in vec2 uv2;
in vec4 color;
in vec4 tangent;
in vec4 skinIndex;
in vec4 skinWeight;
#ifdef USE_INSTANCING
in mat4 instanceMatrix;
#ifdef USE_INSTANCE_COLOR
in vec3 instanceColor;
#endif
#endif
uniform mat4 modelMatrix;
uniform mat4 viewMatrix;
uniform mat4 projectionMatrix;
uniform mat3 worldNormalMatrix;
uniform vec3 cameraPosition;
out vec3 vWorldPosition;
out vec3 vNormal;
out vec2 vUv;
out vec2 vUv2;
out vec4 vColor;
out vec4 vTangent;
out float vViewDepth;
)";

// Runs the vertex steps in this order: morph deltas, then skinning of the morphed result, then
// displacement along the skinned normal, then the model (or model times instance) transform and
// view/projection. boneAt reads each bone matrix as four consecutive RGBA texels (one per column),
// wrapping to the next row at the texture width. Bone 3 in a 8-texel-wide texture starts at texel
// 12, which is (4, 1). morphDelta stores two texels per vertex per target (0 = position, 1 =
// normal): target 1, 100 vertices, vertex 5 gives index 210. Zero weights are skipped. Sprites
// billboard around the model's translation, scaled by the lengths of its first two columns. Point
// size attenuation applies only when projectionMatrix[2][3] is non-zero, which is the case for a
// perspective projection.
const char* kVertexBody = R"(
#ifdef USE_SKINNING
uniform highp sampler2D boneTexture;
uniform mat4 bindMatrix;
uniform mat4 bindMatrixInverse;
mat4 boneAt(float fi) {
  int i = int(fi + 0.5) * 4;
  int w = textureSize(boneTexture, 0).x;
  return mat4(texelFetch(boneTexture, ivec2(i % w, i / w), 0),
              texelFetch(boneTexture, ivec2((i + 1) % w, (i + 1) / w), 0),
              texelFetch(boneTexture, ivec2((i + 2) % w, (i + 2) / w), 0),
              texelFetch(boneTexture, ivec2((i + 3) % w, (i + 3) / w), 0));
}
#endif
#ifdef USE_MORPH
uniform highp sampler2D morphTexture;
uniform float morphWeights[MAX_MORPH];
uniform int morphCount;
uniform int morphVertexCount;
vec3 morphDelta(int target, int comp) {
  int i = (target * morphVertexCount + gl_VertexID) * 2 + comp;
  int w = textureSize(morphTexture, 0).x;
  return texelFetch(morphTexture, ivec2(i % w, i / w), 0).xyz;
}
#endif
#ifdef MODEL_POINTS
uniform float pointSize;
uniform float pointScale;
#endif
#ifdef MODEL_SPRITE
uniform float spriteRotation;
uniform vec2 spriteCenter;
#endif

void main() {
  vec3 p = position;
  vec3 n = normal;
  vec3 t = tangent.xyz;
#ifdef USE_MORPH
  for (int i = 0; i < MAX_MORPH; ++i) {
    if (i >= morphCount) break;
    float w = morphWeights[i];
    if (w == 0.0) continue;
    p += morphDelta(i, 0) * w;
#ifdef MORPH_NORMALS
    n += morphDelta(i, 1) * w;
#endif
  }
#endif
#ifdef USE_SKINNING
  mat4 skin = skinWeight.x * boneAt(skinIndex.x) + skinWeight.y * boneAt(skinIndex.y) +
              skinWeight.z * boneAt(skinIndex.z) + skinWeight.w * boneAt(skinIndex.w);
  skin = bindMatrixInverse * skin * bindMatrix;
  p = (skin * vec4(p, 1.0)).xyz;
  n = mat3(skin) * n;
  t = mat3(skin) * t;
#endif
  vUv = uv;
  vUv2 = uv2;
#ifdef USE_DISPLACEMENTMAP
  p += normalize(n) * (sampleDisplacementMap().x * displacementScale + displacementBias);
#endif
  mat4 model = modelMatrix;
  mat3 nmat = worldNormalMatrix;
#ifdef USE_INSTANCING
  model = modelMatrix * instanceMatrix;
  nmat = worldNormalMatrix * mat3(instanceMatrix);
#endif
  vColor = vec4(1.0);
#ifdef USE_VERTEX_COLOR
  vColor = color;
#endif
#ifdef USE_INSTANCE_COLOR
  vColor.rgb *= instanceColor;
#endif
#ifdef MODEL_SPRITE
  vec4 mv = viewMatrix * vec4(model[3].xyz, 1.0);
  vec2 scl = vec2(length(model[0].xyz), length(model[1].xyz));
  vec2 off = (position.xy - (spriteCenter - vec2(0.5))) * scl;
  float c = cos(spriteRotation), s = sin(spriteRotation);
  mv.xy += vec2(c * off.x - s * off.y, s * off.x + c * off.y);
  vWorldPosition = model[3].xyz;
  vNormal = vec3(0.0, 0.0, 1.0);
  vTangent = vec4(1.0, 0.0, 0.0, 1.0);
  vViewDepth = -mv.z;
  gl_Position = projectionMatrix * mv;
#else
  vec4 world = model * vec4(p, 1.0);
  vWorldPosition = world.xyz;
  vNormal = nmat * n;
  vTangent = vec4(mat3(model) * t, tangent.w);
  vec4 mvPos = viewMatrix * world;
  vViewDepth = -mvPos.z;
  gl_Position = projectionMatrix * mvPos;
#ifdef MODEL_POINTS
  gl_PointSize = pointSize;
#ifdef SIZE_ATTENUATION
  if (projectionMatrix[2][3] != 0.0) gl_PointSize = pointSize * pointScale / max(-mvPos.z, 1e-4);
#endif
#endif
#endif
}
)";

// Declares the fragment-stage inputs, named and typed to match the outputs of kVertexInputs. The
// colour output is at location 0. viewMatrix, worldNormalMatrix and cameraPosition have the same
// names as their vertex-stage uniforms, so each name refers to one program uniform. isOrthographic
// makes main use the camera's fixed view axis instead of a per-pixel direction to cameraPosition.
const char* kFragmentInputs = R"(
in vec3 vWorldPosition;
in vec3 vNormal;
in vec2 vUv;
in vec2 vUv2;
in vec4 vColor;
in vec4 vTangent;
in float vViewDepth;
layout(location = 0) out vec4 fragColor;
uniform mat4 viewMatrix;
uniform mat3 worldNormalMatrix;
uniform vec3 cameraPosition;
uniform bool isOrthographic;
)";

// Material values, lighting models, shadows, environment, fog and output.
// `accumulateLights()` is generated (one call per light, so that sampler
// arrays are never indexed by a loop variable).
const char* kFragmentCommon = R"(
#define PI 3.141592653589793
#define RECIPROCAL_PI 0.3183098861837907
float sat(float x) { return clamp(x, 0.0, 1.0); }
float pow2(float x) { return x * x; }

uniform vec3 diffuse;
uniform float opacity;
uniform float alphaTest;
uniform vec3 emissive;
uniform float emissiveIntensity;
uniform float roughness;
uniform float metalness;
uniform vec2 normalScale;
uniform float aoMapIntensity;
uniform float lightMapIntensity;
uniform float envMapIntensity;
uniform float clearcoat;
uniform float clearcoatRoughness;
uniform vec2 clearcoatNormalScale;
uniform float ior;
uniform float reflectivity;
uniform float refractionRatio;
uniform float sheen;
uniform vec3 sheenColor;
uniform float sheenRoughness;
uniform float transmission;
uniform float thickness;
uniform float attenuationDistance;
uniform vec3 attenuationColor;
uniform float specularIntensity;
uniform vec3 specularColor;
uniform float shininess;
uniform vec3 ambientLightColor;
uniform bool receiveShadow;
uniform float toneMappingExposure;
uniform vec3 fogColor;
uniform vec3 fogParams; // near, far, density

#ifdef USE_SCENE_ENV
uniform samplerCube envSpecular;
uniform samplerCube envIrradiance;
uniform float envMaxMip;
uniform float envIntensity;
#endif

vec3 N;         // shading normal
vec3 geoN;      // geometric normal (facing the viewer on double sides)
vec3 V;         // to the viewer
vec3 sDiffuse;  // diffuse albedo
vec3 sF0;
float sF90;
float sRough;
vec3 ccN;
float sClearcoat;
float sCcRough;
vec3 sSheen;
float sSheenRough;
vec3 gDirectDiffuse;
vec3 gDirectSpecular;
vec3 gClearcoatSpecular;
vec3 gSheenSpecular;

vec3 fSchlick(vec3 f0, float f90, float vdh) {
  float f = pow(1.0 - vdh, 5.0);
  return f0 * (1.0 - f) + f90 * f;
}
float dGGX(float a, float ndh) {
  float a2 = a * a;
  float d = ndh * ndh * (a2 - 1.0) + 1.0;
  return RECIPROCAL_PI * a2 / (d * d);
}
float vSmithCorrelated(float a, float ndl, float ndv) {
  float a2 = a * a;
  float gv = ndl * sqrt(a2 + (1.0 - a2) * ndv * ndv);
  float gl = ndv * sqrt(a2 + (1.0 - a2) * ndl * ndl);
  return 0.5 / max(gv + gl, 1e-6);
}
vec3 brdfGGX(vec3 L, vec3 n, vec3 f0, float f90, float rough) {
  float a = rough * rough;
  vec3 H = normalize(L + V);
  float ndl = sat(dot(n, L)), ndv = sat(dot(n, V)), ndh = sat(dot(n, H)), vdh = sat(dot(V, H));
  return fSchlick(f0, f90, vdh) * vSmithCorrelated(a, ndl, ndv) * dGGX(a, ndh);
}
float dCharlie(float rough, float ndh) {
  float inv = 1.0 / max(rough * rough, 1e-3);
  float s2 = max(1.0 - ndh * ndh, 0.0078125);
  return (2.0 + inv) * pow(s2, inv * 0.5) / (2.0 * PI);
}
// Analytic fit of the split-sum environment BRDF (scale, bias) for f0.
vec2 envBrdf(float rough, float ndv) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = rough * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * ndv)) * r.x + r.y;
  return vec2(-1.04, 1.04) * a004 + r.zw;
}

#ifdef USE_GRADIENTMAP
float toonRamp(float x) { return sampleGradientMapAt(vec2(x, 0.5)).r; }
#else
float toonRamp(float x) { return x < 0.7 ? 0.5 : 1.0; }
#endif

void directLight(vec3 L, vec3 radiance) {
  float ndl = sat(dot(N, L));
#if defined(MODEL_TOON)
  vec3 irr = radiance * toonRamp(dot(N, L) * 0.5 + 0.5);
  gDirectDiffuse += irr * sDiffuse * RECIPROCAL_PI;
#else
  vec3 irr = radiance * ndl;
  gDirectDiffuse += irr * sDiffuse * RECIPROCAL_PI;
#endif
#if defined(MODEL_PHYSICAL)
  gDirectSpecular += irr * brdfGGX(L, N, sF0, sF90, sRough);
  if (sClearcoat > 0.0) {
    vec3 ccIrr = radiance * sat(dot(ccN, L));
    gClearcoatSpecular += ccIrr * brdfGGX(L, ccN, vec3(0.04), 1.0, sCcRough);
  }
  if (sSheen.r + sSheen.g + sSheen.b > 0.0) {
    vec3 H = normalize(L + V);
    float ndv = sat(dot(N, V));
    float vis = 1.0 / (4.0 * max(ndl + ndv - ndl * ndv, 1e-4));
    gSheenSpecular += irr * sSheen * dCharlie(sSheenRough, sat(dot(N, H))) * vis;
  }
#elif defined(MODEL_PHONG)
  vec3 H = normalize(L + V);
  float specTerm = (shininess + 8.0) / (8.0 * PI) * pow(sat(dot(N, H)), shininess);
  gDirectSpecular += irr * sF0 * specTerm;
#endif
}

float distanceFalloff(float d, float cutoff, float decay) {
  float f = 1.0 / max(pow(d, decay), 0.01);
  if (cutoff > 0.0) f *= pow2(sat(1.0 - pow(d / cutoff, 4.0)));
  return f;
}

// ---- shadows ----
float vsmChebyshev(vec2 moments, float z) {
  if (z <= moments.x) return 1.0;
  float variance = max(moments.y - moments.x * moments.x, 1e-5);
  float d = z - moments.x;
  float p = variance / (variance + d * d);
  return clamp((p - 0.3) / 0.7, 0.0, 1.0);
}
vec3 shadowCoord(mat4 sm, float normalBias) {
  vec4 sc = sm * vec4(vWorldPosition + normalize(geoN) * normalBias, 1.0);
  return sc.xyz / sc.w;
}
bool outsideShadow(vec3 c) {
  return c.x < 0.0 || c.x > 1.0 || c.y < 0.0 || c.y > 1.0 || c.z > 1.0;
}
#if SHADOW_TYPE == 4
float shadow2D(sampler2D m, mat4 sm, vec4 p) {
  vec3 c = shadowCoord(sm, p.y);
  if (outsideShadow(c)) return 1.0;
  return vsmChebyshev(texture(m, c.xy).xy, c.z + p.x);
}
#else
float shadow2D(sampler2DShadow m, mat4 sm, vec4 p) {
  vec3 c = shadowCoord(sm, p.y);
  if (outsideShadow(c)) return 1.0;
  c.z += p.x;
#if SHADOW_TYPE == 1
  return texture(m, c);
#elif SHADOW_TYPE == 2
  vec2 tx = 1.0 / vec2(textureSize(m, 0));
  float s = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) s += texture(m, vec3(c.xy + vec2(float(x), float(y)) * tx, c.z));
  return s / 9.0;
#else
  vec2 tx = p.z / vec2(textureSize(m, 0));
  const vec2 disk[12] = vec2[12](vec2(-0.326, -0.406), vec2(-0.840, -0.074), vec2(-0.696, 0.457),
    vec2(-0.203, 0.621), vec2(0.962, -0.195), vec2(0.473, -0.480), vec2(0.519, 0.767), vec2(0.185, -0.893),
    vec2(0.507, 0.064), vec2(0.896, 0.412), vec2(-0.322, -0.933), vec2(-0.792, -0.598));
  float s = texture(m, c);
  for (int i = 0; i < 12; ++i) s += texture(m, vec3(c.xy + disk[i] * tx * 1.5, c.z));
  return s / 13.0;
#endif
}
#endif
float shadowPoint(samplerCubeShadow m, vec3 lightPos, vec4 p) {
  vec3 d = vWorldPosition + normalize(geoN) * p.y - lightPos;
  vec3 a = abs(d);
  float ma = max(a.x, max(a.y, a.z));
  float n = p.z, f = p.w;
  float z = ((f + n) / (f - n) - 2.0 * f * n / ((f - n) * ma)) * 0.5 + 0.5 + p.x;
  if (z > 1.0) return 1.0;
#if SHADOW_TYPE == 1
  return texture(m, vec4(d, z));
#else
  float off = 1.5 / float(textureSize(m, 0).x) * ma * 2.0;
  float s = texture(m, vec4(d, z));
  s += texture(m, vec4(d + vec3(off, off, off), z));
  s += texture(m, vec4(d + vec3(-off, -off, off), z));
  s += texture(m, vec4(d + vec3(off, -off, -off), z));
  s += texture(m, vec4(d + vec3(-off, off, -off), z));
  return s / 5.0;
#endif
}

vec3 equirectDir(vec3 d) {
  d = normalize(d);
  return vec3(atan(d.z, d.x) * (0.5 * RECIPROCAL_PI) + 0.5, asin(clamp(d.y, -1.0, 1.0)) * RECIPROCAL_PI + 0.5, 0.0);
}

vec3 perturbNormal(vec3 n, vec3 mapN) {
#ifdef USE_TANGENT
  vec3 T = normalize(vTangent.xyz - n * dot(n, vTangent.xyz));
  vec3 B = cross(n, T) * (vTangent.w < 0.0 ? -1.0 : 1.0);
#else
  // Cotangent frame from screen-space derivatives.
  vec3 dp1 = dFdx(vWorldPosition), dp2 = dFdy(vWorldPosition);
  vec2 duv1 = dFdx(vUv), duv2 = dFdy(vUv);
  vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
  vec3 T = dp2perp * duv1.x + dp1perp * duv2.x;
  vec3 B = dp2perp * duv1.y + dp1perp * duv2.y;
  float inv = inversesqrt(max(dot(T, T), dot(B, B)) + 1e-20);
  T *= inv;
  B *= inv;
#endif
  return normalize(T * mapN.x + B * mapN.y + n * mapN.z);
}

vec3 toneMap(vec3 c) {
  c *= toneMappingExposure;
#if TONE_MAPPING == 1
  return clamp(c, 0.0, 1.0);
#elif TONE_MAPPING == 2
  return clamp(c / (vec3(1.0) + c), 0.0, 1.0);
#elif TONE_MAPPING == 3
  return clamp((c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);
#else
  return c;
#endif
}
vec3 linearToSrgb(vec3 c) {
  c = max(c, vec3(0.0));
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
vec4 finishColor(vec4 c) {
#ifdef USE_FOG
#ifdef FOG_EXP2
  float ff = 1.0 - exp(-fogParams.z * fogParams.z * vViewDepth * vViewDepth);
#else
  float ff = smoothstep(fogParams.x, fogParams.y, vViewDepth);
#endif
  c.rgb = mix(c.rgb, fogColor, ff);
#endif
#ifdef TONE_MAPPED
  c.rgb = toneMap(c.rgb);
#endif
#ifdef OUTPUT_SRGB
  c.rgb = linearToSrgb(c.rgb);
#endif
#ifdef PREMULTIPLIED_ALPHA
  c.rgb *= c.a;
#endif
  return c;
}
)";

// Builds the base colour first: uniform colour times albedo and alpha maps (at gl_PointCoord, y
// flipped, for points) times vertex colour. The alpha test then discards. N comes from the
// interpolated normal, or from screen derivatives under FLAT_SHADING, and is flipped on back
// faces. geoN keeps it before normal mapping for shadow offsets and the clearcoat. MODEL_NORMAL
// returns early. Unlit models and matcap skip lighting. Lit models reset the shared globals, fill
// the material terms and call accumulateLights, then add indirect light. For the physical model,
// ior 1.5 gives f0 = (0.5/2.5)^2 = 0.04. Metalness blends f0 toward the albedo and removes
// diffuse. Transmission mixes the diffuse term toward refracted light, and the clearcoat is
// layered over the rest using its Fresnel term.
const char* kFragmentMain = R"(
#ifdef USE_ENVMAP
// Mixes the reflected environment into the non-physical models' colour.
vec3 combineEnvMap(vec3 outgoing, vec3 N, vec3 V) {
  float specStrength = 1.0;
#ifdef USE_SPECULARMAP
  specStrength = sampleSpecularMap().r;
#endif
  vec3 R = reflect(-V, N);
  vec3 envC = sampleEnvMapAt(equirectDir(R).xy).rgb * envMapIntensity;
#if ENV_COMBINE == 0
  outgoing = mix(outgoing, outgoing * envC, specStrength * reflectivity);
#elif ENV_COMBINE == 1
  outgoing = mix(outgoing, envC, specStrength * reflectivity);
#else
  outgoing += envC * specStrength * reflectivity;
#endif
  return outgoing;
}
#endif

void main() {
  vec4 diffuseColor = vec4(diffuse, opacity);
#if defined(MODEL_POINTS)
#ifdef USE_ALBEDOMAP
  diffuseColor *= sampleAlbedoMapAt(vec2(gl_PointCoord.x, 1.0 - gl_PointCoord.y));
#endif
#ifdef USE_ALPHAMAP
  diffuseColor.a *= sampleAlphaMapAt(vec2(gl_PointCoord.x, 1.0 - gl_PointCoord.y)).g;
#endif
#else
#ifdef USE_ALBEDOMAP
  diffuseColor *= sampleAlbedoMap();
#endif
#ifdef USE_ALPHAMAP
  diffuseColor.a *= sampleAlphaMap().g;
#endif
#endif
  diffuseColor *= vColor;
#ifdef USE_ALPHATEST
  if (diffuseColor.a < alphaTest) discard;
#endif

  N = normalize(vNormal);
#ifdef FLAT_SHADING
  N = normalize(cross(dFdx(vWorldPosition), dFdy(vWorldPosition)));
#endif
#ifdef TWO_SIDED
  if (!gl_FrontFacing) N = -N;
#endif
  geoN = N;
  V = isOrthographic ? normalize(vec3(viewMatrix[0][2], viewMatrix[1][2], viewMatrix[2][2]))
                     : normalize(cameraPosition - vWorldPosition);
#ifdef USE_NORMALMAP
  vec3 mapN = sampleNormalMap().xyz * 2.0 - 1.0;
#ifdef OBJECTSPACE_NORMALMAP
  N = normalize(worldNormalMatrix * mapN);
#ifdef TWO_SIDED
  if (!gl_FrontFacing) N = -N;
#endif
#else
  mapN.xy *= normalScale;
  N = perturbNormal(N, mapN);
#endif
#endif

#if defined(MODEL_NORMAL)
  fragColor = vec4(normalize(mat3(viewMatrix) * N) * 0.5 + 0.5, diffuseColor.a);
  return;
#else

  float ao = 1.0;
#ifdef USE_AOMAP
  ao = (sampleAoMap().r - 1.0) * aoMapIntensity + 1.0;
#endif
  vec3 totalEmissive = emissive * emissiveIntensity;
#ifdef USE_EMISSIVEMAP
  totalEmissive *= sampleEmissiveMap().rgb;
#endif
  vec3 outgoing;

#if defined(MODEL_BASIC) || defined(MODEL_POINTS) || defined(MODEL_LINE) || defined(MODEL_SPRITE)
  vec3 base = vec3(1.0);
#ifdef USE_LIGHTMAP
  base = sampleLightMap().rgb * lightMapIntensity;
#endif
  outgoing = diffuseColor.rgb * base * ao;
#ifdef USE_ENVMAP
  outgoing = combineEnvMap(outgoing, N, V);
#endif

#elif defined(MODEL_MATCAP)
  vec3 vn = normalize(mat3(viewMatrix) * N);
  vec3 mc = vec3(1.0);
#ifdef USE_MATCAPMAP
  mc = sampleMatcapMapAt(vn.xy * 0.495 + 0.5).rgb;
#endif
  outgoing = diffuseColor.rgb * mc;

#else
  // Lit models.
  gDirectDiffuse = vec3(0.0);
  gDirectSpecular = vec3(0.0);
  gClearcoatSpecular = vec3(0.0);
  gSheenSpecular = vec3(0.0);
  sClearcoat = 0.0;
  sSheen = vec3(0.0);
  sSheenRough = 1.0;
  ccN = geoN;
  sCcRough = 0.04;
  sF90 = 1.0;
#if defined(MODEL_PHYSICAL)
  float rough = roughness;
#ifdef USE_ROUGHNESSMAP
  rough *= sampleRoughnessMap().g;
#endif
  float metal = metalness;
#ifdef USE_METALNESSMAP
  metal *= sampleMetalnessMap().b;
#endif
  sRough = clamp(rough, 0.04, 1.0);
  float specI = specularIntensity;
#ifdef USE_SPECULARINTENSITYMAP
  specI *= sampleSpecularIntensityMap().a;
#endif
  vec3 specC = specularColor;
#ifdef USE_SPECULARCOLORMAP
  specC *= sampleSpecularColorMap().rgb;
#endif
  float f0d = pow2((ior - 1.0) / (ior + 1.0));
  sF0 = mix(min(vec3(f0d) * specC, vec3(1.0)) * specI, diffuseColor.rgb, metal);
  sF90 = mix(specI, 1.0, metal);
  sDiffuse = diffuseColor.rgb * (1.0 - metal);
  sClearcoat = clearcoat;
#ifdef USE_CLEARCOATMAP
  sClearcoat *= sampleClearcoatMap().r;
#endif
  sCcRough = clearcoatRoughness;
#ifdef USE_CLEARCOATROUGHNESSMAP
  sCcRough *= sampleClearcoatRoughnessMap().g;
#endif
  sCcRough = clamp(sCcRough, 0.04, 1.0);
#ifdef USE_CLEARCOATNORMALMAP
  vec3 ccMap = sampleClearcoatNormalMap().xyz * 2.0 - 1.0;
  ccMap.xy *= clearcoatNormalScale;
  ccN = perturbNormal(geoN, ccMap);
#endif
  sSheen = sheenColor * sheen;
#ifdef USE_SHEENCOLORMAP
  sSheen *= sampleSheenColorMap().rgb;
#endif
  sSheenRough = clamp(sheenRoughness, 0.07, 1.0);
#ifdef USE_SHEENROUGHNESSMAP
  sSheenRough = clamp(sSheenRough * sampleSheenRoughnessMap().a, 0.07, 1.0);
#endif
#elif defined(MODEL_PHONG)
  sDiffuse = diffuseColor.rgb;
  sF0 = specularColor;
#ifdef USE_SPECULARMAP
  sF0 *= sampleSpecularMap().r;
#endif
  sRough = 1.0;
#else
  sDiffuse = diffuseColor.rgb;
  sF0 = vec3(0.0);
  sRough = 1.0;
#endif

  accumulateLights();

  // Indirect light, as radiance arriving from all around.
  vec3 indirectRadiance = ambientLightColor + hemisphereRadiance();
#ifdef USE_LIGHTMAP
  indirectRadiance += sampleLightMap().rgb * lightMapIntensity;
#endif
  vec3 indirectDiffuse = indirectRadiance;
  vec3 indirectSpecular = vec3(0.0);
  float ndv = sat(dot(N, V));
#if defined(MODEL_PHYSICAL)
  vec3 R = reflect(-V, N);
  vec2 fab = envBrdf(sRough, ndv);
  vec3 prefiltered = indirectRadiance;
#if defined(USE_ENVMAP)
  vec2 envSize = vec2(textureSize(envMap, 0));
  float envMips = log2(max(envSize.x, envSize.y));
  prefiltered = textureLod(envMap, equirectDir(R).xy, sRough * envMips).rgb * envMapIntensity;
  indirectDiffuse += textureLod(envMap, equirectDir(N).xy, envMips - 2.0).rgb * envMapIntensity;
#elif defined(USE_SCENE_ENV)
  prefiltered = textureLod(envSpecular, R, sRough * envMaxMip).rgb * envIntensity;
  indirectDiffuse += texture(envIrradiance, N).rgb * envIntensity;
#endif
  indirectSpecular = prefiltered * (sF0 * fab.x + sF90 * fab.y);
  vec3 diffuseTotal = (gDirectDiffuse + indirectDiffuse * sDiffuse * ao);
  float trans = transmission;
#ifdef USE_TRANSMISSIONMAP
  trans *= sampleTransmissionMap().r;
#endif
  if (trans > 0.0) {
    vec3 T = refract(-V, N, 1.0 / ior);
    vec3 seen = indirectRadiance;
#if defined(USE_SCENE_ENV)
    seen = textureLod(envSpecular, T, sRough * envMaxMip).rgb * envIntensity;
#endif
    vec3 transmitted = seen * diffuseColor.rgb;
    float th = thickness;
#ifdef USE_THICKNESSMAP
    th *= sampleThicknessMap().g;
#endif
    if (attenuationDistance > 0.0) transmitted *= pow(attenuationColor, vec3(th / attenuationDistance));
    diffuseTotal = mix(diffuseTotal, transmitted * (1.0 - metal), trans);
  }
  outgoing = diffuseTotal + gDirectSpecular + indirectSpecular * ao + totalEmissive;
  if (sSheen.r + sSheen.g + sSheen.b > 0.0) outgoing += gSheenSpecular;
  if (sClearcoat > 0.0) {
    float ccNdv = sat(dot(ccN, V));
    vec3 fcc = fSchlick(vec3(0.04), 1.0, ccNdv);
    vec3 ccPref = indirectRadiance;
#if defined(USE_SCENE_ENV)
    ccPref = textureLod(envSpecular, reflect(-V, ccN), sCcRough * envMaxMip).rgb * envIntensity;
#endif
    vec2 ccAb = envBrdf(sCcRough, ccNdv);
    vec3 cc = gClearcoatSpecular + ccPref * (0.04 * ccAb.x + ccAb.y) * ao;
    outgoing = outgoing * (1.0 - sClearcoat * fcc) + cc * sClearcoat;
  }
#else
  outgoing = gDirectDiffuse + indirectDiffuse * sDiffuse * ao + gDirectSpecular + totalEmissive;
#if defined(USE_ENVMAP) && (defined(MODEL_LAMBERT) || defined(MODEL_PHONG))
  outgoing = combineEnvMap(outgoing, N, V);
#endif
#endif
#endif
  fragColor = finishColor(vec4(outgoing, diffuseColor.a));
#endif
}
)";

// Fragment stage for shadow-map passes. It declares the same inputs as kFragmentInputs so it links
// with kVertexBody. Cut-out alpha applies only when both the alpha test and an albedo map are
// enabled. With DEPTH_VSM it writes the depth moments: z and z squared, plus a quarter of the
// squared depth derivatives, which widens the variance across sloped pixels. Otherwise it writes
// white and only the depth attachment carries information.
const char* kDepthFragment = R"(
in vec3 vWorldPosition;
in vec3 vNormal;
in vec2 vUv;
in vec2 vUv2;
in vec4 vColor;
in vec4 vTangent;
in float vViewDepth;
layout(location = 0) out vec4 fragColor;
uniform float alphaTest;
uniform float opacity;
void main() {
#if defined(USE_ALPHATEST) && defined(USE_ALBEDOMAP)
  if (sampleAlbedoMap().a * opacity < alphaTest) discard;
#endif
#ifdef DEPTH_VSM
  float z = gl_FragCoord.z;
  float dx = dFdx(z), dy = dFdy(z);
  fragColor = vec4(z, z * z + 0.25 * (dx * dx + dy * dy), 0.0, 1.0);
#else
  fragColor = vec4(1.0);
#endif
}
)";

// Full-screen triangle from gl_VertexID; vNdc spans -1..1.
const char* kFullscreenVertex = R"(#version 300 es
precision highp float;
out vec2 vNdc;
out vec2 vUv;
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
  vNdc = p;
  vUv = p * 0.5 + 0.5;
  gl_Position = vec4(p, 1.0, 1.0);
}
)";

// Output encoding for the full-screen passes. linearToSrgb is the piecewise sRGB curve: values
// below 0.0031308 are scaled by 12.92, and above that 0.5 becomes about 0.735. Negative input is
// clamped to zero first. kFragmentCommon defines a function with the same name, so the two texts
// cannot go into one program, because GLSL rejects a second definition. encodeOut leaves the
// colour linear unless OUTPUT_SRGB is defined.
const char* kOutputHelpers = R"(
vec3 linearToSrgb(vec3 c) {
  c = max(c, vec3(0.0));
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
vec3 encodeOut(vec3 c) {
#ifdef OUTPUT_SRGB
  return linearToSrgb(c);
#else
  return c;
#endif
}
)";

// Draws the environment cube as a background. Each pixel's NDC position at depth 1 is unprojected
// with invProjection and divided by w to give a view-space ray. The ray is rotated into world
// space by invViewRotation alone, so camera translation never moves the sky. lod picks a mip of
// the cube, so a larger value shows a blurrier background. intensity scales the colour before
// encoding, and alpha is always 1.
const char* kSkyFragment = R"(
in vec2 vNdc;
in vec2 vUv;
out vec4 fragColor;
uniform samplerCube envSpecular;
uniform mat4 invProjection;
uniform mat3 invViewRotation;
uniform float lod;
uniform float intensity;
void main() {
  vec4 v = invProjection * vec4(vNdc, 1.0, 1.0);
  vec3 dir = invViewRotation * normalize(v.xyz / v.w);
  fragColor = vec4(encodeOut(textureLod(envSpecular, dir, lod).rgb * intensity), 1.0);
}
)";

// Copies a 2D texture across the screen with kFullscreenVertex. That vertex stage's single
// triangle has corners (-1,-1), (3,-1) and (-1,3), so vUv runs from 0 to 2, and the visible part
// is exactly 0 to 1. intensity scales the colour before encoding, and alpha is written as 1.
const char* kTextureFragment = R"(
in vec2 vNdc;
in vec2 vUv;
out vec4 fragColor;
uniform sampler2D map;
uniform float intensity;
void main() {
  fragColor = vec4(encodeOut(texture(map, vUv).rgb * intensity), 1.0);
}
)";

// Renders one face of a cube from an equirectangular image.
const char* kEquirectToCubeFragment = R"(#version 300 es
precision highp float;
in vec2 vNdc;
in vec2 vUv;
out vec4 fragColor;
uniform sampler2D equirect;
uniform vec3 faceForward;
uniform vec3 faceRight;
uniform vec3 faceUp;
void main() {
  vec3 d = normalize(faceForward + faceRight * vNdc.x + faceUp * vNdc.y);
  vec2 uv = vec2(atan(d.z, d.x) * 0.15915494 + 0.5, asin(clamp(d.y, -1.0, 1.0)) * 0.31830989 + 0.5);
  fragColor = vec4(textureLod(equirect, uv, 0.0).rgb, 1.0);
}
)";

// GGX importance sampling of a source cube (with mips, read at a level
// chosen from the sample's solid angle so few samples suffice).
const char* kPrefilterFragment = R"(#version 300 es
precision highp float;
precision highp int;
in vec2 vNdc;
in vec2 vUv;
out vec4 fragColor;
uniform samplerCube source;
uniform vec3 faceForward;
uniform vec3 faceRight;
uniform vec3 faceUp;
uniform float roughness;
uniform float sourceSize;
uniform int mode; // 0: specular, 1: irradiance
const float PI = 3.141592653589793;
vec2 hammersley(uint i, uint n) {
  uint b = i;
  b = (b << 16u) | (b >> 16u);
  b = ((b & 0x55555555u) << 1u) | ((b & 0xAAAAAAAAu) >> 1u);
  b = ((b & 0x33333333u) << 2u) | ((b & 0xCCCCCCCCu) >> 2u);
  b = ((b & 0x0F0F0F0Fu) << 4u) | ((b & 0xF0F0F0F0u) >> 4u);
  b = ((b & 0x00FF00FFu) << 8u) | ((b & 0xFF00FF00u) >> 8u);
  return vec2(float(i) / float(n), float(b) * 2.3283064365386963e-10);
}
void main() {
  vec3 N = normalize(faceForward + faceRight * vNdc.x + faceUp * vNdc.y);
  vec3 up = abs(N.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 T = normalize(cross(up, N));
  vec3 B = cross(N, T);
  const uint COUNT = 96u;
  vec3 sum = vec3(0.0);
  float wsum = 0.0;
  float texelSolid = 4.0 * PI / (6.0 * sourceSize * sourceSize);
  if (mode == 0 && roughness <= 0.0) {
    fragColor = vec4(textureLod(source, N, 0.0).rgb, 1.0);
    return;
  }
  if (mode == 1) {
    for (uint i = 0u; i < COUNT; ++i) {
      vec2 xi = hammersley(i, COUNT);
      float phi = 2.0 * PI * xi.x;
      float ct = sqrt(1.0 - xi.y), st = sqrt(xi.y);
      vec3 L = T * (cos(phi) * st) + B * (sin(phi) * st) + N * ct;
      float pdf = ct / PI;
      float lod = 0.5 * log2((1.0 / (float(COUNT) * pdf + 1e-4)) / texelSolid) + 1.0;
      sum += textureLod(source, L, max(lod, 0.0)).rgb;
      wsum += 1.0;
    }
    fragColor = vec4(sum / wsum, 1.0);
    return;
  }
  float a = roughness * roughness;
  for (uint i = 0u; i < COUNT; ++i) {
    vec2 xi = hammersley(i, COUNT);
    float phi = 2.0 * PI * xi.x;
    float ct = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float st = sqrt(1.0 - ct * ct);
    vec3 H = T * (cos(phi) * st) + B * (sin(phi) * st) + N * ct;
    vec3 L = normalize(2.0 * dot(N, H) * H - N);
    float ndl = dot(N, L);
    if (ndl > 0.0) {
      float ndh = max(dot(N, H), 0.0);
      float d = ndh * ndh * (a * a - 1.0) + 1.0;
      float D = a * a / (PI * d * d);
      float pdf = D / 4.0 + 1e-4;
      float lod = 0.5 * log2((1.0 / (float(COUNT) * pdf)) / texelSolid) + 1.0;
      sum += textureLod(source, L, max(lod, 0.0)).rgb * ndl;
      wsum += ndl;
    }
  }
  fragColor = vec4(sum / max(wsum, 1e-4), 1.0);
}
)";

// Separable blur of VSM moments.
const char* kVsmBlurFragment = R"(#version 300 es
precision highp float;
in vec2 vNdc;
in vec2 vUv;
out vec4 fragColor;
uniform sampler2D source;
uniform vec2 direction; // texel step
uniform int samples;
void main() {
  vec2 sum = vec2(0.0);
  float n = 0.0;
  int half_ = samples / 2;
  for (int i = -8; i <= 8; ++i) {
    if (i < -half_ || i > half_) continue;
    sum += texture(source, vUv + direction * float(i)).xy;
    n += 1.0;
  }
  fragColor = vec4(sum / max(n, 1.0), 0.0, 1.0);
}
)";

}  // namespace q::render::glsl
