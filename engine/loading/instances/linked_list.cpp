/*
 * Keeps one LinkedListEntry per non-opaque block of the owner's list field, keyed by block id, and
 * loads each block's linked item through the loading manager under the reference
 * ownerInstanceId/blockId. refresh brings the entries in line with the field. It drops entries
 * whose blocks are gone, creates new entries with an update listener on their block id, and
 * unloads entries whose link changed. It then loads the new targets one after another through
 * loadEntry. The owner reacts and filters through onEntryChanged, onEntryRemoved and shouldLoad,
 * and alive_ is shared with listeners and coroutines so they stop once the list is destroyed.
 */
#include "engine/loading/instances/linked_list.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"

namespace q::engine {

LinkedList::LinkedList(ItemInstance& owner, std::string listName, std::string linkUsage, std::string typeName)
    : owner_(owner), listName_(std::move(listName)), linkUsage_(std::move(linkUsage)), typeName_(std::move(typeName)) {}

// Only removes the listeners and does not unload, since the loading manager may no longer exist.
LinkedList::~LinkedList() {
  // The owner's destroy() released the instances; the manager may be gone by now.
  *alive_ = false;
  for (auto& [id, e] : entries_) forget(*e);
}

// Unlike the destructor, this unloads each instance through the loading manager before removing
// its listener.
void LinkedList::clear() {
  for (auto& [id, e] : entries_) {
    unloadEntry(*e);
    forget(*e);
  }
  entries_.clear();
}

void LinkedList::forget(LinkedListEntry& e) {
  // Listener removal is skipped once the owner is abandoned.
  if (!e.listenerKey.empty() && !owner_.abandoned()) owner_.engine().removeUpdateListener(e.listenerKey);
  e.listenerKey.clear();
}

// The instance is moved out of the entry before unloading. Clearing linked stops allLoaded and
// addDependencies from counting the entry.
void LinkedList::unloadEntry(LinkedListEntry& e) {
  if (e.instance) {
    auto inst = std::move(e.instance);
    e.instance.reset();
    owner_.engine().loadingManager().unload(owner_.instanceId() + "/" + e.blockId, inst.get());
  }
  e.linked = nullptr;
}

// Follows the field's block order and skips blocks with no entry, such as opaque blocks or any
// block before the first refresh.
std::vector<LinkedListEntry*> LinkedList::ordered() const {
  std::vector<LinkedListEntry*> out;
  auto* field = owner_.getField(listName_);
  if (!field) return out;
  for (auto& b : field->blocks) {
    auto it = entries_.find(b->id);
    if (it != entries_.end()) out.push_back(it->second.get());
  }
  return out;
}

// A null dependency stands for an entry that is still loading or has a target without an instance,
// which marks the list as incomplete.
void LinkedList::addDependencies(std::vector<ItemInstance::Dependency>& out) const {
  for (const auto& [id, e] : entries_) {
    if (e->instance)
      out.push_back({e->instance.get()});
    else if (e->loading || e->linked)
      out.push_back({nullptr});
  }
}

bool LinkedList::allLoaded() const {
  for (const auto& [id, e] : entries_)
    if (e->loading || (e->linked && !e->instance)) return false;
  return true;
}

Task<void> LinkedList::refresh() {
  std::shared_ptr<bool> alive = alive_;
  auto* field = owner_.getField(listName_);
  std::map<std::string, model::Block*> present;
  // Null and opaque blocks never get an entry.
  if (field)
    for (auto& b : field->blocks)
      if (b && !b->opaque) present.emplace(b->id, b.get());

  // Entries whose blocks went.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Entries whose blocks left the field are unloaded, lose their listener and are reported
    // through onEntryRemoved before they are erased; erase returns the next iterator.
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    unloadEntry(*it->second);
    forget(*it->second);
    if (onEntryRemoved) onEntryRemoved(*it->second);
    it = entries_.erase(it);
  }

  std::vector<std::pair<std::string, model::PreparedItem*>> toLoad;
  std::vector<model::PreparedItem*> used;
  std::vector<std::pair<std::string, model::Block*>> inOrder;
  if (field)
    for (auto& b : field->blocks)
      if (b && present.count(b->id)) inOrder.emplace_back(b->id, b.get());
  for (auto& [blockId, block] : inOrder) {
    auto& slot = entries_[blockId];
    if (!slot) {
      slot = std::make_unique<LinkedListEntry>();
      slot->blockId = blockId;
      slot->block = block;
      // Field changes inside the entry arrive under the block id.
      LinkedList* self = this;
      std::string id = blockId;
      slot->listenerKey = owner_.engine().addUpdateListener(
          blockId, [self, id, alive](const std::string& f, const Json&, const std::string&, const Json&) {
            if (!*alive) return;
            // A change to the link field itself reruns refresh in the background. Any other field
            // goes to onEntryChanged, looking the entry up again by id because it may have been
            // removed.
            if (f == self->linkUsage_) {
              spawn(self->owner_.engine().executor(), self->refresh());
              return;
            }
            auto it = self->entries_.find(id);
            if (it != self->entries_.end() && self->onEntryChanged) self->onEntryChanged(*it->second, f);
          });
    }
    slot->block = block;
    model::FieldInstance* link = block->findField(linkUsage_);
    model::PreparedItem* target = link ? link->linked : nullptr;
    // When shouldLoad answers false, the entry is kept but gets no target.
    if (shouldLoad && !shouldLoad(*block)) target = nullptr;
    // Example: with duplicateMessage set and blocks A and B both linking item X, A keeps X while B
    // logs the message and gets no target.
    if (target && !duplicateMessage.empty()) {
      if (std::find(used.begin(), used.end(), target) != used.end()) {
        log::error(duplicateMessage);
        target = nullptr;
      } else {
        used.push_back(target);
      }
    }
    // The link holds a non-empty id but no loaded item. The refresh ends after this block whether
    // the load succeeds or fails, so the remaining blocks wait for a later refresh, such as the
    // one the written link brings.
    if (link && !link->linked && (!shouldLoad || shouldLoad(*block)) && link->value.is_string() && !link->value.get<std::string>().empty()) {
      // An id the repository has not loaded: load it and write it in; the
      // field change brings us back here with the record.
      std::string targetId = link->value.get<std::string>();
      try {
        auto loading = owner_.engine().itemRepo().loadItem(targetId);
        model::PreparedItem* loaded = co_await std::move(loading);
        if (!*alive || owner_.destroyed()) co_return;
        if (loaded) owner_.engine().itemRepo().setLinkValue(*link, loaded);
      } catch (const std::exception& e) {
        log::warn("Could not load the linked item " + targetId + " of " + owner_.getName() + ": " + e.what());
      }
      co_return;
    }
    // A target that is unchanged and already loaded or loading is left alone.
    if (slot->linked == target && (slot->instance || slot->loading)) continue;
    if (slot->instance || slot->linked) {
      unloadEntry(*slot);
      if (onEntryChanged) onEntryChanged(*slot, linkUsage_);
    }
    if (target) toLoad.emplace_back(blockId, target);
  }
  // All targets are marked as loading before any await. allLoaded therefore reports false for the
  // whole batch, and a refresh running at the same time skips them at the check above.
  for (auto& [blockId, item] : toLoad) {
    auto it = entries_.find(blockId);
    if (it == entries_.end()) continue;
    it->second->linked = item;
    it->second->loading = true;
  }
  // Loads run one at a time and stop as soon as the list or the owner is gone.
  for (auto& [blockId, item] : toLoad) {
    auto task = loadEntry(this, blockId, item);
    co_await std::move(task);
    if (!*alive || owner_.destroyed()) co_return;
  }
}

// Static and given self, so the alive copy can be checked before self is used after the await.
Task<void> LinkedList::loadEntry(LinkedList* self, std::string blockId, model::PreparedItem* item) {
  std::shared_ptr<bool> alive = self->alive_;
  std::shared_ptr<ItemInstance> instance;
  try {
    std::string ref = self->owner_.instanceId() + "/" + blockId;
    Json values;
    InstanceOptions options;
    auto task = self->owner_.engine().loadingManager().load(ref, item, self->typeName_, options, std::move(values));
    instance = co_await std::move(task);
  } catch (const std::exception& e) {
    log::warn("Could not load " + self->typeName_ + " " + item->name + " of " + self->owner_.getName() + ": " +
              e.what());
  }
  if (!*alive || self->owner_.destroyed()) co_return;
  auto it = self->entries_.find(blockId);
  // If the entry was removed or retargeted during the load, the result is unloaded under the same
  // reference instead of being stored.
  if (it == self->entries_.end() || it->second->linked != item) {
    // The entry went or changed while loading.
    if (instance) self->owner_.engine().loadingManager().unload(self->owner_.instanceId() + "/" + blockId, instance.get());
    co_return;
  }
  it->second->loading = false;
  it->second->instance = instance;
  // A failed load clears linked, so a later refresh with the same target loads it again, because
  // the check that skips unchanged targets needs an instance or a load in progress.
  if (!instance) it->second->linked = nullptr;
  if (self->onEntryChanged) self->onEntryChanged(*it->second, self->linkUsage_);
}

}  // namespace q::engine
