// A repository over the in-memory platform, with an event loop, a bus that
// records every `itemRepo:` event and an undo sink that keeps the steps.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/event_loop.hpp"
#include "memory_item_source.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "test_support.hpp"

namespace q::model::testing {

// Undo sink for tests that appends every step the repository hands it, in order, so undoLast
// always reverses the newest recorded step first.
struct UndoRecorder : UndoSink {
  std::vector<UndoStep> steps;
  void addStep(UndoStep step) override { steps.push_back(std::move(step)); }
  void undoLast() {
    // Copies and pops the newest step before running its undo, so afterwards steps lists only the
    // steps not yet undone.
    auto s = steps.back();
    steps.pop_back();
    s.undo();
  }
};

struct SeenEvent {
  std::string name;
  ChangeRecordPtr record;
};

struct RepoEnv {
  EventLoop loop;
  // Declared after loop because it is built from the loop's executor, and members are initialized
  // in declaration order.
  EventBus bus{loop.executor()};
  MemoryItemSource source;
  UndoRecorder undo;
  // Declared after source and bus, so it is destroyed before the objects it was built from.
  std::unique_ptr<ItemRepo> repo;
  std::vector<SeenEvent> events;

  RepoEnv() {
    repo = std::make_unique<ItemRepo>(source, bus);
    repo->setUndoManager(&undo);
    bus.catchAll([this](std::string_view e, const EventArgs& args) {
      // Keeps only names whose first nine characters are "itemRepo:", so other bus traffic never
      // reaches events.
      if (e.substr(0, 9) != "itemRepo:") return;
      events.push_back(SeenEvent{std::string(e), changeRecordOf(e, args)});
    });
  }
  void addFixture(const std::string& name) {
    for (auto& item : loadFixture(name)) source.add(item);
  }
  PreparedItem* load(const std::string& id, bool recursive = true) {
    LoadOptions o;
    o.recursive = recursive;
    // Drives the load task to completion on the loop and returns the item pointer it yields.
    return loop.runTask(repo->loadItem(id, o));
  }
  // The views point into strings held by events, so they are invalidated by any later change to
  // events, such as clear or a push_back that reallocates.
  std::vector<std::string_view> eventNames() const {
    std::vector<std::string_view> out;
    for (auto& e : events) out.push_back(e.name);
    return out;
  }
  int count(std::string_view name) const {
    int n = 0;
    // Each exact name match adds one, since the comparison's bool converts to 0 or 1.
    for (auto& e : events) n += e.name == name;
    return n;
  }
};

}  // namespace q::model::testing
