// quillora-player's run: a window (or an offscreen surface), a client
// session on the platform service, an engine, and the frame loop.
#pragma once
#include "runtime/options.hpp"

namespace q::runtime {

// The process's exit code: 0 played, 1 a failure (one line on stderr),
// 2 a request this build cannot serve.
int runPlayer(const PlayerOptions& options);

}  // namespace q::runtime
