#include "studio/studio_context.hpp"

namespace q::studio {

const std::vector<StudioWidgetDef>& studioWidgetTable() {
  static const std::vector<StudioWidgetDef> table = {
      {"renderer", "Renderer", "The controls over the 3D view: output, transform mode, view toggles and snapping."},
      {"inspector", "Inspector", "The fields of the selected nodes or of the edited item."},
      {"code", "Code", "The code editor for scripts and shaders."},
      {"log", "Log", "The log of the editor and of the playing game."},
      {"cache", "Cache", "The local cache of items and files."},
      {"resources", "Resources", "The loading state of the game's resources."},
      {"variables", "Variables", "The variables of the running scripts."},
      {"project", "Project", "The project tree of the game's assets."},
      {"help", "Help", "The help page."},
      {"jobs", "Jobs", "The server jobs of this game."},
      {"composition", "Composition", "The composition designer."},
      {"maps", "Maps", "The map editor."},
      {"assetStore", "Asset Store", "A browser of public assets."},
      {"profiler", "Profiler", "The frame profiler's graph."},
      {"preview", "Preview", "A preview of the selected item."},
      {"sceneGraph", "Scene", "The scene graph tree."},
  };
  return table;
}

const StudioWidgetDef* findStudioWidget(const std::string& name) {
  for (const StudioWidgetDef& d : studioWidgetTable()) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

}  // namespace q::studio
