#include "ui/ui_fault.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "ui/kit.hpp"

namespace q::ui {

namespace {

void logRepair(void*, const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  log::warn(std::string("[UI] Frame repaired: ") + buf);
}
}  // namespace

void recoverFrame(const UiFault* fault) {
  if (!ImGui::GetCurrentContext()) return;
  // A window whose stacks did not match when it ended fails that check
  // half-way through End(): its inner clip rectangle is already popped, the
  // window itself is not. Put the rectangle back so the repair's End() runs
  // whole.
  // EndChild() and EndPopup() mark that they are inside End(); a fault
  // thrown from there leaves the mark set.
  if (fault) ImGui::GetCurrentContext()->WithinEndChild = false;
  if (fault && fault->place().find("CompareWithCurrentState") != std::string::npos) {
    if (ImGuiWindow* w = ImGui::GetCurrentWindowRead(); w && !w->IsFallbackWindow) {
      ImGui::PushClipRect(w->InnerClipRect.Min, w->InnerClipRect.Max, true);
    }
  }
  try {
    ImGui::ErrorCheckEndFrameRecover(logRepair, nullptr);
  } catch (const UiFault& again) {
    log::error(std::string("[UI] The frame could not be repaired: ") + again.what() + " at " + again.place());
  }
  // The kit's own stacks follow the windows they were opened in.
  KitContext& k = kit();
  k.path.clear();
  k.cards.clear();
  k.dialog = nullptr;
}
}  // namespace q::ui
