#include "host/studio_window.hpp"

#include <SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <memory>
#include <vector>
#include <set>
#include <sstream>

#include "app/app.hpp"
#include "app/app_events.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "dashboard/about_dialog.hpp"
#include "dashboard/dashboard_view.hpp"
#include "dashboard/login_view.hpp"
#include "host/desktop_host.hpp"
#include "host/link_policy.hpp"
#include "host/session.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"
#include "ui/shell_view.hpp"
#include "ui/style.hpp"
#include "ui/texture_cache.hpp"
#include "ui/ui_fault.hpp"
#include "ui/ui_script.hpp"
#include "studio/studio_view.hpp"
#include "window/dom_input.hpp"
#include "window/window_host.hpp"

namespace q {

namespace {

constexpr int kWidth = 1600, kHeight = 1000;

int fail(const std::string& what) {
  std::fprintf(stderr, "quillora-studio: %s\n", what.c_str());
  return 1;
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
  DashboardPage(App& app, ui::TextureCache* textures, std::function<void()> onAbout) : view_(app, textures) {
    view_.setOnAbout(std::move(onAbout));
  }
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override { view_.draw(origin, size, logo); }

 private:
  dashboard::DashboardView view_;
};

// "/<id>": the studio. The window hands its frames and input to the one
// that is shown (`slot`).
class StudioPage final : public RouteView {
 public:
  StudioPage(App& app, studio::StudioHostHooks hooks, studio::StudioView*& slot)
      : view_(app, std::move(hooks)), slot_(slot) {
    slot_ = &view_;
  }
  ~StudioPage() override { slot_ = nullptr; }
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override { view_.draw(origin, size, logo); }
  bool seeThrough() const override { return view_.seeThrough(); }

 private:
  studio::StudioView view_;
  studio::StudioView*& slot_;
};

}  // namespace

int runStudioWindow(const HostOptions& options) {
  if (!options.offscreen && !haveDisplay()) {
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

  WindowConfig config;
  config.title = "Quillora Studio";
  config.width = kWidth;
  config.height = kHeight;
  config.offscreen = options.offscreen;
  config.imgui = true;
  std::string windowError;
  std::unique_ptr<WindowHost> window = WindowHost::open(config, windowError);
  if (!window) return fail(windowError);
  const float scale = window->pixelScale();
  ImGuiIO& io = ImGui::GetIO();

  EventLoop loop;
  DesktopHost host;
  AppOptions appOptions;
  appOptions.host = &host;
  appOptions.startPath = options.route;
  appOptions.dataDir = dataDir;
  appOptions.apiUrl = options.apiUrl;
  // The CPU workers of the whole program: the local service's file work and
  // the texture cache's decoding. Declared before their users, so it goes last.
  WorkerPool workers(WorkerPool::machineThreads());
  // The local service (when nothing else answers) and the embedding channel.
  HostSession session(workers);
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
  // Declared after the window, so its textures go while the GL context exists.
  ui::TextureCache textures(workers);
  kit.textures = &textures;
  // The open studio (set by its page) and the about dialog it opens; both
  // outlive the shell that owns the page.
  dashboard::AboutDialog about;
  studio::StudioView* studioView = nullptr;
  DomInputTranslator domInput;
  ShellView shell(app, &textures);
  shell.setRouteView("Login", [](App& a) -> std::unique_ptr<RouteView> {
    return std::make_unique<dashboard::LoginView>(a);
  });
  shell.setRouteView("UserDashboard", [&textures, &about](App& a) -> std::unique_ptr<RouteView> {
    // Without an engine the dialog shows the editor and the GL context's capabilities.
    return std::make_unique<DashboardPage>(a, &textures, [&about] {
      about.setEngineInfo(nullptr);
      about.open();
    });
  });
  shell.setRouteView("StudioView", [&](App& a) -> std::unique_ptr<RouteView> {
    studio::StudioHostHooks hooks;
    hooks.workers = &workers;
    hooks.dataDir = dataDir;
    hooks.pixelScale = scale;
    hooks.openAbout = [&about](const Json& versions) {
      about.setEngineInfo(versions);
      about.open();
    };
    return std::make_unique<StudioPage>(a, std::move(hooks), studioView);
  });

  // A UI bookkeeping fault is logged and the frame repaired, except in
  // scripted runs (smoke tests), which must fail on it.
  const char* strictEnv = std::getenv("Q_STRICT_UI");
  const bool strictUi = script || (strictEnv && *strictEnv && std::string(strictEnv) != "0");
  ui::setUiFaultRecovery(!strictUi);
  std::set<std::string> reportedFaults;

  bool booted = false;
  loop.spawn(app.boot());

  // The studio's frame, as callbacks it owns; they go with this scope.
  const FrameOwner owner = &shell;
  struct DropOnExit {
    WindowHost& window;
    FrameOwner owner;
    ~DropOnExit() {
      window.drop(owner);
      ui::setUiFaultRecovery(false);
    }
  } dropOnExit{*window, owner};
  window->onFrame(owner, FrameStage::Update, [&](const FrameInfo&) {
    loop.poll();
    if (!booted && app.state() != AppState::Created && app.state() != AppState::Booting) {
      booted = true;
      if (app.state() == AppState::Failed) {
        std::fprintf(stderr, "quillora-studio: boot failed in step '%s': %s\n", app.bootResult().failedStep.c_str(),
                     app.bootResult().error.c_str());
      }
      session.afterBoot(app);
    }
  });
  if (script) {
    window->onFrame(owner, FrameStage::BeforeGui, [&](const FrameInfo&) { script->beforeFrame(io); });
  }
  window->onFrame(owner, FrameStage::Gui, [&](const FrameInfo&) {
    probe.beginFrame();
    try {
      shell.draw();
      about.draw();
    } catch (const ui::UiFault& f) {
      // Once per place: a fault of every frame must not flood the log.
      if (reportedFaults.insert(f.place()).second) {
        log::error(std::string("[UI] ") + f.what() + " at " + f.place() + "; the frame was repaired");
      }
    }
    if (ui::uiFaultRecovery()) ui::recoverFrame();
    probe.endFrame();
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    window->setClearColor(bg.x, bg.y, bg.z);
  });
  window->onFrame(owner, FrameStage::Render, [&](const FrameInfo&) {
    // The studio's 3D view goes under the GUI.
    if (studioView) studioView->renderFrame();
    textures.pump();
  });
  window->onEvent(owner, [&](const SDL_Event& e) {
    if (!studioView) return;
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        studioView->handleKey(e.key.keysym.sym, e.key.keysym.mod, e.type == SDL_KEYDOWN, e.key.repeat != 0);
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) studioView->windowFocus(false);
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) studioView->windowFocus(true);
        break;
      default:
        break;
    }
    const ImVec2 display = io.DisplaySize;
    domInput.setViewSize(static_cast<int>(display.x), static_cast<int>(display.y));
    for (const Json& record : domInput.translate(e)) {
      if (studioView) studioView->handleInput(record);
    }
  });
  // Files dropped from the desktop: one event per drop, with every path.
  auto dropped = std::make_shared<std::vector<std::string>>();
  window->onEvent(owner, [&app, dropped](const SDL_Event& e) {
    if (e.type == SDL_DROPFILE && e.drop.file) {
      dropped->push_back(e.drop.file);
      SDL_free(e.drop.file);
    } else if (e.type == SDL_DROPCOMPLETE && !dropped->empty()) {
      app.eventBus().emitSync(WindowFilesDropped{std::move(*dropped)});
      dropped->clear();
    }
  });
  if (script) {
    window->onFrame(owner, FrameStage::AfterFrame, [&](const FrameInfo&) {
      script->afterFrame(probe);
      if (auto shot = script->takeScreenshot()) {
        std::string error = window->writeScreenshot(*shot);
        if (!error.empty()) std::fprintf(stderr, "quillora-studio: screenshot failed: %s\n", error.c_str());
      }
      if (script->failed()) {
        std::fprintf(stderr, "quillora-studio: %s\n", script->failure().c_str());
        window->requestClose(1);
      } else if (script->finished()) {
        window->requestClose(0);
      }
    });
  }

  RunLimits limits;
  limits.frames = options.frames;
  limits.screenshot = options.screenshot;
  RunResult result = window->run(limits);
  if (!result.error.empty()) return fail(result.error);
  return result.exitCode;
}

}  // namespace q
