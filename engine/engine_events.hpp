// The engine's own events on the EventBus: one struct per event, its name
// the event name, its members the payload. Other engine parts add theirs here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

class SgItem;

struct EngineProjectName {
  static constexpr std::string_view name = "engine:projectName";
  std::string projectName;
  Json toJson() const { return Json(projectName); }
};

struct EngineLoaderReady : NoPayload {
  static constexpr std::string_view name = "engine:loaderReady";
};

struct EngineScriptsChanged : NoPayload {
  static constexpr std::string_view name = "engine:scriptsChanged";
};

struct EngineEnableUserWidgets {
  static constexpr std::string_view name = "engine:enableUserWidgets";
  bool enabled = true;
  Json toJson() const { return Json(enabled); }
};

struct ItemFileContentSaved {
  static constexpr std::string_view name = "item:fileContentSaved";
  std::string itemId;
  int progress = 0, total = 0;
  Json toJson() const { return Json{{"item", itemId}, {"progress", progress}, {"total", total}}; }
};

struct SgItemSelected {
  static constexpr std::string_view name = "sgitem:selected";
  std::vector<std::string> blockIds;
  Json toJson() const { return Json(blockIds); }
};

// A click in the view, picked (from the player's pointer input): the node hit
// (its top-level node; null for empty space) and whether Shift was held.
struct EngineRaycastResult {
  static constexpr std::string_view name = "engine:raycastResult";
  SgItem* node = nullptr;
  bool shiftKey = false;
  Json toJson() const;  // {blockId (or null), shiftKey}
};

// One frame's task tree and the accumulated calls.
struct ProfilerUpdate {
  static constexpr std::string_view name = "profiler:update";
  Json recording;
  Json calls;
  Json toJson() const { return Json{{"recording", recording}, {"calls", calls}}; }
};

// A variable's new value (key "{set}#{name}").
struct VariablesUpdated {
  static constexpr std::string_view name = "variables:updated";
  std::string key, set, variable;
  Json value;
  Json toJson() const { return Json{{"key", key}, {"set", set}, {"name", variable}, {"value", value}}; }
};

struct VariablesAdded {
  static constexpr std::string_view name = "variables:added";
  std::string key;
  Json variable;
  Json toJson() const { return Json{{"key", key}, {"variable", variable}}; }
};

struct VariablesUpdate {
  static constexpr std::string_view name = "variables:update";
  Json variables;
  Json toJson() const { return variables; }
};

struct VariablesCleared : NoPayload {
  static constexpr std::string_view name = "variables:cleared";
};

struct ControllerConnected {
  static constexpr std::string_view name = "controllers:connected";
  int index = 0;
  std::string id;
  Json toJson() const { return Json{{"index", index}, {"id", id}}; }
};

struct ControllerDisconnected {
  static constexpr std::string_view name = "controllers:disconnected";
  int index = 0;
  std::string id;
  Json toJson() const { return Json{{"index", index}, {"id", id}}; }
};

using EngineEvents =
    EventList<EngineProjectName, EngineLoaderReady, EngineScriptsChanged, EngineEnableUserWidgets, ItemFileContentSaved,
              SgItemSelected, EngineRaycastResult, ProfilerUpdate, VariablesUpdated, VariablesAdded, VariablesUpdate, VariablesCleared,
              ControllerConnected, ControllerDisconnected>;

}  // namespace q::engine
