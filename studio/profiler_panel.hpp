// The "Profiler" widget: the frame profile as nested bars and the called
// engine functions, refreshed at the chosen rate.
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeProfilerPanel(StudioContext& ctx);

}  // namespace q::studio
