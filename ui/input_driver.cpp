/*
 * Implements the step queue. The public calls only append steps. apply, called once per frame,
 * pops one step plus any modifier steps ahead of it, updates the mouse, button, key and modifier
 * state the driver remembers, and then writes that whole state into ImGuiIO. Because the state
 * lives in the driver, a held button or key stays down across frames until its Up step arrives.
 * Steps reach the frames in the order they were queued.
 */
#include "ui/input_driver.hpp"

namespace q::ui {

void InputDriver::moveMouse(float x, float y) { steps_.push_back({Step::Move, x, y}); }
void InputDriver::mouseDown(int button) { steps_.push_back({Step::Down, 0, 0, button}); }
void InputDriver::mouseUp(int button) { steps_.push_back({Step::Up, 0, 0, button}); }

// Three separate steps, so the move, the press and the release land on three successive frames.
void InputDriver::click(float x, float y, int button) {
  moveMouse(x, y);
  mouseDown(button);
  mouseUp(button);
}

void InputDriver::keyDown(ImGuiKey key) { steps_.push_back({Step::KeyDown, 0, 0, key}); }
void InputDriver::keyUp(ImGuiKey key) { steps_.push_back({Step::KeyUp, 0, 0, key}); }

void InputDriver::setModifiers(bool ctrl, bool shift, bool alt) {
  Step s{Step::Mods};
  s.ctrl = ctrl;
  s.shift = shift;
  s.alt = alt;
  steps_.push_back(s);
}

// Modifier steps bracket the key but take no frame of their own. Ctrl or shift is on when the key
// goes down and stays on through its release frame, because the closing Mods step is only consumed
// along with the step after it.
void InputDriver::pressKey(ImGuiKey key, bool ctrl, bool shift) {
  if (ctrl || shift) setModifiers(ctrl, shift, false);
  keyDown(key);
  keyUp(key);
  if (ctrl || shift) setModifiers(false, false, false);
}

void InputDriver::typeText(std::string utf8) {
  Step s{Step::Text};
  s.text = std::move(utf8);
  steps_.push_back(std::move(s));
}

// Each idle step uses up one frame and leaves the input state unchanged.
void InputDriver::idle(int frames) {
  for (int i = 0; i < frames; ++i) steps_.push_back({Step::Idle});
}

void InputDriver::apply(ImGuiIO& io) {
  // Modifier changes take no frame of their own; the key after them does.
  while (!steps_.empty() && steps_.front().kind == Step::Mods) {
    ctrl_ = steps_.front().ctrl;
    shift_ = steps_.front().shift;
    alt_ = steps_.front().alt;
    steps_.pop_front();
  }
  if (!steps_.empty()) {
    Step s = std::move(steps_.front());
    steps_.pop_front();
    switch (s.kind) {
      case Step::Move:
        x_ = s.x;
        y_ = s.y;
        break;
      case Step::Down:
        // The button index comes from the step's n and must be 0 to 4, the five slots buttons_
        // holds.
        buttons_[s.n] = true;
        break;
      case Step::Up:
        buttons_[s.n] = false;
        break;
      case Step::KeyDown:
        keysDown_.insert(s.n);
        keysTouched_.insert(s.n);
        break;
      case Step::KeyUp:
        keysDown_.erase(s.n);
        break;
      case Step::Text:
        io.AddInputCharactersUTF8(s.text.c_str());
        break;
      case Step::Mods:
      case Step::Idle:
        break;
    }
  }
  io.MousePos = ImVec2(x_, y_);
  for (int i = 0; i < 5; ++i) io.MouseDown[i] = buttons_[i];
  // Keys seen once keep being written, so a released key is set false in io, while keys never
  // pressed are left as the backend wrote them. io.KeyMap turns each ImGuiKey into a KeysDown
  // slot, and slots out of range are skipped.
  for (int key : keysTouched_) {
    const int index = io.KeyMap[key];
    if (index >= 0 && index < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[index] = keysDown_.count(key) > 0;
  }
  io.KeyCtrl = ctrl_;
  io.KeyShift = shift_;
  io.KeyAlt = alt_;
}

}  // namespace q::ui
