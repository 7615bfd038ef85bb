#include "window/dom_input.hpp"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace q {

namespace {

// Scancodes with a DOM code of their own (letters and digits are computed).
constexpr std::pair<SDL_Scancode, const char*> kCodes[] = {
    {SDL_SCANCODE_RETURN, "Enter"},
    {SDL_SCANCODE_ESCAPE, "Escape"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_MINUS, "Minus"},
    {SDL_SCANCODE_EQUALS, "Equal"},
    {SDL_SCANCODE_LEFTBRACKET, "BracketLeft"},
    {SDL_SCANCODE_RIGHTBRACKET, "BracketRight"},
    {SDL_SCANCODE_BACKSLASH, "Backslash"},
    {SDL_SCANCODE_SEMICOLON, "Semicolon"},
    {SDL_SCANCODE_APOSTROPHE, "Quote"},
    {SDL_SCANCODE_GRAVE, "Backquote"},
    {SDL_SCANCODE_COMMA, "Comma"},
    {SDL_SCANCODE_PERIOD, "Period"},
    {SDL_SCANCODE_SLASH, "Slash"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_PRINTSCREEN, "PrintScreen"},
    {SDL_SCANCODE_SCROLLLOCK, "ScrollLock"},
    {SDL_SCANCODE_PAUSE, "Pause"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_DELETE, "Delete"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_RIGHT, "ArrowRight"},
    {SDL_SCANCODE_LEFT, "ArrowLeft"},
    {SDL_SCANCODE_DOWN, "ArrowDown"},
    {SDL_SCANCODE_UP, "ArrowUp"},
    {SDL_SCANCODE_NUMLOCKCLEAR, "NumLock"},
    {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide"},
    {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply"},
    {SDL_SCANCODE_KP_MINUS, "NumpadSubtract"},
    {SDL_SCANCODE_KP_PLUS, "NumpadAdd"},
    {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
    {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal"},
    {SDL_SCANCODE_KP_EQUALS, "NumpadEqual"},
    {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
    {SDL_SCANCODE_APPLICATION, "ContextMenu"},
    {SDL_SCANCODE_LCTRL, "ControlLeft"},
    {SDL_SCANCODE_LSHIFT, "ShiftLeft"},
    {SDL_SCANCODE_LALT, "AltLeft"},
    {SDL_SCANCODE_LGUI, "MetaLeft"},
    {SDL_SCANCODE_RCTRL, "ControlRight"},
    {SDL_SCANCODE_RSHIFT, "ShiftRight"},
    {SDL_SCANCODE_RALT, "AltRight"},
    {SDL_SCANCODE_RGUI, "MetaRight"},
};

// Keycodes whose DOM key is a name rather than the character typed.
constexpr std::pair<SDL_Keycode, const char*> kKeys[] = {
    {SDLK_RETURN, "Enter"},         {SDLK_KP_ENTER, "Enter"},       {SDLK_ESCAPE, "Escape"},
    {SDLK_BACKSPACE, "Backspace"},  {SDLK_TAB, "Tab"},              {SDLK_CAPSLOCK, "CapsLock"},
    {SDLK_PRINTSCREEN, "PrintScreen"}, {SDLK_SCROLLLOCK, "ScrollLock"}, {SDLK_PAUSE, "Pause"},
    {SDLK_INSERT, "Insert"},        {SDLK_HOME, "Home"},            {SDLK_PAGEUP, "PageUp"},
    {SDLK_DELETE, "Delete"},        {SDLK_END, "End"},              {SDLK_PAGEDOWN, "PageDown"},
    {SDLK_RIGHT, "ArrowRight"},     {SDLK_LEFT, "ArrowLeft"},       {SDLK_DOWN, "ArrowDown"},
    {SDLK_UP, "ArrowUp"},           {SDLK_NUMLOCKCLEAR, "NumLock"}, {SDLK_LCTRL, "Control"},
    {SDLK_RCTRL, "Control"},        {SDLK_LSHIFT, "Shift"},         {SDLK_RSHIFT, "Shift"},
    {SDLK_LALT, "Alt"},             {SDLK_RALT, "Alt"},             {SDLK_LGUI, "Meta"},
    {SDLK_RGUI, "Meta"},            {SDLK_APPLICATION, "ContextMenu"}, {SDLK_KP_DIVIDE, "/"},
    {SDLK_KP_MULTIPLY, "*"},        {SDLK_KP_MINUS, "-"},           {SDLK_KP_PLUS, "+"},
    {SDLK_KP_PERIOD, "."},
};

// What shift makes of the unshifted characters on a US layout.
constexpr std::pair<char, char> kShifted[] = {
    {'1', '!'}, {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'}, {'8', '*'},
    {'9', '('}, {'0', ')'}, {'-', '_'}, {'=', '+'}, {'[', '{'}, {']', '}'}, {'\\', '|'}, {';', ':'},
    {'\'', '"'}, {'`', '~'}, {',', '<'}, {'.', '>'}, {'/', '?'},
};

// SDL's button numbers to the DOM's, and to the pressed-button bits.
int domButton(int sdlButton) {
  switch (sdlButton) {
    case SDL_BUTTON_MIDDLE: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return 0;
  }
}
int buttonBit(int domButtonNumber) {
  switch (domButtonNumber) {
    case 0: return 1;
    case 1: return 4;
    case 2: return 2;
    case 3: return 8;
    case 4: return 16;
    default: return 0;
  }
}

}  // namespace

std::string domCode(int scancode) {
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
    return std::string("Key") + static_cast<char>('A' + (scancode - SDL_SCANCODE_A));
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9)
    return std::string("Digit") + static_cast<char>('1' + (scancode - SDL_SCANCODE_1));
  if (scancode == SDL_SCANCODE_0) return "Digit0";
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12)
    return "F" + std::to_string(1 + scancode - SDL_SCANCODE_F1);
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9)
    return "Numpad" + std::to_string(1 + scancode - SDL_SCANCODE_KP_1);
  if (scancode == SDL_SCANCODE_KP_0) return "Numpad0";
  for (const auto& [sc, name] : kCodes)
    if (sc == scancode) return name;
  return {};
}

std::string domKey(int keycode, bool shift) {
  for (const auto& [kc, name] : kKeys)
    if (kc == keycode) return name;
  if (keycode >= SDLK_F1 && keycode <= SDLK_F12) return "F" + std::to_string(1 + keycode - SDLK_F1);
  if (keycode >= SDLK_KP_1 && keycode <= SDLK_KP_9) return std::string(1, static_cast<char>('1' + keycode - SDLK_KP_1));
  if (keycode == SDLK_KP_0) return "0";
  if (keycode == SDLK_SPACE) return " ";
  if (keycode > 32 && keycode < 127) {
    char c = static_cast<char>(keycode);
    if (shift) {
      if (std::isalpha(static_cast<unsigned char>(c))) return std::string(1, static_cast<char>(std::toupper(c)));
      for (const auto& [from, to] : kShifted)
        if (from == c) return std::string(1, to);
    }
    return std::string(1, c);
  }
  return "Unidentified";
}

int domKeyLocation(int scancode) {
  switch (scancode) {
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_LGUI: return 1;
    case SDL_SCANCODE_RCTRL:
    case SDL_SCANCODE_RSHIFT:
    case SDL_SCANCODE_RALT:
    case SDL_SCANCODE_RGUI: return 2;
    default: break;
  }
  if (scancode >= SDL_SCANCODE_KP_DIVIDE && scancode <= SDL_SCANCODE_KP_PERIOD) return 3;
  if (scancode == SDL_SCANCODE_KP_EQUALS) return 3;
  return 0;
}

void DomInputTranslator::setViewSize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
}

Json DomInputTranslator::pointer(const char* type, double x, double y) const {
  Json j = Json::object();
  j["type"] = type;
  j["x"] = x;
  j["y"] = y;
  j["buttons"] = buttons_;
  return j;
}

Json DomInputTranslator::key(const char* type, const SDL_Event& e) const {
  const SDL_Keysym& ks = e.key.keysym;
  const bool shift = (ks.mod & KMOD_SHIFT) != 0;
  Json j = Json::object();
  j["type"] = type;
  j["key"] = domKey(ks.sym, shift != ((ks.mod & KMOD_CAPS) != 0 && ks.sym >= 'a' && ks.sym <= 'z'));
  j["code"] = domCode(ks.scancode);
  j["location"] = domKeyLocation(ks.scancode);
  j["repeat"] = e.key.repeat != 0;
  j["isComposing"] = false;
  j["altKey"] = (ks.mod & KMOD_ALT) != 0;
  j["ctrlKey"] = (ks.mod & KMOD_CTRL) != 0;
  j["metaKey"] = (ks.mod & KMOD_GUI) != 0;
  j["shiftKey"] = shift;
  return j;
}

Json DomInputTranslator::touch(const char* type, const SDL_Event& e) {
  const SDL_TouchFingerEvent& f = e.tfinger;
  const long long id = static_cast<long long>(f.fingerId);
  const Finger now{f.x * width_, f.y * height_, f.pressure};
  auto record = [](long long fid, const Finger& fg) {
    Json t = Json::object();
    t["identifier"] = fid;
    t["x"] = fg.x;
    t["y"] = fg.y;
    t["radiusX"] = 1;
    t["radiusY"] = 1;
    t["rotationAngle"] = 0;
    t["force"] = fg.pressure;
    return t;
  };
  if (e.type == SDL_FINGERUP)
    fingers_.erase(id);
  else
    fingers_[id] = now;
  const SDL_Keymod mod = SDL_GetModState();
  Json j = Json::object();
  j["type"] = type;
  j["altKey"] = (mod & KMOD_ALT) != 0;
  j["metaKey"] = (mod & KMOD_GUI) != 0;
  j["shiftKey"] = (mod & KMOD_SHIFT) != 0;
  j["ctrlKey"] = (mod & KMOD_CTRL) != 0;
  Json all = Json::array();
  for (const auto& [fid, fg] : fingers_) all.push_back(record(fid, fg));
  j["touches"] = std::move(all);
  j["changedTouches"] = Json::array({record(id, now)});
  return j;
}

std::vector<Json> DomInputTranslator::translate(const SDL_Event& e) {
  std::vector<Json> out;
  switch (e.type) {
    case SDL_MOUSEMOTION: {
      if (e.motion.which == SDL_TOUCH_MOUSEID) break;  // the touch events say it
      x_ = e.motion.x;
      y_ = e.motion.y;
      Json j = pointer("pointermove", x_, y_);
      j["movementX"] = e.motion.xrel;
      j["movementY"] = e.motion.yrel;
      out.push_back(std::move(j));
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (e.button.which == SDL_TOUCH_MOUSEID) break;
      const bool down = e.type == SDL_MOUSEBUTTONDOWN;
      const int button = domButton(e.button.button);
      x_ = e.button.x;
      y_ = e.button.y;
      if (down)
        buttons_ |= buttonBit(button);
      else
        buttons_ &= ~buttonBit(button);
      Json j = pointer(down ? "pointerdown" : "pointerup", x_, y_);
      j["button"] = button;
      out.push_back(j);
      if (!down) {
        // A release completes a click; SDL counts the clicks of a series.
        j["type"] = "pointerclick";
        out.push_back(j);
        if (e.button.clicks == 2) {
          j["type"] = "pointerdoubleclick";
          out.push_back(j);
        }
      }
      break;
    }
    case SDL_MOUSEWHEEL: {
      Json j = pointer("wheel", x_, y_);
      // SDL counts notches away from the user as positive; the DOM scrolls
      // down for positive deltaY, in pixels (100 a notch, as browsers do).
      const double dx = e.wheel.x, dy = e.wheel.y;
      const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      j["deltaX"] = dx * 100 * sign;
      j["deltaY"] = -dy * 100 * sign;
      j["deltaZ"] = 0;
      j["deltaMode"] = 0;
      out.push_back(std::move(j));
      break;
    }
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        out.push_back(pointer("pointerout", x_, y_));
        out.push_back(pointer("pointerleave", x_, y_));
      } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        setViewSize(e.window.data1, e.window.data2);
      }
      break;
    case SDL_KEYDOWN: out.push_back(key("keydown", e)); break;
    case SDL_KEYUP: out.push_back(key("keyup", e)); break;
    case SDL_FINGERDOWN: out.push_back(touch("touchstart", e)); break;
    case SDL_FINGERMOTION: out.push_back(touch("touchmove", e)); break;
    case SDL_FINGERUP: out.push_back(touch("touchend", e)); break;
    default: break;
  }
  return out;
}

}  // namespace q
