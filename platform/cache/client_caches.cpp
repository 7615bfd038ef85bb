/*
 * Builds the item, folder, thumbnail and attachment caches under one folder and registers them
 * with the ApiClient. The registration includes listing callbacks that read and write the folder
 * cache, pointers to all four caches, and init and clear hooks that fan out to them. The
 * destructor withdraws every registration, but only while the client still points at this
 * instance's item cache.
 */
#include "platform/cache/client_caches.hpp"

#include <vector>

#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

namespace {
std::filesystem::path under(const std::filesystem::path& dir, const char* name) {
  // An empty folder stays empty, so the cache runs in memory only; "/c" gives "/c/items".
  return dir.empty() ? dir : dir / name;
}
}  // namespace

std::uint64_t ClientCaches::quotaBytes(int storageSizeMib) {
  // 512 gives 536870912 bytes; zero or a negative value gives 0.
  return storageSizeMib > 0 ? static_cast<std::uint64_t>(storageSizeMib) * 1048576ull : 0;
}

ClientCaches::ClientCaches(ApiClient& api, std::filesystem::path cacheDir, int storageSizeMib)
    : api_(api),
      items_(api, ItemCacheOptions{under(cacheDir, "items"), quotaBytes(storageSizeMib), {}}),
      folders_(cacheDir),
      thumbs_(api, cacheDir),
      attachments_(api, AttachmentCacheOptions{under(cacheDir, "attachments"), quotaBytes(storageSizeMib), {}}) {
  ApiClient::ListingStore store;
  // These lambdas capture this, which is why the destructor must clear them before the caches go.
  store.items = [this](const std::string& folder) { return folders_.getItemListing(folder); };
  store.putItems = [this](const std::string& folder, const Json& list) { folders_.addItemListing(folder, list); };
  store.putFolder = [this](const std::string& folder, const Json& listing) {
    folders_.addFolderListing(folder, listing);
  };
  store.folder = [this](const std::string& folder) { return folders_.getFolderListing(folder); };
  api_.setListingStore(std::move(store));
  ApiClient::Caches owned;
  owned.items = &items_;
  owned.thumbs = &thumbs_;
  owned.folders = &folders_;
  owned.attachments = &attachments_;
  owned.init = [this] { return initCaches(); };
  owned.clear = [this] { clearCaches(); };
  api_.setCaches(std::move(owned));
}

ClientCaches::~ClientCaches() {
  // Only when still registered: a successor may have taken over already.
  if (api_.getItemCache() != &items_) return;
  api_.setListingStore({});
  api_.setCaches({});
}

Task<void> ClientCaches::initCaches() {
  folders_.init();
  thumbs_.init();
  attachments_.init();
  // The other three open synchronously; only the item cache's task is awaited.
  auto items = items_.init();
  co_await std::move(items);
}

void ClientCaches::clearCaches() {
  items_.clear();
  folders_.clear();
  thumbs_.clear();
  attachments_.clear();
}

bool ClientCaches::removeFiles(const std::filesystem::path& cacheDir) {
  if (cacheDir.empty()) return true;
  // What the four caches create: two blob folders and two databases with
  // their journals and any damaged copy moved aside ("*.corrupt-<ms>").
  auto ours = [](const std::string& name) {
    // These are prefix tests, so "folders.sqlite-journal" and "thumbs.sqlite.corrupt-…" match too.
    return name == "items" || name == "attachments" || name.rfind("folders.sqlite", 0) == 0 ||
           name.rfind("thumbs.sqlite", 0) == 0;
  };
  std::error_code ec;
  std::vector<std::filesystem::path> doomed;
  // Paths are gathered first and removed afterwards, so the folder is not changed while it is
  // being iterated.
  for (std::filesystem::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec))
    if (ours(it->path().filename().string())) doomed.push_back(it->path());
  // A missing folder holds nothing, so it counts as success.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::error("Could not list the cache folder " + cacheDir.string() + ": " + ec.message());
    return false;
  }
  bool removed = true;
  for (const auto& path : doomed) {
    std::filesystem::remove_all(path, ec);
    // Each failure is logged and the loop goes on; ec is overwritten by every remove_all call.
    if (ec) {
      log::error("Could not remove the cache file " + path.string() + ": " + ec.message());
      removed = false;
    }
  }
  return removed;
}

}  // namespace q::cache
