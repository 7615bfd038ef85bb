#include "host/studio_window.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <memory>
#include <vector>
#include <set>
#include <sstream>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "dashboard/dashboard_view.hpp"
#include "dashboard/login_view.hpp"
#include "dashboard/studio_placeholder.hpp"
#include "host/desktop_host.hpp"
#include "host/link_policy.hpp"
#include "host/screenshot.hpp"
#include "host/session.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"
#include "ui/shell_view.hpp"
#include "ui/style.hpp"
#include "ui/texture_cache.hpp"
#include "ui/ui_fault.hpp"
#include "ui/ui_script.hpp"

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

// A UI script (--script, or $Q_UI_SCRIPT) drives the window through the
// kit's probe (smoke tests); see ui/ui_script.hpp.
std::unique_ptr<ui::UiScript> loadUiScript(const std::filesystem::path& given, std::string& error) {
  std::filesystem::path path = given;
  if (path.empty()) {
    const char* env = std::getenv("Q_UI_SCRIPT");
    if (!env || !*env) return nullptr;
    path = env;
  }
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the UI script " + path.string();
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = std::make_unique<ui::UiScript>();
  error = script->parse(text.str());
  if (!error.empty()) return nullptr;
  return script;
}

// A hyperlink click: routes of the app stay inside, the rest goes to the
// system opener, which takes only http, https, mailto and tel.
void followLink(App& app, const ui::HyperlinkClick& click) {
  LinkClick c;
  c.href = click.href;
  c.target = click.target;
  c.button = click.button;
  c.ctrl = click.ctrl;
  c.shift = click.shift;
  c.alt = click.alt;
  c.meta = click.meta;
  switch (decideLinkClick(c)) {
    case LinkAction::Ignore:
      return;
    case LinkAction::Navigate:
      if (!click.href.empty() && click.href[0] == '/') {
        app.router().push(click.href);
        return;
      }
      [[fallthrough]];
    case LinkAction::OpenExternal:
      if (app.host()) app.host()->openUrl(click.href);
      return;
  }
}

// The dashboard as the shell's page for "/".
class DashboardPage final : public RouteView {
 public:
  DashboardPage(App& app, ui::TextureCache* textures) : view_(app, textures) {}
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override { view_.draw(origin, size, logo); }

 private:
  dashboard::DashboardView view_;
};

// "/<id>" until the studio workspace exists.
class StudioPlaceholderPage final : public RouteView {
 public:
  explicit StudioPlaceholderPage(App& app)
      : view_(app, app.router().current().params.count("id") ? app.router().current().params.at("id") : "") {}
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override { view_.draw(origin, size, logo); }

 private:
  dashboard::StudioPlaceholderView view_;
};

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

  std::string scriptError;
  std::unique_ptr<ui::UiScript> script = loadUiScript(options.script, scriptError);
  if (!scriptError.empty()) return fail(scriptError);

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
  appOptions.apiUrl = options.apiUrl;
  // The local service (when nothing else answers) and the embedding channel.
  HostSession session;
  if (std::string error = session.prepare(options, dataDir, loop, appOptions); !error.empty()) return fail(error);
  App app(loop, appOptions);
  session.attach(app);
  // Messages stop before the app they are delivered to goes away.
  struct DetachOnExit {
    HostSession& session;
    ~DetachOnExit() { session.detach(); }
  } detachOnExit{session};

  ui::KitContext kit;
  ui::Probe probe;
  kit.fonts = loadFonts(themeBaseFontSize(app.themes().current()), scale);
  io.FontGlobalScale = 1.0f / scale;
  applyThemeStyle(app.themes().current(), 1.0f);
  kit.primary = themePrimaryColor(app.themes().current());
  app.themes().setStyleApplier([&kit](const Theme& t) {
    applyThemeStyle(t, 1.0f);
    kit.primary = themePrimaryColor(t);
  });
  kit.onLink = [&app](const ui::HyperlinkClick& click) { followLink(app, click); };
  if (script) kit.probe = &probe;
  ui::installKit(&kit);
  // Declared after the GL context, so its textures go while it exists.
  ui::TextureCache textures;
  kit.textures = &textures;
  ShellView shell(app, &textures);
  shell.setRouteView("Login", [](App& a) -> std::unique_ptr<RouteView> {
    return std::make_unique<dashboard::LoginView>(a);
  });
  shell.setRouteView("UserDashboard", [&textures](App& a) -> std::unique_ptr<RouteView> {
    return std::make_unique<DashboardPage>(a, &textures);
  });
  shell.setRouteView("StudioView", [](App& a) -> std::unique_ptr<RouteView> {
    return std::make_unique<StudioPlaceholderPage>(a);
  });

  // A UI bookkeeping fault is logged and the frame repaired, except in
  // scripted runs (smoke tests), which must fail on it.
  const char* strictEnv = std::getenv("Q_STRICT_UI");
  const bool strictUi = script || (strictEnv && *strictEnv && std::string(strictEnv) != "0");
  ui::setUiFaultRecovery(!strictUi);
  std::set<std::string> reportedFaults;

  bool booted = false;
  loop.spawn(app.boot());

  long frame = 0;
  bool running = true;
  int exitCode = 0;
  // This ImGui keeps key states, not key events: a key pressed and released
  // between two frames would never be seen, so such a release waits a frame.
  std::vector<SDL_Event> heldReleases;
  while (running) {
    std::vector<SDL_Scancode> pressedNow;
    for (SDL_Event& held : heldReleases) ImGui_ImplSDL2_ProcessEvent(&held);
    heldReleases.clear();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      if (ev.type == SDL_KEYDOWN) pressedNow.push_back(ev.key.keysym.scancode);
      if (ev.type == SDL_KEYUP &&
          std::find(pressedNow.begin(), pressedNow.end(), ev.key.keysym.scancode) != pressedNow.end()) {
        heldReleases.push_back(ev);
        continue;
      }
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
      session.afterBoot(app);
    }

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    if (script) script->beforeFrame(io);
    ImGui::NewFrame();
    probe.beginFrame();
    try {
      shell.draw();
    } catch (const ui::UiFault& f) {
      // Once per place: a fault of every frame must not flood the log.
      if (reportedFaults.insert(f.place()).second) {
        log::error(std::string("[UI] ") + f.what() + " at " + f.place() + "; the frame was repaired");
      }
    }
    if (ui::uiFaultRecovery()) ui::recoverFrame();
    probe.endFrame();
    ImGui::Render();
    textures.pump();

    SDL_GL_GetDrawableSize(sdl.window, &drawW, &drawH);
    glViewport(0, 0, drawW, drawH);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    ++frame;
    if (script) {
      script->afterFrame(probe);
      if (auto shot = script->takeScreenshot()) {
        std::string error = writeFramebufferPng(*shot, drawW, drawH);
        if (!error.empty()) std::fprintf(stderr, "quillora-studio: screenshot failed: %s\n", error.c_str());
      }
      if (script->failed()) {
        std::fprintf(stderr, "quillora-studio: %s\n", script->failure().c_str());
        exitCode = 1;
        running = false;
      } else if (script->finished()) {
        running = false;
      }
    }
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

  ui::setUiFaultRecovery(false);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  return exitCode;
}

}  // namespace q
