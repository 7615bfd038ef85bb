// quillora-player's run: a window (or an offscreen surface), a client
// session on the platform service, an engine, and the frame loop.
#pragma once
#include <functional>
#include <string>

#include "runtime/options.hpp"

namespace q::runtime {

// The process's exit code: 0 played, 1 a failure (one line on stderr),
// 2 a request this build cannot serve.
int runPlayer(const PlayerOptions& options);

// --run-lua: the file's exit code; `fail` prints a one-line reason, answers 1.
int runLuaFile(const PlayerOptions& options, const std::function<int(const std::string&)>& fail);

}  // namespace q::runtime
