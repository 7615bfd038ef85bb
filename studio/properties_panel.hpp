// The "Inspector" widget: the active item selector with its history, the
// item stack as tabs, and the fields of the selected scene nodes (several
// at once through shared proxies) or of the chosen item. Hosted by the
// workspace by name ("inspector").
#pragma once
#include <memory>

#include "studio/studio_context.hpp"

namespace q::studio {

std::unique_ptr<StudioPanel> makeInspectorPanel(StudioContext& ctx);

}  // namespace q::studio
