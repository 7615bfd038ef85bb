// The `tools` runtime library: `inspect` shows a script value in the log as
// a table entry.
#pragma once
#include "scripting/host/runtime_library.hpp"

namespace q::scripting {

class ToolsLib : public RuntimeLibrary {
 public:
  ToolsLib() : RuntimeLibrary("tools") {}
  Functions functions() override;
};

// The log line of an inspected value: "[LUA]: " and its JSON.
std::string inspectLine(const Json& value);

}  // namespace q::scripting
