// The `console` runtime library: script log output. `log` and `debug` print
// the text as it is; `warning` and `error` print it after error-location
// correction at their level; `inspect` logs a value as a table entry.
#pragma once
#include "scripting/host/runtime_library.hpp"

namespace q::scripting {

class ConsoleLib : public RuntimeLibrary {
 public:
  ConsoleLib() : RuntimeLibrary("console") {}
  Functions functions() override;
};

}  // namespace q::scripting
