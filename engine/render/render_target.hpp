// Off-screen targets: colour attachments (8-bit or float) with an optional
// depth buffer or sampleable depth texture. GL objects are made on first
// use by the renderer; a failure comes back from Renderer::setRenderTarget.
#pragma once
#include <memory>
#include <vector>

#include "engine/render/texture.hpp"

namespace q::render {

struct RenderTargetOptions {
  bool floatColor = false;    // RGBA16F colour (needs float colour buffers)
  int colorAttachments = 1;   // 1..4 (multiple render targets)
  bool depthBuffer = true;
  bool depthTexture = false;  // sampleable depth instead of a renderbuffer
  Filter filter = Filter::Linear;
};

struct RenderTargetGpu;

class RenderTarget {
 public:
  RenderTarget(int width, int height, RenderTargetOptions options = {});
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  const RenderTargetOptions& options() const { return options_; }
  // Drops the GL storage; it is made again at the new size on next use.
  void setSize(int width, int height);
  // Colour attachment i as a texture materials can sample.
  const TexturePtr& texture(int i = 0) const { return textures_.at(i); }
  const TexturePtr& depthTexture() const { return depth_; }

  RenderTargetGpu* gpu = nullptr;

 private:
  friend class Renderer;
  int width_, height_;
  RenderTargetOptions options_;
  std::vector<TexturePtr> textures_;
  TexturePtr depth_;
};

using RenderTargetPtr = std::shared_ptr<RenderTarget>;

}  // namespace q::render
