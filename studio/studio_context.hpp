// What every widget of the studio gets, and how the panels of the other
// parts are hosted.
//
// The workspace (StudioView) owns one StudioContext per open game; it
// outlives every panel, so a panel may keep a reference. `engine` is null
// until the game's engine is ready and again once the studio closes, so
// panels read it every frame.
//
// Hosting: the dock lays out the widgets of `studioWidgetTable()` by name.
// A part that provides a panel gives the workspace a factory:
//   studio/scene_tree_panel.hpp: std::unique_ptr<StudioPanel> makeSceneTreePanel(StudioContext&);
//   studio/properties_panel.hpp:  std::unique_ptr<StudioPanel> makeInspectorPanel(StudioContext&);
// (hosted as "sceneGraph"/"Scene" and "inspector"/"Inspector"); widgets
// without a panel yet show what they will hold.
//
// Probe paths: the workspace pushes ui::PathScope("Studio") and then the
// widget's name, so the kit widgets of a panel report
// "Studio/sceneGraph/...", "Studio/inspector/...".
#pragma once
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace q {
class App;
class EventBus;
namespace session {
class ClientSession;
}
namespace engine {
class Engine;
class Shortcuts;
namespace undo {
class UndoManager;
}
enum class ShortcutTarget;
}  // namespace engine
}  // namespace q

namespace q::studio {

struct StudioContext {
  App& app;
  session::ClientSession& session;
  EventBus& bus;
  // The studio's shortcut registry (default keys, the user's overrides).
  engine::Shortcuts& shortcuts;
  // The game's item id (the route's id).
  std::string itemId;
  // The game's engine once ready; null before and after.
  engine::Engine* engine = nullptr;
  // The engine's undo manager (the ItemRepo's); null while `engine` is.
  engine::undo::UndoManager* undo = nullptr;

  // ---- state the toolbar shows
  bool playing = false;
  bool paused = false;

  // ---- what panels may ask of the workspace
  // The ids of the selected scene nodes (blocks), in selection order.
  std::function<std::vector<std::string>()> selectedNodeIds;
  // Selects these nodes (empty: none); emits `sgitem:selected`.
  std::function<void(std::vector<std::string> ids)> selectNodes;
  // A notice (toast) and an error text (the store's setError).
  std::function<void(std::string text)> message;
  std::function<void(std::string text)> error;
  // Shows the widget's tab (by widget name), as link jumps do.
  std::function<void(const std::string& widgetName)> activateWidget;
  // A panel that has the keyboard focus tells which scope it is
  // (SceneTree, ProjectTree, CodeEditor), once per frame while it has it;
  // key events then reach that scope's shortcut handlers and the document's.
  std::function<void(engine::ShortcutTarget scope)> claimKeyboardScope;
};

// A widget's content. draw() runs inside the widget's content rectangle
// (screen pixels) with an ImGui window current that clips to it.
class StudioPanel {
 public:
  virtual ~StudioPanel() = default;
  virtual void draw(ImVec2 origin, ImVec2 size) = 0;
  // The game's engine is ready (also after a reload of the game).
  virtual void engineReady(engine::Engine&) {}
  // The engine is about to shut down; drop every pointer into it.
  virtual void engineGone() {}
};

// The studio's widgets in table order: layout name and tab title.
struct StudioWidgetDef {
  const char* name;
  const char* title;
  // What the widget will hold, shown while its panel does not exist yet.
  const char* pending;
};
const std::vector<StudioWidgetDef>& studioWidgetTable();
const StudioWidgetDef* findStudioWidget(const std::string& name);

}  // namespace q::studio
