// Per-game key-value storage for scripts, in SQLite under the data folder.
#pragma once

namespace q::engine {

class ScriptStorage {
 public:
  virtual ~ScriptStorage() = default;
};

}  // namespace q::engine
