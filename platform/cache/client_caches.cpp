#include "platform/cache/client_caches.hpp"

#include "platform/api_client.hpp"

namespace q::cache {

namespace {
std::filesystem::path under(const std::filesystem::path& dir, const char* name) {
  return dir.empty() ? dir : dir / name;
}
}  // namespace

std::uint64_t ClientCaches::quotaBytes(int storageSizeMib) {
  return storageSizeMib > 0 ? static_cast<std::uint64_t>(storageSizeMib) * 1048576ull : 0;
}

ClientCaches::ClientCaches(ApiClient& api, std::filesystem::path cacheDir, int storageSizeMib)
    : api_(api),
      items_(api, ItemCacheOptions{under(cacheDir, "items"), quotaBytes(storageSizeMib), {}}),
      folders_(cacheDir),
      thumbs_(api, cacheDir),
      attachments_(api) {
  ApiClient::ListingStore store;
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
  api_.setListingStore({});
  api_.setCaches({});
}

Task<void> ClientCaches::initCaches() {
  folders_.init();
  thumbs_.init();
  auto items = items_.init();
  co_await std::move(items);
}

void ClientCaches::clearCaches() {
  items_.clear();
  folders_.clear();
  thumbs_.clear();
}

}  // namespace q::cache
