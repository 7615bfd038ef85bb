// events.*: script listeners recorded on the ScriptEngine's listener table
// under the calling instance, and events handed to the embedding
// application.
#include <stdexcept>

#include "engine/engine.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/libs/core_libs.hpp"

namespace q::scripting {
namespace {

int listenerIdOf(const Json& payload) {
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_integer())
    throw std::invalid_argument("'id' must be an integer");
  return payload["id"].get<int>();
}

class EventsLib : public RuntimeLibrary {
 public:
  EventsLib() : RuntimeLibrary("events") {}

  Functions functions() override {
    return {
        // Each answers the calling instance's id, which owns the
        // registration ("" for code run from a global hook), so that the
        // Lua side can keep its listeners per owner as the engine does.
        {"on", [](CallContext& c) -> LibAnswer {
           listen(c, false);
           return c.scriptId;
         }},
        {"once", [](CallContext& c) -> LibAnswer {
           listen(c, true);
           return c.scriptId;
         }},
        {"off", [](CallContext& c) -> LibAnswer {
           const std::string type = corelib::requireText(c.payload, "eventtype");
           c.scriptEngine().removeEventListener(type, c.scriptId);
           // The library's own listeners (keys, pointer) belong to no
           // instance; an off() from a global hook must not drop them.
           const Json keep = c.payload.value("keep", Json::array());
           if (keep.is_array())
             for (const Json& id : keep)
               if (id.is_number_integer()) c.scriptEngine().addEventListener(type, id.get<int>(), false, "");
           return c.scriptId;
         }},
        {"emitExternal", [](CallContext& c) -> LibAnswer {
           c.engine().emitExternalEvent(corelib::requireText(c.payload, "type"), c.payload.value("value", Json()));
           return {};
         }},
    };
  }

 private:
  static void listen(CallContext& c, bool once) {
    const std::string type = corelib::requireText(c.payload, "eventtype");
    c.scriptEngine().addEventListener(type, listenerIdOf(c.payload), once, c.scriptId);
  }
};

}  // namespace

std::unique_ptr<RuntimeLibrary> makeEventsLib() { return std::make_unique<EventsLib>(); }

}  // namespace q::scripting
