#include "scripting/libs/core_libs.hpp"

#include <stdexcept>

#include "scripting/host/script_runtime.hpp"

namespace q::scripting {

std::string corelib::requireText(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string())
    throw std::invalid_argument(std::string("'") + key + "' must be a text");
  return payload[key].get<std::string>();
}

void registerCoreLibraries(ScriptRuntime& runtime) {
  runtime.add(makeEventsLib());
  runtime.add(makeSystemLib());
  runtime.add(makeStorageLib());
  runtime.add(makeVariablesLib());
  runtime.add(makeControllersLib());
  runtime.add(makePointerLib());
}

}  // namespace q::scripting
