// controllers.* (the engine's gamepad snapshots) and pointer.* (the game
// view's pointer lock).
#include "engine/controllers.hpp"
#include "engine/engine.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "core/log.hpp"
#include "scripting/libs/core_libs.hpp"

namespace q::scripting {
namespace {

// A controller by its id text, or by its index when Lua passes a number.
const engine::ControllerSnapshot* findController(const engine::Controllers& controllers, const Json& id) {
  for (const auto& [index, snapshot] : controllers.snapshots()) {
    if (id.is_string() && snapshot.id == id.get<std::string>()) return &snapshot;
    if (id.is_number_integer() && index == id.get<int>()) return &snapshot;
  }
  return nullptr;
}

class ControllersLib : public RuntimeLibrary {
 public:
  ControllersLib() : RuntimeLibrary("controllers") {}

  Functions functions() override {
    return {
        {"getCount", [this](CallContext&) -> LibAnswer {
           return Json(engine().controllers().snapshots().size());
         }},
        {"getList", [this](CallContext&) -> LibAnswer {
           Json list = Json::array();
           for (const auto& [index, snapshot] : engine().controllers().snapshots()) list.push_back(snapshot.id);
           return list;
         }},
        {"getInfo", [this](CallContext& c) -> LibAnswer {
           const Json id = c.payload.is_object() ? c.payload.value("id", Json()) : Json();
           const engine::ControllerSnapshot* s = findController(engine().controllers(), id);
           if (!s) return {};
           Json info = s->toJson();
           return Json{{"id", info["id"]},
                       {"connected", info["connected"]},
                       {"buttons", info["buttons"]},
                       {"axes", info["axes"]},
                       {"mapping", info["mapping"]}};
         }},
    };
  }
};

class PointerLib : public RuntimeLibrary {
 public:
  PointerLib() : RuntimeLibrary("pointer") {}

  Functions functions() override {
    return {
        {"lock", [this](CallContext&) -> LibAnswer {
           if (!engine().player().isPlaying()) {
             log::warn("Pointer lock is only available while the game plays");
             return false;
           }
           engine().renderer().lockPointer(true);
           if (!engine().renderer().isPointerLocked()) log::warn("The pointer could not be locked");
           return engine().renderer().isPointerLocked();
         }},
        {"unlock", [this](CallContext&) -> LibAnswer {
           engine().renderer().unlockPointer();
           return {};
         }},
        {"isLocked", [this](CallContext&) -> LibAnswer { return engine().renderer().isPointerLocked(); }},
    };
  }
};

}  // namespace

std::unique_ptr<RuntimeLibrary> makeControllersLib() { return std::make_unique<ControllersLib>(); }
std::unique_ptr<RuntimeLibrary> makePointerLib() { return std::make_unique<PointerLib>(); }

}  // namespace q::scripting
