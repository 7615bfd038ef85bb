// Synthetic input for Dear ImGui: a queue of steps, one per frame, written
// into ImGuiIO between the platform backend's NewFrame and ImGui::NewFrame
// (so it wins over whatever the backend read). A click is three frames:
// move, press, release, as ImGui needs the hover before the press.
//
// Keys go through io.KeyMap, so the same driver works with the headless
// harness (identity key map) and with the SDL backend (scancodes).
#pragma once
#include <imgui.h>

#include <deque>
#include <set>
#include <string>

namespace q::ui {

class InputDriver {
 public:
  void moveMouse(float x, float y);
  void mouseDown(int button = 0);
  void mouseUp(int button = 0);
  void click(float x, float y, int button = 0);
  // Key down on one frame, up on the next; mods while it is down.
  void pressKey(ImGuiKey key, bool ctrl = false, bool shift = false);
  void keyDown(ImGuiKey key);
  void keyUp(ImGuiKey key);
  void setModifiers(bool ctrl, bool shift, bool alt);
  void typeText(std::string utf8);
  void idle(int frames = 1);

  bool done() const { return steps_.empty(); }
  // Consumes the next step and writes the whole input state into io.
  void apply(ImGuiIO& io);

 private:
  struct Step {
    enum Kind { Move, Down, Up, KeyDown, KeyUp, Mods, Text, Idle } kind;
    float x = 0, y = 0;
    int n = 0;
    bool ctrl = false, shift = false, alt = false;
    std::string text;
  };
  std::deque<Step> steps_;
  float x_ = -1, y_ = -1;
  bool buttons_[5] = {};
  std::set<int> keysDown_, keysTouched_;
  bool ctrl_ = false, shift_ = false, alt_ = false;
};

}  // namespace q::ui
