// The root view: the current route's view (the sign-in page for "/login";
// the app bar over a placeholder card for views not built yet), the boot
// error card, and notices as toasts. Draws with the kit installed in the
// current ImGui context.
#pragma once
#include <memory>

namespace q {

class App;

namespace ui {
class TextureCache;
}

class ShellView {
 public:
  // textures: where the logo is decoded; null draws no pictures (headless).
  explicit ShellView(App& app, ui::TextureCache* textures = nullptr);
  ~ShellView();
  // Draws one frame into the whole display.
  void draw();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
