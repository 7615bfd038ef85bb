// ItemCache: downloaded item files (and their level-of-detail attachments)
// kept between runs, under a quota, revalidated by hash.
//
// - Entries live in memory (keyed by cache key: the item id, or id + "_lod"
//   + n for an attachment) and, when a folder is given, on disk through
//   ItemStore. An entry "held in memory" has its bytes loaded; such entries
//   are never evicted, so the cache may exceed its quota while they stay.
// - addItemToCache downloads only when the hash changed; otherwise it
//   answers the cached bytes, reading them back from disk when needed.
// - Disk reads and writes are synchronous and small-step (one blob, one
//   index row) on the loop thread.
// - Events on the process-wide bus: "itemCache:cacheReady" once ready,
//   "itemCache:cacheChange" after every change; it follows "item:rename"
//   ({id, newName}). Last-use times reach the index 1000 ms after the
//   last use (or when the cache is closed). Download failures after three attempts emit
//   "client:fatalError" on the process-wide bus.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "platform/cache/item_store.hpp"
#include "platform/cache/cache_events.hpp"
#include "platform/event_bus.hpp"

namespace q {
class ApiClient;
struct BinaryResult;
}  // namespace q

namespace q::cache {

using Bytes = std::shared_ptr<const std::string>;

struct CacheEntry {
  std::string id;   // the cache key
  std::string url;  // the download URL it stands for
  std::int64_t time = 0;
  Bytes bytes;  // loaded bytes; null when not in memory
  std::uint64_t size = 0;
  std::string hash, itemType, mimeType, itemName;
  bool inMemory() const { return bytes != nullptr; }
};

// A level-of-detail argument: any type but "item" selects the attachment.
struct LodLevel {
  std::string type = "item";
  int index = 0;
};

struct ItemCacheOptions {
  std::filesystem::path dir;  // empty: memory only
  std::uint64_t quotaBytes = 10240ull * 1048576ull;
  // Wall-clock epoch milliseconds (last-use times persist between runs).
  std::function<std::int64_t()> nowMs;
};

class ItemCache {
 public:
  using Progress = std::function<void(int percent)>;

  ItemCache(ApiClient& api, ItemCacheOptions options);
  ~ItemCache();
  ItemCache(const ItemCache&) = delete;
  ItemCache& operator=(const ItemCache&) = delete;

  // Opens the store and reads the index; a store that cannot be opened
  // leaves the cache working in memory.
  Task<void> init();
  Task<void> waitUntilReady();
  bool ready() const { return ready_.settled(); }
  bool persistent() const { return store_ && store_->isOpen(); }

  static std::string keyFor(const std::string& id, const std::optional<LodLevel>& lod);

  const CacheEntry* findObject(const std::string& key) const;
  // Marks the entry used now.
  const CacheEntry* getById(const std::string& key);
  Bytes getObjectUrl(const std::string& url) const;
  std::optional<std::string> getIdFromUrl(const std::string& url) const;
  // The bytes of an entry, read back from disk when not in memory.
  Bytes getBlobById(const std::string& key);
  Bytes getBufferById(const std::string& key) { return getBlobById(key); }

  // The entry with its bytes in memory, downloading when needed; nothing
  // on failure (logged).
  Task<std::optional<CacheEntry>> addItemToCache(std::string id, std::optional<LodLevel> lod = {},
                                                 std::optional<std::string> hash = {}, Progress progress = {});
  // Puts bytes obtained elsewhere (an upload, a download made by the
  // caller) into the cache under the key.
  std::optional<CacheEntry> addBytes(const std::string& key, const std::string& url, BinaryResult result);

  bool loadFromStorage(CacheEntry& entry);
  void removeObjectFromCache(const std::string& key);
  void checkQuota(std::uint64_t extraBytes);
  std::uint64_t getQuota() const { return quota_; }
  void setQuota(std::uint64_t bytes);

  std::size_t getCount() const { return entries_.size(); }
  std::uint64_t getSize() const { return totalSize_; }
  std::size_t getObjectCount() const;
  std::uint64_t getObjectSize() const;
  std::vector<CacheEntry> getEntries() const;

  void clear();
  void clearMemory();

 private:
  struct AddRequest;
  // Coroutines take only pointers: GCC 12 destroys class-type coroutine
  // arguments twice when they are temporaries of a co_await expression.
  static Task<std::optional<CacheEntry>> addImpl(ItemCache* self, std::shared_ptr<bool> alive,
                                                 std::shared_ptr<AddRequest> req);
  static Task<std::optional<BinaryResult>> downloadImpl(ItemCache* self, std::shared_ptr<bool> alive,
                                                        std::shared_ptr<AddRequest> req);
  std::string urlFor(const std::string& id, const std::optional<LodLevel>& lod) const;
  std::int64_t now() const;
  void changed();
  void onRename(const std::string& itemId, const std::string& newName);
  void touch(const CacheEntry& e);
  void flushTouched();
  static IndexEntry toIndex(const CacheEntry& e);

  ApiClient& api_;
  ItemCacheOptions options_;
  std::unique_ptr<ItemStore> store_;
  std::map<std::string, CacheEntry> entries_;
  std::map<std::string, std::string> urlToId_;
  std::uint64_t totalSize_ = 0;
  std::uint64_t quota_;
  Pending<void> ready_;
  ListenerId renameListener_ = 0;
  // Last-use times are written in one batch, 1000 ms after the last use:
  // a use costs no disk write, and a crash loses only recent times.
  std::set<std::string> touched_;
  std::unique_ptr<Debounce> touchSave_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::cache
