// The "Log" widget: every line the program logs (the game's "[LUA]: " lines
// among them), with level and text filters, clear and copy.
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeLogPanel(StudioContext& ctx);

}  // namespace q::studio
