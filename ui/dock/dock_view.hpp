// Draws a DockContainer with Dear ImGui and feeds it the pointer: one window
// per shown panel (tab strip, full-screen button, the active widget's
// content), splitters that drag, and the drop overlay while a tab is dragged.
// Tabs, splitters and the full-screen button report to the probe under
// "Dock/<panel's first widget name>/..." so scripts can click them.
#pragma once
#include <imgui.h>

#include "ui/dock/dock_manager.hpp"

namespace q::ui::dock {

struct DrawOptions {
  // Opacity of panel contents and tab strips, and under the pointer.
  float alpha = 1.0f;
  float alphaHover = 1.0f;
};

// Lays the container out in the rectangle (window pixels) when it moved or
// resized, then draws it. Call once per frame inside an ImGui frame.
void draw(DockContainer& container, ImVec2 origin, ImVec2 size, const DrawOptions& options = {});

}  // namespace q::ui::dock
