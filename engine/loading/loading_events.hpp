// Events of the item instances and the loading manager on the EventBus.
// Those whose payload is an instance are typed; the manager's own events
// ("loadingManager:updated", "loadingManager:readyForUse",
// "loadingManager:finishedForUse") carry nothing and are emitted by name.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

class ItemInstance;

// Json of an instance for script bridges and debug views: {id, name, type, state}.
Json instanceJson(const ItemInstance* instance);

struct ItemStateChanged {
  static constexpr std::string_view name = "item:stateChanged";
  ItemInstance* item = nullptr;
  Json toJson() const { return {{"item", instanceJson(item)}}; }
};

// New content of an instance is visible.
struct ItemContentUpdated {
  static constexpr std::string_view name = "item:contentUpdated";
  ItemInstance* item = nullptr;
  Json toJson() const { return {{"item", instanceJson(item)}}; }
};

struct ItemReferencesUpdated {
  static constexpr std::string_view name = "item:referencesUpdated";
  std::string id;
  Json toJson() const { return {{"id", id}}; }
};

struct ScriptCodeUpdated {
  static constexpr std::string_view name = "script:codeUpdated";
  std::string id;
  std::string code;
  Json toJson() const { return {{"id", id}, {"code", code}}; }
};

// A project's scene entry changed (`project:sceneLoaded`, `project:sceneActivated`,
// `project:sceneDeactivated`, `project:sceneUnloaded` by name, the scene's
// item id, or the graph id for activation) and the aspect ratio changed.
struct ProjectAspectRatioChanged {
  static constexpr std::string_view name = "project:aspectRatioChanged";
  double aspect = 0;  // 0: not defined
  Json toJson() const { return aspect > 0 ? Json(aspect) : Json(); }
};

using LoadingEvents =
    EventList<ItemStateChanged, ItemContentUpdated, ItemReferencesUpdated, ScriptCodeUpdated, ProjectAspectRatioChanged>;

}  // namespace q::engine
