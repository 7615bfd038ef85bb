// The undo manager: the editor's history of ItemRepo changes. The repo hands
// every recorded change over as an UndoStep (record plus undo and redo
// actions); changes that follow each other within 300 ms form one step, and
// repeated writes of one value within that time merge into one record, so a
// drag or a typed number undoes at once. At most 100 steps are kept.
//
// Undo and redo requests are chained: a request starts when the previous
// one, including whatever the engine does for the events it caused (nodes
// being created again), has finished. Recording and undoing do nothing while
// the manager is disabled or another sink (the player's recorder) holds the
// repo.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/pending.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/change_record.hpp"

namespace q::model { class ItemRepo; }

namespace q::engine::undo {

struct UndoStepsChanged {
  static constexpr std::string_view name = "undoManager:undoStepsChanged";
  int steps = 0;
  Json toJson() const { return steps; }
};
struct RedoStepsChanged {
  static constexpr std::string_view name = "undoManager:redoStepsChanged";
  int steps = 0;
  Json toJson() const { return steps; }
};
// Requests from menus and shortcuts.
struct UndoRequest {
  static constexpr std::string_view name = "undoManager:undo";
  int steps = 1;
  Json toJson() const { return steps; }
};
struct RedoRequest {
  static constexpr std::string_view name = "undoManager:redo";
  int steps = 1;
  Json toJson() const { return steps; }
};

// What the history lists show.
struct StepInfo {
  std::string type, itemId, prop;
};

class UndoManager final : public model::UndoSink {
 public:
  static constexpr int maxUndoCount = 100;
  static constexpr double bundleMs = 300;

  UndoManager(model::ItemRepo& repo, EventBus& bus, Clock& clock);
  ~UndoManager() override;
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;

  // Records one change (the repo calls this).
  void addStep(model::UndoStep step) override;

  // Each settles when its steps are undone (or redone) and the events they
  // caused are handled; requests run one after the other.
  Pending<void> undo(int steps = 1);
  Pending<void> redo(int steps = 1);
  bool canUndo() const;
  bool canRedo() const;
  bool busy() const { return running_; }

  // Forgets everything (after a save, or when the items go).
  void clear();
  void setEnabled(bool on) { enabled_ = on; }
  bool getEnabled() const { return enabled_; }
  // Runs fn with recording off; recording comes back only if it was on.
  void ignore(const std::function<void()>& fn);

  std::vector<StepInfo> getUndoSteps() const;
  std::vector<StepInfo> getRedoSteps() const;
  int getNumberOfUndoBundles() const;
  int getNumberOfRedoBundles() const;
  // Records held (a merged burst counts once).
  std::size_t undoRecordCount() const { return undo_.size(); }
  // Step number (0 = oldest kept) of each record, oldest first.
  std::vector<int> undoBundleIndices() const;

  model::ItemRepo& itemRepo() const { return repo_; }

 private:
  struct Entry {
    model::UndoStep step;
    double time = 0;
    std::int64_t bundle = 0;  // absolute; shown relative to the oldest kept
  };
  struct Request {
    bool isUndo = true;
    Pending<void> done;
  };
  bool active() const;
  void pump();
  bool runOne(bool isUndo);
  void emitCounts();

  model::ItemRepo& repo_;
  EventBus& bus_;
  Clock& clock_;
  bool enabled_ = true;
  std::deque<Entry> undo_, redo_;
  std::deque<Request> queue_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::engine::undo
