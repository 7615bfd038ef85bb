// Render options of the editor's view and the enumerations of the frame.
#pragma once
#include "core/json.hpp"

namespace q::engine {

struct RenderOptions {
  bool showWireframe = false;
  bool showGrid = true;
  bool showAxes = true;
  bool showNormals = false;
  bool showHelpers = true;
  bool showBackground = true;

  // Missing values take the defaults above; `backgroundDefault` is the
  // default of `showBackground` (the renderer's setter fills it with false).
  static RenderOptions fromJson(const Json& j, bool backgroundDefault = true);
  Json toJson() const;
  bool operator==(const RenderOptions&) const = default;
};

enum class CameraMode { None = -1, AutomaticUserControllable = 0, MainCamera = 1, Composer = 2, Manual = 3 };
enum class EditorOutputMode { EditorCamera = 0, SceneCamera = 1, Composition = 2 };

// The scene item's `CameraMode` text; AutomaticUserControllable for others.
CameraMode cameraModeFromName(const std::string& name);

}  // namespace q::engine
