// The window and frame host shared by the studio and the player: one SDL
// window with an OpenGL 3.3 core context (or SDL's offscreen driver), the
// event pump, an optional Dear ImGui layer, the frame count, screenshots,
// and frame callbacks that belong to an owner.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SDL_Window;
union SDL_Event;

namespace q {

struct WindowConfig {
  std::string title = "Quillora";
  int width = 1280, height = 720;
  bool offscreen = false;  // SDL's offscreen driver: no display needed
  bool vsync = true;       // ignored offscreen
  bool imgui = false;      // create the ImGui context and its SDL/GL backends
};

// True when a display (or an explicit SDL video driver) is available.
bool haveDisplay();

// A frame, in the order its callbacks run:
//   events -> Update -> [ImGui: BeforeGui, NewFrame, Gui, Render()]
//   -> clear -> Render -> ImGui draw data -> count -> AfterFrame -> swap.
enum class FrameStage { Update, BeforeGui, Gui, Render, AfterFrame };

struct FrameInfo {
  long frame = 0;  // frames finished before this one
  int drawWidth = 0, drawHeight = 0;
};

// Who a callback belongs to: usually the address of the object it serves.
using FrameOwner = const void*;

struct RunLimits {
  std::optional<long> frames;          // stop after this many frames
  std::filesystem::path screenshot;    // written after the last frame (needs frames)
};

struct RunResult {
  int exitCode = 0;
  long frames = 0;
  std::string error;  // non-empty: the run stopped on it
};

class WindowHost {
 public:
  // Opens the window and its context; nullptr and `error` when it cannot.
  static std::unique_ptr<WindowHost> open(const WindowConfig& config, std::string& error);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Callbacks run in stage order, then in the order they were added. Adding
  // or dropping from inside a callback is allowed: a dropped callback does
  // not run again, even later in the same frame.
  void onFrame(FrameOwner owner, FrameStage stage, std::function<void(const FrameInfo&)> fn);
  // Raw SDL events, after ImGui has seen them.
  void onEvent(FrameOwner owner, std::function<void(const SDL_Event&)> fn);
  // Page visibility: fn(false) when the window is minimised or hidden,
  // fn(true) when it shows again. Only changes are reported; losing focus
  // does not hide a window (as a browser tab behind another window stays
  // visible).
  void onVisibilityChange(FrameOwner owner, std::function<void(bool visible)> fn);
  bool visible() const { return visible_; }
  // Drops every callback of the owner.
  void drop(FrameOwner owner);
  std::size_t callbackCount() const;

  // One frame; false once the window was asked to close.
  bool frame();
  // Frames until closed or the limit; the screenshot follows the last one.
  RunResult run(const RunLimits& limits = {});
  void requestClose(int exitCode = 0);

  long frameCount() const { return frames_; }
  void setClearColor(float r, float g, float b) { clear_[0] = r, clear_[1] = g, clear_[2] = b; }
  // Drawable size over window size (at least 1): the HiDPI scale.
  float pixelScale() const;
  // The current framebuffer as PNG; empty string on success, else why not.
  std::string writeScreenshot(const std::filesystem::path& path) const;
  SDL_Window* sdlWindow() const { return window_; }

 private:
  WindowHost() = default;
  void pumpEvents();
  void runStage(FrameStage stage, const FrameInfo& info);
  void compact();
  void noteVisibility(const SDL_Event& ev);

  struct Callback {
    FrameOwner owner;
    FrameStage stage;
    std::function<void(const FrameInfo&)> frameFn;
    std::function<void(const SDL_Event&)> eventFn;
    bool live = true;
    std::function<void(bool)> visibilityFn;
  };
  SDL_Window* window_ = nullptr;
  void* gl_ = nullptr;
  bool sdlStarted_ = false;
  bool imgui_ = false;
  bool closing_ = false;
  bool visible_ = true;
  int exitCode_ = 0;
  long frames_ = 0;
  int running_ = 0;  // nesting of callback loops; compaction waits for 0
  float clear_[3] = {0, 0, 0};
  std::vector<Callback> callbacks_;
  std::vector<SDL_Event> heldReleases_;
};

}  // namespace q
