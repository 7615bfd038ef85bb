/*
 * Tracks game controllers opened through SDL and exposes their state in a standard gamepad layout.
 * deviceAdded opens a pad and keeps its handle in devices_ under the joystick instance id.
 * connected() stores the snapshot in table_ and announces it on the event bus and to scripts.
 * poll() refreshes the axes and buttons of every open pad, and deviceRemoved closes the handle and
 * goes through disconnected(). devices_ and table_ use the same instance id as key.
 */
#include "engine/controllers.hpp"

#include <SDL.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

// SDL's buttons in the order of the standard gamepad layout scripts know
// (A, B, X, Y, shoulders, triggers, back, start, sticks, d-pad, guide);
// -1 marks the two triggers, which SDL reports as axes.
constexpr int kStandardButtons[] = {
    SDL_CONTROLLER_BUTTON_A,          SDL_CONTROLLER_BUTTON_B,         SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,          SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    -1,                               -2,                              SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    SDL_CONTROLLER_BUTTON_DPAD_UP,    SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_GUIDE};

// Separate divisors map both extremes exactly: -32768 gives -1.0 and 32767 gives 1.0. Triggers,
// which SDL reports from 0 upward, land in 0..1.
double axisValue(Sint16 v) { return v < 0 ? v / 32768.0 : v / 32767.0; }

// Does nothing when no script engine is attached.
void pushScriptEvent(Engine& engine, const char* type, const std::string& id) {
  if (auto* host = engine.scriptEngine()) {
    Json ev = Json::object();
    ev["type"] = type;
    ev["id"] = id;
    host->pushEvent(ev);
  }
}

}  // namespace

Json ControllerSnapshot::toJson() const {
  Json j = Json::object();
  j["index"] = index;
  j["id"] = id;
  j["timestamp"] = timestamp;
  j["axes"] = axes;
  Json b = Json::array();
  for (const auto& btn : buttons) {
    Json e = Json::object();
    e["pressed"] = btn.pressed;
    e["touched"] = btn.touched;
    e["value"] = btn.value;
    b.push_back(std::move(e));
  }
  j["buttons"] = std::move(b);
  j["connected"] = connected;
  j["mapping"] = mapping;
  return j;
}

Controllers::~Controllers() { dispose(); }

// index and id are copied before the snapshot is moved into table_. The table is updated before
// the events go out, so listeners already see the new controller.
void Controllers::connected(ControllerSnapshot snapshot) {
  snapshot.connected = true;
  const int index = snapshot.index;
  const std::string id = snapshot.id;
  table_[index] = std::move(snapshot);
  engine_.eventBus().emit(ControllerConnected{index, id});
  pushScriptEvent(engine_, "controllerConnected", id);
}

// Unknown indexes are ignored, so a repeated removal sends no second event.
void Controllers::disconnected(int index) {
  auto it = table_.find(index);
  if (it == table_.end()) return;
  const std::string id = it->second.id;
  table_.erase(it);
  engine_.eventBus().emit(ControllerDisconnected{index, id});
  pushScriptEvent(engine_, "controllerDisconnected", id);
}

// Updates for controllers not in table_ are ignored.
void Controllers::update(int index, std::vector<double> axes, std::vector<ControllerButton> buttons,
                         double timestamp) {
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.axes = std::move(axes);
  it->second.buttons = std::move(buttons);
  it->second.timestamp = timestamp;
}

Json Controllers::toJson() const {
  Json out = Json::array();
  for (const auto& [i, s] : table_) out.push_back(s.toJson());
  return out;
}

// An add for an instance that is already open closes the new handle and sends nothing. Polling at
// once fills in axes and buttons, which would otherwise stay empty until the next poll.
void Controllers::deviceAdded(int deviceIndex) {
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) || !SDL_IsGameController(deviceIndex)) return;
  SDL_GameController* pad = SDL_GameControllerOpen(deviceIndex);
  if (!pad) {
    log::warn(std::string("Could not open game controller: ") + SDL_GetError());
    return;
  }
  int instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
  if (devices_.count(instance)) {
    SDL_GameControllerClose(pad);
    return;
  }
  devices_[instance] = pad;
  ControllerSnapshot s;
  s.index = instance;
  const char* name = SDL_GameControllerName(pad);
  s.id = name ? name : "Unknown controller";
  s.mapping = "standard";
  s.timestamp = engine_.clock().nowMs();
  connected(std::move(s));
  poll();
}

// Looked up by instance id, the key deviceAdded stored, not by device index.
void Controllers::deviceRemoved(int instanceId) {
  auto it = devices_.find(instanceId);
  if (it == devices_.end()) return;
  SDL_GameControllerClose(static_cast<SDL_GameController*>(it->second));
  devices_.erase(it);
  disconnected(instanceId);
}

void Controllers::poll() {
  if (devices_.empty()) return;
  const double now = engine_.clock().nowMs();
  for (const auto& [instance, handle] : devices_) {
    auto* pad = static_cast<SDL_GameController*>(handle);
    std::vector<double> axes{axisValue(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX)),
                             axisValue(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY)),
                             axisValue(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX)),
                             axisValue(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY))};
    std::vector<ControllerButton> buttons;
    // Produces 17 buttons in kStandardButtons order. Negative entries read a trigger axis instead
    // and count as pressed past 0.1 of its travel; touched simply mirrors pressed.
    for (int b : kStandardButtons) {
      ControllerButton btn;
      if (b < 0) {
        auto axis = b == -1 ? SDL_CONTROLLER_AXIS_TRIGGERLEFT : SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        btn.value = axisValue(SDL_GameControllerGetAxis(pad, axis));
        btn.pressed = btn.value > 0.1;
      } else {
        btn.pressed = SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b)) != 0;
        btn.value = btn.pressed ? 1 : 0;
      }
      btn.touched = btn.pressed;
      buttons.push_back(btn);
    }
    update(instance, std::move(axes), std::move(buttons), now);
  }
}

// Closes every handle and empties both tables without sending disconnect events. Calling it again
// finds nothing to close.
void Controllers::dispose() {
  for (const auto& [instance, handle] : devices_) SDL_GameControllerClose(static_cast<SDL_GameController*>(handle));
  devices_.clear();
  table_.clear();
}

}  // namespace q::engine
