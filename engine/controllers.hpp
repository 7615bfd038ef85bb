// Game controller state through SDL: one snapshot per connected gamepad,
// refreshed every played frame. The table logic (connect, disconnect,
// update) is plain; `poll()` and the device calls read SDL's game
// controller API when the host has initialised it.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::engine {

class Engine;

struct ControllerButton {
  bool pressed = false, touched = false;
  double value = 0;
};

struct ControllerSnapshot {
  int index = 0;
  std::string id;
  double timestamp = 0;
  std::vector<double> axes;
  std::vector<ControllerButton> buttons;
  bool connected = true;
  std::string mapping;  // "standard" for a known layout
  Json toJson() const;
};

class Controllers {
 public:
  explicit Controllers(Engine& engine) : engine_(engine) {}
  ~Controllers();
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  // The table: a snapshot per index. A connection with an index in use
  // replaces it; a disconnection of an unknown index does nothing.
  void connected(ControllerSnapshot snapshot);
  void disconnected(int index);
  void update(int index, std::vector<double> axes, std::vector<ControllerButton> buttons, double timestamp);
  const std::map<int, ControllerSnapshot>& snapshots() const { return table_; }
  Json toJson() const;

  // SDL devices: the host forwards SDL_CONTROLLERDEVICEADDED (device index)
  // and SDL_CONTROLLERDEVICEREMOVED (instance id).
  void deviceAdded(int deviceIndex);
  void deviceRemoved(int instanceId);
  // Refreshes every open device's snapshot (once a played frame).
  void poll();
  void dispose();

 private:
  Engine& engine_;
  std::map<int, ControllerSnapshot> table_;
  std::map<int, void*> devices_;  // instance id -> SDL_GameController*
};

}  // namespace q::engine
