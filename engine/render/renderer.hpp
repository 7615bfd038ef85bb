// The forward renderer. It never creates windows or contexts: it draws into
// whatever OpenGL context is current when initGl() and render() are called
// (desktop GL 3.3+ core with ES3 compatibility, or GLES 3.0+), using only
// what GLES 3.0 / WebGL 2 also offer. One Renderer per context; objects
// uploaded by one renderer must not be drawn by a renderer of another
// context.
//
// Per frame: world matrices are updated, the tree is walked once (visibility,
// layers against the camera's mask, frustum culling), opaque draws are
// sorted by render order, program, material and geometry, transparent ones
// by render order and back to front; shadow maps are drawn for every
// shadow-casting light, then the background, then the lists.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/render/environment.hpp"
#include "engine/render/render_target.hpp"
#include "engine/render/scene.hpp"

namespace q::render {

struct Capabilities {
  std::string version, shadingLanguageVersion, vendor, renderer;
  bool isGles = false;
  int glMajor = 0, glMinor = 0;
  int maxTextureSize = 0;
  int maxCubeMapSize = 0;
  int maxTextureUnits = 0;        // fragment stage
  int maxVertexTextureUnits = 0;
  int maxCombinedTextureUnits = 0;
  int maxVertexAttribs = 0;
  int maxVertexUniformVectors = 0;
  int maxFragmentUniformVectors = 0;
  int maxDrawBuffers = 0;
  int maxSamples = 0;
  int maxRenderbufferSize = 0;
  float maxAnisotropy = 1;
  bool anisotropy = false;
  bool floatRenderTargets = false;  // RGBA16F/RGBA32F colour attachments
  bool floatLinearFilter = false;
  std::vector<std::string> extensions;
};

// Counters of the last rendered frame plus live GPU objects.
struct RenderInfo {
  uint64_t frame = 0;
  int drawCalls = 0;
  int triangles = 0;
  int points = 0;
  int lines = 0;
  int geometries = 0;  // live uploaded geometries
  int textures = 0;    // live uploaded textures (incl. targets and shadow maps)
  int programs = 0;
  size_t gpuMemoryBytes = 0;  // estimate: buffers + texture storage
  double cpuMs = 0;           // CPU time spent in render(), milliseconds
};

enum class ToneMapping { None, Linear, Reinhard, ACESFilmic };
enum class OutputEncoding { Linear, sRGB };
enum class ShaderStage { Vertex, Pixel };

class Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Loads GL entry points of the current context, checks its version and
  // capabilities and creates the renderer's own GL objects. False with a
  // readable error when no context is current or the device falls short.
  bool initGl(std::string* error);
  bool ready() const { return ready_; }
  const Capabilities& capabilities() const { return caps_; }

  // Size of the default framebuffer (the window's drawable).
  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // Viewport inside the current target; width 0 means the whole target.
  void setViewport(int x, int y, int width, int height);
  struct Viewport { int x = 0, y = 0, width = 0, height = 0; };
  Viewport viewport() const { return {vpX_, vpY_, vpW_, vpH_}; }

  void setClearColor(Vec3 linear, float alpha = 1);
  bool autoClear = true;
  void clear(bool color = true, bool depth = true);

  void setShadowType(ShadowMapType type);
  ShadowMapType shadowType() const { return shadowType_; }
  bool shadowsEnabled = true;
  ToneMapping toneMapping = ToneMapping::None;
  float exposure = 1;
  OutputEncoding outputEncoding = OutputEncoding::sRGB;

  // Null selects the default framebuffer. False (with error) when the
  // target's framebuffer cannot be completed; the previous target stays.
  bool setRenderTarget(RenderTarget* target, std::string* error = nullptr);
  RenderTarget* renderTarget() const { return target_; }

  void render(Scene& scene, Camera& camera);

  // Compiles the material's program now for a plain mesh; false with the
  // compile log when it fails (the material keeps any previous program).
  bool compile(Material& material, std::string* log);
  // Compiles a user shader stage once and returns the compile log (empty
  // when it compiled). Errors: "No GL context available", "Shader could
  // not be created!".
  std::string verifyShader(ShaderStage stage, const std::string& source, std::string* error = nullptr);

  // Reads RGBA8 pixels of the current target, rows top-down.
  bool readPixels(int x, int y, int width, int height, std::vector<uint8_t>& out, std::string* error = nullptr);
  // Float targets: RGBA32F values, rows top-down.
  bool readPixelsFloat(int x, int y, int width, int height, std::vector<float>& out, std::string* error = nullptr);
  // Writes the whole current target as PNG.
  bool saveScreenshot(const std::string& path, std::string* error = nullptr);

  // Prefilters an equirectangular image (8-bit or float) into a cube map
  // with roughness mips and an irradiance cube. `size` is the cube edge.
  std::shared_ptr<EnvironmentMap> createEnvironment(const TexturePtr& equirect, int size, std::string* error);
  // The white 128x128 default environment, made once and kept.
  std::shared_ptr<EnvironmentMap> defaultEnvironment(std::string* error = nullptr);

  const RenderInfo& info() const { return info_; }
  // When false, render() leaves info() as it was: overlays drawn after the
  // main pass (the view helper) do not replace the frame's statistics.
  bool recordInfo = true;

  // Frees every GL object this renderer made (needs the context current).
  void dispose();

  struct Impl;

 private:
  bool ready_ = false;
  Capabilities caps_;
  int width_ = 1, height_ = 1;
  int vpX_ = 0, vpY_ = 0, vpW_ = 0, vpH_ = 0;
  Vec4 clearColor_{0, 0, 0, 1};
  ShadowMapType shadowType_ = ShadowMapType::Pcf;
  RenderTarget* target_ = nullptr;
  RenderInfo info_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::render
