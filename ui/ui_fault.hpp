// Dear ImGui reports misuse (an id pushed and not popped, a window not
// ended) through assert(), and Debian's prebuilt library keeps its checks.
// In the user's program such a bookkeeping fault must not end the session:
// on the thread that draws the UI, with recovery on, the failed check is
// thrown as UiFault instead of aborting; the frame loop logs it with its
// place and closes what the frame left open (recoverFrame). Tests and
// scripted smoke runs keep recovery off, so the same fault still fails them.
#pragma once
#include <stdexcept>
#include <string>

namespace q::ui {

class UiFault : public std::runtime_error {
 public:
  UiFault(const std::string& text, std::string place) : std::runtime_error(text), place_(std::move(place)) {}
  // "file:line (function)" of the failed check.
  const std::string& place() const { return place_; }

 private:
  std::string place_;
};

// Turns recovery on or off for the calling thread (the one that draws).
void setUiFaultRecovery(bool on);
bool uiFaultRecovery();

// Ends the frame's open windows, ids, styles and groups so the frame can be
// rendered; logs each repair. Call before ImGui::Render() when recovery is
// on, with the fault caught in this frame if any; a balanced frame is left
// as it is.
void recoverFrame(const UiFault* fault = nullptr);

}  // namespace q::ui
