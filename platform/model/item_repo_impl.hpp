// What the ItemRepo's source files share and nobody else needs.
#pragma once
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/model/item_repo.hpp"

namespace q::model::repo_detail {

template <class T>
inline std::size_t indexOf(const std::vector<std::unique_ptr<T>>& list, const T* element) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == element) return i;
  return list.size();
}

// Loaded or removed elements stay alive here until clear(), so change
// records and undo steps never point at freed memory.
template <class T>
struct Graveyard {
  std::unordered_map<const T*, std::unique_ptr<T>> items;
  void keep(std::unique_ptr<T> p) {
    auto* raw = p.get();
    items[raw] = std::move(p);
  }
  std::unique_ptr<T> take(const T* raw) {
    auto it = items.find(raw);
    if (it == items.end()) return nullptr;
    auto p = std::move(it->second);
    items.erase(it);
    return p;
  }
};

}  // namespace q::model::repo_detail

namespace q::model {

struct ItemRepo::Impl {
  repo_detail::Graveyard<Block> blocks;
  repo_detail::Graveyard<ScriptInstance> scripts;
  repo_detail::Graveyard<Connection> connections;
  repo_detail::Graveyard<ScriptField> scriptFields;
  repo_detail::Graveyard<CustomField> customFields;
  std::vector<std::unique_ptr<PreparedItem>> droppedItems;
};

}  // namespace q::model
