/*
 * Serves item thumbnails through coroutines. get checks the size and moves its arguments into a
 * shared Request. getImpl then answers from ThumbStore when the stored hash and timestamp equal
 * the caller's, and otherwise downloads through downloadImpl and writes the result back. Without a
 * successful init(), store_ stays null and every request downloads. The destructor clears a shared
 * flag that the coroutines check after each await, so a destroyed cache yields null instead of
 * being written to.
 */
#include "platform/cache/thumb_cache.hpp"

#include <stdexcept>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

ThumbCache::ThumbCache(ApiClient& api, std::filesystem::path dir) : api_(api), dir_(std::move(dir)) {}

// Coroutine frames hold their own shared_ptr to this flag, so they can still read it after the
// cache is gone.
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

struct ThumbCache::Request {
  std::string itemId;
  int size = 0;
  Json hash, timestamp;
};

Task<Bytes> ThumbCache::downloadImpl(ThumbCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req) {
  ApiClient& api = self->api_;
  // Tries the private endpoint and then the public one, skipping the private endpoint when the
  // client uses the public API. A failed attempt is swallowed; only a public failure is logged. If
  // both fail, the result is null.
  for (bool pub : {false, true}) {
    if (!pub && api.usePublicApi()) continue;
    try {
      auto request = pub ? api.getPublicThumbnail(req->itemId, req->size) : api.getThumbnail(req->itemId, req->size);
      BinaryResult r = co_await std::move(request);
      co_return std::make_shared<const std::string>(std::move(r.blob));
    } catch (...) {
      if (*alive && pub)
        log::debug("No thumbnail for " + req->itemId + ": " + describeException(std::current_exception()));
    }
    if (!*alive) co_return nullptr;
  }
  co_return nullptr;
}

Task<Bytes> ThumbCache::get(std::string itemId, std::optional<int> size, Json hash, Json timestamp) {
  if (!size) throw std::invalid_argument(kThumbSizeMissingText);
  // The Request is shared so the coroutine never refers to the caller's arguments after get
  // returns.
  auto req = std::make_shared<Request>(Request{std::move(itemId), *size, std::move(hash), std::move(timestamp)});
  return getImpl(this, alive_, std::move(req));
}

Task<Bytes> ThumbCache::getImpl(ThumbCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req) {
  const std::string& itemId = req->itemId;
  const int size = req->size;
  std::optional<ThumbRecord> record = self->store_ ? self->store_->get(itemId) : std::nullopt;
  // Json equality, so a record stored with null hash and timestamp matches a caller passing null
  // for both.
  if (record && record->hash == req->hash && record->timestamp == req->timestamp) {
    auto it = record->thumbnails.find(size);
    if (it != record->thumbnails.end()) {
      // A stored empty blob counts as missing: its row is deleted and the size downloaded again.
      if (!it->second.empty()) co_return std::make_shared<const std::string>(std::move(it->second));
      self->store_->removeSize(itemId, size);
    }
    auto download = downloadImpl(self, alive, req);
    Bytes bytes = co_await std::move(download);
    if (!*alive) co_return nullptr;
    // A fresh download joins the matching record as one more size, leaving the other sizes as they
    // are.
    if (bytes && !bytes->empty() && self->store_) self->store_->addSize(itemId, size, *bytes);
    co_return bytes;
  }
  auto download = downloadImpl(self, alive, req);
  Bytes bytes = co_await std::move(download);
  if (!*alive) co_return nullptr;
  // With both hash and timestamp null, nothing is stored. Otherwise the new record holds only this
  // size.
  if (bytes && !bytes->empty() && self->store_ && (!req->hash.is_null() || !req->timestamp.is_null())) {
    self->store_->put(ThumbRecord{itemId, req->hash, req->timestamp, {{size, *bytes}}});
  }
  co_return bytes;
}

}  // namespace q::cache
