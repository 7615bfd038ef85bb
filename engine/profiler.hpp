// The frame profiler: one tree of timed tasks per frame while enabled,
// published as `profiler:update`.
#pragma once
#include <string>

namespace q::engine {

class Engine;

class Profiler {
 public:
  explicit Profiler(Engine& engine) : engine_(engine) {}
  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

 private:
  Engine& engine_;
  bool enabled_ = true;
};

}  // namespace q::engine
