// ItemStore: the on-disk half of the ItemCache. Item files are kept as
// "<dir>/blob_<key>" (key made file-safe), and the index of entries in the
// SQLite file "<dir>/index.sqlite". Each change commits at once, so there is
// no index to save later and nothing to lose on a crash: a blob is written
// (temp file, fsync, rename) before its index row, and blobs without a row
// are swept away on open.
//
// A damaged index is reported and replaced by an empty one; its blobs go
// with it (they cannot be trusted without their hashes). Other stores are
// untouched.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q::cache {

struct IndexEntry {
  std::string id;          // the cache key
  std::int64_t time = 0;   // last use, epoch milliseconds
  std::uint64_t size = 0;  // bytes
  std::string hash, itemType, mimeType, itemName;
};

class ItemStore {
 public:
  explicit ItemStore(std::filesystem::path dir);
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // Opens (or creates) the index. False when the folder is unusable; *error
  // says why, and *error is also set (with true answered) when a damaged
  // index had to be replaced.
  bool open(std::string* error = nullptr);
  bool isOpen() const;
  void close();

  // Every entry, least recently used first.
  std::vector<IndexEntry> loadIndex();
  // Stores the blob, then its index row. Answers the error text on failure.
  std::optional<std::string> put(const IndexEntry& entry, std::string_view bytes);
  // Updates the index row only (time, name...).
  void update(const IndexEntry& entry);
  // Several rows in one transaction.
  void updateAll(const std::vector<IndexEntry>& entries);
  std::optional<std::string> readBlob(std::string_view key, std::string* error = nullptr);
  // Removes the blob and the row; answers the error text when the blob could
  // not be deleted.
  std::optional<std::string> remove(std::string_view key);
  void clear();

  std::filesystem::path blobPath(std::string_view key) const;
  std::filesystem::path indexPath() const { return dir_ / "index.sqlite"; }

 private:
  void sweepOrphans();
  struct Impl;
  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
};

struct EvictionCandidate {
  std::string id;
  std::int64_t time = 0;
  std::uint64_t size = 0;
  bool held = false;  // bytes in memory: never evicted
};

// The keys to remove, least recently used first, so that total + extra fits
// the quota; entries held in memory are skipped, so the answer may still
// leave the total above the quota.
std::vector<std::string> planEviction(std::vector<EvictionCandidate> entries, std::uint64_t total,
                                      std::uint64_t extra, std::uint64_t quota);

}  // namespace q::cache
