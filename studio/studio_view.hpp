// StudioView: the page of the route "/:id". It opens the game in an Engine
// that borrows the signed-in session, draws the 3D view under the docked
// widgets, and carries the toolbar (menus, undo/redo, play controls, layout
// presets), saving with progress, closing with the unsaved-changes dialog,
// the long-running-operations overlay, link jumps and the shortcuts.
//
// The host calls renderFrame() after the window is cleared and before the
// GUI is drawn, and hands over input: DOM-shaped records (window/dom_input)
// for the 3D view and keys for the shortcuts.
#pragma once
#include <imgui.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "ui/shell_view.hpp"

namespace q {
class App;
class WorkerPool;
}  // namespace q

namespace q::studio {

struct StudioContext;

struct StudioHostHooks {
  WorkerPool* workers = nullptr;  // decoding for the engine (required)
  std::filesystem::path dataDir;  // script storage lives under it
  float pixelScale = 1;
  // Opens the about dialog with the engine's package versions (null before
  // the engine is ready).
  std::function<void(const Json& packageVersions)> openAbout;
};

class StudioView final : public RouteView {
 public:
  StudioView(App& app, StudioHostHooks hooks);
  ~StudioView() override;
  StudioView(const StudioView&) = delete;
  StudioView& operator=(const StudioView&) = delete;

  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override;
  bool seeThrough() const override;

  // The 3D frame into the render view's rectangle.
  void renderFrame();
  // One DOM-shaped input record of the window.
  void handleInput(const Json& event);
  // A key went down or up (SDL keycode and modifiers).
  void handleKey(int sdlKeycode, int sdlMod, bool down, bool repeat);
  // The window gained or lost the keyboard focus.
  void windowFocus(bool focused);

  StudioContext& context();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::studio
