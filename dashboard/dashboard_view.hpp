// The user dashboard page ("/"): toolbar with the logo, developer tools and
// "Logout"; workspace tabs; the heading with "Mark as Default"; the
// Games/Assets switch; and the file browser with breadcrumbs, folder and
// game cards, selection, drag and drop, context menus and the folder
// dialogs. The logic lives in dashboard_model; this draws it.
#pragma once
#include <imgui.h>

#include <functional>
#include <memory>

namespace q {

class App;

namespace ui {
class TextureCache;
}

namespace dashboard {

class DashboardView {
 public:
  DashboardView(App& app, ui::TextureCache* textures);
  ~DashboardView();
  DashboardView(const DashboardView&) = delete;
  DashboardView& operator=(const DashboardView&) = delete;

  // Draws the page into the rectangle; logo: the theme's logo or null.
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo);
  // A content update is running.
  bool busy() const;
  // What the toolbar's "About" button does (no button without one).
  void setOnAbout(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dashboard
}  // namespace q
