// The workspace's state without drawing: play controls, the saving dialog,
// the close flow, long-running operations and link jumps. StudioView feeds
// it the bus events and draws what it says; tests drive it directly.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::studio {

// The toolbar's play buttons.
struct PlayControls {
  bool playing = false;
  bool paused = false;

  bool canPlay() const { return !playing; }  // also Debug, About, File, Publishing
  bool canPauseContinue() const { return playing; }
  bool canStop() const { return playing; }
  const char* pauseLabel() const { return paused ? "Continue" : "Pause"; }
  // The event pauseContinue emits ("player:resume" or "player:pause"), none
  // while stopped.
  std::optional<std::string> pauseContinueEvent() const;

  void started() { playing = true; }
  void stopped() { playing = false, paused = false; }
  void pausedEvent() { paused = true; }
  void resumed() { paused = false; }
};

// The "Saving in progress" dialog.
class SaveProgress {
 public:
  void begin();
  // itemRepo:itemSaved / item:fileContentSaved.
  void progress(const std::string& itemName, int done, int total);
  void hide() { hidden_ = true; }
  // Saving ended; the dialog closes.
  void end() { saving_ = false; }

  bool saving() const { return saving_; }
  bool dialogVisible() const { return saving_ && !hidden_; }
  // Before the first event the bar is indeterminate.
  bool indeterminate() const { return total_ <= 0; }
  float fraction() const { return total_ > 0 ? static_cast<float>(done_) / static_cast<float>(total_) : 0.0f; }
  // "{progress} / {total}".
  std::string barText() const;
  const std::string& itemName() const { return itemName_; }

 private:
  bool saving_ = false;
  bool hidden_ = false;
  int done_ = 0, total_ = 0;
  std::string itemName_;
};

// client:longRunningOp / client:longRunningOpFinished.
class LongRunningOps {
 public:
  struct Op {
    std::string id, name;
    double percent = 0;
  };
  // A percent that is not a number counts as 0.
  void update(const std::string& id, const std::string& name, const Json& percent);
  void finish(const std::string& id);
  const std::vector<Op>& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }
  // "Waiting for {n} item to load..." ("items" when n > 1).
  std::string headline() const;
  // "{name} - {percent}% ".
  static std::string line(const Op& op);

 private:
  std::vector<Op> ops_;
};

// Where item:jumpTo leads for an item type: the widget that must show, and
// the preset (display name) that shows it.
struct LinkJumpTarget {
  std::string widget;
  std::string preset;
};
LinkJumpTarget linkJumpTarget(const std::string& itemType);

// Closing: the "Attention" dialog when there are unsaved changes, and
// confirmClose running once.
class CloseFlow {
 public:
  enum class Step { AskUser, CloseNow, AlreadyClosing };
  Step close(bool unsavedChanges);
  // "Yes" in the dialog, or close() without unsaved changes; true only the
  // first time.
  bool confirm();
  void cancel() { asking_ = false; }
  bool asking() const { return asking_; }
  bool closing() const { return closing_; }

 private:
  bool asking_ = false;
  bool closing_ = false;
};

}  // namespace q::studio
