// The "Scene" widget: the scene selector, the toolbar, the search box and
// the scene tree of the chosen scene, kept in step with the ItemRepo's block
// events and the engine's selection. Hosted by the workspace by name
// ("sceneGraph").
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeSceneTreePanel(StudioContext& ctx);

}  // namespace q::studio
