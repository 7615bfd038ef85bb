/*
 * Exercises ItemStore, which keeps index rows and blob files in one folder, and the free function
 * planEviction. A store must be opened before put, update, loadIndex, readBlob or remove are used.
 * These tests expect put and remove to return false. Reopening the store on the same folder checks
 * what survives between runs. A damaged index still lets open() succeed, with a report and an
 * empty index.
 */
#include "platform/cache/item_store.hpp"

#include <gtest/gtest.h>

#include "platform/cache/cache_files.hpp"
#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

using test::TempDir;

// Builds an index row whose size is the byte count of `bytes`. The type, mime type and name are
// fixed, and the hash defaults to "h".
IndexEntry entry(std::string id, std::int64_t time, std::string bytes, std::string hash = "h") {
  return IndexEntry{std::move(id), time, bytes.size(), std::move(hash), "Mesh", "model/gltf-binary", "Name"};
}

// Row "b" is written at time 10 above "a" and then updated to time 5, below "a". After reopening,
// loadIndex lists "b" first, so rows come back ordered by time, oldest first.
TEST(ItemStore, EntriesAndBlobsSurviveReopenInLruOrder) {
  TempDir dir;
  {
    ItemStore store(dir);
    ASSERT_TRUE(store.open());
    ASSERT_FALSE(store.put(entry("b", 20, "bbbb"), "bbbb"));
    // The blob holds a NUL byte, which checks that blobs round-trip as raw bytes rather than C
    // strings.
    ASSERT_FALSE(store.put(entry("a", 10, std::string("a\0a", 3)), std::string("a\0a", 3)));
    auto touched = entry("b", 5, "bbbb", "h2");
    store.update(touched);
  }
  ItemStore store(dir);
  ASSERT_TRUE(store.open());
  auto rows = store.loadIndex();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "b");
  EXPECT_EQ(rows[0].hash, "h2");
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[1].itemType, "Mesh");
  EXPECT_EQ(store.readBlob("a"), std::string("a\0a", 3));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blob_a"));
  // remove drops both the index row and the "blob_a" file.
  EXPECT_FALSE(store.remove("a"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blob_a"));
  EXPECT_EQ(store.loadIndex().size(), 1u);
}

// Each key, including path traversal, a leading dot, 300 characters and a space, must map to a
// file directly inside the store folder whose name starts with "blob_". The key must still
// round-trip through put and readBlob.
TEST(ItemStore, UnsafeKeysNeverLeaveTheFolder) {
  TempDir dir;
  ItemStore store(dir.path() / "items");
  ASSERT_TRUE(store.open());
  for (const std::string& key : std::vector<std::string>{"../../escape", "..", ".hidden", std::string(300, 'k'), "a b", "ok_key-1.2"}) {
    SCOPED_TRACE(key);
    auto path = store.blobPath(key);
    EXPECT_EQ(path.parent_path(), dir.path() / "items");
    EXPECT_EQ(path.filename().string().rfind("blob_", 0), 0u);
    ASSERT_FALSE(store.put(entry(key, 1, "x"), "x"));
    EXPECT_EQ(store.readBlob(key), "x");
  }
  // Keys made only of letters, digits, '_', '-' and '.' keep their spelling. cacheKey turns '/'
  // into '_'.
  EXPECT_EQ(store.blobPath("ok_key-1.2").filename(), "blob_ok_key-1.2");
  EXPECT_EQ(cacheKey("a/b/c"), "a_b_c");
}

TEST(ItemStore, OrphanBlobsAreSweptAndADamagedIndexStartsEmpty) {
  TempDir dir;
  {
    ItemStore store(dir);
    ASSERT_TRUE(store.open());
    ASSERT_FALSE(store.put(entry("kept", 1, "k"), "k"));
  }
  // A blob written just before a crash, with no index row, and a temp file.
  test::writeText(dir.path() / "blob_orphan", "o");
  test::writeText(dir.path() / ".blob_kept.tmp-1-1", "t");
  {
    ItemStore store(dir);
    ASSERT_TRUE(store.open());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "blob_orphan"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".blob_kept.tmp-1-1"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "blob_kept"));
  }
  // Overwrites the index with 4096 bytes of 0x7f. Deleting the SQLite write-ahead log leaves only
  // the damaged main file to read.
  test::writeText(dir.path() / "index.sqlite", std::string(4096, '\x7f'));
  std::filesystem::remove(dir.path() / "index.sqlite-wal");
  ItemStore store(dir);
  std::string report;
  ASSERT_TRUE(store.open(&report));
  EXPECT_FALSE(report.empty());
  EXPECT_TRUE(store.loadIndex().empty());
  // "blob_kept" had a row only in the discarded index, so the sweep removes it too.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blob_kept")) << "blobs without rows are swept";
  ASSERT_FALSE(store.put(entry("new", 1, "n"), "n"));
  EXPECT_EQ(store.loadIndex().size(), 1u);
}

// Each candidate is 40 bytes. Held "held" is skipped, so the walk order is old(10), mid(20),
// new(30). Eviction continues while total + extra exceeds quota. For "needs two", 160+50=210 drops
// old to 170 and then mid to 130. With quota 10, all three unheld entries go and 40 bytes stay.
TEST(PlanEviction, WalksFromLeastRecentlyUsedAndSkipsHeldEntries) {
  const std::vector<EvictionCandidate> entries = {
      {"new", 30, 40, false}, {"old", 10, 40, false}, {"held", 5, 40, true}, {"mid", 20, 40, false}};
  struct Case {
    const char* what;
    std::uint64_t total, extra, quota;
    std::vector<std::string> expected;
  } cases[] = {
      {"fits already", 160, 0, 160, {}},
      {"one is enough", 160, 10, 160, {"old"}},
      {"needs two", 160, 50, 160, {"old", "mid"}},
      {"held entries stay even when over quota", 160, 0, 10, {"old", "mid", "new"}},
      {"quota zero", 160, 0, 0, {"old", "mid", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(planEviction(entries, c.total, c.extra, c.quota), c.expected);
  }
}

}  // namespace
}  // namespace q::cache
