// The engine's EventBus handlers, subscribed in a fixed order: ItemRepo
// changes to the update and custom-field listeners, then the scene graph's
// structural changes, renderer loading, gizmo write-back and readiness.
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "engine/loading/item_instance.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/scene/scene_events.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo_events.hpp"

namespace q::engine {

namespace {

std::string fieldTypeOf(const model::ChangeRecord& rec) {
  if (rec.field && rec.field->fieldSpec) return rec.field->datatype();
  if (rec.customField) return rec.customField->datatype;
  return {};
}

// A text argument of a name-based event, given as text or as Json text.
std::string textArg(const EventArgs& args) {
  if (auto s = eventArg<std::string>(args, 0)) return *s;
  if (auto j = eventArg<Json>(args, 0); j && j->is_string()) return j->get<std::string>();
  return {};
}

}  // namespace

void Engine::subscribe() {
  auto& bus = *eventBus_;
  auto keep = [this](std::string_view name, ListenerId id) { subscriptions_.emplace_back(std::string(name), id); };

  auto listChanged = [this](const model::ItemRepoChange& e) {
    if (!e.record) return;
    const auto& r = *e.record;
    callUpdateListeners(r.itemId, r.fieldName, r.value, fieldTypeOf(r), r.oldValue);
  };
  keep(model::ItemRepoListEntryAdded::name,
       bus.on<model::ItemRepoListEntryAdded>([listChanged](const model::ItemRepoListEntryAdded& e) { listChanged(e); },
                                             this));
  keep(model::ItemRepoListEntryDeleted::name,
       bus.on<model::ItemRepoListEntryDeleted>(
           [listChanged](const model::ItemRepoListEntryDeleted& e) { listChanged(e); }, this));
  keep(model::ItemRepoFieldChanged::name,
       bus.on<model::ItemRepoFieldChanged>(
           [this](const model::ItemRepoFieldChanged& e) {
             // Other props (focus, visibility) are the editor's business.
             if (!e.record || e.record->prop != "value") return;
             const auto& r = *e.record;
             const std::string type = fieldTypeOf(r);
             if (!r.elementId.empty() && updateListenersById_.count(r.elementId))
               callUpdateListeners(r.elementId, r.fieldName, r.value, type, r.oldValue);
             else
               callUpdateListeners(r.itemId, r.fieldName, r.value, type, r.oldValue);
           },
           this));
  auto custom = [this](const model::ChangeRecord& r, CustomFieldChangeKind kind) {
    auto byId = customFieldListenersById_.find(r.itemId);
    if (byId == customFieldListenersById_.end()) return;
    std::vector<std::string> keys = byId->second;
    const std::string name = r.customField ? r.customField->name : r.fieldName;
    for (const auto& key : keys) {
      auto it = customFieldListeners_.find(key);
      if (it == customFieldListeners_.end()) continue;
      auto fn = it->second.fn;
      try {
        fn(name, kind, r.value, fieldTypeOf(r), r.oldValue);
      } catch (const std::exception& e) {
        log::error("Error in custom field listener of " + r.itemId + ": " + e.what());
      }
    }
  };
  keep(model::ItemRepoCustomFieldChanged::name,
       bus.on<model::ItemRepoCustomFieldChanged>(
           [custom](const model::ItemRepoCustomFieldChanged& e) {
             if (e.record && e.record->prop == "value") custom(*e.record, CustomFieldChangeKind::Change);
           },
           this));
  keep(model::ItemRepoCustomFieldAdded::name, bus.on<model::ItemRepoCustomFieldAdded>(
                                                  [custom](const model::ItemRepoCustomFieldAdded& e) {
                                                    if (e.record) custom(*e.record, CustomFieldChangeKind::Add);
                                                  },
                                                  this));
  keep(model::ItemRepoCustomFieldDeleted::name,
       bus.on<model::ItemRepoCustomFieldDeleted>(
           [custom](const model::ItemRepoCustomFieldDeleted& e) {
             if (e.record) custom(*e.record, CustomFieldChangeKind::Delete);
           },
           this));

  subscribeSceneHandlers();

  // Renderer loading.
  keep("renderer:loadingStart", bus.on("renderer:loadingStart", [this](const EventArgs&) { ready_ = false; }, this));
  keep("renderer:loadingProgress", bus.on(
                                       "renderer:loadingProgress",
                                       [this](const EventArgs& args) {
                                         std::string id = loadingManager_->getIdByObjectUrl(textArg(args));
                                         if (!id.empty()) loadingManager_->setProgress(id, LoadingState::DONE, 100);
                                       },
                                       this));
  keep("renderer:loadingError", bus.on(
                                    "renderer:loadingError",
                                    [](const EventArgs& args) { log::error("LoadingManager.onError() " + textArg(args)); },
                                    this));
  keep("renderer:loadingDone", bus.on(
                                   "renderer:loadingDone",
                                   [this](const EventArgs&) {
                                     ready_ = true;
                                     eventBus_->emit(EngineLoaderReady{});
                                   },
                                   this));

  subscribeTransformWriteBack();

  keep("item:contentUpdated", bus.on(
                                  "item:contentUpdated",
                                  [this](const EventArgs& args) {
                                    if (!autoUpdateCameraOnContentUpdate_) return;
                                    auto inst = eventArg<ItemInstance*>(args, 0);
                                    if (inst && *inst && (*inst)->getType() == "Mesh") centerStandardView();
                                  },
                                  this));
  keep("loadingManager:readyForUse", bus.on("loadingManager:readyForUse", [](const EventArgs&) {}, this));
  keep("loadingManager:finishedForUse",
       bus.on("loadingManager:finishedForUse", [this](const EventArgs&) { autoUpdateCameraOnContentUpdate_ = false; },
              this));

  // Play once the content is ready (or finished), if asked.
  if (options_.playWhenReady)
    keep("loadingManager:readyForUse",
         bus.once("loadingManager:readyForUse", [this](const EventArgs&) { startPlaying(); }, this));
  if (options_.playWhenFinished)
    keep("loadingManager:finishedForUse",
         bus.once("loadingManager:finishedForUse", [this](const EventArgs&) { startPlaying(); }, this));
}

namespace {
Task<void> playTask(Player* player) {
  PlayOptions options;
  co_await player->play(std::move(options));
}
}  // namespace

void Engine::startPlaying() { spawn(deps_.executor, playTask(player_.get())); }

// Blocks added, moved, deleted; scripts; selection and click picking.
void Engine::subscribeSceneHandlers() { SceneEvents(*this).subscribe(); }

void Engine::subscribeTransformWriteBack() {}

void Engine::unsubscribe() {
  if (eventBus_) eventBus_->offAllByOwner(this);
  subscriptions_.clear();
}

}  // namespace q::engine
