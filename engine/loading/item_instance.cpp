/*
 * Base behaviour for item instances: state tracking, field and link access on the prepared item,
 * level-of-detail bookkeeping, file fetching and a small per-instance event system. The
 * constructor reads LOD levels and registers field and custom-field listeners with the engine.
 * These forward to the virtual updateEvent and customFieldEvent until destroy or abandon removes
 * them. setState publishes ItemStateChanged on the engine bus, and aggregateState folds the states
 * of dependencies() into the instance's own. fetchFile downloads the item's file or a LOD
 * attachment through the session while reporting progress to the loading manager.
 */
#include "engine/loading/item_instance.hpp"

#include <algorithm>
#include <cmath>

#include <stdexcept>
#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/item_repo_events.hpp"
#include "platform/session/client_session.hpp"

namespace q::engine {

// Values outside the listed enumerators print as "<unknown(n)>".
std::string readyStateName(ReadyState state) {
  switch (state) {
    case ReadyState::Error: return "Error";
    case ReadyState::Destroyed: return "Destroyed";
    case ReadyState::None: return "None";
    case ReadyState::Instantiated: return "Instantiated";
    case ReadyState::Created: return "Created";
    case ReadyState::Alive: return "Alive";
    case ReadyState::Finished: return "Finished";
  }
  return "<unknown(" + std::to_string(static_cast<int>(state)) + ")>";
}

// Only Alive and Finished are adjusted. Own Alive drops to Created unless every child is Alive or
// Finished; own Finished becomes Alive when the slowest child is Alive and Created otherwise. For
// example, own Finished with a Created child gives Created, and any other own state is returned
// unchanged.
ReadyState combineReadyStates(ReadyState own, ReadyState children) {
  const bool childrenUsable = children == ReadyState::Alive || children == ReadyState::Finished;
  if (own == ReadyState::Alive) return childrenUsable ? ReadyState::Alive : ReadyState::Created;
  if (own == ReadyState::Finished) {
    if (children == ReadyState::Finished) return ReadyState::Finished;
    if (children == ReadyState::Alive) return ReadyState::Alive;
    return ReadyState::Created;
  }
  return own;
}

// A null instance gives Json null instead of an object.
Json instanceJson(const ItemInstance* instance) {
  if (!instance) return nullptr;
  Json j = Json::object();
  j["id"] = instance->getId();
  j["name"] = instance->getName();
  j["type"] = instance->getType();
  j["state"] = readyStateName(instance->state());
  return j;
}

ItemInstance::ItemInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : engine_(engine), item_(item), instanceId_(ids::newUuid()), lodMode_(lodMode) {
  // Rejects a null item or an empty id before anything reads the record.
  if (!item_ || item_->id.empty()) throw std::runtime_error("Item is null or incomplete!");
  readLodLevels();
  listenFieldUpdates();
  engineLifetime_ = engine_.lifetime();
}

ItemInstance::~ItemInstance() {
  // No unlisten after abandon, whose keys are already cleared, or once the engine is gone, since
  // removal goes through the engine.
  if (!abandoned_ && !engineGone()) unlistenFieldUpdates();
}

void ItemInstance::abandon() {
  if (abandoned_) return;
  // The subclass hook runs before abandoned_ is set. The state is then assigned directly, so no
  // ItemStateChanged is published, and the listener keys are dropped without unregistering.
  releaseForAbandon();
  abandoned_ = true;
  state_ = ReadyState::Destroyed;
  updateListenerKeys_.clear();
  customListenerKey_.clear();
}

std::string ItemInstance::getId() const { return item_ ? item_->id : "<unknownId>"; }
std::string ItemInstance::getName() const { return item_ ? item_->name : std::string(); }

Json ItemInstance::getItemInfo() const {
  Json j = Json::object();
  j["_id"] = getId();
  j["name"] = getName();
  j["type"] = item_ ? item_->type : std::string();
  return j;
}

Task<void> ItemInstance::create(InstanceOptions) {
  // The default create only marks Created, and the default load goes straight to Finished.
  setState(ReadyState::Created);
  co_return;
}

Task<void> ItemInstance::load(InstanceOptions) {
  setState(ReadyState::Finished);
  co_return;
}

void ItemInstance::destroy() {
  unlistenFieldUpdates();
  setState(ReadyState::Destroyed);
}

Task<void> ItemInstance::increaseLodLevel() {
  // Without LOD levels there is nothing to raise, so the instance finishes at once.
  markFinished();
  co_return;
}

void ItemInstance::markFinished() {
  // Destroyed and Error are never overwritten by Finished.
  if (state_ != ReadyState::Destroyed && state_ != ReadyState::Error) setState(ReadyState::Finished);
}

void ItemInstance::setState(ReadyState state) {
  // After abandon, state changes are ignored and nothing is published; otherwise the event goes
  // out on every call, even when the state does not change.
  if (abandoned_) return;
  state_ = state;
  engine_.eventBus().emit(ItemStateChanged{this});
}

ReadyState ItemInstance::aggregateState() const {
  // Cycles between instances (a prefab placed inside itself) end the walk.
  std::vector<const ItemInstance*> path;
  // Depth-first walk in which path holds the instances on the current branch. A dependency without
  // an instance counts as None, and one already on the path contributes only its own state, which
  // stops the recursion. With no dependencies, childMin stays Finished and the result is the
  // instance's own state.
  struct Walk {
    static ReadyState run(const ItemInstance& inst, std::vector<const ItemInstance*>& path) {
      path.push_back(&inst);
      auto deps = inst.dependencies();
      ReadyState childMin = ReadyState::Finished;
      for (const auto& d : deps) {
        ReadyState s = ReadyState::None;
        if (d.instance) {
          s = std::find(path.begin(), path.end(), d.instance) != path.end() ? d.instance->state()
                                                                             : run(*d.instance, path);
        }
        // std::min relies on the declaration order of ReadyState's enumerators.
        childMin = std::min(childMin, s);
      }
      path.pop_back();
      return combineReadyStates(inst.state(), childMin);
    }
  };
  return Walk::run(*this, path);
}

void ItemInstance::debugTree(std::vector<std::string>& lines, int depth) const {
  // Two spaces of indent per depth level.
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  line += getName() + " TYPE: " + getType() + " OWN: " + readyStateName(state_) +
          " ACU: " + readyStateName(aggregateState());
  lines.push_back(std::move(line));
  // The depth cap stops cyclic dependencies from recursing forever; the line at the cap is still
  // printed.
  if (depth > 32) return;
  for (const auto& d : dependencies()) {
    if (d.instance) {
      d.instance->debugTree(lines, depth + 1);
    } else {
      lines.push_back(std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') + "(not loaded) OWN: None");
    }
  }
}

bool ItemInstance::isDirty() const { return item_ && item_->isDirty; }

void ItemInstance::setDirty(bool dirty) {
  if (!item_) return;
  item_->isDirty = dirty;
  // Only becoming dirty is announced; clearing the flag is silent.
  if (dirty) engine_.eventBus().emit(model::ItemRepoItemBecameDirty{item_->id});
}

// ---- fields and links

model::FieldInstance* ItemInstance::getField(const std::string& name) const {
  return item_ ? item_->fieldInstances.find(name) : nullptr;
}

Json ItemInstance::getFieldValue(const std::string& name, const Json& def) const {
  auto* f = getField(name);
  // A null field value counts as unset and yields the default.
  if (!f || f->value.is_null()) return def;
  return f->value;
}

math::Vec3 ItemInstance::getFieldValueVec3(const std::string& name, math::Vec3 def) const {
  Json v = getFieldValue(name);
  if (!v.is_object()) return def;
  // Each component falls back on its own: {"x":1} with default (0,0,5) gives (1,0,5).
  auto num = [&](const char* k, float d) {
    auto it = v.find(k);
    return it != v.end() && it->is_number() ? it->get<float>() : d;
  };
  return {num("x", def.x), num("y", def.y), num("z", def.z)};
}

void ItemInstance::setFieldValue(const std::string& name, Json value) {
  auto* f = getField(name);
  if (!f) {
    log::warn("Field not found: " + name);
    return;
  }
  engine_.itemRepo().setFieldValue(*f, std::move(value));
}

void ItemInstance::setFieldValueDefault(const std::string& name, const Json& value) {
  auto* f = getField(name);
  // Only fills a field that exists and is still null, so a set value is never overwritten.
  if (!f || !f->value.is_null()) return;
  // A fallback, not an edit: no dirty mark, no undo step.
  auto& repo = engine_.itemRepo();
  const bool undo = repo.undoRecording();
  repo.setUndoRecording(false);
  repo.setDirtyMarkingSuppressed(true);
  repo.setFieldValue(*f, value);
  repo.setDirtyMarkingSuppressed(false);
  // Undo recording returns to its earlier setting, while dirty-marking suppression is switched off
  // whatever it was before.
  repo.setUndoRecording(undo);
}

model::CustomField* ItemInstance::getCustomField(const std::string& name) const {
  if (!item_) return nullptr;
  for (auto& c : item_->customFieldInstances)
    if (c && c->name == name) return c.get();
  return nullptr;
}

Json ItemInstance::getCustomFieldValue(const std::string& name, const Json& def) const {
  auto* c = getCustomField(name);
  return c && !c->value.is_null() ? c->value : def;
}

model::FieldInstance* ItemInstance::getLink(const std::string& usage) const {
  auto* f = getField(usage);
  // A field of that name that is not a link gives null.
  return f && f->isLink() ? f : nullptr;
}

model::PreparedItem* ItemInstance::getLinkItem(const std::string& usage) const {
  // A link field wins: its resolved target, else its id string looked up among loaded items. The
  // item's links list is searched only when usage names no link field.
  if (auto* f = getLink(usage)) {
    if (f->linked) return f->linked;
    if (f->value.is_string()) return engine_.itemRepo().getLoadedItem(f->value.get<std::string>());
    return nullptr;
  }
  if (!item_) return nullptr;
  for (const auto& l : item_->links)
    if (l.usage == usage) return l.item;
  return nullptr;
}

std::string ItemInstance::getLinkItemId(const std::string& usage) const {
  if (auto* linked = getLinkItem(usage)) return linked->id;
  // When the target is not loaded, the raw id stored in the link field is still returned; empty
  // when there is none.
  if (auto* f = getLink(usage); f && f->value.is_string()) return f->value.get<std::string>();
  return {};
}

void ItemInstance::setLinkItem(const std::string& usage, model::PreparedItem* item) {
  auto* f = getLink(usage);
  if (!f) {
    log::warn("Link not found: " + usage);
    return;
  }
  engine_.itemRepo().setLinkValue(*f, item);
}

void ItemInstance::setFieldAndLinkValues(const Json& values) {
  if (!values.is_object()) return;
  for (const auto& [name, value] : values.items()) {
    auto* f = getField(name);
    if (f && !f->isLink()) {
      engine_.itemRepo().setFieldValue(*f, value);
    } else if (f) {
      model::PreparedItem* target = nullptr;
      // A string is a target id, and any other value, such as null, clears the link.
      if (value.is_string()) target = engine_.itemRepo().getLoadedItem(value.get<std::string>());
      // An id whose item is not loaded is skipped with a warning rather than clearing the link.
      if (value.is_string() && !target) {
        log::warn("Link target not loaded: " + value.get<std::string>());
        continue;
      }
      engine_.itemRepo().setLinkValue(*f, target);
    } else {
      log::warn("Link or field not found: " + name);
    }
  }
}

Json ItemInstance::getPropValue(const std::string& name) const {
  // Reads record.properties[name]; null when the record, the properties object or the key is
  // missing.
  if (!item_ || !item_->record.is_object()) return nullptr;
  auto props = item_->record.find("properties");
  if (props == item_->record.end() || !props->is_object()) return nullptr;
  auto it = props->find(name);
  return it == props->end() ? Json() : *it;
}

double ItemInstance::filesize() const {
  if (!item_ || !item_->record.is_object()) return 0;
  auto it = item_->record.find("filesize");
  // Negative or non-numeric sizes read as 0, which also means no LOD levels.
  return it != item_->record.end() && it->is_number() ? std::max(0.0, it->get<double>()) : 0;
}

math::Vec3 ItemInstance::toColorObjRgb(const Json& color, math::Vec3 fallback) {
  if (!color.is_object()) return fallback;
  auto c = [&](const char* k, float d) {
    auto it = color.find(k);
    if (it == color.end() || !it->is_number()) return d;
    // Components are 0–255 and clamped after scaling. NaN passes through std::clamp, so the
    // isfinite check sends it to the fallback. Example: r=128 scales to about 0.502 before the
    // sRGB-to-linear conversion.
    float v = std::clamp(it->get<float>() / 255.0f, 0.0f, 1.0f);
    return std::isfinite(v) ? math::srgbToLinear(v) : d;
  };
  return {c("r", fallback.x), c("g", fallback.y), c("b", fallback.z)};
}

// ---- level of detail

void ItemInstance::readLodLevels() {
  lodLevels_.clear();
  // No file means no levels, and fetchFile then requests the item's own file.
  if (filesize() <= 0) {
    activeLodLevel_ = 0;
    return;
  }
  // The item's own file has index -1 and is the finest level.
  lodLevels_.push_back(LodLevel{"item", -1, jsonString(item_->record, "hash")});
  auto list = item_->record.find("attachments");
  if (list != item_->record.end() && list->is_array()) {
    for (const auto& a : *list) {
      if (!a.is_object() || jsonString(a, "name") != "lod") continue;
      const std::string qp = jsonString(a, "queryParam");
      const std::string hash = jsonString(a, "hash");
      // An attachment needs a queryParam and a hash. The queryParam must parse completely as a
      // non-negative integer: "2" is accepted, while "2a" and "-1" are skipped.
      if (qp.empty() || hash.empty()) continue;
      try {
        std::size_t used = 0;
        int index = std::stoi(qp, &used);
        if (used != qp.size() || index < 0) continue;
        lodLevels_.push_back(LodLevel{"attachment", index, hash});
      } catch (const std::exception&) {
      }
    }
  }
  // Coarsest attachment first, the item's own file (-1) last.
  std::stable_sort(lodLevels_.begin(), lodLevels_.end(),
                   [](const LodLevel& a, const LodLevel& b) { return a.index > b.index; });
  // Attachment indices 0, 2, 1 sort to levels [2, 1, 0, -1], so level 0 is the coarsest.
  // OnlyHighestLod starts at the last level and every other mode at 0.
  activeLodLevel_ = lodMode_ == LodMode::OnlyHighestLod ? static_cast<int>(lodLevels_.size()) - 1 : 0;
  // With no levels the size minus one is -1, so the index is pinned to 0.
  if (activeLodLevel_ < 0) activeLodLevel_ = 0;
}

void ItemInstance::reportObjectReady() { engine_.loadingManager().setObjectReady(getId()); }

void ItemInstance::emitContentUpdated() { engine_.eventBus().emit(ItemContentUpdated{this}); }

void ItemInstance::emitReferencesUpdated() { engine_.eventBus().emit(ItemReferencesUpdated{getId()}); }

// ---- content

namespace {

// The download may report after the engine went (the session outlives it).
std::function<void(int)> fetchProgress(Engine* engine, std::string id) {
  // Captures the engine's weak lifetime so that a callback arriving after the engine is gone does
  // nothing.
  return [engine, alive = engine->lifetime(), id](int percent) {
    if (alive.expired()) return;
    auto& lm = engine->loadingManager();
    if (!lm.entry(id)) return;
    // 100 or more reports LOADED; negative percentages are reported as 0.
    if (percent >= 100)
      lm.setProgress(id, LoadingState::LOADED, 100);
    else
      lm.setProgress(id, LoadingState::LOADING, std::max(0, percent));
  };
}

}  // namespace

Task<std::string> ItemInstance::fetchFile(std::optional<int> lodIndex) {
  std::optional<int> attachment;
  if (lodIndex) {
    // An explicit index below 0 means the item's own file; without an index, the active level
    // decides.
    if (*lodIndex >= 0) attachment = lodIndex;
  } else if (activeLodLevel_ >= 0 && activeLodLevel_ < static_cast<int>(lodLevels_.size()) &&
             lodLevels_[activeLodLevel_].index >= 0) {
    attachment = lodLevels_[activeLodLevel_].index;
  }
  std::string id = getId();
  auto progress = fetchProgress(&engine_, id);
  auto& lm = engine_.loadingManager();
  // Progress starts at 0, and only when the loading manager tracks this item.
  if (lm.entry(id)) lm.setProgress(id, LoadingState::LOADING, 0);
  auto request = engine_.session().loadItemFile(std::move(id), attachment, std::move(progress));
  model::ItemFile file = co_await std::move(request);
  // A destroyed instance yields an empty string and leaves the loading manager untouched.
  if (destroyed()) co_return std::string();
  if (engine_.loadingManager().entry(getId())) engine_.loadingManager().setProgress(getId(), LoadingState::LOADED, 100);
  fetchedMime_ = file.mimeType;
  // A missing body also gives an empty string.
  co_return file.bytes ? *file.bytes : std::string();
}

// ---- own events

std::uint64_t ItemInstance::on(const std::string& event, std::function<void(ItemInstance&)> fn) {
  // Ids come from an increasing counter, so off() with one id cannot remove another handler.
  const std::uint64_t id = nextHandler_++;
  handlers_.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

void ItemInstance::off(std::uint64_t id) { handlers_.erase(id); }

void ItemInstance::emit(const std::string& event) {
  // Handlers may remove themselves or others while running.
  std::vector<std::uint64_t> ids;
  // Ids are collected first, so handlers added during emit do not run this time, and ones removed
  // meanwhile are skipped.
  for (const auto& [id, h] : handlers_)
    if (h.first == event) ids.push_back(id);
  for (auto id : ids) {
    auto it = handlers_.find(id);
    if (it == handlers_.end()) continue;
    // The copy keeps the function alive if the handler removes itself while running.
    auto fn = it->second.second;
    try {
      fn(*this);
    } catch (const std::exception& e) {
      // A throwing handler is logged and the remaining handlers still run.
      log::error("Error in handler of " + event + " for " + getId() + ": " + e.what());
    }
  }
}

void ItemInstance::listenFieldUpdates() {
  const std::string id = getId();
  updateListenerKeys_.push_back(engine_.addUpdateListener(
      id, [this, id](const std::string& field, const Json& value, const std::string& type, const Json& oldValue) {
        // Events after destroy are ignored, and exceptions from updateEvent are logged rather than
        // passed back to the engine.
        if (destroyed()) return;
        try {
          updateEvent(field, value, type, oldValue);
        } catch (const std::exception& e) {
          log::error("Error in Item.updateEvent(): " + id + " " + e.what());
        }
      }));
  customListenerKey_ = engine_.addCustomFieldListener(
      id, [this, id](const std::string& field, CustomFieldChangeKind kind, const Json& value, const std::string& type,
                     const Json& oldValue) {
        if (destroyed()) return;
        try {
          customFieldEvent(field, kind, value, type, oldValue);
        } catch (const std::exception& e) {
          log::error("Error in Item.customFieldEvent(): " + id + " " + e.what());
        }
      });
}

void ItemInstance::unlistenFieldUpdates() {
  for (const auto& key : updateListenerKeys_) engine_.removeUpdateListener(key);
  updateListenerKeys_.clear();
  // Clearing the keys makes a second call, such as from destroy and then the destructor, a no-op.
  if (!customListenerKey_.empty()) engine_.removeCustomFieldListener(customListenerKey_);
  customListenerKey_.clear();
}

}  // namespace q::engine
