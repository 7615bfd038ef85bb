// The script-items layer the host plugs in at start-up (it adds no runtime
// library of its own).
#include "scripting/items/game_scripts.hpp"

namespace q::scripting {

void registerItemLibraries(ScriptRuntime&) {}

std::unique_ptr<ScriptItems> makeScriptItems(ScriptEngine& scriptEngine) {
  return std::make_unique<GameScripts>(scriptEngine);
}

}  // namespace q::scripting
