// Renderer: the engine's frame driver around the GL renderer
// (engine/render). Each frame it resizes, runs queued frame requests,
// measures time, lets the player advance the game, renders the main view
// (letter-boxed to the target aspect) and any additional views, and
// records the frame's profile. Outside editor mode it draws only when
// something changed. It is attached to a GL context by the host (the
// studio's window, the player program's window or an offscreen context);
// without one the engine still loads and plays, it just draws nothing.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"

namespace q::render {
class Renderer;
class Camera;
}  // namespace q::render

namespace q::engine {

struct Viewport {
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewport of a target aspect centred in an area (letter-boxing).
Viewport letterbox(const Viewport& area, std::optional<double> targetAspect);

class Renderer {
 public:
  explicit Renderer(Engine& engine);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Call with the GL context current; false with the reason in `error`.
  bool attachGl(std::string& error);
  bool hasGl() const { return gl_ != nullptr; }
  render::Renderer* gl() const { return gl_.get(); }

  void setSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  bool alwaysRender = false;
  void requestFrame();
  // Runs one frame if one is due (always in editor mode or while playing).
  Task<void> frame(double nowMs);
  void startRendering(bool singleFrame = false);
  void stopRendering();
  bool rendering() const { return rendering_; }

  render::Camera* activeCamera() const { return activeCamera_.get(); }
  void setActiveCamera(std::shared_ptr<render::Camera> camera);
  void refreshEditorOutputOptions();
  void setTargetAspect(std::optional<double> aspect) { targetAspect_ = aspect; }

  Task<void> shutdown();

 private:
  Engine& engine_;
  std::unique_ptr<render::Renderer> gl_;
  std::shared_ptr<render::Camera> activeCamera_;
  int width_ = 0, height_ = 0;
  bool rendering_ = false;
  bool frameRequested_ = true;
  std::optional<double> targetAspect_;
};

}  // namespace q::engine
