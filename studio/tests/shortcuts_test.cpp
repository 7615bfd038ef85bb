// The shortcut registry: matching held keys, focus scopes, playing, focus
// loss, re-assignment and the SDL key names.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/shortcuts/shortcuts.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

using T = ShortcutTarget;

// A registry that records which shortcut fired where.
struct Fixture {
  Shortcuts s;
  bool playing = false;
  std::vector<std::string> fired;
  Fixture() { s.setPlaying([this] { return playing; }); }
  void listen(const std::string& name, T target = T::Document, bool up = false) {
    s.on(name, [this, name, target, up] { fired.push_back(name + "@" + shortcutTargetName(target) + (up ? "^" : "")); },
         target, up);
  }
  void press(const std::vector<std::string>& keys, T focus = T::Document) {
    for (const auto& k : keys) s.keyDown(k, focus);
  }
  void release(const std::vector<std::string>& keys, T focus = T::Document) {
    for (const auto& k : keys) s.keyUp(k, focus);
  }
};

TEST(Shortcuts, PlayingKeepsOnlyShortcutsMarkedForIt) {
  Fixture f;
  f.listen("Undo");
  f.listen("PlayStop");
  f.playing = true;
  f.press({"control l", "z"});
  f.release({"z"});
  f.press({"p"});
  EXPECT_EQ(f.fired, (std::vector<std::string>{"PlayStop@document"}));
  f.release({"p", "control l"});
  f.playing = false;
  f.press({"control l", "z"});
  EXPECT_EQ(f.fired.back(), "Undo@document");
}

TEST(Shortcuts, AScopeHearsOnlyKeysThatReachIt) {
  Fixture f;
  f.listen("TranslationControls", T::RenderView);
  f.listen("TreeDelete", T::SceneTree);
  f.listen("Save", T::Document);
  // The tree has the focus: the render view's "q" stays silent.
  f.press({"q"}, T::SceneTree);
  f.release({"q"}, T::SceneTree);
  EXPECT_TRUE(f.fired.empty());
  f.press({"q"}, T::RenderView);
  f.release({"q"}, T::RenderView);
  f.press({"delete"}, T::SceneTree);
  f.release({"delete"}, T::SceneTree);
  // Keys bubble up to the document from every scope.
  f.press({"control l", "s"}, T::CodeEditor);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"TranslationControls@renderView", "TreeDelete@sceneTree", "Save@document"}));
}

TEST(Shortcuts, ExtraHeldKeysStillMatchAndSharedKeysFireBoth) {
  Fixture f;
  f.listen("Duplicate");
  f.listen("CameraControlsMoveRight");
  f.listen("TogglePhysicsDebug");
  f.listen("ToggleStats");
  f.press({"control l", "d"});
  EXPECT_EQ(f.fired, (std::vector<std::string>{"Duplicate@document", "CameraControlsMoveRight@document"}));
  f.fired.clear();
  f.release({"d", "control l"});
  f.press({"f6"});
  EXPECT_EQ(f.fired, (std::vector<std::string>{"TogglePhysicsDebug@document", "ToggleStats@document"}));
  // Auto-repeats do not fire again.
  f.s.keyDown("f6", T::Document, true);
  EXPECT_EQ(f.fired.size(), 2u);
}

TEST(Shortcuts, KeyUpFiresOnlyForOneKeyShortcutsOfThatKey) {
  Fixture f;
  f.listen("TransformControlsPivotMode", T::Document, true);
  f.listen("Undo", T::Document, true);
  f.press({"control l", "shift l", "z"});
  f.release({"z", "shift l"});
  EXPECT_EQ(f.fired, (std::vector<std::string>{"TransformControlsPivotMode@document^"}));
}

TEST(Shortcuts, HeldKeysAreForgottenFiftyMsAfterFocusLoss) {
  Fixture f;
  f.listen("Undo");
  f.press({"control l"});
  f.s.focusLost(1000);
  f.s.tick(1049);
  EXPECT_EQ(f.s.activeKeys().count("control l"), 1u);
  f.s.tick(1050);
  f.press({"z"});
  EXPECT_TRUE(f.fired.empty());

  // Back within 50 ms: the keys stay held.
  f.release({"z"});
  f.press({"control l"});
  f.s.focusLost(2000);
  f.s.focusGained();
  f.s.tick(3000);
  f.press({"z"});
  EXPECT_EQ(f.fired, (std::vector<std::string>{"Undo@document"}));
}

TEST(Shortcuts, KeysCanBeReassignedAndReset) {
  testing::LogCapture logs;
  Shortcuts s;
  EXPECT_EQ(s.getKeyCombo("Undo"), "(CONTROL L + Z)");
  EXPECT_EQ(s.getKeyCombo("Nope"), "");
  s.setShortcuts(Json::parse(R"([{"name":"Undo","keys":["alt l","u"]},{"name":"Nope","keys":["x"]},
                                 {"name":"Redo","keys":[]},{"name":"Save","keys":[3]},"junk"])"));
  EXPECT_EQ(s.getKeyCombo("Undo"), "(ALT L + U)");
  EXPECT_EQ(s.getKeyCombo("Redo"), "(CONTROL L + Y)");
  EXPECT_EQ(s.getKeyCombo("Save"), "(CONTROL L + S)");
  EXPECT_EQ(s.overrides(), Json::parse(R"([{"name":"Undo","keys":["alt l","u"]}])"));
  s.resetToDefaults();
  EXPECT_EQ(s.getKeyCombo("Undo"), "(CONTROL L + Z)");
  EXPECT_EQ(s.getShortcuts().size(), 35u);

  EXPECT_EQ(s.on("Nope", [] {}), 0u);
  EXPECT_TRUE(logs.contains("Shortcut not found: Nope"));
  EXPECT_FALSE(s.off("Undo", 7));
  EXPECT_TRUE(logs.contains("No listeners found for shortcut: Undo"));
  auto id = s.on("Undo", [] {});
  EXPECT_FALSE(s.off("Undo", id + 1));
  EXPECT_TRUE(logs.contains("Could not find a listener for the given function!"));
  EXPECT_TRUE(s.off("Undo", id));
}

TEST(Shortcuts, GrabbingRecordsKeysUntilAllAreReleased) {
  Shortcuts s;
  std::vector<std::string> got;
  s.grabShortcut([&](std::optional<std::string> key) { got.push_back(key.value_or("<end>")); });
  s.keyDown("control l", T::Document);
  s.keyDown("k", T::Document);
  s.keyUp("k", T::Document);
  EXPECT_TRUE(s.grabbing());
  s.keyUp("control l", T::Document);
  EXPECT_FALSE(s.grabbing());
  EXPECT_EQ(got, (std::vector<std::string>{"control l", "k", "<end>"}));
}

TEST(Shortcuts, SdlKeysGetBrowserKeyNames) {
  struct Case {
    int key, mod;
    const char* name;
  } cases[] = {
      {SDLK_LCTRL, 0, "control l"}, {SDLK_RSHIFT, 0, "shift r"}, {SDLK_LALT, 0, "alt l"},
      {SDLK_z, KMOD_LCTRL, "z"},    {SDLK_a, KMOD_LSHIFT, "a"},   {SDLK_F6, 0, "f6"},
      {SDLK_F11, 0, "f11"},         {SDLK_UP, 0, "arrowup"},      {SDLK_LEFT, 0, "arrowleft"},
      {SDLK_DELETE, 0, "delete"},   {SDLK_EQUALS, KMOD_LSHIFT, "+"}, {SDLK_KP_PLUS, 0, "+"},
      {SDLK_MINUS, 0, "-"},         {SDLK_KP_MINUS, 0, "-"},      {SDLK_CAPSLOCK, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keyName(c.key, c.mod), c.name) << c.name;
}

}  // namespace
}  // namespace q::engine
