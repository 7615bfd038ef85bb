// The libraries of node classes with methods of their own: sgcamera,
// sgmesh, sgribbon, sgscriptedmesh, sgaudio, sgpositionalaudio, sgvehicle,
// sgparticles, sgnavmesh; and physics (queries, pause) and audio (analysis).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scripting/host/runtime_library.hpp"

namespace q::scripting {

class SgLibrary : public RuntimeLibrary {
 public:
  SgLibrary(std::string name, Functions functions);
  Functions functions() override;

 private:
  Functions functions_;
};

std::vector<std::unique_ptr<RuntimeLibrary>> makeNodeLibraries();

}  // namespace q::scripting
