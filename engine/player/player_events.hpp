// The player's and the frame renderer's events on the EventBus.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/player/input.hpp"
#include "engine/player/render_options.hpp"
#include "engine/render/raycast.hpp"

namespace q::engine {

class SgItem;

enum class PauseKind { NONE = 0, HUMAN = 1, TAB = 2, DEBUGGER = 3 };
const char* pauseKindName(PauseKind kind);

struct PlayerStarted {
  static constexpr std::string_view name = "player:started";
  Json toJson() const { return Json::object(); }
};
struct PlayerPaused {
  static constexpr std::string_view name = "player:paused";
  PauseKind kind = PauseKind::HUMAN;
  Json toJson() const { return Json{{"kind", static_cast<int>(kind)}}; }
};
struct PlayerResumed {
  static constexpr std::string_view name = "player:resumed";
  PauseKind kind = PauseKind::HUMAN;
  Json toJson() const { return Json{{"kind", static_cast<int>(kind)}}; }
};
struct PlayerStopped {
  static constexpr std::string_view name = "player:stopped";
  Json toJson() const { return Json::object(); }
};

// The main viewport's pixels of the frame after a screenshot request:
// RGBA bytes, rows top-down.
struct FrameBufferResult {
  static constexpr std::string_view name = "engine:frameBufferResult";
  int width = 0, height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  Json toJson() const { return Json{{"width", width}, {"height", height}}; }
};

struct EditorOutputOption {
  EditorOutputMode mode = EditorOutputMode::EditorCamera;
  std::string name;  // "Free camera", "Camera: {name}", "Composition: {name}"
  std::string id;    // "freecam", "camera_{block id}", "composition_{item id}"
};

struct OutputOptionsChanged {
  static constexpr std::string_view name = "renderer:outputOptionsChanged";
  std::vector<EditorOutputOption> options;
  Json toJson() const;
};
struct OutputOptionChanged {
  static constexpr std::string_view name = "renderer:outputOptionChanged";
  std::string id;
  Json toJson() const { return Json{{"id", id}}; }
};

// The transform gizmo moved its nodes (on every change of a drag); the
// engine writes their transforms back into their blocks.
struct ControlsTransform {
  static constexpr std::string_view name = "controls:transform";
  std::vector<SgItem*> nodes;
  Json toJson() const { return Json{{"count", nodes.size()}}; }
};

}  // namespace q::engine
