// The full-screen pass of a scene's Background Shader: the shader's code is
// compiled on the GL renderer before it is used, and a failed compile keeps
// the last good code drawing.
#pragma once
#include <memory>
#include <string>

#include "engine/render/render_target.hpp"
#include "engine/render/renderer.hpp"

namespace q::engine {

class BackgroundShaderInstance;

class BackgroundShaderPass {
 public:
  // Verifies the shader's code when it (or the shader) changed and records
  // the compile log on the instance; true when there is good code to draw.
  bool update(render::Renderer& gl, BackgroundShaderInstance& shader);
  // Draws the quad over the current viewport (call after the clear); at a
  // reduced resolution factor through an off-screen target.
  void draw(render::Renderer& gl, const BackgroundShaderInstance& shader, const render::Camera& camera,
            double timeMs, int width, int height);
  // The quad's material (its uniforms hold what scripts set by name).
  render::Material* material() const { return material_.get(); }

 private:
  bool drawReduced(render::Renderer& gl, int width, int height);
  std::string shaderId_, code_, version_;
  bool good_ = false;
  std::shared_ptr<render::Material> material_;
  std::shared_ptr<render::Scene> scene_;
  std::shared_ptr<render::OrthographicCamera> camera_;
  // Below full resolution the shader draws into target_, then copyScene_
  // stretches it over the view.
  std::shared_ptr<render::RenderTarget> target_;
  std::shared_ptr<render::Material> copyMaterial_;
  std::shared_ptr<render::Scene> copyScene_;
  bool targetFailed_ = false;
};

}  // namespace q::engine
