// AttachmentCache: downloaded attachments, keyed by "{id}_{name}_{queryParam}"
// plus "_{index}" when an index is given. Concurrent requests for one key
// share one download. A failed download answers null and is forgotten, so a
// later request tries again.
//
// Copies are kept in memory for the session and, when a folder is given and
// the caller names the attachment's hash (its version, from the item's
// record), on disk between runs ("<dir>/blob_<key>" with an index, as the
// item cache keeps its files). A kept copy answers only while the caller's
// hash is the one it was stored under; a request without a hash never
// reads or writes the disk, since nothing could tell a stale copy. The
// disk copies are held under a quota, least recently used evicted first.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/pending.hpp"
#include "core/task.hpp"
#include "platform/cache/item_store.hpp"

namespace q {
class ApiClient;
}

namespace q::cache {

using Bytes = std::shared_ptr<const std::string>;

struct AttachmentCacheOptions {
  std::filesystem::path dir;  // empty: memory only
  std::uint64_t quotaBytes = 1024ull * 1048576ull;
  // Wall-clock epoch milliseconds (last-use times persist between runs).
  std::function<std::int64_t()> nowMs;
};

class AttachmentCache {
 public:
  explicit AttachmentCache(ApiClient& api, AttachmentCacheOptions options = {});
  ~AttachmentCache();
  AttachmentCache(const AttachmentCache&) = delete;
  AttachmentCache& operator=(const AttachmentCache&) = delete;

  // Opens the disk store; one that cannot be opened leaves the cache in
  // memory (logged). Safe to call again.
  void init();
  bool persistent() const { return store_ != nullptr; }

  static std::string keyFor(const std::string& id, const std::string& name,
                            const std::optional<std::string>& queryParam, const std::optional<int>& index);

  // The bytes, or null when they cannot be had. With a hash, a copy in
  // memory or on disk kept under another hash is dropped and downloaded
  // anew, and the download is kept on disk under this hash.
  Task<Bytes> get(std::string id, std::string name, std::optional<std::string> queryParam,
                  std::optional<int> index, bool isPublic = false, std::optional<std::string> hash = {});
  // Drops the matching copies, in memory and on disk.
  void invalidateAttachment(const std::string& id, const std::string& name,
                            const std::optional<std::string>& queryParam, const std::optional<int>& index);
  // Copies in memory (settled or under way).
  std::size_t size() const { return entries_.size(); }
  // Copies on disk and their bytes.
  std::size_t storedCount() const { return rows_.size(); }
  std::uint64_t storedSize() const { return storedSize_; }
  // Empties memory and disk.
  void clear();

 private:
  struct Request;
  struct Entry {
    Pending<Bytes> result;
    std::optional<std::string> hash;
  };
  // Coroutines take only pointers (see ItemCache).
  static Task<void> fetch(AttachmentCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req);
  static Task<Bytes> waitFor(std::shared_ptr<Pending<Bytes>> pending);
  Bytes readKept(const std::string& key, const std::string& hash);
  void keep(const std::string& key, const std::string& name, const std::string& hash, const std::string& bytes);
  void forget(const std::string& key);
  std::int64_t now() const;

  ApiClient& api_;
  AttachmentCacheOptions options_;
  std::unique_ptr<ItemStore> store_;
  std::map<std::string, IndexEntry> rows_;
  std::uint64_t storedSize_ = 0;
  std::map<std::string, Entry> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::cache
