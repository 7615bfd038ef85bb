/*
 * Sets up a hidden SDL window with a current GL context for render tests, using desktop core 3.3
 * or ES 3.0 attributes. It also gives tests an output folder and a PNG writer for their images.
 * create must succeed before tests make GL calls. The returned object owns both the window and the
 * context and frees them in its destructor.
 */
#include "engine/render/tests/gl_test_context.hpp"

#include <SDL2/SDL.h>
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>

namespace q::render::test {

std::unique_ptr<GlTestContext> GlTestContext::create(GlProfile profile, std::string* error) {
  // Same defaults as scripts/test, so running a test binary by hand works.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  // With an overwrite flag of 0, any value already set in the environment is kept.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // SDL video is initialised only if it is not already running, so later contexts reuse it.
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (error) *error = std::string("SDL video init failed: ") + SDL_GetError();
    return nullptr;
  }
  // Resets the attributes so a previous context's profile settings do not carry over.
  SDL_GL_ResetAttributes();
  if (profile == GlProfile::Gles30) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  } else {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  }
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  auto ctx = std::unique_ptr<GlTestContext>(new GlTestContext());
  ctx->window_ = SDL_CreateWindow("render-test", 0, 0, 256, 256, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!ctx->window_) {
    if (error) *error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
    return nullptr;
  }
  ctx->context_ = SDL_GL_CreateContext(ctx->window_);
  // On any failure the unique_ptr deletes the partly built object, and the destructor skips null
  // handles.
  if (!ctx->context_) {
    if (error) *error = std::string("SDL_GL_CreateContext failed: ") + SDL_GetError();
    return nullptr;
  }
  SDL_GL_MakeCurrent(ctx->window_, ctx->context_);
  return ctx;
}

GlTestContext::~GlTestContext() {
  if (context_) SDL_GL_DeleteContext(context_);
  if (window_) SDL_DestroyWindow(window_);
}

void GlTestContext::makeCurrent() { SDL_GL_MakeCurrent(window_, context_); }

std::string outputDir() {
  const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
  // An unset or empty variable falls back to a path relative to the working directory.
  std::filesystem::path p = base && *base ? std::filesystem::path(base) / "render" : std::filesystem::path("test-output/render");
  std::error_code ec;
  // Errors go into ec and are not checked here.
  std::filesystem::create_directories(p, ec);
  return p.string() + "/";
}

void writePng(const std::string& name, int w, int h, const std::vector<unsigned char>& rgba) {
  // The stride is w*4 because rows are tightly packed RGBA8. The write result is not checked.
  stbi_write_png((outputDir() + name).c_str(), w, h, 4, rgba.data(), w * 4);
}

}  // namespace q::render::test
