/*
 * Opens one SDL window with an OpenGL 3.3 core context and optional ImGui backends, then drives
 * frames. pumpEvents hands SDL events to event callbacks and tracks visibility and close requests,
 * frame runs the stage callbacks around ImGui and the clear, and run repeats frames until a close
 * or a frame limit, writing a screenshot after the last one. Every callback sits in one vector
 * tagged with its owner and stage. drop only marks entries dead, and compact erases them once the
 * running_ nesting count is back to zero, so loops walking the vector by index never see it
 * shrink.
 */
#include "window/window_host.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"
#include "window/screenshot.hpp"

namespace q {

// Any one of the three variables set to a non-empty value counts, so naming a video driver alone
// is enough.
bool haveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  return false;
}

std::unique_ptr<WindowHost> WindowHost::open(const WindowConfig& config, std::string& error) {
  error.clear();
  if (config.width <= 0 || config.height <= 0) {
    error = "the window size must be positive, not " + std::to_string(config.width) + "x" +
            std::to_string(config.height);
    return nullptr;
  }
  if (config.offscreen) {
    // The hint is set before SDL_Init so that SDL picks the offscreen driver when it starts.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  } else if (!haveDisplay()) {
    error = "no display found";
    return nullptr;
  }
  std::unique_ptr<WindowHost> host(new WindowHost());
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    error = std::string("SDL could not start: ") + SDL_GetError();
    return nullptr;
  }
  // Set straight after a successful init: every later failure returns nullptr, and destroying the
  // host then runs SDL_Quit and frees whatever was already created.
  host->sdlStarted_ = true;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  host->window_ = SDL_CreateWindow(config.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, config.width,
                                   config.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!host->window_) {
    error = std::string("could not create the window: ") + SDL_GetError();
    return nullptr;
  }
  host->gl_ = SDL_GL_CreateContext(host->window_);
  if (!host->gl_) {
    error = std::string("could not create an OpenGL 3.3 context: ") + SDL_GetError();
    return nullptr;
  }
  SDL_GL_MakeCurrent(host->window_, host->gl_);
  if (!config.offscreen && config.vsync) SDL_GL_SetSwapInterval(1);
  // epoxy reports the version as major*10+minor, so 33 means 3.3.
  if (epoxy_gl_version() < 33) {
    error = "OpenGL 3.3 or newer is needed";
    return nullptr;
  }
  log::info(std::string("OpenGL ") + reinterpret_cast<const char*>(glGetString(GL_VERSION)) + " on " +
            reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  if (config.imgui) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // layouts are the program's business
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplSDL2_InitForOpenGL(host->window_, host->gl_);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    host->imgui_ = true;
  }
  return host;
}

// Tears down in reverse order of open: the ImGui backends and context, then the GL context, the
// window and SDL itself.
WindowHost::~WindowHost() {
  if (imgui_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  if (gl_) SDL_GL_DeleteContext(gl_);
  if (window_) SDL_DestroyWindow(window_);
  if (sdlStarted_) SDL_Quit();
}

// Appending keeps the add order within a stage; an entry added while a loop runs lies past that
// loop's saved count, so it first runs on a later pass.
void WindowHost::onFrame(FrameOwner owner, FrameStage stage, std::function<void(const FrameInfo&)> fn) {
  callbacks_.push_back(Callback{owner, stage, std::move(fn), {}, true});
}

// The stage is a placeholder: runStage skips entries without a frameFn, so event callbacks never
// run as frame callbacks.
void WindowHost::onEvent(FrameOwner owner, std::function<void(const SDL_Event&)> fn) {
  callbacks_.push_back(Callback{owner, FrameStage::Update, {}, std::move(fn), true});
}

void WindowHost::onVisibilityChange(FrameOwner owner, std::function<void(bool)> fn) {
  Callback c{owner, FrameStage::Update, {}, {}, true};
  c.visibilityFn = std::move(fn);
  callbacks_.push_back(std::move(c));
}

// Only this window's hide, minimise, show, restore and maximise events matter; focus and other
// events return early. Listeners hear only real changes, so MINIMIZED followed by HIDDEN reports
// false once.
void WindowHost::noteVisibility(const SDL_Event& ev) {
  if (ev.type != SDL_WINDOWEVENT || ev.window.windowID != SDL_GetWindowID(window_)) return;
  bool now = visible_;
  switch (ev.window.event) {
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED: now = false; break;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED: now = true; break;
    default: return;
  }
  if (now == visible_) return;
  visible_ = now;
  ++running_;
  const std::size_t count = callbacks_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!callbacks_[i].live || !callbacks_[i].visibilityFn) continue;
    // The function is copied before the call because a listener that adds a callback can
    // reallocate the vector.
    auto fn = callbacks_[i].visibilityFn;
    fn(now);
  }
  --running_;
  compact();
}

// Entries are only marked dead here; if a loop is running they stay in place, and its live check
// skips them for the rest of that loop.
void WindowHost::drop(FrameOwner owner) {
  for (Callback& c : callbacks_) {
    if (c.owner == owner) c.live = false;
  }
  compact();
}

std::size_t WindowHost::callbackCount() const {
  return static_cast<std::size_t>(
      std::count_if(callbacks_.begin(), callbacks_.end(), [](const Callback& c) { return c.live; }));
}

// While running_ is above zero a loop holds indices into the vector, so erasing must wait for the
// outermost loop to finish.
void WindowHost::compact() {
  if (running_ > 0) return;  // indices are in use; the outer loop compacts
  std::erase_if(callbacks_, [](const Callback& c) { return !c.live; });
}

void WindowHost::runStage(FrameStage stage, const FrameInfo& info) {
  ++running_;
  // By index: callbacks may add others (they run from the next frame on,
  // since the count is taken now) or drop some (skipped at once).
  const std::size_t count = callbacks_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!callbacks_[i].live || callbacks_[i].stage != stage || !callbacks_[i].frameFn) continue;
    auto fn = callbacks_[i].frameFn;  // the vector may grow under the call
    fn(info);
  }
  --running_;
  compact();
}

// Releases held back by the previous pump are delivered first, before any new event. Example: A
// down and A up in the same poll means the down goes out now and the up at the start of the next
// frame's pump.
void WindowHost::pumpEvents() {
  auto deliver = [this](SDL_Event& ev) {
    if (imgui_) ImGui_ImplSDL2_ProcessEvent(&ev);
    ++running_;
    const std::size_t count = callbacks_.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (!callbacks_[i].live || !callbacks_[i].eventFn) continue;
      auto fn = callbacks_[i].eventFn;
      fn(ev);
    }
    --running_;
    compact();
  };
  // This ImGui keeps key states, not key events: a key pressed and released
  // between two frames would never be seen, so such a release waits a frame.
  std::vector<SDL_Event> held;
  held.swap(heldReleases_);
  for (SDL_Event& ev : held) deliver(ev);
  std::vector<SDL_Scancode> pressedNow;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_KEYDOWN) pressedNow.push_back(ev.key.keysym.scancode);
    if (ev.type == SDL_KEYUP &&
        std::find(pressedNow.begin(), pressedNow.end(), ev.key.keysym.scancode) != pressedNow.end()) {
      // A held release skips delivery, the visibility check and the close checks until it is
      // replayed.
      heldReleases_.push_back(ev);
      continue;
    }
    deliver(ev);
    noteVisibility(ev);
    if (ev.type == SDL_QUIT) closing_ = true;
    if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE &&
        ev.window.windowID == SDL_GetWindowID(window_)) {
      closing_ = true;
    }
  }
}

// info.frame is the count before this frame, so every stage, AfterFrame included, sees the same
// number.
bool WindowHost::frame() {
  pumpEvents();
  FrameInfo info;
  info.frame = frames_;
  SDL_GL_GetDrawableSize(window_, &info.drawWidth, &info.drawHeight);
  runStage(FrameStage::Update, info);
  if (imgui_) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    runStage(FrameStage::BeforeGui, info);
    ImGui::NewFrame();
    runStage(FrameStage::Gui, info);
    ImGui::Render();
  }
  glViewport(0, 0, info.drawWidth, info.drawHeight);
  glClearColor(clear_[0], clear_[1], clear_[2], 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  runStage(FrameStage::Render, info);
  if (imgui_) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Counted before AfterFrame, so frameCount() inside AfterFrame already includes this frame.
  ++frames_;
  runStage(FrameStage::AfterFrame, info);
  return !closing_;
}

RunResult WindowHost::run(const RunLimits& limits) {
  RunResult result;
  // A limit that is given but zero or negative is refused; with no limit the loop runs until a
  // close request.
  if (limits.frames && *limits.frames <= 0) {
    result.exitCode = 1;
    result.error = "the frame count must be positive";
    return result;
  }
  while (!closing_) {
    frame();
    // The screenshot is taken before the swap, while the frame just drawn is still in the back
    // buffer.
    const bool last = limits.frames && frames_ >= *limits.frames;
    if (last && !limits.screenshot.empty()) {
      if (std::string error = writeScreenshot(limits.screenshot); !error.empty()) {
        result.exitCode = 1;
        result.error = "screenshot failed: " + error;
        result.frames = frames_;
        return result;
      }
      log::info("Screenshot written to " + limits.screenshot.string());
    }
    SDL_GL_SwapWindow(window_);
    if (last) break;
  }
  result.exitCode = exitCode_;
  result.frames = frames_;
  return result;
}

// The close takes effect after the current frame: frame() returns false and run's loop stops at
// its next check.
void WindowHost::requestClose(int exitCode) {
  closing_ = true;
  exitCode_ = exitCode;
}

// Example: a window 1280 wide with a 2560-wide drawable gives 2.0; a zero window width or a ratio
// below 1 gives 1.
float WindowHost::pixelScale() const {
  int winW = 0, drawW = 0, drawH = 0;
  SDL_GetWindowSize(window_, &winW, nullptr);
  SDL_GL_GetDrawableSize(window_, &drawW, &drawH);
  return winW > 0 ? std::max(1.0f, static_cast<float>(drawW) / winW) : 1.0f;
}

// Uses the drawable size, so on a HiDPI display the PNG has drawable pixels, not window points.
std::string WindowHost::writeScreenshot(const std::filesystem::path& path) const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return writeFramebufferPng(path, w, h);
}

}  // namespace q
