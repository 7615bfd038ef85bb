// Stand-ins for the parts' registration functions while a part has not
// written its own yet (host/sources.cmake looks for each part's file and
// switches its stand-in off once it exists).
#include <memory>

#include "scripting/host/runtime_library.hpp"
#include "scripting/host/script_engine.hpp"

namespace q::scripting {

#ifndef Q_HAVE_CORE_REGISTRATION
void registerCoreLibraries(ScriptRuntime&) {}
#endif
#ifndef Q_HAVE_SCENE_REGISTRATION
void registerSceneLibraries(ScriptRuntime&) {}
#endif
#ifndef Q_HAVE_ITEMS_REGISTRATION
void registerItemLibraries(ScriptRuntime&) {}
std::unique_ptr<ScriptItems> makeScriptItems(ScriptEngine&) { return nullptr; }
#endif

}  // namespace q::scripting
