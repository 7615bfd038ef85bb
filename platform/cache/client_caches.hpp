// ClientCaches: the four caches the ApiClient owner keeps together, with
// the two operations that act on all of them at once. Files live under one
// cache folder (ApiClientOptions::cacheDir; empty: memory only). The
// attachment cache keeps files on disk too, so it is opened and emptied
// with the other three: emptying must leave no user's data behind.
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
  // clearCaches and its listings) and takes them back here, unless a later
  // ClientCaches has registered its own meanwhile.
  ~ClientCaches();

  // Opens the item, folder, thumbnail and attachment caches; one that
  // cannot be opened works without persistence (logged). Safe to call again.
  Task<void> initCaches();
  // Empties the four caches (memory and disk).
  void clearCaches();
  // Removes every file the caches keep under the folder, so not even the
  // freed pages of their databases remain. Only for a folder no open
  // ClientCaches uses; answers false (logged) when something stayed.
  static bool removeFiles(const std::filesystem::path& cacheDir);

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
