// The game's variable sets at run time: typed variables keyed
// "{set}#{name}", coerced on write, announced on the EventBus and to scripts.
#pragma once

namespace q::engine {

class Engine;

class Variables {
 public:
  explicit Variables(Engine& engine) : engine_(engine) {}

 private:
  Engine& engine_;
};

}  // namespace q::engine
