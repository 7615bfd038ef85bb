// A list field whose entries each link an item (a project's scenes, a
// collection's meshes), mirrored as live entries keyed by block id. Each
// entry holds the instance of its linked item; entries follow their blocks'
// field changes, cleared links unload, vanished blocks are dropped. A link
// that holds an item id the repository has not loaded is loaded first and
// written into the field, whose change then loads the instance.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "engine/loading/item_instance.hpp"

namespace q::model {
struct Block;
}

namespace q::engine {

struct LinkedListEntry {
  std::string blockId;
  model::Block* block = nullptr;
  model::PreparedItem* linked = nullptr;     // what the instance was made for
  std::shared_ptr<ItemInstance> instance;
  bool loading = false;
  std::string listenerKey;  // update listener on the block id
};

class LinkedList {
 public:
  // `owner` loads with its instance id plus the block id as reference.
  LinkedList(ItemInstance& owner, std::string listName, std::string linkUsage, std::string typeName);
  ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  const std::string& listName() const { return listName_; }
  // Brings the entries in line with the list field (loads what is missing).
  Task<void> refresh();
  // Entry changes (loaded, unloaded, field changes) call this.
  std::function<void(LinkedListEntry&, const std::string& field)> onEntryChanged;
  std::function<void(LinkedListEntry&)> onEntryRemoved;
  // Entries for which this answers false are kept without an instance.
  std::function<bool(model::Block&)> shouldLoad;
  // When set, an item linked by an earlier entry is refused with this message.
  std::string duplicateMessage;
  // Dependencies: loaded instances, and not yet loaded entries as null.
  void addDependencies(std::vector<ItemInstance::Dependency>& out) const;
  bool allLoaded() const;
  const std::map<std::string, std::unique_ptr<LinkedListEntry>>& entries() const { return entries_; }
  // Entries in list order.
  std::vector<LinkedListEntry*> ordered() const;
  void clear();

 private:
  static Task<void> loadEntry(LinkedList* self, std::string blockId, model::PreparedItem* item);
  void unloadEntry(LinkedListEntry& e);
  void forget(LinkedListEntry& e);
  ItemInstance& owner_;
  std::string listName_, linkUsage_, typeName_;
  std::map<std::string, std::unique_ptr<LinkedListEntry>> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::engine
