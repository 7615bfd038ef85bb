// The "Code" widget: the loaded scripts and shaders of the game, and the
// code editor over the chosen one.
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeCodePanel(StudioContext& ctx);

}  // namespace q::studio
