// Input events of the engine, shaped like the DOM's (pointer, wheel, key,
// touch), so that scripts see the same records in the studio, the player
// program and a browser build. The window layer turns SDL events into their
// JSON form (window/dom_input.hpp); `fromJson` reads that form back, so the
// engine never depends on SDL.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::engine {

struct Touch {
  double identifier = 0, x = 0, y = 0, radiusX = 0, radiusY = 0, rotationAngle = 0, force = 0;
};

struct InputEvent {
  // "pointerdown", "pointerup", "pointermove", "pointerclick",
  // "pointerdoubleclick", "wheel", "pointerout", "pointerleave", "keydown",
  // "keyup", "touchstart", "touchmove", "touchend", "touchcancel".
  std::string type;
  // Pointer position in pixels of the render surface, top-left origin.
  double x = 0, y = 0;
  double movementX = 0, movementY = 0;
  int button = 0;   // DOM numbering: 0 left, 1 middle, 2 right
  int buttons = 0;  // pressed-button bits: 1 left, 2 right, 4 middle
  double deltaX = 0, deltaY = 0, deltaZ = 0;
  int deltaMode = 0;
  // Keys: DOM `key` ("a", "Shift", "ArrowUp") and `code` ("KeyA", "ShiftLeft").
  std::string key, code;
  int location = 0;
  bool repeat = false, isComposing = false;
  bool altKey = false, ctrlKey = false, metaKey = false, shiftKey = false;
  std::vector<Touch> touches, changedTouches;

  bool isPointer() const;
  bool isKey() const { return type == "keydown" || type == "keyup"; }
  bool isTouch() const { return type.rfind("touch", 0) == 0; }
  // The record scripts receive, positions relative to `originX/originY`.
  Json toScriptEvent(double originX = 0, double originY = 0) const;
  Json toJson() const;
  // Null for a record without a known type.
  static std::optional<InputEvent> fromJson(const Json& j);
};

}  // namespace q::engine
