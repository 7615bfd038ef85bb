#include "platform/cache/thumb_cache.hpp"

#include <stdexcept>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

ThumbCache::ThumbCache(ApiClient& api, std::filesystem::path dir) : api_(api), dir_(std::move(dir)) {}

ThumbCache::~ThumbCache() { *alive_ = false; }

void ThumbCache::init() {
  if (dir_.empty() || store_) return;
  store_ = std::make_unique<ThumbStore>(dir_);
  std::string error;
  if (!store_->open(&error)) {
    log::error("Thumbnail cache works without persistence: " + error);
    store_.reset();
  } else if (!error.empty()) {
    log::error(error);
  }
}

void ThumbCache::clear() {
  if (store_) store_->clear();
}

Task<Bytes> ThumbCache::download(std::string itemId, int size) {
  std::shared_ptr<bool> alive = alive_;
  if (!api_.usePublicApi()) {
    try {
      BinaryResult r = co_await api_.getThumbnail(itemId, size);
      co_return std::make_shared<const std::string>(std::move(r.blob));
    } catch (...) {
      if (!*alive) co_return nullptr;
    }
  }
  try {
    BinaryResult r = co_await api_.getPublicThumbnail(itemId, size);
    co_return std::make_shared<const std::string>(std::move(r.blob));
  } catch (...) {
    if (*alive)
      log::debug("No thumbnail for " + itemId + ": " + describeException(std::current_exception()));
  }
  co_return nullptr;
}

Task<Bytes> ThumbCache::get(std::string itemId, std::optional<int> size, Json hash, Json timestamp) {
  if (!size) throw std::invalid_argument(kThumbSizeMissingText);
  std::shared_ptr<bool> alive = alive_;
  std::optional<ThumbRecord> record = store_ ? store_->get(itemId) : std::nullopt;
  if (record && record->hash == hash && record->timestamp == timestamp) {
    auto it = record->thumbnails.find(*size);
    if (it != record->thumbnails.end()) {
      if (!it->second.empty()) co_return std::make_shared<const std::string>(std::move(it->second));
      store_->removeSize(itemId, *size);
    }
    Bytes bytes = co_await download(itemId, *size);
    if (!*alive) co_return nullptr;
    if (bytes && !bytes->empty() && store_) store_->addSize(itemId, *size, *bytes);
    co_return bytes;
  }
  Bytes bytes = co_await download(itemId, *size);
  if (!*alive) co_return nullptr;
  if (bytes && !bytes->empty() && store_ && (!hash.is_null() || !timestamp.is_null())) {
    ThumbRecord fresh{itemId, hash, timestamp, {{*size, *bytes}}};
    store_->put(fresh);
  }
  co_return bytes;
}

}  // namespace q::cache
