// The root view: the current route's page (registered by the host: the
// sign-in page, the dashboard; the app bar over a placeholder card for
// routes without one), the boot error card, and notices as toasts. Draws
// with the kit installed in the current ImGui context.
#pragma once
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>

namespace q {

class App;

namespace ui {
class TextureCache;
}

// A page shown for one route, created when the route is entered and
// destroyed when it is left (so its listeners go with it).
class RouteView {
 public:
  virtual ~RouteView() = default;
  // Draws the whole page; logo: the theme's logo texture or null.
  virtual void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) = 0;
  // True when the page shows what was rendered under the GUI (the studio's
  // 3D view): the root window then draws no background and takes no input,
  // so the page draws its controls in windows of its own.
  virtual bool seeThrough() const { return false; }
};
using RouteViewFactory = std::function<std::unique_ptr<RouteView>(App&)>;

class ShellView {
 public:
  // textures: where the logo is decoded; null draws no pictures (headless).
  explicit ShellView(App& app, ui::TextureCache* textures = nullptr);
  ~ShellView();
  // Draws one frame into the whole display.
  void draw();
  // The page of a route by its name ("Login", "UserDashboard", "StudioView");
  // routes without one show a placeholder card under the app bar.
  void setRouteView(const std::string& routeName, RouteViewFactory factory);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
