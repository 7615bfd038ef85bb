// ClientSession: what the platform client keeps for one signed-in user.
// It owns the four caches (ClientCaches), the item repository with its
// source (the caches in front of its file loads) and the item copier, and
// registers them with the ApiClient, whose accessors (getItemRepo,
// getItemCache, getThumbCache, getFolderCache, getAttachmentCache,
// getItemCopier) and initCaches/clearCaches reach them while the session
// lives. The application store owns the one session; the engine borrows it.
//
// Contract:
// - open() opens the caches (safe to call again, e.g. after an environment
//   switch); clear() empties them (memory and disk) and the repository.
// - Dropping the session takes everything back from the client; the files
//   stay for the next run. At sign-out the owner clears, drops the session,
//   then removes the files (cache::ClientCaches::removeFiles).
// - Nothing may borrow the session's objects past its end: the owner drops
//   it only when no view or engine uses them.
// - Everything runs on the loop thread.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/cache/client_caches.hpp"
#include "platform/jobs/asset_creator.hpp"
#include "platform/jobs/job_manager.hpp"
#include "platform/jobs/publisher.hpp"
#include "platform/model/item_copier.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/cached_item_source.hpp"

namespace q {

class ApiClient;

namespace session {

struct SessionOptions {
  std::filesystem::path cacheDir;  // empty: nothing is kept between runs
  int storageSizeMib = 10240;
};

class ClientSession {
 public:
  ClientSession(ApiClient& api, SessionOptions options);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Opens the caches; a cache that cannot be opened works in memory (logged).
  Task<void> open();
  bool opened() const { return opened_; }
  // Empties the caches (memory and disk) and forgets the loaded items.
  void clear();
  // The signed-in user's record (`me`, with the active membership's
  // groups and admin flag): the repository's read-only rule uses it. A
  // different user than before empties everything first, so no user is
  // answered another's cached listings or files.
  void setUser(const Json& me);
  const std::string& userId() const { return userId_; }

  ApiClient& api() { return api_; }
  const SessionOptions& options() const { return options_; }
  model::ItemRepo& itemRepo() { return *repo_; }
  model::ItemCopier& itemCopier() { return *copier_; }
  model::ItemSource& itemSource() { return *source_; }
  cache::ClientCaches& caches() { return *caches_; }
  cache::ItemCache& itemCache() { return caches_->items(); }
  cache::ThumbCache& thumbCache() { return caches_->thumbs(); }
  cache::FolderCache& folderCache() { return caches_->folders(); }
  cache::AttachmentCache& attachmentCache() { return caches_->attachments(); }
  // Polls the platform's jobs on the client's clock.
  JobManager* getJobManager() const { return jobs_.get(); }
  // A new one per use (each keeps what it scanned).
  std::unique_ptr<AssetCreator> getAssetCreator() { return std::make_unique<AssetCreator>(api_, *jobs_, repo_.get()); }
  std::unique_ptr<Publisher> getPublisher() { return std::make_unique<Publisher>(api_, *jobs_, repo_.get()); }
  std::unique_ptr<ExecutableExporter> getExecutableExporter() {
    return std::make_unique<ExecutableExporter>(api_, *jobs_);
  }

  // An item's stored file (or its level-of-detail attachment) through the
  // item cache. The hash to revalidate against is the one in the
  // repository's record when the item is loaded (that record came from the
  // service just now); otherwise the cache asks the service for it.
  // Throws LoaderException when the file cannot be had.
  Task<model::ItemFile> loadItemFile(std::string itemId, std::optional<int> lodIndex = {},
                                     std::function<void(int percent)> progress = {});
  // An attachment through the attachment cache; kept on disk between runs
  // when the repository's record names its hash. Throws LoaderException.
  Task<model::FileBytes> loadAttachment(std::string itemId, std::string name,
                                        std::optional<std::string> queryParam, std::optional<int> index = 0);

 private:
  // The repository's package hooks: a "Package" item's file through the
  // item cache, a package file by URL or path.
  static Task<Json> loadPackageContent(ClientSession* self, Json packageItem);
  // The hash the loaded item's record gives for its file or attachment.
  std::optional<std::string> knownHash(const std::string& itemId, const std::optional<std::string>& name,
                                       const std::optional<std::string>& queryParam,
                                       const std::optional<int>& index) const;

  ApiClient& api_;
  SessionOptions options_;
  // Declared in the order they depend on each other (destroyed backwards).
  std::unique_ptr<cache::ClientCaches> caches_;
  std::unique_ptr<CachedItemSource> source_;
  std::unique_ptr<model::ItemRepo> repo_;
  std::unique_ptr<model::ItemCopier> copier_;
  std::unique_ptr<JobManager> jobs_;
  std::string userId_;
  bool opened_ = false;
};

}  // namespace session
}  // namespace q
