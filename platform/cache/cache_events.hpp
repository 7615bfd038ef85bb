// The ItemCache's events on the process-wide bus.
#pragma once
#include <string_view>

#include "platform/event_bus.hpp"

namespace q {

// The cache has read its index and can answer.
struct ItemCacheReady : NoPayload {
  static constexpr std::string_view name = "itemCache:cacheReady";
};
// After every change of the cached entries.
struct ItemCacheChange : NoPayload {
  static constexpr std::string_view name = "itemCache:cacheChange";
};

using ItemCacheEvents = EventList<ItemCacheReady, ItemCacheChange>;

}  // namespace q
