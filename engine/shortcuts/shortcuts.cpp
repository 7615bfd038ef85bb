#include "engine/shortcuts/shortcuts.hpp"

#include <SDL.h>

#include <algorithm>
#include <cctype>

#include "core/log.hpp"

namespace q::engine {

namespace {

constexpr double kForgetDelayMs = 50;

Shortcut def(const char* name, std::vector<std::string> keys, const char* text, bool whilePlaying) {
  Shortcut s;
  s.name = name;
  s.keys = keys;
  s.defaultKeys = std::move(keys);
  s.displayName = text;
  s.triggersWhilePlaying = whilePlaying;
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const char* shortcutTargetName(ShortcutTarget target) {
  switch (target) {
    case ShortcutTarget::Document: return "document";
    case ShortcutTarget::RenderView: return "renderView";
    case ShortcutTarget::SceneTree: return "sceneTree";
    case ShortcutTarget::ProjectTree: return "projectTree";
    case ShortcutTarget::CodeEditor: return "codeEditor";
  }
  return "document";
}

const std::vector<Shortcut>& defaultShortcuts() {
  static const std::vector<Shortcut> table = {
      def("TranslationControls", {"q"}, "Translation controls", false),
      def("RotationControls", {"e"}, "Rotation controls", false),
      def("ScalingControls", {"r"}, "Scaling controls", false),
      def("ToggleActiveState", {"alt l", "shift l", "a"}, "Toggle active state", false),
      def("Duplicate", {"control l", "d"}, "Duplicate", true),
      def("Cut", {"control l", "x"}, "Cut", true),
      def("Copy", {"control l", "c"}, "Copy", true),
      def("Paste", {"control l", "v"}, "Paste", true),
      def("Clone", {"control l", "b"}, "Clone", true),
      def("Undo", {"control l", "z"}, "Undo", false),
      def("Redo", {"control l", "y"}, "Redo", false),
      def("PlayStop", {"control l", "p"}, "Play or stop", true),
      def("Rename", {"f2"}, "Rename", true),
      def("TogglePhysicsDebug", {"f6"}, "Toggle physics debug visualization", true),
      def("ToggleStats", {"f6"}, "Toggle stats during playback", true),
      def("Fullscreen", {"f7"}, "Fullscreen", true),
      def("Save", {"control l", "s"}, "Save", false),
      def("SaveAndRefresh", {"control l", "r"}, "Save and browser refresh", false),
      def("TransformControlsPivotMode", {"shift l"}, "Transform Controls: Pivot Mode", false),
      def("TransformControlsPivotModeStatic", {"control l"}, "Transform Controls: Pivot Mode Static", false),
      def("CameraControlsMoveForward", {"w"}, "Camera Controls: Move Forwards", true),
      def("CameraControlsMoveBackward", {"s"}, "Camera Controls: Move Backwards", true),
      def("CameraControlsMoveLeft", {"a"}, "Camera Controls: Move Left", true),
      def("CameraControlsMoveRight", {"d"}, "Camera Controls: Move Right", true),
      def("CameraControlsFastMode", {"shift l"}, "Camera Controls: Fast Mode", true),
      def("CameraControlsSpeedUp", {"+"}, "Camera Controls: SpeedUp", true),
      def("CameraControlsSpeedDown", {"-"}, "Camera Controls: SpeedDown", true),
      def("DebuggerContinue", {"f8"}, "Debugger: Continue", true),
      def("DebuggerStepOver", {"f10"}, "Debugger: Step over", true),
      def("DebuggerStepInto", {"f11"}, "Debugger: Step into", true),
      def("TreeNavigateUp", {"arrowup"}, "Tree: Select node above", true),
      def("TreeNavigateDown", {"arrowdown"}, "Tree: Select node below", true),
      def("TreeNavigateExpand", {"arrowright"}, "Tree: Expand subtree of selected node", true),
      def("TreeNavigateCollapse", {"arrowleft"}, "Tree: Collapse subtree or select parent node", true),
      def("TreeDelete", {"delete"}, "Tree: Delete node", true),
  };
  return table;
}

std::string shortcutText(const std::vector<std::string>& keys) {
  std::string out = "(";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += " + ";
    out += upper(keys[i]);
  }
  return out + ")";
}

Shortcuts::Shortcuts() : shortcuts_(defaultShortcuts()) {}

ShortcutListenerId Shortcuts::on(const std::string& name, std::function<void()> fn, ShortcutTarget target,
                                 bool onKeyUp, const void* owner) {
  if (!getShortcutByName(name)) {
    log::warn("Shortcut not found: " + name);
    return 0;
  }
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& e) { return e.first == name; });
  if (it == listeners_.end()) it = listeners_.insert(listeners_.end(), {name, {}});
  const ShortcutListenerId id = nextId_++;
  it->second.push_back(Listener{id, std::move(fn), target, onKeyUp, owner});
  return id;
}

bool Shortcuts::off(const std::string& name, ShortcutListenerId id) {
  if (!getShortcutByName(name)) {
    log::warn("Shortcut not found: " + name);
    return false;
  }
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& e) { return e.first == name; });
  if (it == listeners_.end() || it->second.empty()) {
    log::warn("No listeners found for shortcut: " + name);
    return false;
  }
  auto& list = it->second;
  auto l = std::find_if(list.begin(), list.end(), [&](const Listener& x) { return x.id == id; });
  if (l == list.end()) {
    log::warn("Could not find a listener for the given function!");
    return false;
  }
  list.erase(l);
  return true;
}

void Shortcuts::offOwner(const void* owner) {
  if (!owner) return;
  for (auto& [name, list] : listeners_) {
    std::erase_if(list, [owner](const Listener& l) { return l.owner == owner; });
  }
}

void Shortcuts::setShortcuts(const Json& list) {
  if (!list.is_array()) return;
  for (const Json& entry : list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    const Json& keys = entry.value("keys", Json());
    if (!keys.is_array() || keys.empty()) continue;
    std::vector<std::string> parsed;
    bool ok = true;
    for (const Json& k : keys) {
      if (!k.is_string() || k.get<std::string>().empty()) {
        ok = false;
        break;
      }
      parsed.push_back(k.get<std::string>());
    }
    if (!ok) continue;
    for (Shortcut& s : shortcuts_) {
      if (s.name == entry["name"].get<std::string>()) s.keys = parsed;
    }
  }
}

Json Shortcuts::overrides() const {
  Json out = Json::array();
  for (const Shortcut& s : shortcuts_) {
    if (s.keys != s.defaultKeys) out.push_back({{"name", s.name}, {"keys", s.keys}});
  }
  return out;
}

void Shortcuts::resetToDefaults() {
  for (Shortcut& s : shortcuts_) s.keys = s.defaultKeys;
}

const Shortcut* Shortcuts::getShortcutByName(const std::string& name) const {
  for (const Shortcut& s : shortcuts_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string Shortcuts::getKeyCombo(const std::string& name) const {
  const Shortcut* s = getShortcutByName(name);
  return s ? shortcutText(s->keys) : std::string();
}

std::vector<const Shortcut*> Shortcuts::findShortcutForActiveKeys() const {
  std::vector<const Shortcut*> out;
  for (const Shortcut& s : shortcuts_) {
    if (s.keys.empty()) continue;
    bool all = std::all_of(s.keys.begin(), s.keys.end(), [&](const std::string& k) { return activeKeys_.count(k) > 0; });
    if (all) out.push_back(&s);
  }
  return out;
}

void Shortcuts::fire(const std::vector<std::string>& names, ShortcutTarget target, bool keyUp) {
  // Copies: a handler may subscribe or unsubscribe while we run.
  std::vector<std::function<void()>> calls;
  for (const std::string& name : names) {
    for (const auto& [n, list] : listeners_) {
      if (n != name) continue;
      for (const Listener& l : list) {
        if (l.target == target && l.onKeyUp == keyUp) calls.push_back(l.fn);
      }
    }
  }
  for (auto& fn : calls) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(std::string("Shortcut handler failed: ") + e.what());
    }
  }
}

void Shortcuts::keyDown(const std::string& key, ShortcutTarget focus, bool repeat) {
  if (repeat || key.empty()) return;
  forgetAt_.reset();
  activeKeys_.insert(key);
  const bool playing = playing_ && playing_();
  std::vector<std::string> names;
  for (const Shortcut* s : findShortcutForActiveKeys()) {
    if (playing && !s->triggersWhilePlaying) continue;
    names.push_back(s->name);
  }
  // The focused scope first, then the document the event bubbles up to.
  fire(names, focus, false);
  if (focus != ShortcutTarget::Document) fire(names, ShortcutTarget::Document, false);
  if (grab_) grab_(key);
}

void Shortcuts::keyUp(const std::string& key, ShortcutTarget focus) {
  if (key.empty()) return;
  activeKeys_.erase(key);
  std::vector<std::string> names;
  for (const Shortcut& s : shortcuts_) {
    if (s.keys.size() == 1 && s.keys[0] == key) names.push_back(s.name);
  }
  fire(names, focus, true);
  if (focus != ShortcutTarget::Document) fire(names, ShortcutTarget::Document, true);
  if (grab_ && activeKeys_.empty()) {
    auto listener = std::move(grab_);
    grab_ = nullptr;
    listener(std::nullopt);
  }
}

void Shortcuts::focusLost(double nowMs) { forgetAt_ = nowMs + kForgetDelayMs; }

void Shortcuts::focusGained() { forgetAt_.reset(); }

void Shortcuts::tick(double nowMs) {
  if (forgetAt_ && nowMs >= *forgetAt_) {
    activeKeys_.clear();
    forgetAt_.reset();
  }
}

void Shortcuts::grabShortcut(std::function<void(std::optional<std::string>)> listener) { grab_ = std::move(listener); }

std::string keyName(int sdlKeycode, int sdlMod) {
  const SDL_Keycode k = static_cast<SDL_Keycode>(sdlKeycode);
  switch (k) {
    case SDLK_LCTRL: return "control l";
    case SDLK_RCTRL: return "control r";
    case SDLK_LSHIFT: return "shift l";
    case SDLK_RSHIFT: return "shift r";
    case SDLK_LALT: return "alt l";
    case SDLK_RALT: return "alt r";
    case SDLK_LGUI: return "meta l";
    case SDLK_RGUI: return "meta r";
    case SDLK_UP: return "arrowup";
    case SDLK_DOWN: return "arrowdown";
    case SDLK_LEFT: return "arrowleft";
    case SDLK_RIGHT: return "arrowright";
    case SDLK_DELETE: return "delete";
    case SDLK_BACKSPACE: return "backspace";
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return "enter";
    case SDLK_ESCAPE: return "escape";
    case SDLK_TAB: return "tab";
    case SDLK_SPACE: return " ";
    case SDLK_HOME: return "home";
    case SDLK_END: return "end";
    case SDLK_PAGEUP: return "pageup";
    case SDLK_PAGEDOWN: return "pagedown";
    case SDLK_INSERT: return "insert";
    case SDLK_KP_PLUS:
    case SDLK_PLUS: return "+";
    case SDLK_KP_MINUS:
    case SDLK_MINUS: return (sdlMod & KMOD_SHIFT) && k == SDLK_MINUS ? "_" : "-";
    // "+" is Shift and "=" on most layouts; the browser reports the "+".
    case SDLK_EQUALS: return (sdlMod & KMOD_SHIFT) ? "+" : "=";
    default: break;
  }
  if (k >= SDLK_F1 && k <= SDLK_F12) return "f" + std::to_string(k - SDLK_F1 + 1);
  if (k >= 'a' && k <= 'z') return std::string(1, static_cast<char>(k));
  if (k >= '0' && k <= '9') return std::string(1, static_cast<char>(k));
  if (k > 32 && k < 127) return std::string(1, static_cast<char>(k));
  return {};
}

}  // namespace q::engine
