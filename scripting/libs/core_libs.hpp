// The runtime libraries behind the core Lua modules; registered together
// by registerCoreLibraries.
#pragma once
#include <memory>
#include <string>

#include "core/json.hpp"
#include "scripting/host/runtime_library.hpp"

namespace q::scripting {

std::unique_ptr<RuntimeLibrary> makeEventsLib();
std::unique_ptr<RuntimeLibrary> makeSystemLib();
std::unique_ptr<RuntimeLibrary> makeStorageLib();
std::unique_ptr<RuntimeLibrary> makeVariablesLib();
std::unique_ptr<RuntimeLibrary> makeControllersLib();
std::unique_ptr<RuntimeLibrary> makePointerLib();

namespace corelib {
// payload[key] as a text; throws std::invalid_argument naming the key when
// it is missing or of another type.
std::string requireText(const Json& payload, const char* key);
}  // namespace corelib

}  // namespace q::scripting
