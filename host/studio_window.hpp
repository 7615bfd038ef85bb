// The studio's one window: SDL2 + an OpenGL 3.3 core context + Dear ImGui,
// with the app booted inside it. Runs the frame loop until the window closes
// or the requested number of frames has been drawn.
#pragma once
#include "host/options.hpp"

namespace q {

// Returns the process exit code. Start-up failures are reported on stderr.
int runStudioWindow(const HostOptions& options);

}  // namespace q
