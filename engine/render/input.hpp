// The pointer, wheel and key events the editor tools take. Hosts translate
// their window events (SDL in the studio) into these; the tools know no
// windowing library.
#pragma once
#include <string>

#include "core/math.hpp"

namespace q::render {

using namespace q::math;

struct Modifiers {
  bool shift = false, ctrl = false, alt = false, meta = false;
};

struct InputEvent {
  enum class Type { PointerDown, PointerMove, PointerUp, Wheel, KeyDown, KeyUp };
  Type type = Type::PointerMove;
  // DOM numbering: 0 left, 1 middle, 2 right.
  int button = 0;
  Vec2 ndc;       // -1..1 across the view, y up
  Vec2 pixel;     // pixels from the view's top-left corner
  Vec2 movement;  // pixels moved since the last pointer event
  float wheelDeltaY = 0;  // DOM sign: positive scrolls away (zoom out)
  std::string code;  // DOM key code: "KeyW", "ArrowUp", "ShiftLeft", ...
  Modifiers mods;

  static InputEvent pointer(Type t, Vec2 pixel, Vec2 viewSize, int button = 0) {
    InputEvent e;
    e.type = t;
    e.button = button;
    e.pixel = pixel;
    float w = viewSize.x > 0 ? viewSize.x : 1, h = viewSize.y > 0 ? viewSize.y : 1;
    e.ndc = {pixel.x / w * 2 - 1, 1 - pixel.y / h * 2};
    return e;
  }
  static InputEvent key(Type t, std::string code) {
    InputEvent e;
    e.type = t;
    e.code = std::move(code);
    return e;
  }
};

}  // namespace q::render
