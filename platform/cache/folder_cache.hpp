// FolderCache: folder listings, item listings and access lists kept between
// runs in the key-value database "<dir>/folders.sqlite" (collection
// "folders"). Keys: the folder id (the listing plus "cachedAt"),
// "items_{id}" ({data, cachedAt}) and "acl_{id}" (the access list plus
// "cachedAt"); "/" in ids becomes "_". At most 10000 keys: beyond that the
// first 5000 in key order are dropped.
//
// A cached item listing is answered only while it is newer than the
// folder's "updatedAt" as recorded in the cached folder listing's "parent";
// an access list only while younger than the caller's maximum age.
// Storage failures are logged; the cache then answers nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q::cache {

class KvStore;

// Epoch milliseconds of a timestamp given as a number or as ISO 8601 text
// ("2024-05-01T10:00:00.000Z", offsets allowed); nullopt when unreadable.
std::optional<std::int64_t> timestampMs(const Json& value);

class FolderCache {
 public:
  static constexpr std::size_t maxNumItems = 10000;
  static constexpr std::size_t pruneCount = 5000;

  // An empty dir keeps nothing.
  explicit FolderCache(std::filesystem::path dir, std::function<std::int64_t()> nowMs = {});
  ~FolderCache();

  void init();
  std::optional<Json> getFolderListing(const std::string& id);
  std::optional<Json> getItemListing(const std::string& id);
  std::optional<Json> getFolderACLs(const std::string& id, std::int64_t maxAgeMs);
  void addFolderListing(const std::string& id, Json listing);
  void addItemListing(const std::string& id, Json list);
  void addACL(const std::string& id, Json acl);
  // Forgets what is cached for the folder so the next read asks again.
  void refreshCacheForFolder(const std::string& id);
  void clear();

 private:
  void checkStorage();
  std::optional<Json> read(const std::string& key);
  void write(const std::string& key, const Json& value);
  std::filesystem::path dir_;
  std::function<std::int64_t()> now_;
  std::unique_ptr<KvStore> store_;
};

}  // namespace q::cache
