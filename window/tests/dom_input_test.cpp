// SDL events turned into DOM-shaped records: key and code names, buttons,
// the click that a release completes, wheel direction, leaving the window
// and touches.
#include <SDL.h>
#include <gtest/gtest.h>

#include "window/dom_input.hpp"

namespace q {
namespace {

// Builds a bare key event with only the fields the translator reads for keys; everything else
// stays zeroed.
SDL_Event keyEvent(Uint32 type, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = KMOD_NONE, Uint8 repeat = 0) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat;
  return e;
}

// Builds a mouse button event; clicks is SDL's click count, which the translator uses to decide
// whether a release also completes a double click.
SDL_Event buttonEvent(Uint32 type, Uint8 button, int x, int y, Uint8 clicks = 1) {
  SDL_Event e{};
  e.type = type;
  e.button.button = button;
  e.button.x = x;
  e.button.y = y;
  e.button.clicks = clicks;
  return e;
}

// Each case pairs an SDL key and modifier state with the expected DOM key, code and location:
// shift or caps lock upper-cases letters, shift turns "=" into "+", left and right modifiers give
// locations 1 and 2, and keypad keys give 3.
TEST(DomInput, KeysCarryDomKeyCodeAndLocation) {
  struct Case {
    SDL_Scancode sc;
    SDL_Keycode sym;
    Uint16 mod;
    const char* key;
    const char* code;
    int location;
  };
  const Case cases[] = {
      {SDL_SCANCODE_A, SDLK_a, KMOD_NONE, "a", "KeyA", 0},
      {SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, "A", "KeyA", 0},
      {SDL_SCANCODE_A, SDLK_a, KMOD_CAPS, "A", "KeyA", 0},
      {SDL_SCANCODE_EQUALS, SDLK_EQUALS, KMOD_LSHIFT, "+", "Equal", 0},
      {SDL_SCANCODE_1, SDLK_1, KMOD_NONE, "1", "Digit1", 0},
      {SDL_SCANCODE_SPACE, SDLK_SPACE, KMOD_NONE, " ", "Space", 0},
      {SDL_SCANCODE_UP, SDLK_UP, KMOD_NONE, "ArrowUp", "ArrowUp", 0},
      {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT, "Shift", "ShiftLeft", 1},
      {SDL_SCANCODE_RCTRL, SDLK_RCTRL, KMOD_RCTRL, "Control", "ControlRight", 2},
      {SDL_SCANCODE_KP_7, SDLK_KP_7, KMOD_NONE, "7", "Numpad7", 3},
      {SDL_SCANCODE_F5, SDLK_F5, KMOD_NONE, "F5", "F5", 0},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE, "Enter", "Enter", 0},
  };
  // One translator serves every case, so no key case may depend on state left by an earlier one.
  DomInputTranslator t;
  for (const auto& c : cases) {
    auto out = t.translate(keyEvent(SDL_KEYDOWN, c.sc, c.sym, c.mod));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["type"], "keydown");
    EXPECT_EQ(out[0]["key"], c.key) << c.code;
    EXPECT_EQ(out[0]["code"], c.code);
    EXPECT_EQ(out[0]["location"], c.location) << c.code;
  }
  // A release with left Ctrl held gives a keyup whose ctrlKey flag is set.
  auto up = t.translate(keyEvent(SDL_KEYUP, SDL_SCANCODE_W, SDLK_w, KMOD_LCTRL, 0));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["type"], "keyup");
  EXPECT_EQ(up[0]["ctrlKey"], true);
  // A nonzero SDL repeat count on a keydown becomes repeat true.
  auto repeated = t.translate(keyEvent(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w, KMOD_NONE, 1));
  EXPECT_EQ(repeated[0]["repeat"], true);
}

// SDL numbers right as 3 and middle as 2, while the DOM button field uses 2 and 1; the buttons
// field is a held-button mask in which right is 2 and middle is 4.
TEST(DomInput, ButtonsFollowDomNumberingAndAReleaseCompletesAClick) {
  DomInputTranslator t;
  auto down = t.translate(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 10, 20));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["type"], "pointerdown");
  EXPECT_EQ(down[0]["button"], 2);
  EXPECT_EQ(down[0]["buttons"], 2);
  EXPECT_EQ(down[0]["x"], 10);
  EXPECT_EQ(down[0]["y"], 20);

  SDL_Event move{};
  move.type = SDL_MOUSEMOTION;
  move.motion.x = 12;
  move.motion.y = 21;
  move.motion.xrel = 2;
  move.motion.yrel = 1;
  auto moved = t.translate(move);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["type"], "pointermove");
  // The right button is still held, so the move reports buttons 2; movementX is taken from SDL's
  // relative motion.
  EXPECT_EQ(moved[0]["buttons"], 2);
  EXPECT_EQ(moved[0]["movementX"], 2);

  // A release with clicks set to 2 yields three records in order: pointerup, pointerclick and
  // pointerdoubleclick.
  auto up = t.translate(buttonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 12, 21, 2));
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0]["type"], "pointerup");
  // No button is held after the release, so the mask is 0.
  EXPECT_EQ(up[0]["buttons"], 0);
  EXPECT_EQ(up[1]["type"], "pointerclick");
  EXPECT_EQ(up[2]["type"], "pointerdoubleclick");
  EXPECT_EQ(up[2]["button"], 2);

  auto middle = t.translate(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 0, 0));
  EXPECT_EQ(middle[0]["button"], 1);
  EXPECT_EQ(middle[0]["buttons"], 4);
}

TEST(DomInput, WheelLeaveAndTouches) {
  DomInputTranslator t;
  // Touch positions arrive normalised to 0..1 and are scaled by this view size.
  t.setViewSize(200, 100);
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = 1;  // away from the user
  auto w = t.translate(wheel);
  ASSERT_EQ(w.size(), 1u);
  // A positive SDL wheel y must become a negative deltaY in pixel mode 0.
  EXPECT_LT(w[0]["deltaY"].get<double>(), 0);
  EXPECT_EQ(w[0]["deltaMode"], 0);

  SDL_Event leave{};
  leave.type = SDL_WINDOWEVENT;
  leave.window.event = SDL_WINDOWEVENT_LEAVE;
  auto l = t.translate(leave);
  // Leaving the window yields pointerout followed by pointerleave.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["type"], "pointerout");
  EXPECT_EQ(l[1]["type"], "pointerleave");

  SDL_Event finger{};
  finger.type = SDL_FINGERDOWN;
  finger.tfinger.fingerId = 7;
  finger.tfinger.x = 0.5f;
  finger.tfinger.y = 0.25f;
  finger.tfinger.pressure = 1;
  auto start = t.translate(finger);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["type"], "touchstart");
  EXPECT_EQ(start[0]["touches"].size(), 1u);
  // 0.5 times the width 200 gives x 100; 0.25 times the height 100 gives y 25.
  EXPECT_EQ(start[0]["changedTouches"][0]["x"], 100);
  EXPECT_EQ(start[0]["changedTouches"][0]["y"], 25);
  finger.type = SDL_FINGERUP;
  auto end = t.translate(finger);
  EXPECT_EQ(end[0]["type"], "touchend");
  // After the finger lifts no touches remain, yet changedTouches still names finger 7.
  EXPECT_TRUE(end[0]["touches"].empty());
  EXPECT_EQ(end[0]["changedTouches"][0]["identifier"], 7);

  SDL_Event other{};
  other.type = SDL_QUIT;
  // Event types the translator does not handle yield an empty list.
  EXPECT_TRUE(t.translate(other).empty());
}

}  // namespace
}  // namespace q
