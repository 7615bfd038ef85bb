// CPU time of one engine frame (the frame driver's steps: time, the
// player's clock, the main view with its per-pass overrides, the camera
// modes, statistics) of a static scene of 10,000 meshes (5,000 sharing one
// material) in editor mode, against the GL renderer drawing the same render
// objects with the same camera: the floor of the same work. Both run in the
// same process on the same context, alternately; glFinish runs outside the
// timed region. Goal: engine frame <= 1.2x the renderer's.
//
// Run: SDL_VIDEODRIVER=offscreen LIBGL_ALWAYS_SOFTWARE=1 build/bin/engine_frame_bench
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <time.h>

#include <cstdlib>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"

using namespace q;

namespace {

double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Fixture {
  SDL_Window* window = nullptr;
  SDL_GLContext ctx = nullptr;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  WorkerPool workers{2};
  std::unique_ptr<engine::Engine> engine;
  bool ok = false;

  Fixture() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window = SDL_CreateWindow("bench", 0, 0, 256, 256, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) return;
    ctx = SDL_GL_CreateContext(window);
    if (!ctx) return;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    loop.runTask(session->open());
    engine::EngineOptions options;
    options.editorMode = true;  // draw every frame, as the studio does
    engine = std::make_unique<engine::Engine>(
        engine::EngineDeps{loop.executor(), clock, *session, workers, std::filesystem::temp_directory_path()}, options);
    std::string error;
    if (!engine->renderer().attachGl(error)) {
      fprintf(stderr, "attachGl: %s\n", error.c_str());
      return;
    }
    engine->renderer().setSize(256, 256);
    engine->renderer().initEditorCamera({0, 0, 120});
    build(*engine->mainSceneGraphCollection().rootScene());
    engine->renderer().startRendering();
    ok = true;
  }
  ~Fixture() {
    if (engine) loop.runTask(engine->renderer().shutdown());
    engine.reset();
    session.reset();
    api.reset();
    if (ctx) SDL_GL_DeleteContext(ctx);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }

  // 100 x 100 small boxes facing the camera; half share one material.
  static void build(render::Scene& scene) {
    auto shared = std::make_shared<render::Material>(render::MaterialType::Lambert);
    auto geometry = render::makeBox(0.5f, 0.5f, 0.5f);
    scene.add(std::make_shared<render::DirectionalLight>());
    for (int i = 0; i < 10000; ++i) {
      std::shared_ptr<render::Material> material = shared;
      if (i % 2) {
        material = std::make_shared<render::Material>(render::MaterialType::Lambert);
        material->color = {float(i % 7) / 7, float(i % 11) / 11, float(i % 13) / 13};
      }
      auto mesh = std::make_shared<render::Mesh>(geometry, material);
      mesh->position = {float(i % 100) - 50, float(i / 100) - 50, 0};
      scene.add(mesh);
    }
  }

  void engineFrame() {
    clock.advance(16);
    loop.runTask(engine->renderer().renderFrame());
  }
  void rendererFrame() {
    auto& r = engine->renderer();
    r.gl()->setClearColor({0, 0, 0}, 1);
    r.gl()->clear(true, true);
    r.gl()->render(*engine->mainSceneGraphCollection().rootScene(), *r.activeCamera());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EngineFrame10k(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no GL context");
    return;
  }
  for (auto _ : state) {
    f.engineFrame();
    state.PauseTiming();
    glFinish();
    state.ResumeTiming();
  }
  state.counters["drawCalls"] = f.engine->renderer().info().drawCalls;
}
BENCHMARK(BM_EngineFrame10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RendererFrame10k(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no GL context");
    return;
  }
  for (auto _ : state) {
    f.rendererFrame();
    state.PauseTiming();
    glFinish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RendererFrame10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Both in turn within one run, on thread CPU time: the figure to check.
void BM_EngineOverRendererRatio(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no GL context");
    return;
  }
  double engineSeconds = 0, rendererSeconds = 0;
  for (auto _ : state) {
    double t0 = threadSeconds();
    f.engineFrame();
    double t1 = threadSeconds();
    glFinish();
    double t2 = threadSeconds();
    f.rendererFrame();
    double t3 = threadSeconds();
    glFinish();
    engineSeconds += t1 - t0;
    rendererSeconds += t3 - t2;
  }
  state.counters["ratio"] = rendererSeconds > 0 ? engineSeconds / rendererSeconds : 0;
  state.counters["engine_ms"] = engineSeconds * 1000 / double(state.iterations());
  state.counters["renderer_ms"] = rendererSeconds * 1000 / double(state.iterations());
}
BENCHMARK(BM_EngineOverRendererRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
