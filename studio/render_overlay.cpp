#include "studio/render_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/settings.hpp"
#include "core/log.hpp"
#include "engine/audio/mixer.hpp"
#include "engine/engine.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/gizmo.hpp"
#include "platform/event_bus.hpp"
#include "ui/kit.hpp"

namespace q::studio {

namespace {
constexpr double kProgressPollMs = 200;
constexpr double kInfoPollMs = 500;

audio::Mixer* mixerOf(engine::Engine* engine) {
  return engine ? dynamic_cast<audio::Mixer*>(engine->audio()) : nullptr;
}
}  // namespace

VolumeView volumeView(const UserSettings& settings) {
  VolumeView v;
  v.percent = static_cast<int>(std::lround(std::clamp(settings.masterVolume(), 0.0, 1.0) * 100));
  v.muted = settings.muted();
  v.iconMuted = v.muted || v.percent == 0;
  return v;
}

void setVolumePercent(UserSettings& settings, engine::Engine* engine, int percent) {
  const double v = std::clamp(percent, 0, 100) / 100.0;
  settings.setMasterVolume(v);
  if (auto* m = mixerOf(engine)) m->setMasterVolume(v);
}

void setVolumeMuted(UserSettings& settings, engine::Engine* engine, bool muted) {
  // The volume itself is kept, so unmuting brings it back.
  settings.setMuted(muted);
  if (auto* m = mixerOf(engine)) m->setMuted(muted);
}

bool setCameraControlsMode(engine::Engine& engine, int mode) {
  switch (mode) {
    case 0: engine.renderer().setFpsControls(); return true;
    case 1: engine.renderer().setOrbitControls(); return true;
  }
  log::warn("Unknown camera controls mode: " + std::to_string(mode));
  return false;
}

std::string truncatedDistance(const std::string& text) {
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || !end || *end != '\0' || !std::isfinite(d)) return text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::trunc(d * 100) / 100);
  return buf;
}

std::vector<std::string> renderInfoLines(engine::Engine& engine) {
  engine::Renderer& r = engine.renderer();
  const engine::FrameStats& s = r.info();
  return {std::to_string(r.width()) + " x " + std::to_string(r.height()),
          "Geo: " + std::to_string(s.geometries) + " / Tex: " + std::to_string(s.textures),
          std::to_string(s.triangles) + " Tris ", std::to_string(s.points) + " Pts ",
          "Distance: " + truncatedDistance(r.getDistanceToOrigin())};
}

RenderOverlay::RenderOverlay(EventBus& bus, engine::Engine& engine) : bus_(bus), engine_(engine) {
  rebuildLayers();
  bus_.on("renderer:layersChanged", [this](const EventArgs&) { rebuildLayers(); }, this);
}

RenderOverlay::~RenderOverlay() { bus_.offAllByOwner(this); }

void RenderOverlay::rebuildLayers() {
  // Taken before any culling: the active camera's layers are the game's.
  layers_ = engine_.renderer().getLayers();
  culled_.clear();
}

void RenderOverlay::setCulled(int layer, bool culled) {
  if (std::find(layers_.begin(), layers_.end(), layer) == layers_.end()) return;
  auto it = std::find(culled_.begin(), culled_.end(), layer);
  if (culled && it == culled_.end()) culled_.push_back(layer);
  if (!culled && it != culled_.end()) culled_.erase(it);
  std::sort(culled_.begin(), culled_.end());
  applyCulling();
}

void RenderOverlay::cullAll(bool culled) {
  culled_ = culled ? layers_ : std::vector<int>{};
  applyCulling();
}

void RenderOverlay::applyCulling() {
  // The renderer takes the layers the editor camera still sees.
  std::vector<int> visible;
  for (int l : layers_)
    if (std::find(culled_.begin(), culled_.end(), l) == culled_.end()) visible.push_back(l);
  engine_.renderer().setEditorCameraCullmode(visible);
}

void RenderOverlay::draw(ImVec2 origin, ImVec2 size, bool playing, double nowMs) {
  if (playing || size.x < 60 || size.y < 40) return;
  engine::Renderer& r = engine_.renderer();
  if (nowMs >= nextProgressMs_) {
    progress_ = engine_.loadingManager().getProgressPercent();
    nextProgressMs_ = nowMs + kProgressPollMs;
  }
  if (nowMs >= nextInfoMs_) {
    info_ = renderInfoLines(engine_);
    nextInfoMs_ = nowMs + kInfoPollMs;
  }
  // The renderer's panel lets the pointer through to the 3D view, so the
  // controls sit in a small window of their own.
  ImGui::SetNextWindowPos(ImVec2(origin.x + 6, origin.y + 6));
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("##renderer_overlay", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);

  // Output selection.
  const auto& outputs = r.getEditorOutputOptions();
  std::string current = r.editorOutputOption();
  for (const auto& o : outputs)
    if (o.id == current) current = o.name;
  ImGui::SetNextItemWidth(160);
  if (ImGui::BeginCombo("##output", current.c_str())) {
    for (const auto& o : outputs)
      if (ImGui::Selectable(o.name.c_str(), o.id == r.editorOutputOption())) r.setEditorOutputOption(o.id);
    ImGui::EndCombo();
  }
  ImGui::SameLine();

  // Transform mode.
  const auto mode = r.getTransformControlMode();
  struct M {
    const char* id;
    const char* label;
    render::GizmoMode mode;
  };
  for (const M& m : {M{"translate", "Translate", render::GizmoMode::Translate},
                     M{"rotate", "Rotate", render::GizmoMode::Rotate}, M{"scale", "Scale", render::GizmoMode::Scale}}) {
    ui::ButtonOptions o;
    o.kind = mode == m.mode ? ui::ButtonKind::Primary : ui::ButtonKind::Flat;
    if (ui::button(m.id, m.label, o)) r.setTransformControlMode(m.mode);
    ImGui::SameLine();
  }

  // Camera controls.
  for (int c = 0; c < 2; ++c) {
    ui::ButtonOptions o;
    o.kind = cameraMode_ == c ? ui::ButtonKind::Primary : ui::ButtonKind::Flat;
    if (ui::button(c == 0 ? "fps" : "orbit", c == 0 ? "FPS Controls" : "Orbit Controls", o) &&
        setCameraControlsMode(engine_, c))
      cameraMode_ = c;
    ImGui::SameLine();
  }
  if (ui::button("center", "Auto center view")) engine_.centerStandardView();
  ImGui::SameLine();
  if (ui::button("cull", "Cull Mode")) ImGui::OpenPopup("##cull");
  if (ImGui::BeginPopup("##cull")) {
    if (ImGui::MenuItem("Show all")) cullAll(false);
    if (ImGui::MenuItem("Show none")) cullAll(true);
    ImGui::Separator();
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const int layer = layers_[i];
      bool culled = std::find(culled_.begin(), culled_.end(), layer) != culled_.end();
      const std::string title = "<Layer " + std::to_string(i + 1) + ">##" + std::to_string(layer);
      if (ImGui::Checkbox(title.c_str(), &culled)) setCulled(layer, culled);
    }
    ImGui::EndPopup();
  }

  // View options: each flips one and hands the whole set over.
  engine::RenderOptions opts = r.getRenderOptions();
  struct V {
    const char* label;
    bool engine::RenderOptions::*flag;
  };
  bool changed = false;
  int n = 0;
  for (const V& v : {V{"Show Wireframe", &engine::RenderOptions::showWireframe},
                     V{"Show Normals", &engine::RenderOptions::showNormals},
                     V{"Show Grid", &engine::RenderOptions::showGrid}, V{"Show Axes", &engine::RenderOptions::showAxes},
                     V{"Show Helpers", &engine::RenderOptions::showHelpers},
                     V{"Show Background", &engine::RenderOptions::showBackground}}) {
    ui::ButtonOptions o;
    o.kind = opts.*v.flag ? ui::ButtonKind::Primary : ui::ButtonKind::Flat;
    if (n++ > 0) ImGui::SameLine();
    if (ui::button(v.label, v.label, o)) {
      opts.*v.flag = !(opts.*v.flag);
      changed = true;
    }
  }
  if (changed) r.setRenderOptions(opts);

  if (progress_ < 100) ui::progressBar("loading", static_cast<float>(progress_ / 100.0), 240);
  for (std::size_t i = 0; i < info_.size(); ++i) ui::text("info" + std::to_string(i), info_[i], true);
  ImGui::End();
}

void drawVolumeControl(UserSettings& settings, engine::Engine* engine) {
  const VolumeView v = volumeView(settings);
  if (ui::button("volume", v.iconMuted ? "Volume (muted)" : "Volume")) ImGui::OpenPopup("##volume");
  if (ImGui::BeginPopup("##volume")) {
    int percent = v.percent;
    ImGui::BeginDisabled(v.muted);
    ImGui::SetNextItemWidth(160);
    if (ImGui::SliderInt("##master", &percent, 0, 100)) setVolumePercent(settings, engine, percent);
    ImGui::EndDisabled();
    bool muted = v.muted;
    if (ImGui::Checkbox("Muted", &muted)) setVolumeMuted(settings, engine, muted);
    ImGui::EndPopup();
  }
}

}  // namespace q::studio
