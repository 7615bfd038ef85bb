#include "engine/undo/undo_manager.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine::undo {

UndoManager::UndoManager(model::ItemRepo& repo, EventBus& bus, Clock& clock) : repo_(repo), bus_(bus), clock_(clock) {
  bus_.on<UndoRequest>([this](const UndoRequest& r) { undo(r.steps); }, this);
  bus_.on<RedoRequest>([this](const RedoRequest& r) { redo(r.steps); }, this);
}

UndoManager::~UndoManager() {
  *alive_ = false;
  bus_.offAllByOwner(this);
  if (repo_.getUndoManager() == this) repo_.setUndoManager(nullptr);
  for (auto& r : queue_) r.done.resolve();
}

bool UndoManager::active() const { return enabled_ && repo_.undoRecording() && repo_.getUndoManager() == this; }

namespace {

// A plain value write: the only kind whose burst collapses into one record.
bool isValueWrite(const model::ChangeRecord& r) {
  return r.start < 0 && r.position < 0 && r.elementsToDelete.empty() && r.elementsAdded.empty() &&
         r.list == model::ListKind::none && r.type != model::ChangeType::arrayMoveToArray;
}

bool sameSubject(const model::ChangeRecord& a, const model::ChangeRecord& b) {
  return a.type == b.type && a.itemId == b.itemId && a.elementId == b.elementId && a.target == b.target &&
         a.prop == b.prop;
}

}  // namespace

void UndoManager::addStep(model::UndoStep step) {
  if (!step.record || !enabled_) return;
  const double now = clock_.nowMs();
  if (!redo_.empty()) {
    redo_.clear();
    bus_.emitSync(RedoStepsChanged{0});
  }
  // Bundle with the newest record when close enough in time.
  std::int64_t bundle = 0;
  if (!undo_.empty()) {
    const Entry& newest = undo_.back();
    bundle = now - newest.time <= bundleMs ? newest.bundle : newest.bundle + 1;
  }
  // Merge a repeated write of the same value within the window.
  if (isValueWrite(*step.record)) {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      if (now - it->time > bundleMs) break;
      if (!sameSubject(*it->step.record, *step.record)) continue;
      auto merged = std::make_shared<model::ChangeRecord>(*step.record);
      merged->oldValue = it->step.record->oldValue;
      Entry e{model::UndoStep{std::move(merged), std::move(it->step.undo), std::move(step.redo)}, now, bundle};
      undo_.erase(std::next(it).base());
      undo_.push_back(std::move(e));
      emitCounts();
      return;
    }
  }
  undo_.push_back(Entry{std::move(step), now, bundle});
  // Keep at most maxUndoCount steps: the oldest step goes whole.
  while (!undo_.empty() && undo_.back().bundle - undo_.front().bundle + 1 > maxUndoCount) {
    const std::int64_t oldest = undo_.front().bundle;
    while (!undo_.empty() && undo_.front().bundle == oldest) undo_.pop_front();
  }
  emitCounts();
}

Pending<void> UndoManager::undo(int steps) {
  Pending<void> last = Pending<void>::resolved();
  for (int i = 0; i < steps; ++i) {
    Request r{true, Pending<void>()};
    last = r.done;
    queue_.push_back(std::move(r));
  }
  pump();
  return last;
}

Pending<void> UndoManager::redo(int steps) {
  Pending<void> last = Pending<void>::resolved();
  for (int i = 0; i < steps; ++i) {
    Request r{false, Pending<void>()};
    last = r.done;
    queue_.push_back(std::move(r));
  }
  pump();
  return last;
}

bool UndoManager::canUndo() const { return active() && !undo_.empty(); }
bool UndoManager::canRedo() const { return active() && !redo_.empty(); }

void UndoManager::pump() {
  if (running_ || queue_.empty()) return;
  Request req = std::move(queue_.front());
  queue_.pop_front();
  if (!active()) {
    req.done.resolve();
    pump();
    return;
  }
  running_ = true;
  // The repo gathers what the listeners of its block events still do
  // (nodes being made) so the next request starts after it.
  repo_.beginCapture();
  bool did = false;
  try {
    did = runOne(req.isUndo);
  } catch (const std::exception& e) {
    log::error(std::string("Undo step failed: ") + e.what());
  }
  Pending<void> settled = repo_.endCapture();
  if (did) emitCounts();
  auto alive = alive_;
  settled.then(bus_.executor(), [this, alive, req](const Pending<void>&) mutable {
    req.done.resolve();
    if (!*alive) return;
    running_ = false;
    pump();
  });
}

bool UndoManager::runOne(bool isUndo) {
  auto& from = isUndo ? undo_ : redo_;
  auto& to = isUndo ? redo_ : undo_;
  if (from.empty()) return false;
  const std::int64_t bundle = from.back().bundle;
  // Undo runs the newest record first; redo replays the step oldest first.
  std::vector<Entry> taken;
  while (!from.empty() && from.back().bundle == bundle) {
    taken.push_back(std::move(from.back()));
    from.pop_back();
  }
  if (!isUndo) std::reverse(taken.begin(), taken.end());
  const std::int64_t target = to.empty() ? 0 : to.back().bundle + 1;
  for (auto& e : taken) {
    auto& action = isUndo ? e.step.undo : e.step.redo;
    try {
      if (action) action();
    } catch (const std::exception& ex) {
      log::error(std::string(isUndo ? "Could not undo " : "Could not redo ") +
                 model::changeTypeName(e.step.record->type) + ": " + ex.what());
    }
    e.bundle = target;
    to.push_back(std::move(e));
  }
  // Redo lists the step back in recording order, newest last.
  if (isUndo) std::reverse(to.end() - static_cast<std::ptrdiff_t>(taken.size()), to.end());
  return true;
}

void UndoManager::clear() {
  undo_.clear();
  redo_.clear();
  bus_.emitSync(UndoStepsChanged{0});
  bus_.emitSync(RedoStepsChanged{0});
}

void UndoManager::ignore(const std::function<void()>& fn) {
  const bool was = enabled_;
  enabled_ = false;
  try {
    fn();
  } catch (...) {
    enabled_ = was;
    throw;
  }
  enabled_ = was;
}

namespace {
std::vector<StepInfo> infos(const auto& list) {
  std::vector<StepInfo> out;
  out.reserve(list.size());
  for (const auto& e : list)
    out.push_back({model::changeTypeName(e.step.record->type), e.step.record->itemId, e.step.record->prop});
  return out;
}
int bundles(const auto& list) {
  return list.empty() ? 0 : static_cast<int>(list.back().bundle - list.front().bundle + 1);
}
}  // namespace

std::vector<StepInfo> UndoManager::getUndoSteps() const { return infos(undo_); }
std::vector<StepInfo> UndoManager::getRedoSteps() const { return infos(redo_); }
int UndoManager::getNumberOfUndoBundles() const { return bundles(undo_); }
int UndoManager::getNumberOfRedoBundles() const { return bundles(redo_); }

std::vector<int> UndoManager::undoBundleIndices() const {
  std::vector<int> out;
  for (const auto& e : undo_) out.push_back(static_cast<int>(e.bundle - undo_.front().bundle));
  return out;
}

void UndoManager::emitCounts() {
  bus_.emitSync(UndoStepsChanged{getNumberOfUndoBundles()});
  bus_.emitSync(RedoStepsChanged{getNumberOfRedoBundles()});
}

}  // namespace q::engine::undo
