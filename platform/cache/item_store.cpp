/*
 * Keeps cache items as blob files in one directory, with a SQLite table of entries keyed by cache
 * key beside them. open creates the folder and the Database, then sweepOrphans deletes blob files
 * that have no row, along with temp files. put writes the blob before its row and deletes the blob
 * again if the row cannot be written. update and updateAll rewrite rows only, remove deletes the
 * file and then the row, and clear deletes all rows and then sweeps, which removes every blob.
 * planEviction is a standalone pure function that picks least recently used keys to drop.
 */
#include "platform/cache/item_store.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "platform/cache/cache_files.hpp"

namespace q::cache {

namespace fs = std::filesystem;

namespace {
// WITHOUT ROWID makes id the table's only key, so there is exactly one row per cache key. IF NOT
// EXISTS makes running the schema again on an existing index harmless.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY NOT NULL, time INTEGER NOT NULL, "
    "size INTEGER NOT NULL, hash TEXT NOT NULL, itemType TEXT NOT NULL, mimeType TEXT NOT NULL, "
    "itemName TEXT NOT NULL) WITHOUT ROWID";
// sweepOrphans treats any file name starting with this prefix as a blob that must have a matching
// row.
constexpr std::string_view kBlobPrefix = "blob_";
}  // namespace

// A non-null impl_ is the open state that every method checks; close drops it along with the
// Database.
struct ItemStore::Impl {
  Database db;
};

ItemStore::ItemStore(fs::path dir) : dir_(std::move(dir)) {}
ItemStore::~ItemStore() = default;

bool ItemStore::isOpen() const { return impl_ != nullptr; }
void ItemStore::close() { impl_.reset(); }

// Example: key "abc" maps to dir_ / ("blob_" + safeFileName("abc")). sweepOrphans uses the same
// mapping to work out which file names are expected.
fs::path ItemStore::blobPath(std::string_view key) const {
  return dir_ / (std::string(kBlobPrefix) + safeFileName(key));
}

bool ItemStore::open(std::string* error) {
  if (impl_) return true;
  std::error_code ec;
  // The error is not checked here; open answers false only if Database::open then throws.
  fs::create_directories(dir_, ec);
  auto impl = std::make_unique<Impl>();
  std::string recovered;
  try {
    impl->db = Database::open(indexPath(), kSchema, &recovered);
  } catch (const SqliteError& e) {
    if (error) *error = e.what();
    log::error(std::string("Cannot open the item cache index: ") + e.what());
    return false;
  }
  // impl_ must be installed before sweepOrphans, because loadIndex returns nothing while impl_ is
  // null.
  impl_ = std::move(impl);
  // A reset index still answers true; *error then carries a warning rather than a failure.
  if (!recovered.empty()) {
    if (error) *error = "The item cache index was damaged and has been reset";
  }
  // After a reset, no blob has a row, so every blob file is removed.
  sweepOrphans();
  return true;
}

// Blobs whose row is missing (a crash between the two writes, or a reset
// index) and leftover temp files take space no quota counts.
void ItemStore::sweepOrphans() {
  std::set<std::string> known;
  // Expected names are built through blobPath, so they compare equal to the bare file names seen
  // in the directory.
  for (const auto& e : loadIndex()) known.insert(blobPath(e.id).filename().string());
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir_, ec)) {
    std::string name = f.path().filename().string();
    // rfind(prefix, 0) == 0 is a starts-with test.
    bool blob = name.rfind(kBlobPrefix, 0) == 0;
    bool temp = name.rfind(".blob_", 0) == 0;
    // Only files matching one of the two prefixes are touched; other files are left. Removal
    // errors are ignored.
    if ((blob && !known.count(name)) || temp) {
      std::error_code rm;
      fs::remove(f.path(), rm);
    }
  }
}

std::vector<IndexEntry> ItemStore::loadIndex() {
  std::vector<IndexEntry> out;
  // When the store is closed the list is empty. On an SQL error partway through, the rows already
  // read are still returned.
  if (!impl_) return out;
  try {
    auto st = impl_->db.prepare(
        "SELECT id, time, size, hash, itemType, mimeType, itemName FROM entries ORDER BY time, id");
    while (st.step()) {
      IndexEntry e;
      e.id = st.text(0);
      e.time = st.int64(1);
      // The column is a signed integer, so a negative stored size is clamped to 0 rather than
      // wrapping to a huge unsigned value.
      e.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64(2)));
      e.hash = st.text(3);
      e.itemType = st.text(4);
      e.mimeType = st.text(5);
      e.itemName = st.text(6);
      out.push_back(std::move(e));
    }
  } catch (const SqliteError& e) {
    log::error(std::string("Error reading cache index: ") + e.what());
  }
  return out;
}

namespace {
// Inserts a new row, or overwrites every field of the existing row with the same id.
void upsert(Database& db, const IndexEntry& e) {
  auto st = db.prepare(
      "INSERT INTO entries (id, time, size, hash, itemType, mimeType, itemName) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(id) DO UPDATE SET time = excluded.time, size = excluded.size, hash = excluded.hash, "
      "itemType = excluded.itemType, mimeType = excluded.mimeType, itemName = excluded.itemName");
  st.bind(1, e.id).bind(2, e.time).bind(3, static_cast<std::int64_t>(e.size)).bind(4, e.hash);
  st.bind(5, e.itemType).bind(6, e.mimeType).bind(7, e.itemName);
  st.run();
}
}  // namespace

std::optional<std::string> ItemStore::put(const IndexEntry& entry, std::string_view bytes) {
  if (!impl_) return std::string("cache storage is not open");
  // The blob goes first, so a crash between the two writes leaves an orphan blob that the next
  // open sweeps, and never a row without its blob.
  if (auto err = writeFileAtomic(blobPath(entry.id), bytes)) return err;
  try {
    impl_->db.transaction([&] { upsert(impl_->db, entry); });
  } catch (const SqliteError& e) {
    std::error_code ec;
    // Deletes the just-written blob so that a failed row does not leave an unindexed file behind.
    fs::remove(blobPath(entry.id), ec);
    return std::string(e.what());
  }
  return std::nullopt;
}

void ItemStore::update(const IndexEntry& entry) { updateAll({entry}); }

void ItemStore::updateAll(const std::vector<IndexEntry>& entries) {
  // UPDATE touches only existing rows, so an id with no row is silently ignored, unlike put.
  // Errors are logged, not returned.
  if (!impl_ || entries.empty()) return;
  try {
    impl_->db.transaction([&] {
      auto st = impl_->db.prepare(
          "UPDATE entries SET time = ?2, size = ?3, hash = ?4, itemType = ?5, mimeType = ?6, itemName = ?7 "
          "WHERE id = ?1");
      for (const auto& entry : entries) {
        st.bind(1, entry.id).bind(2, entry.time).bind(3, static_cast<std::int64_t>(entry.size)).bind(4, entry.hash);
        st.bind(5, entry.itemType).bind(6, entry.mimeType).bind(7, entry.itemName);
        st.run();
      }
    });
  } catch (const SqliteError& e) {
    log::error(std::string("Error saving cache index: ") + e.what());
  }
}

std::optional<std::string> ItemStore::readBlob(std::string_view key, std::string* error) {
  if (!impl_) {
    if (error) *error = "cache storage is not open";
    return std::nullopt;
  }
  return readFile(blobPath(key), error);
}

std::optional<std::string> ItemStore::remove(std::string_view key) {
  if (!impl_) return std::nullopt;
  std::optional<std::string> failure;
  std::error_code ec;
  // fs::remove on a missing file returns false without setting ec, so an absent blob is not
  // reported as a failure.
  fs::remove(blobPath(key), ec);
  if (ec) failure = ec.message();
  // The row is deleted even when deleting the blob failed. Row errors are only logged and never
  // appear in the answer.
  try {
    auto st = impl_->db.prepare("DELETE FROM entries WHERE id = ?1");
    st.bind(1, key);
    st.run();
  } catch (const SqliteError& e) {
    log::error(std::string("Error saving cache index: ") + e.what());
  }
  return failure;
}

void ItemStore::clear() {
  if (!impl_) return;
  try {
    impl_->db.exec("DELETE FROM entries");
  } catch (const SqliteError& e) {
    log::error(std::string("Error saving cache index: ") + e.what());
  }
  // With every row gone, the sweep removes every blob file.
  sweepOrphans();
}

std::vector<std::string> planEviction(std::vector<EvictionCandidate> entries, std::uint64_t total,
                                      std::uint64_t extra, std::uint64_t quota) {
  std::vector<std::string> out;
  // Nothing is removed when the new bytes already fit.
  if (total + extra <= quota) return out;
  // stable_sort keeps the caller's order among entries with equal times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.time < b.time; });
  // Example: total 100, extra 30, quota 100, with A(time 1, size 20), B(time 2, size 50, held) and
  // C(time 3, size 40). A is taken (total 80, and 110 is still over), B is skipped, C is taken
  // (total 40), giving [A, C].
  for (const auto& e : entries) {
    if (total + extra <= quota) break;
    if (e.held) continue;
    out.push_back(e.id);
    // std::min keeps total from wrapping below zero when a recorded size exceeds the running
    // total.
    total -= std::min(total, e.size);
  }
  return out;
}

}  // namespace q::cache
