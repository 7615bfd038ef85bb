#include "host/studio_window.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "host/desktop_host.hpp"
#include "host/screenshot.hpp"
#include "ui/shell_view.hpp"
#include "ui/style.hpp"

namespace q {

namespace {

constexpr int kWidth = 1600, kHeight = 1000;

int fail(const std::string& what) {
  std::fprintf(stderr, "quillora-studio: %s\n", what.c_str());
  return 1;
}

bool haveDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  return driver && *driver;
}

struct SdlSession {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ~SdlSession() {
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

}  // namespace

int runStudioWindow(const HostOptions& options) {
  if (options.offscreen) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  } else if (!haveDisplay()) {
    return fail(
        "no display found: run it under a virtual display with 'xvfb-run ./scripts/run', or render offscreen "
        "with 'quillora-studio --offscreen --frames 5 --screenshot shot.png'");
  }

  std::filesystem::path dataDir = options.dataDir.empty() ? defaultDataDir() : options.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return fail("cannot create the data folder " + dataDir.string() + ": " + ec.message());

  SdlSession sdl;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail(std::string("SDL could not start: ") + SDL_GetError());
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  sdl.window = SDL_CreateWindow("Quillora Studio", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight,
                                SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!sdl.window) return fail(std::string("could not create the window: ") + SDL_GetError());
  sdl.gl = SDL_GL_CreateContext(sdl.window);
  if (!sdl.gl) return fail(std::string("could not create an OpenGL 3.3 context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(sdl.window, sdl.gl);
  if (!options.offscreen) SDL_GL_SetSwapInterval(1);
  if (epoxy_gl_version() < 33) return fail("OpenGL 3.3 or newer is needed");
  log::info(std::string("OpenGL ") + reinterpret_cast<const char*>(glGetString(GL_VERSION)) + " on " +
            reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // layouts are the app's business
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui_ImplSDL2_InitForOpenGL(sdl.window, sdl.gl);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  int winW = 0, drawW = 0, drawH = 0;
  SDL_GetWindowSize(sdl.window, &winW, nullptr);
  SDL_GL_GetDrawableSize(sdl.window, &drawW, &drawH);
  const float scale = winW > 0 ? std::max(1.0f, static_cast<float>(drawW) / winW) : 1.0f;

  EventLoop loop;
  DesktopHost host;
  AppOptions appOptions;
  appOptions.host = &host;
  appOptions.startPath = options.route;
  appOptions.dataDir = dataDir;
  App app(loop, appOptions);

  UiFonts fonts = loadFonts(themeBaseFontSize(app.themes().current()), scale);
  io.FontGlobalScale = 1.0f / scale;
  applyThemeStyle(app.themes().current(), 1.0f);
  app.themes().setStyleApplier([](const Theme& t) { applyThemeStyle(t, 1.0f); });
  ShellView shell(app, fonts);

  bool booted = false;
  loop.spawn(app.boot());

  long frame = 0;
  bool running = true;
  while (running) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      ImGui_ImplSDL2_ProcessEvent(&ev);
      if (ev.type == SDL_QUIT) running = false;
      if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE &&
          ev.window.windowID == SDL_GetWindowID(sdl.window)) {
        running = false;
      }
    }
    loop.poll();
    if (!booted && app.state() != AppState::Created && app.state() != AppState::Booting) {
      booted = true;
      if (app.state() == AppState::Failed) {
        std::fprintf(stderr, "quillora-studio: boot failed in step '%s': %s\n", app.bootResult().failedStep.c_str(),
                     app.bootResult().error.c_str());
      }
    }

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    shell.draw();
    ImGui::Render();

    SDL_GL_GetDrawableSize(sdl.window, &drawW, &drawH);
    glViewport(0, 0, drawW, drawH);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    ++frame;
    const bool last = options.frames && frame >= *options.frames;
    if (last && !options.screenshot.empty()) {
      std::string error = writeFramebufferPng(options.screenshot, drawW, drawH);
      if (!error.empty()) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        return fail("screenshot failed: " + error);
      }
      log::info("Screenshot written to " + options.screenshot.string());
    }
    SDL_GL_SwapWindow(sdl.window);
    if (last) running = false;
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  return 0;
}

}  // namespace q
