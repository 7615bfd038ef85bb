#include "engine/player/background_pass.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/texture_instance.hpp"
#include "engine/render/geometry.hpp"

namespace q::engine {

namespace {

// Both stages must share the fragment code's GLSL version.
std::string quadVertexShader(const std::string& version) {
  if (version == "300 es")
    return "#version 300 es\nout vec2 vUv;\nvoid main() { vUv = uv; gl_Position = vec4(position.xy, 0.0, 1.0); }\n";
  return "varying vec2 vUv;\nvoid main() { vUv = uv; gl_Position = vec4(position.xy, 0.0, 1.0); }\n";
}

std::string fragmentSource(const std::string& code, const std::string& version) {
  return version == "300 es" ? "#version 300 es\n" + code : code;
}

}  // namespace

bool BackgroundShaderPass::update(render::Renderer& gl, BackgroundShaderInstance& shader) {
  if (!shader.loaded()) return good_ && shaderId_ == shader.getId();
  const std::string version = shader.glslVersion();
  if (shaderId_ == shader.getId() && code_ == shader.getCode() && version_ == version) return good_;
  if (shaderId_ != shader.getId()) good_ = false;  // another shader: nothing of the old one is drawn
  shaderId_ = shader.getId();
  code_ = shader.getCode();
  version_ = version;
  const std::string source = fragmentSource(code_, version_);
  std::string error;
  std::string log = gl.verifyShader(render::ShaderStage::Pixel, source, &error);
  if (log.empty() && !error.empty()) log = error;
  shader.setCompileLog(log);
  if (!log.empty()) {
    log::error("BackgroundShader: failed to compile shader: " + log);
    return good_;
  }
  log::info("BackgroundShader: successfully compiled shader.");
  if (!material_) {
    material_ = std::make_shared<render::Material>(render::MaterialType::Shader);
    material_->depthTest = false;
    material_->depthWrite = false;
    auto quad = std::make_shared<render::Mesh>(render::makePlane(2, 2), material_);
    quad->frustumCulled = false;
    scene_ = std::make_shared<render::Scene>();
    scene_->add(quad);
    camera_ = std::make_shared<render::OrthographicCamera>();
  }
  material_->vertexShader = quadVertexShader(version_);
  material_->fragmentShader = source;
  material_->markChanged();
  good_ = true;
  return true;
}

void BackgroundShaderPass::draw(render::Renderer& gl, const BackgroundShaderInstance& shader,
                                const render::Camera& camera, double timeMs, int width, int height) {
  if (!good_ || !material_ || shaderId_ != shader.getId()) return;
  const float factor = static_cast<float>(shader.resolutionFactor());
  material_->setUniform("iTime", static_cast<float>(timeMs / 1000.0));
  material_->setUniform("iResolution", math::Vec2{width * factor, height * factor});
  material_->setUniform("iMatrixCamera", camera.viewMatrix);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "iChannel" + std::to_string(i);
    auto* tex = dynamic_cast<TextureInstance*>(shader.channel(i));
    if (tex && tex->texture())
      material_->setUniform(name, tex->texture());
    else
      material_->uniforms.erase(name);
  }
  const bool record = gl.recordInfo;
  gl.recordInfo = false;
  if (factor < 1 && !targetFailed_ && drawReduced(gl, std::max(1, static_cast<int>(width * factor)),
                                                  std::max(1, static_cast<int>(height * factor)))) {
    gl.recordInfo = record;
    return;
  }
  gl.render(*scene_, *camera_);
  gl.recordInfo = record;
}

bool BackgroundShaderPass::drawReduced(render::Renderer& gl, int width, int height) {
  if (!target_) {
    render::RenderTargetOptions options;
    options.depthBuffer = false;
    target_ = std::make_shared<render::RenderTarget>(width, height, options);
    copyMaterial_ = std::make_shared<render::Material>(render::MaterialType::Shader);
    copyMaterial_->depthTest = false;
    copyMaterial_->depthWrite = false;
    copyMaterial_->vertexShader = quadVertexShader("100");
    copyMaterial_->fragmentShader =
        "uniform sampler2D tDiffuse;\nvarying vec2 vUv;\nvoid main() { gl_FragColor = texture2D(tDiffuse, vUv); }\n";
    auto quad = std::make_shared<render::Mesh>(render::makePlane(2, 2), copyMaterial_);
    quad->frustumCulled = false;
    copyScene_ = std::make_shared<render::Scene>();
    copyScene_->add(quad);
  } else if (target_->width() != width || target_->height() != height) {
    target_->setSize(width, height);
  }
  render::RenderTarget* previous = gl.renderTarget();
  const auto viewport = gl.viewport();
  gl.setViewport(0, 0, 0, 0);
  std::string error;
  if (!gl.setRenderTarget(target_.get(), &error)) {
    // Drawn at full resolution from now on.
    log::warn("BackgroundShader: no off-screen target (" + error + "); drawing at full resolution");
    targetFailed_ = true;
    gl.setViewport(viewport.x, viewport.y, viewport.width, viewport.height);
    return false;
  }
  gl.render(*scene_, *camera_);
  gl.setRenderTarget(previous);
  gl.setViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  copyMaterial_->setUniform("tDiffuse", target_->texture());
  gl.render(*copyScene_, *camera_);
  return true;
}

}  // namespace q::engine
