// CPU time to submit one frame of 10,000 meshes (5,000 of them sharing one
// material, the rest with a material each) through the renderer, against a
// bare loop that issues the same GL calls with everything precomputed: the
// same program, one colour upload per material change, one VAO bind per
// geometry change, the model and normal matrices and the draw per mesh.
// Both run in the same process on the same context; only the submission is
// timed (glFinish runs outside the timed region). Goal: renderer <= 1.3x.
//
// Run: SDL_VIDEODRIVER=offscreen LIBGL_ALWAYS_SOFTWARE=1 build/bin/render_bench
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <time.h>

#include <cstdlib>
#include <map>

#include "engine/render/renderer.hpp"

using namespace q::render;

namespace {

struct Fixture {
  SDL_Window* window = nullptr;
  SDL_GLContext ctx = nullptr;
  Renderer renderer;
  std::unique_ptr<RenderTarget> target;
  std::shared_ptr<Scene> scene;
  std::shared_ptr<PerspectiveCamera> camera;
  std::vector<GeometryPtr> geometries;
  // Bare loop data.
  struct Draw { GLuint vao; GLsizei count; const float* model; Mat3 normal; const Vec3* color; bool newMaterial; };
  std::vector<Draw> draws;
  std::vector<GLuint> vaos, vbos;
  GLuint program = 0;
  GLint fbo = 0;
  GLint uModel = -1, uNormal = -1, uColor = -1;
  bool ok = false;

  Fixture() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) return;
    ctx = SDL_GL_CreateContext(window);
    if (!ctx) return;
    std::string err;
    if (!renderer.initGl(&err)) {
      fprintf(stderr, "initGl: %s\n", err.c_str());
      return;
    }
    target = std::make_unique<RenderTarget>(256, 256);
    renderer.setRenderTarget(target.get());
    build();
    ok = true;
  }

  void build() {
    scene = std::make_shared<Scene>();
    camera = std::make_shared<PerspectiveCamera>(60, 1, 0.1f, 500);
    camera->position = {0, 0, 120};
    auto light = std::make_shared<DirectionalLight>(Vec3{1, 1, 1}, 2);
    light->position = {1, 2, 3};
    scene->add(light);
    scene->add(std::make_shared<AmbientLight>(Vec3{1, 1, 1}, 0.2f));
    for (int i = 0; i < 50; ++i) geometries.push_back(i % 2 ? makeBox(0.5f, 0.5f, 0.5f) : makeSphere(0.3f, 8, 6));
    auto shared = std::make_shared<Material>(MaterialType::Lambert);
    shared->color = {0.8f, 0.8f, 0.8f};
    for (int i = 0; i < 10000; ++i) {
      MaterialPtr m = shared;
      if (i >= 5000) {
        m = std::make_shared<Material>(MaterialType::Lambert);
        m->color = {float(i % 7) / 7, float(i % 11) / 11, float(i % 13) / 13};
      }
      auto mesh = std::make_shared<Mesh>(geometries[i % geometries.size()], m);
      mesh->position = {float(i % 100) - 50, float(i / 100) - 50, 0};
      scene->add(mesh);
    }
  }

  // The bare loop's list: what the renderer draws, in the same sorted order
  // (shared material first, then one material each, geometry runs inside).
  void buildBare() {
    renderer.render(*scene, *camera);
    glFinish();
    GLint prog = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    program = GLuint(prog);
    uModel = glGetUniformLocation(program, "modelMatrix");
    uNormal = glGetUniformLocation(program, "worldNormalMatrix");
    uColor = glGetUniformLocation(program, "diffuse");
    std::map<Geometry*, GLuint> vaoOf;
    for (auto& g : geometries) {
      GLuint vao, b[3];
      glGenVertexArrays(1, &vao);
      glBindVertexArray(vao);
      glGenBuffers(3, b);
      Attrib at[2] = {Attrib::Position, Attrib::Normal};
      for (int k = 0; k < 2; ++k) {
        glBindBuffer(GL_ARRAY_BUFFER, b[k]);
        auto& d = g->attr(at[k]).data;
        glBufferData(GL_ARRAY_BUFFER, d.size() * 4, d.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(int(at[k]));
        glVertexAttribPointer(int(at[k]), 3, GL_FLOAT, GL_FALSE, 0, nullptr);
      }
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b[2]);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, g->index.size() * 4, g->index.data(), GL_STATIC_DRAW);
      vaoOf[g.get()] = vao;
      vaos.push_back(vao);
      vbos.insert(vbos.end(), b, b + 3);
    }
    glBindVertexArray(0);
    std::vector<Mesh*> meshes;
    for (auto& c : scene->children())
      if (c->type() == ObjectType::Mesh) meshes.push_back(static_cast<Mesh*>(c.get()));
    std::stable_sort(meshes.begin(), meshes.end(), [](Mesh* a, Mesh* b) {
      if (a->material.get() != b->material.get()) return a->material.get() < b->material.get();
      return a->geometry.get() < b->geometry.get();
    });
    Material* last = nullptr;
    for (Mesh* m : meshes) {
      draws.push_back({vaoOf[m->geometry.get()], GLsizei(m->geometry->index.size()), m->matrixWorld.m,
                       m->matrixWorld.normalMatrix(), &m->material->color, m->material.get() != last});
      last = m->material.get();
    }
  }

  void bareLoop() {
    // Same target and clear as the renderer's frame.
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(fbo));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    GLuint lastVao = 0;
    for (const Draw& d : draws) {
      if (d.newMaterial) glUniform3fv(uColor, 1, &d.color->x);
      if (d.vao != lastVao) {
        glBindVertexArray(d.vao);
        lastVao = d.vao;
      }
      glUniformMatrix4fv(uModel, 1, GL_FALSE, d.model);
      glUniformMatrix3fv(uNormal, 1, GL_FALSE, d.normal.m);
      glDrawElements(GL_TRIANGLES, d.count, GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RendererSubmit10k(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) { state.SkipWithError("no GL context"); return; }
  for (auto _ : state) {
    f.renderer.render(*f.scene, *f.camera);
    state.PauseTiming();
    glFinish();
    state.ResumeTiming();
  }
  state.counters["drawCalls"] = f.renderer.info().drawCalls;
}
BENCHMARK(BM_RendererSubmit10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareLoopSubmit10k(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) { state.SkipWithError("no GL context"); return; }
  if (f.draws.empty()) f.buildBare();
  for (auto _ : state) {
    f.bareLoop();
    state.PauseTiming();
    glFinish();
    state.ResumeTiming();
  }
  state.counters["drawCalls"] = double(f.draws.size());
}
BENCHMARK(BM_BareLoopSubmit10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Both in one iteration, alternating, reporting renderer / bare.
void BM_RendererOverBareRatio(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) { state.SkipWithError("no GL context"); return; }
  if (f.draws.empty()) f.buildBare();
  // CPU time of this thread: the submission itself, not llvmpipe's
  // rasteriser threads or waiting for them.
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  double tr = 0, tb = 0;
  for (auto _ : state) {
    double a = now();
    f.renderer.render(*f.scene, *f.camera);
    double b = now();
    glFinish();
    double c = now();
    f.bareLoop();
    double d = now();
    glFinish();
    tr += b - a;
    tb += d - c;
  }
  state.counters["ratio"] = tb > 0 ? tr / tb : 0;
  state.counters["renderer_ms"] = tr * 1000 / double(state.iterations());
  state.counters["bare_ms"] = tb * 1000 / double(state.iterations());
}
BENCHMARK(BM_RendererOverBareRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
