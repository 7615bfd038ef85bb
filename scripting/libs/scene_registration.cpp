// The scene part's libraries, added to the script runtime at start-up.
#include "scripting/host/script_runtime.hpp"
#include "scripting/libs/item_libs.hpp"
#include "scripting/libs/sceneobject_lib.hpp"
#include "scripting/libs/sg_libs.hpp"

namespace q::scripting {

void registerSceneLibraries(ScriptRuntime& runtime) {
  runtime.add(std::make_unique<SceneObjectLibrary>());
  for (auto& lib : makeNodeLibraries()) runtime.add(std::move(lib));
  for (auto& lib : makeItemLibraries()) runtime.add(std::move(lib));
}

}  // namespace q::scripting
