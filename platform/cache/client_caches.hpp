// ClientCaches: the four caches the ApiClient owner keeps together, with
// the two operations that act on the persistent three at once. Files live
// under one cache folder (ApiClientOptions::cacheDir; empty: memory only).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/task.hpp"
#include "platform/cache/attachment_cache.hpp"
#include "platform/cache/folder_cache.hpp"
#include "platform/cache/item_cache.hpp"
#include "platform/cache/thumb_cache.hpp"

namespace q {
class ApiClient;
}

namespace q::cache {

class ClientCaches {
 public:
  // Quota from the client's storageSizeMib.
  ClientCaches(ApiClient& api, std::filesystem::path cacheDir, int storageSizeMib);
  // Also registers the caches with the client (its accessors, initCaches,
  // clearCaches and its listings) and takes them back here.
  ~ClientCaches();

  // Opens the item, folder and thumbnail caches; one that cannot be opened
  // works without persistence (logged). Safe to call again.
  Task<void> initCaches();
  // Empties the item, folder and thumbnail caches (memory and disk).
  void clearCaches();

  ItemCache& items() { return items_; }
  FolderCache& folders() { return folders_; }
  ThumbCache& thumbs() { return thumbs_; }
  AttachmentCache& attachments() { return attachments_; }

  static std::uint64_t quotaBytes(int storageSizeMib);

 private:
  ApiClient& api_;
  ItemCache items_;
  FolderCache folders_;
  ThumbCache thumbs_;
  AttachmentCache attachments_;
};

}  // namespace q::cache
