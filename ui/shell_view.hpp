// The root view: the app bar, the current route's view, notices as toasts
// and the boot error screen. Views that are not built yet show a plain
// placeholder card.
#pragma once
#include <memory>

namespace q {

class App;
struct UiFonts;

class ShellView {
 public:
  ShellView(App& app, const UiFonts& fonts);
  ~ShellView();
  // Draws one frame into the whole display.
  void draw();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
