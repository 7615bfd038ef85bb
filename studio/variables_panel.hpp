// The "Variables" widget: while a game plays under the debugger, its
// controls and the views of a stop (locals, upvalues, traceback); below,
// the engine's variables.
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeVariablesPanel(StudioContext& ctx);

}  // namespace q::studio
