// The engine's handlers of the events that change the scene graph: blocks
// added, moved and deleted in the ItemRepo, scripts added, deleted and
// re-linked, the selection (`sgitem:selected`) and click picking
// (`engine:raycastResult`). The engine constructs it and calls subscribe()
// in its handler order; the handlers are registered with the engine as
// owner, so the engine's own unsubscribe removes them and this object may
// be a temporary.
#pragma once
#include <string>
#include <vector>

#include "core/pending.hpp"
#include "engine/engine.hpp"
#include "platform/model/change_record.hpp"

namespace q::engine {

class SgItem;

class SceneEvents {
 public:
  explicit SceneEvents(Engine& engine) : engine_(engine) {}

  // blockAdded, blockMoved, blockDeleted, sgitem:selected, scriptAdded,
  // scriptDeleted, scriptItemChanged, engine:raycastResult, in that order.
  void subscribe();

  // The handlers (also called directly by tests).
  static Pending<void> blockAdded(Engine& engine, const model::ChangeRecord& record);
  static void blockMoved(Engine& engine, const model::ChangeRecord& record);
  static void blockDeleted(Engine& engine, const model::ChangeRecord& record);
  static void scriptAdded(Engine& engine, const model::ChangeRecord& record);
  static void scriptDeleted(Engine& engine, const model::ChangeRecord& record);
  static void scriptItemChanged(Engine& engine, const model::ChangeRecord& record);
  static Pending<void> selected(Engine& engine, const std::vector<std::string>& blockIds);
  // Emits `sgitem:selected` with the new selection for a click on `hit`.
  static void raycastResult(Engine& engine, SgItem* hit, bool shiftKey);

 private:
  Engine& engine_;
};

}  // namespace q::engine
