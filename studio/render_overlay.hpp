// The controls drawn over the 3D view while the game is edited (transform
// mode, view options, layer culling, camera controls, output selection,
// loading progress, render information) and the volume control. The state
// kept here outlives frames; the logic is apart from the drawing so that it
// can be checked without a window.
#pragma once
#include <imgui.h>

#include <string>
#include <vector>

namespace q {
class UserSettings;
class EventBus;
namespace engine {
class Engine;
}
}  // namespace q

namespace q::studio {

// The master volume as the slider shows it (0..100) and whether the icon
// shows "muted" (muted, or a volume of 0).
struct VolumeView {
  int percent = 100;
  bool muted = false;
  bool iconMuted = false;
};
VolumeView volumeView(const UserSettings& settings);
// Stored and applied to the engine's audio at once; `engine` may be null.
void setVolumePercent(UserSettings& settings, engine::Engine* engine, int percent);
void setVolumeMuted(UserSettings& settings, engine::Engine* engine, bool muted);

// Camera controls of the editor camera: 0 first-person, 1 orbit. Another
// mode logs "Unknown camera controls mode: {n}" and changes nothing.
bool setCameraControlsMode(engine::Engine& engine, int mode);

// "{w} x {h}", "Geo: {g} / Tex: {t}", "{tris} Tris ", "{pts} Pts ",
// "Distance: {d}" (distance truncated to two decimals).
std::vector<std::string> renderInfoLines(engine::Engine& engine);
// The renderer's distance text cut (not rounded) to two decimals; a text
// that is no number ("N/A") stays as it is.
std::string truncatedDistance(const std::string& text);

class RenderOverlay {
 public:
  RenderOverlay(EventBus& engineBus, engine::Engine& engine);
  ~RenderOverlay();
  RenderOverlay(const RenderOverlay&) = delete;
  RenderOverlay& operator=(const RenderOverlay&) = delete;

  // Shown over the view while no game plays.
  void draw(ImVec2 origin, ImVec2 size, bool playing, double nowMs);

  // Layer culling: every change hands the culled layers to the renderer.
  const std::vector<int>& layers() const { return layers_; }
  const std::vector<int>& culled() const { return culled_; }
  void setCulled(int layer, bool culled);
  void cullAll(bool culled);
  int cameraControlsMode() const { return cameraMode_; }

 private:
  void rebuildLayers();
  void applyCulling();

  EventBus& bus_;
  engine::Engine& engine_;
  std::vector<int> layers_, culled_;
  int cameraMode_ = 0;
  double progress_ = 100, nextProgressMs_ = 0, nextInfoMs_ = 0;
  std::vector<std::string> info_;
};

// The toolbar's "Volume" button and its menu.
void drawVolumeControl(UserSettings& settings, engine::Engine* engine);

}  // namespace q::studio
