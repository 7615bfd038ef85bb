// The keyboard shortcut registry: named key combinations with default keys,
// the user's overrides, and handlers subscribed per focus scope.
//
// A key event reaches the focused scope (the render view, the scene tree,
// the project tree or the code editor) and then the document, as a key
// event bubbles up a page; each scope's handlers fire only for events that
// reached it. Key names are browser key names in lower case with " l" / " r"
// for the left and right modifier keys ("control l", "arrowup", "f6");
// keyName() maps SDL's keys onto them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::engine {

enum class ShortcutTarget { Document, RenderView, SceneTree, ProjectTree, CodeEditor };
const char* shortcutTargetName(ShortcutTarget target);

struct Shortcut {
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::string> defaultKeys;
  std::string displayName;
  bool triggersWhilePlaying = false;
};

// The defaults in definition order.
const std::vector<Shortcut>& defaultShortcuts();

// "(CONTROL L + Z)".
std::string shortcutText(const std::vector<std::string>& keys);

using ShortcutListenerId = std::uint64_t;

class Shortcuts {
 public:
  Shortcuts();

  // Subscribes fn to the shortcut on that scope; 0 (and "Shortcut not
  // found: {name}" logged) for an unknown name. `owner` lets a panel drop
  // all of its subscriptions at once.
  ShortcutListenerId on(const std::string& name, std::function<void()> fn,
                        ShortcutTarget target = ShortcutTarget::Document, bool onKeyUp = false,
                        const void* owner = nullptr);
  // Removes one subscription; false (and the reason logged) when none matched.
  bool off(const std::string& name, ShortcutListenerId id);
  void offOwner(const void* owner);

  const std::vector<Shortcut>& getShortcuts() const { return shortcuts_; }
  // [{name, keys}]: re-assigns keys by name; unknown names and malformed
  // entries are ignored.
  void setShortcuts(const Json& list);
  // [{name, keys}] of the shortcuts whose keys differ from their defaults.
  Json overrides() const;
  void resetToDefaults();
  const Shortcut* getShortcutByName(const std::string& name) const;
  // The text form of its keys; empty for an unknown name.
  std::string getKeyCombo(const std::string& name) const;
  // Every shortcut all of whose keys are held (other held keys do not matter).
  std::vector<const Shortcut*> findShortcutForActiveKeys() const;
  const std::set<std::string>& activeKeys() const { return activeKeys_; }

  // ---- key events (from the window)
  // The key went down (repeat: auto-repeat, ignored) with the keyboard
  // focus in `focus`: that scope's handlers fire, then the document's.
  void keyDown(const std::string& key, ShortcutTarget focus, bool repeat = false);
  void keyUp(const std::string& key, ShortcutTarget focus);
  // Held keys are forgotten 50 ms after the window loses the focus, unless
  // it comes back first; tick() applies the delay.
  void focusLost(double nowMs);
  void focusGained();
  void tick(double nowMs);
  // Whether the game plays (shortcuts not marked for playing are skipped).
  void setPlaying(std::function<bool()> playing) { playing_ = std::move(playing); }

  // Records a combination: the listener gets each key pressed and, once no
  // key is held any more, one call without a key; then grabbing stops.
  void grabShortcut(std::function<void(std::optional<std::string> key)> listener);
  bool grabbing() const { return static_cast<bool>(grab_); }

 private:
  struct Listener {
    ShortcutListenerId id;
    std::function<void()> fn;
    ShortcutTarget target;
    bool onKeyUp;
    const void* owner;
  };
  void fire(const std::vector<std::string>& names, ShortcutTarget target, bool keyUp);

  std::vector<Shortcut> shortcuts_;
  std::vector<std::pair<std::string, std::vector<Listener>>> listeners_;  // by shortcut name
  std::set<std::string> activeKeys_;
  ShortcutListenerId nextId_ = 1;
  std::function<bool()> playing_;
  std::function<void(std::optional<std::string>)> grab_;
  std::optional<double> forgetAt_;
};

// The browser key name of an SDL key (SDL_Keycode, SDL_Keymod as ints);
// empty for keys without one.
std::string keyName(int sdlKeycode, int sdlMod);

}  // namespace q::engine
