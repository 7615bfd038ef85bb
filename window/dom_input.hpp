// SDL input turned into DOM-shaped event records ({type, ...} as JSON):
// "pointerdown", "pointerup", "pointermove", "pointerclick",
// "pointerdoubleclick", "wheel", "pointerout", "pointerleave", "keydown",
// "keyup" (DOM `key` and `code` values, `location`, `repeat`, modifiers),
// "touchstart", "touchmove", "touchend", "touchcancel". Positions are in
// window points from the top-left corner; `buttons` holds the pressed-button
// bits (1 left, 2 right, 4 middle) and `button` the DOM number (0 left, 1
// middle, 2 right). The engine reads these records (engine/player/input.hpp)
// without knowing SDL.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

union SDL_Event;

namespace q {

// DOM `code` of an SDL scancode ("KeyA", "ShiftLeft", "Numpad7"); empty for
// keys without one.
std::string domCode(int scancode);
// DOM `key` of an SDL keycode with the shift state ("a", "A", "Enter", "Shift").
std::string domKey(int keycode, bool shift);
// DOM `location`: 1 left, 2 right, 3 numpad, 0 standard.
int domKeyLocation(int scancode);

class DomInputTranslator {
 public:
  // The window's size in points (touch positions come normalised).
  void setViewSize(int width, int height);
  // The records for one SDL event (none for events without a DOM form).
  std::vector<Json> translate(const SDL_Event& event);

 private:
  Json pointer(const char* type, double x, double y) const;
  Json key(const char* type, const SDL_Event& event) const;
  Json touch(const char* type, const SDL_Event& event);

  int width_ = 1, height_ = 1;
  double x_ = 0, y_ = 0;  // last pointer position
  int buttons_ = 0;
  struct Finger {
    double x = 0, y = 0, pressure = 0;
  };
  std::map<long long, Finger> fingers_;
};

}  // namespace q
