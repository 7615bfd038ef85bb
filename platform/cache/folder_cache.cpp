/*
 * Stores folder listings, item listings and access lists in one KvStore collection, stamping each
 * with cachedAt when it is written. read and write turn a KvError into a log line and a miss, and
 * every write is followed by a size check that prunes the collection. The getters decide
 * freshness. An item listing must be newer than the parent updatedAt in the cached folder listing,
 * and an access list must be younger than the caller's limit. timestampMs puts numbers and ISO
 * 8601 text on one millisecond scale for those comparisons.
 */
#include "platform/cache/folder_cache.hpp"

#include <chrono>
#include <ctime>

#include "core/log.hpp"
#include "platform/cache/cache_files.hpp"
#include "platform/cache/kv_store.hpp"

namespace q::cache {

namespace {
constexpr const char* kCollection = "folders";

std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads exactly n digits at pos; it fails when the string is too short or holds a non-digit.
bool digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<std::int64_t> timestampMs(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) {
    double d = value.get<double>();
    // Out-of-range doubles do not convert (and are no real times).
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string s = value.get<std::string>();
  int Y, M, D, h = 0, m = 0, sec = 0, ms = 0;
  if (!digits(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  std::size_t pos = 10;
  int offsetMin = 0;
  // The time is optional: "2024-05-01" alone means midnight UTC.
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    if (!digits(s, pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' || !digits(s, pos + 4, 2, m) ||
        s[pos + 6] != ':' || !digits(s, pos + 7, 2, sec))
      return std::nullopt;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      std::size_t start = ++pos;
      int scale = 100;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Only three fraction digits count: ".5" is 500 ms and ".1234" is 123; the rest are
        // skipped.
        if (pos - start < 3) ms += (s[pos] - '0') * scale, scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
    // Text with no suffix is read as UTC.
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int oh, om;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      std::size_t mpos = pos + 3;
      // The colon is optional: "+0530" and "+05:30" both give 330 minutes.
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!digits(s, mpos, 2, om)) return std::nullopt;
      offsetMin = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
      pos = mpos + 2;
    }
  }
  // The whole text must be consumed; a second of 60 is allowed, and the day is not checked against
  // its month.
  if (pos != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  std::int64_t t = static_cast<std::int64_t>(timegm(&tm));
  // timegm reads the fields as UTC, so the offset is subtracted: "…10:00:00+02:00" becomes 08:00
  // UTC, and "1970-01-01T00:00:01.250Z" gives 1250.
  return (t - offsetMin * 60) * 1000 + ms;
}

FolderCache::FolderCache(std::filesystem::path dir, std::function<std::int64_t()> nowMs)
    : dir_(std::move(dir)), now_(nowMs ? std::move(nowMs) : systemNowMs) {}

FolderCache::~FolderCache() = default;

void FolderCache::init() {
  // Nothing happens for an empty folder or an already open store, so repeated calls are harmless.
  if (dir_.empty() || store_) return;
  store_ = std::make_unique<KvStore>(dir_, "folders");
  try {
    // The first size check is also the first access to the store; if it throws, the store is
    // dropped and every later read misses.
    checkStorage();
  } catch (const KvError& e) {
    log::error(std::string("Folder cache works without persistence: ") + e.what());
    store_.reset();
  }
}

std::optional<Json> FolderCache::read(const std::string& key) {
  if (!store_) return std::nullopt;
  try {
    return store_->find(key, kCollection);
  } catch (const KvError& e) {
    log::error(std::string("Error reading folder cache: ") + e.what());
    return std::nullopt;
  }
}

void FolderCache::write(const std::string& key, const Json& value) {
  if (!store_) return;
  try {
    store_->set(key, value, kCollection);
    checkStorage();
  } catch (const KvError& e) {
    log::error(std::string("Error writing folder cache: ") + e.what());
  }
}

void FolderCache::checkStorage() {
  // At 10001 keys, 5000 are removed, which leaves 5001.
  if (store_->count(kCollection) > maxNumItems) store_->removeFirst(pruneCount, kCollection);
}

std::optional<Json> FolderCache::getFolderListing(const std::string& id) { return read(cacheKey(id)); }

std::optional<Json> FolderCache::getItemListing(const std::string& id) {
  auto cached = read("items_" + cacheKey(id));
  if (!cached || !cached->is_object() || !cached->contains("data")) return std::nullopt;
  auto folder = read(cacheKey(id));
  if (!folder || !folder->is_object()) return std::nullopt;
  auto parent = folder->find("parent");
  // A cached item listing cannot be used without the folder listing's parent.updatedAt to compare
  // it with.
  if (parent == folder->end() || !parent->is_object() || !parent->contains("updatedAt")) return std::nullopt;
  auto updatedAt = timestampMs((*parent)["updatedAt"]);
  auto cachedAt = cached->contains("cachedAt") ? timestampMs((*cached)["cachedAt"]) : std::nullopt;
  // The listing must be strictly newer: with updatedAt 1000, cachedAt 1000 is refused and cachedAt
  // 1001 is answered.
  if (!updatedAt || !cachedAt || *cachedAt <= *updatedAt) return std::nullopt;
  return (*cached)["data"];
}

std::optional<Json> FolderCache::getFolderACLs(const std::string& id, std::int64_t maxAgeMs) {
  auto cached = read("acl_" + cacheKey(id));
  if (!cached || !cached->is_object() || !cached->contains("cachedAt")) return std::nullopt;
  auto cachedAt = timestampMs((*cached)["cachedAt"]);
  // With maxAgeMs 60000 and cachedAt 100000, a read at 160000 is already too old; a fresh record
  // is answered whole, cachedAt included.
  if (!cachedAt || now_() - *cachedAt >= maxAgeMs) return std::nullopt;
  return cached;
}

void FolderCache::addFolderListing(const std::string& id, Json listing) {
  // Only an object can carry cachedAt, so other listings are dropped; an existing cachedAt is
  // overwritten.
  if (!listing.is_object()) return;
  listing["cachedAt"] = now_();
  write(cacheKey(id), listing);
}

void FolderCache::addItemListing(const std::string& id, Json list) {
  write("items_" + cacheKey(id), Json{{"data", std::move(list)}, {"cachedAt", now_()}});
}

void FolderCache::addACL(const std::string& id, Json acl) {
  // A bare list gets wrapped so it can carry its time.
  if (!acl.is_object()) acl = Json{{"acl", std::move(acl)}};
  acl["cachedAt"] = now_();
  write("acl_" + cacheKey(id), acl);
}

void FolderCache::refreshCacheForFolder(const std::string& id) {
  if (!store_) return;
  try {
    // All three keys of the folder are removed.
    store_->remove(cacheKey(id), kCollection);
    store_->remove("items_" + cacheKey(id), kCollection);
    store_->remove("acl_" + cacheKey(id), kCollection);
  } catch (const KvError& e) {
    log::error(std::string("Error writing folder cache: ") + e.what());
  }
}

void FolderCache::clear() {
  if (!store_) return;
  try {
    store_->clear(kCollection);
  } catch (const KvError& e) {
    log::error(std::string("Error writing folder cache: ") + e.what());
  }
}

}  // namespace q::cache
