// Test helper: a hidden SDL window with a current GL context (SDL's
// offscreen driver on Mesa llvmpipe when no display is set up), plus the
// folder where render tests put their images.
#pragma once
#include <memory>
#include <string>
#include <vector>

struct SDL_Window;

namespace q::render::test {

enum class GlProfile { DesktopCore33, Gles30 };

class GlTestContext {
 public:
  static std::unique_ptr<GlTestContext> create(GlProfile profile, std::string* error);
  ~GlTestContext();
  void makeCurrent();

 private:
  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;
};

// $Q_TEST_OUTPUT_DIR/render/ (created), or ./test-output/render/.
std::string outputDir();

// Writes RGBA8 top-down pixels as PNG into outputDir().
void writePng(const std::string& name, int w, int h, const std::vector<unsigned char>& rgba);

}  // namespace q::render::test
