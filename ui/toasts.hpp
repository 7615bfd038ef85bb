// Notices as toasts in the bottom-right corner, newest at the bottom:
// "info" in the theme's dark blue, "negative" in red with an icon. A toast
// goes after its time (info 5 s, negative 8 s) or when clicked; they are
// drawn above everything, modal dialogs included.
#pragma once
#include <cstdint>
#include <map>

namespace q {
class Notifications;
}

namespace q::ui {

class ToastView {
 public:
  // now: seconds on any steady clock (ImGui::GetTime()).
  void draw(Notifications& notices, double now);

  static constexpr double kInfoSeconds = 5.0;
  static constexpr double kNegativeSeconds = 8.0;

 private:
  std::map<std::uint64_t, double> shownAt_;
};

}  // namespace q::ui
