// The navigation module the engine loads at start-up ("Recast").
#pragma once
#include "engine/subsystems.hpp"

namespace q::navigation {

class Navigation : public engine::NavigationModule {
 public:
  // Builds a one-triangle probe once per process, so a broken library shows
  // at start-up instead of at the first NavMesh.
  Task<void> init() override;
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

}  // namespace q::navigation
