// An OpenGL 3.3 core context on a hidden SDL window of SDL's offscreen
// driver (EGL on Mesa's llvmpipe), so GL tests need no display. SDL is
// started for the object's life; one at a time per process.
#pragma once
#include <string>

struct SDL_Window;

namespace q::testing {

class GlContext {
 public:
  GlContext(int width = 64, int height = 64);
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // False with error() set when SDL or GL could not start.
  bool ok() const { return context_ != nullptr; }
  const std::string& error() const { return error_; }
  SDL_Window* window() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;
  std::string error_;
  int width_, height_;
  bool sdlStarted_ = false;
};

}  // namespace q::testing
