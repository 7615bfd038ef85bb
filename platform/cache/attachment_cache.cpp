/*
 * Caches attachment bytes per key in two layers: an in-memory map of shared pending or settled
 * results (entries_), and an optional disk store indexed by rows_ and held under a byte quota. get
 * looks in memory first, then on disk when a hash is given, and otherwise starts one fetch whose
 * Pending every caller for that key shares. On success fetch stores the download through keep, and
 * on failure it erases the entry. The ApiClient drop hook leads into invalidateAttachment, and the
 * shared alive_ flag cleared by the destructor stops late hooks and downloads from touching this
 * object.
 */
#include "platform/cache/attachment_cache.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q::cache {

namespace {
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

AttachmentCache::AttachmentCache(ApiClient& api, AttachmentCacheOptions options)
    : api_(api), options_(std::move(options)) {
  // Without an injected clock, last-use times come from the system wall clock.
  if (!options_.nowMs) options_.nowMs = systemNowMs;
  // The hook outlives this cache harmlessly (it checks the flag), and the
  // destructor leaves it alone: a cache made before this one is destroyed
  // must not take the hook of its successor with it.
  api_.setAttachmentDropHook([this, alive = alive_](const std::string& id, const std::string& name,
                                                    const std::optional<std::string>& queryParam,
                                                    const std::optional<int>& index) {
    if (*alive) invalidateAttachment(id, name, queryParam, index);
  });
}

AttachmentCache::~AttachmentCache() { *alive_ = false; }

std::int64_t AttachmentCache::now() const { return options_.nowMs(); }

void AttachmentCache::init() {
  // A second call, or an empty folder, leaves the current state unchanged.
  if (store_ || options_.dir.empty()) return;
  auto store = std::make_unique<ItemStore>(options_.dir);
  std::string error;
  if (!store->open(&error)) {
    log::error("Attachment cache works without persistence: " + error);
    return;
  }
  // open can succeed and still report a message in error, which is only logged.
  if (!error.empty()) log::error(error);
  store_ = std::move(store);
  rows_.clear();
  storedSize_ = 0;
  // rows_ and storedSize_ are rebuilt from the persisted index, so quota accounting carries over
  // between runs.
  for (auto& row : store_->loadIndex()) {
    storedSize_ += row.size;
    std::string key = row.id;
    rows_.emplace(std::move(key), std::move(row));
  }
}

std::string AttachmentCache::keyFor(const std::string& id, const std::string& name,
                                    const std::optional<std::string>& queryParam, const std::optional<int>& index) {
  // For example, id "a", name "f", no queryParam and index 2 give "a_f__2"; without an index the
  // key is "a_f_".
  std::string key = id + "_" + name + "_" + queryParam.value_or("");
  if (index) key += "_" + std::to_string(*index);
  return key;
}

struct AttachmentCache::Request {
  std::string key, id, name;
  std::optional<std::string> queryParam;
  std::optional<int> index;
  bool isPublic = false;
  std::optional<std::string> hash;
  Pending<Bytes> result;
};

Bytes AttachmentCache::readKept(const std::string& key, const std::string& hash) {
  auto row = rows_.find(key);
  if (!store_ || row == rows_.end()) return nullptr;
  // A copy stored under another hash is stale, so it is deleted from disk rather than served.
  if (row->second.hash != hash) {
    forget(key);
    return nullptr;
  }
  std::string error;
  auto bytes = store_->readBlob(key, &error);
  // A blob whose length differs from the indexed size is treated as damaged.
  if (!bytes || bytes->size() != row->second.size) {
    log::warn("Kept attachment " + key + " is unreadable; it will be downloaded again" +
              (error.empty() ? std::string() : ": " + error));
    forget(key);
    return nullptr;
  }
  // Refreshing and persisting the last-use time lets eviction treat this copy as recently used.
  row->second.time = now();
  store_->update(row->second);
  return std::make_shared<const std::string>(std::move(*bytes));
}

void AttachmentCache::keep(const std::string& key, const std::string& name, const std::string& hash,
                           const std::string& bytes) {
  if (!store_) return;
  // Dropping any old copy first keeps storedSize_ from counting this key twice in the quota check.
  forget(key);
  const std::uint64_t quota = options_.quotaBytes;
  // Bytes larger than the whole quota are not stored on disk; the copy in memory still answers.
  if (bytes.size() > quota) return;
  if (storedSize_ + bytes.size() > quota) {
    std::vector<EvictionCandidate> candidates;
    for (const auto& [k, row] : rows_) candidates.push_back({k, row.time, row.size, false});
    for (const auto& k : planEviction(std::move(candidates), storedSize_, bytes.size(), quota)) forget(k);
  }
  IndexEntry row{key, now(), bytes.size(), hash, "", "", name};
  if (auto err = store_->put(row, bytes)) {
    log::error("Could not keep attachment " + key + ": " + *err);
    // After a failed put, any partial file is removed and no row is recorded, so storedSize_ stays
    // unchanged.
    store_->remove(key);
    return;
  }
  storedSize_ += row.size;
  rows_[key] = std::move(row);
}

void AttachmentCache::forget(const std::string& key) {
  auto row = rows_.find(key);
  if (row == rows_.end()) return;
  if (store_) {
    if (auto err = store_->remove(key)) log::error("Error removing kept attachment " + key + ": " + *err);
  }
  // The std::min clamp keeps the unsigned total from wrapping if the indexed sizes disagree.
  storedSize_ -= std::min(storedSize_, row->second.size);
  rows_.erase(row);
}

Task<void> AttachmentCache::fetch(AttachmentCache* self, std::shared_ptr<bool> alive, std::shared_ptr<Request> req) {
  Bytes bytes;
  try {
    auto request = self->api_.downloadAttachment(req->id, req->name, req->queryParam, req->index, req->isPublic);
    BinaryResult r = co_await std::move(request);
    bytes = std::make_shared<const std::string>(std::move(r.blob));
  } catch (...) {
    if (*alive)
      log::warn("Could not download attachment " + req->key + ": " + describeException(std::current_exception()));
  }
  if (*alive) {
    // Only touch the entry this download belongs to (it may have been
    // invalidated and requested anew meanwhile).
    auto it = self->entries_.find(req->key);
    // The key alone is not enough: the Pending must be the very one this request created.
    const bool current = it != self->entries_.end() && it->second.result.sameAs(req->result);
    // Erasing on failure lets the next get for this key try a new download.
    if (current && !bytes) self->entries_.erase(it);
    if (current && bytes && req->hash) self->keep(req->key, req->name, *req->hash, *bytes);
  }
  // Waiters are resolved even when the cache is gone, so no caller hangs; on failure they get
  // null.
  req->result.resolve(bytes);
}

Task<Bytes> AttachmentCache::waitFor(std::shared_ptr<Pending<Bytes>> pending) {
  // waitFor holds its own shared copy of the Pending, so the wait does not depend on the caller's
  // frame or on the entry staying in entries_.
  auto wait = pending->wait();
  co_return co_await std::move(wait);
}

Task<Bytes> AttachmentCache::get(std::string id, std::string name, std::optional<std::string> queryParam,
                                 std::optional<int> index, bool isPublic, std::optional<std::string> hash) {
  std::string key = keyFor(id, name, queryParam, index);
  auto it = entries_.find(key);
  // A copy made under another hash is an older attachment.
  if (it != entries_.end() && hash && it->second.hash != hash) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // Without a hash the disk is never read.
    Bytes kept = hash ? readKept(key, *hash) : nullptr;
    if (kept) {
      Pending<Bytes> ready;
      ready.resolve(kept);
      // A Pending that is already resolved lets waitFor finish at once.
      it = entries_.emplace(key, Entry{ready, hash}).first;
    } else {
      auto req = std::make_shared<Request>(Request{key, std::move(id), std::move(name), std::move(queryParam), index,
                                                   isPublic, hash, Pending<Bytes>()});
      // The entry is inserted before the spawn, so a concurrent get for the same key finds it and
      // shares this download.
      it = entries_.emplace(key, Entry{req->result, hash}).first;
      spawn(api_.executor(), fetch(this, alive_, req));
    }
  }
  return waitFor(std::make_shared<Pending<Bytes>>(it->second.result));
}

void AttachmentCache::invalidateAttachment(const std::string& id, const std::string& name,
                                           const std::optional<std::string>& queryParam,
                                           const std::optional<int>& index) {
  // A missing queryParam or index widens the match. For example, ("a","f",none,none) matches both
  // "a_f__2" and "a_f_q".
  std::string prefix = id + "_" + name;
  if (queryParam) prefix += "_" + *queryParam;
  std::string suffix = index ? "_" + std::to_string(*index) : std::string();
  auto matches = [&](const std::string& k) {
    return k.rfind(prefix, 0) == 0 &&
           (suffix.empty() ||
            (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0));
  };
  std::erase_if(entries_, [&](const auto& e) { return matches(e.first); });
  // Keys are collected first because forget erases from rows_.
  std::vector<std::string> kept;
  for (const auto& [k, row] : rows_)
    if (matches(k)) kept.push_back(k);
  for (const auto& k : kept) forget(k);
}

void AttachmentCache::clear() {
  // Downloads still running no longer find their entry, so they resolve their waiters but store
  // nothing.
  entries_.clear();
  rows_.clear();
  storedSize_ = 0;
  if (store_) store_->clear();
}

}  // namespace q::cache
