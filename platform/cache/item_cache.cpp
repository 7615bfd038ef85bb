/*
 * Keeps downloaded item bytes and level-of-detail attachments in an ordered map of entries, with a
 * URL-to-key map and a running byte total, optionally mirrored to disk by ItemStore. init loads
 * the index rows without their bytes and announces readiness; reads hand out bytes already in
 * memory, or load the blob and check its size. addItemToCache reuses an entry whose hash still
 * matches; otherwise it downloads with retries and passes the result to addBytes, which evicts for
 * room and writes both blob and row. Use times collect in touched_ and reach the index through a
 * debounced flush. The coroutines hold a shared alive flag and stop touching the cache once it is
 * destroyed.
 */
#include "platform/cache/item_cache.hpp"

#include <chrono>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/cache_files.hpp"

namespace q::cache {

namespace {
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// No level, or type "item", means the item file itself.
bool isAttachment(const std::optional<LodLevel>& lod) { return lod && lod->type != "item"; }

// The hash in an item-hash answer: a bare string or a record with "hash".
std::optional<std::string> hashOf(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_object()) {
    auto it = answer.find("hash");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}
}  // namespace

ItemCache::ItemCache(ApiClient& api, ItemCacheOptions options)
    : api_(api), options_(std::move(options)), quota_(options_.quotaBytes) {
  if (!options_.nowMs) options_.nowMs = systemNowMs;
  // Every touch restarts this 1000 ms debounce on the client's clock; the callback captures this.
  touchSave_ = std::make_unique<Debounce>(api_.clock(), 1000, [this] { flushTouched(); });
}

ItemCache::~ItemCache() {
  *alive_ = false;
  flushTouched();
  if (renameListener_) api_.eventBus().off<ItemRename>(renameListener_, this);
}

std::int64_t ItemCache::now() const { return options_.nowMs(); }

std::string ItemCache::keyFor(const std::string& id, const std::optional<LodLevel>& lod) {
  // Id "a/b" with level {type "preview", index 2} gives "a_b_lod2"; with type "item" it gives
  // "a_b".
  return cacheKey(isAttachment(lod) ? id + "_lod" + std::to_string(lod->index) : id);
}

std::string ItemCache::urlFor(const std::string& id, const std::optional<LodLevel>& lod) const {
  bool pub = api_.usePublicApi();
  if (isAttachment(lod))
    return api_.getApiBaseUrl() + ApiClient::attachmentPath(id, "lod", std::to_string(lod->index), 0, pub);
  return pub ? api_.getPublicDownloadUrl(id) : api_.getDownloadUrl(id);
}

IndexEntry ItemCache::toIndex(const CacheEntry& e) {
  return IndexEntry{e.id, e.time, e.size, e.hash, e.itemType, e.mimeType, e.itemName};
}

void ItemCache::touch(const CacheEntry& e) {
  if (!store_) return;
  touched_.insert(e.id);
  touchSave_->trigger();
}

void ItemCache::flushTouched() {
  // Keys removed since their touch are skipped, and the set is emptied before the write.
  if (!store_ || touched_.empty()) return;
  std::vector<IndexEntry> rows;
  for (const auto& key : touched_) {
    auto it = entries_.find(key);
    if (it != entries_.end()) rows.push_back(toIndex(it->second));
  }
  touched_.clear();
  store_->updateAll(rows);
}

void ItemCache::changed() { api_.eventBus().emit(ItemCacheChange{}); }

Task<void> ItemCache::init() {
  // Once ready, later calls return at once, so the body runs one time.
  if (ready_.settled()) co_return;
  entries_.clear();
  urlToId_.clear();
  totalSize_ = 0;
  if (!options_.dir.empty()) {
    store_ = std::make_unique<ItemStore>(options_.dir);
    std::string error;
    // A store that fails to open leaves the cache in memory; an open that succeeds with a
    // non-empty error keeps working and only logs the error.
    if (!store_->open(&error)) {
      log::error("Item cache works without persistence: " + error);
      store_.reset();
    } else if (!error.empty()) {
      log::error(error);
    }
  }
  if (store_) {
    // Rows arrive without bytes, and totalSize_ counts their sizes on disk.
    for (auto& row : store_->loadIndex()) {
      CacheEntry e;
      e.id = row.id;
      e.time = row.time;
      e.size = row.size;
      e.hash = std::move(row.hash);
      e.itemType = std::move(row.itemType);
      e.mimeType = std::move(row.mimeType);
      e.itemName = std::move(row.itemName);
      totalSize_ += e.size;
      entries_.emplace(e.id, std::move(e));
    }
  }
  // Resolved before the events fire, so listeners already see ready() as true.
  ready_.resolve();
  api_.eventBus().emit(ItemCacheReady{});
  changed();
  // Guarded so the subscription is made only once.
  if (!renameListener_) {
    renameListener_ =
        api_.eventBus().on<ItemRename>([this](const ItemRename& e) { onRename(e.id, e.newName); }, this);
  }
}

Task<void> ItemCache::waitUntilReady() { return ready_.wait(); }

void ItemCache::onRename(const std::string& itemId, const std::string& newName) {
  if (itemId.empty()) return;
  std::string key = cacheKey(itemId);
  std::string lodPrefix = key + "_lod";
  bool any = false;
  for (auto& [k, e] : entries_) {
    // Matches the item's own key and its "_lod" attachment keys.
    if (k != key && k.rfind(lodPrefix, 0) != 0) continue;
    e.itemName = newName;
    if (store_) store_->update(toIndex(e));
    any = true;
  }
  if (any) changed();
}

const CacheEntry* ItemCache::findObject(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const CacheEntry* ItemCache::getById(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Unlike findObject, this counts as a use: the time moves to now and is queued for the index.
  it->second.time = now();
  touch(it->second);
  return &it->second;
}

Bytes ItemCache::getObjectUrl(const std::string& url) const {
  auto id = getIdFromUrl(url);
  // Only bytes already in memory are answered; nothing is read from disk here.
  if (!id) return nullptr;
  auto* e = findObject(*id);
  return e ? e->bytes : nullptr;
}

std::optional<std::string> ItemCache::getIdFromUrl(const std::string& url) const {
  auto it = urlToId_.find(url);
  if (it == urlToId_.end()) return std::nullopt;
  return it->second;
}

Bytes ItemCache::getBlobById(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (!it->second.bytes && !loadFromStorage(it->second)) return nullptr;
  return it->second.bytes;
}

bool ItemCache::loadFromStorage(CacheEntry& entry) {
  if (entry.bytes) return true;
  if (!store_) return false;
  std::string error;
  auto bytes = store_->readBlob(entry.id, &error);
  if (!bytes) {
    log::warn("Could not read cached blob for " + entry.id + ": " + error);
    return false;
  }
  // On a mismatch the entry stays without bytes, so the caller downloads again.
  if (bytes->size() != entry.size) {
    // A blob that does not match its row is not the file the hash names.
    log::warn("Cached blob for " + entry.id + " has an unexpected size; it will be downloaded again");
    return false;
  }
  // Loaded bytes put the entry in memory, which keeps it from being evicted.
  entry.bytes = std::make_shared<const std::string>(std::move(*bytes));
  entry.time = now();
  touch(entry);
  return true;
}

struct ItemCache::AddRequest {
  std::string id;
  std::optional<LodLevel> lod;
  std::optional<std::string> hash;
  Progress progress;
  std::string key;
};

Task<std::optional<CacheEntry>> ItemCache::addItemToCache(std::string id, std::optional<LodLevel> lod,
                                                          std::optional<std::string> hash, Progress progress) {
  auto req = std::make_shared<AddRequest>();
  // The key is computed before id and lod are moved into the request.
  req->key = keyFor(id, lod);
  req->id = std::move(id);
  req->lod = std::move(lod);
  req->hash = std::move(hash);
  req->progress = std::move(progress);
  return addImpl(this, alive_, std::move(req));
}

Task<std::optional<CacheEntry>> ItemCache::addImpl(ItemCache* self, std::shared_ptr<bool> alive,
                                                   std::shared_ptr<AddRequest> req) {
  const std::string& key = req->key;
  try {
    if (self->entries_.count(key)) {
      // Without a hash from the caller, the server's current hash is fetched, except through the
      // public API, where the hash stays unknown and the entry is downloaded again.
      if (!req->hash && !self->api_.usePublicApi()) {
        try {
          auto request = self->api_.getItemHash(req->id);
          Json answer = co_await std::move(request);
          // After each suspension the alive flag is checked before self is touched.
          if (!*alive) co_return std::nullopt;
          req->hash = hashOf(answer);
        } catch (...) {
          if (!*alive) co_return std::nullopt;
          log::warn("Could not fetch the hash of item " + req->id + ": " +
                    describeException(std::current_exception()));
        }
      }
      auto it = self->entries_.find(key);
      // Reuse needs a known hash equal to the stored one and bytes that can be read; any miss
      // falls through to a download.
      if (it != self->entries_.end() && req->hash && *req->hash == it->second.hash &&
          self->loadFromStorage(it->second)) {
        co_return it->second;
      }
    }
    if (req->progress) req->progress(0);
    auto download = downloadImpl(self, alive, req);
    std::optional<BinaryResult> result = co_await std::move(download);
    if (!*alive || !result) co_return std::nullopt;
    if (req->progress) req->progress(100);
    // A download that comes without a hash keeps the known one, so the next revalidation can
    // match.
    if (result->hash.empty() && req->hash) result->hash = *req->hash;
    co_return self->addBytes(key, self->urlFor(req->id, req->lod), std::move(*result));
  } catch (...) {
    if (*alive)
      log::error("Error adding item " + req->id + " to cache: " + describeException(std::current_exception()));
  }
  co_return std::nullopt;
}

std::optional<CacheEntry> ItemCache::addBytes(const std::string& key, const std::string& url, BinaryResult result) {
  CacheEntry e;
  e.id = key;
  e.url = url;
  e.time = now();
  e.size = result.blob.size();
  e.hash = std::move(result.hash);
  e.itemType = std::move(result.itemType);
  e.mimeType = std::move(result.mimeType);
  e.itemName = std::move(result.itemName);
  e.bytes = std::make_shared<const std::string>(std::move(result.blob));

  // A replaced entry gives back its space first, so it is not counted twice.
  if (auto old = entries_.find(key); old != entries_.end()) {
    // std::min keeps the unsigned total from wrapping below zero.
    totalSize_ -= std::min(totalSize_, old->second.size);
    if (!old->second.url.empty()) urlToId_.erase(old->second.url);
    entries_.erase(old);
  }
  // Eviction runs before the new entry is in the map, so it cannot evict itself.
  checkQuota(e.size);
  if (store_) {
    if (auto err = store_->put(toIndex(e), *e.bytes)) {
      log::error("Error saving cache index: " + *err);
      // On a failed save the key's disk copy is removed, and the entry lives in memory only.
      store_->remove(key);
    }
  }
  totalSize_ += e.size;
  if (!e.url.empty()) urlToId_[e.url] = key;
  auto& stored = entries_[key] = std::move(e);
  changed();
  // The caller gets a copy that shares the same byte buffer.
  return stored;
}

// One attempt: the private download first (unless public), then the public one.
Task<std::optional<BinaryResult>> ItemCache::downloadImpl(ItemCache* self, std::shared_ptr<bool> alive,
                                                          std::shared_ptr<AddRequest> req) {
  ApiClient& api = self->api_;
  const std::string id = req->id;
  ExecuteOptions opts;
  if (req->progress) {
    opts.progressCallback = [progress = req->progress](int percent, std::uint64_t, std::uint64_t) {
      progress(percent);
    };
  }
  const bool lod = isAttachment(req->lod);
  const std::string level = lod ? std::to_string(req->lod->index) : std::string();
  // Three rounds of at most two requests each: six in all, or three through the public API.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::exception_ptr failure;
    for (bool pub : {false, true}) {
      if (!pub && api.usePublicApi()) continue;
      try {
        auto request = lod ? api.downloadAttachment(id, "lod", level, 0, pub, opts)
                           : (pub ? api.publicDownloadItem(id, opts) : api.downloadItem(id, opts));
        BinaryResult r = co_await std::move(request);
        co_return r;
      } catch (...) {
        failure = std::current_exception();
      }
      // Checked after every failure, so a destroyed cache gets no further requests or events.
      if (!*alive) co_return std::nullopt;
    }
    if (attempt < 3) {
      log::warn("Failed attempts to download item " + id + ": " + std::to_string(attempt) + ". Trying again...");
    } else {
      log::error("Failed to download item " + id + ": " + describeException(failure));
    }
  }
  // Reached only after all three rounds have failed while the cache is still alive.
  api.eventBus().emit(ClientFatalError{"Failed to download item " + id});
  co_return std::nullopt;
}

void ItemCache::removeObjectFromCache(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (store_) {
    if (auto err = store_->remove(key))
      log::error("Error removing blob for " + key + " from cache: " + *err);
    else
      log::debug("Removed blob for " + key + " from cache");
  }
  totalSize_ -= std::min(totalSize_, it->second.size);
  if (!it->second.url.empty()) urlToId_.erase(it->second.url);
  entries_.erase(it);
  changed();
}

void ItemCache::checkQuota(std::uint64_t extraBytes) {
  // With quota 100, total 80 and extra 30, 110 exceeds 100, so each entry's key, time, size and
  // in-memory flag go to planEviction, and the keys it returns are removed.
  if (totalSize_ + extraBytes <= quota_) return;
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(entries_.size());
  for (const auto& [k, e] : entries_) candidates.push_back({k, e.time, e.size, e.inMemory()});
  for (const auto& key : planEviction(std::move(candidates), totalSize_, extraBytes, quota_))
    removeObjectFromCache(key);
}

void ItemCache::setQuota(std::uint64_t bytes) {
  quota_ = bytes;
  // Lowering the quota evicts at once.
  checkQuota(0);
}

std::size_t ItemCache::getObjectCount() const {
  std::size_t n = 0;
  // Counts in-memory entries only; getCount counts all of them.
  for (const auto& [k, e] : entries_) n += e.inMemory() ? 1 : 0;
  return n;
}

std::uint64_t ItemCache::getObjectSize() const {
  std::uint64_t n = 0;
  for (const auto& [k, e] : entries_)
    if (e.inMemory()) n += e.size;
  return n;
}

std::vector<CacheEntry> ItemCache::getEntries() const {
  std::vector<CacheEntry> out;
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) out.push_back(e);
  return out;
}

void ItemCache::clear() {
  entries_.clear();
  urlToId_.clear();
  totalSize_ = 0;
  // The disk is emptied too; touched_ keeps its keys, but flushTouched skips those no longer
  // present.
  if (store_) store_->clear();
  changed();
}

void ItemCache::clearMemory() {
  for (auto& [k, e] : entries_) e.bytes.reset();
  // Without a store the bytes were the only copy; the entries go with them.
  if (!store_) {
    entries_.clear();
    urlToId_.clear();
    totalSize_ = 0;
  }
  changed();
}

}  // namespace q::cache
