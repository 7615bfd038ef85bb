// Game controller state through SDL: one snapshot per connected gamepad,
// refreshed every played frame.
#pragma once

namespace q::engine {

class Engine;

class Controllers {
 public:
  explicit Controllers(Engine& engine) : engine_(engine) {}

 private:
  Engine& engine_;
};

}  // namespace q::engine
