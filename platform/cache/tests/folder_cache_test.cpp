/*
 * Tests FolderCache against a temp folder. timestampMs must turn numbers and ISO-8601 text into
 * epoch milliseconds, and anything else into nothing. Item listings are served only when cached
 * strictly after the folder's updatedAt, and ACL records expire once they reach the caller's
 * maximum age. Reopening a store over its limit prunes the first keys in key order. The fixture's
 * clock returns the mutable now field, so each case sets the cache time directly.
 */
#include "platform/cache/folder_cache.hpp"

#include <gtest/gtest.h>

#include "platform/cache/kv_store.hpp"
#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

using test::TempDir;

TEST(Timestamps, NumbersAndIsoTextBecomeEpochMilliseconds) {
  struct Case {
    Json value;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {1700000000123, 1700000000123},
      {"2024-01-02T03:04:05.678Z", 1704164645678},
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02T05:04:05+02:00", 1704164645000},
      {"2024-01-02", 1704153600000},
      {"yesterday", std::nullopt},
      {"2024-13-02T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05Zjunk", std::nullopt},
      {nullptr, std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tracing by the JSON text makes a failure name its input.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(timestampMs(c.value), c.ms);
  }
}

struct FolderCacheTest : ::testing::Test {
  TempDir dir;
  std::int64_t now = 1'000'000;
  FolderCache cache{dir.path(), [this] { return now; }};
  void SetUp() override { cache.init(); }
};

TEST_F(FolderCacheTest, ItemListingIsUsedOnlyWhenNewerThanTheFolder) {
  struct Case {
    const char* what;
    Json updatedAt;
    std::int64_t cachedAt;
    bool used;
  } cases[] = {
      {"cached after the update", 999'000, 1'000'000, true},
      {"cached at the same time", 1'000'000, 1'000'000, false},
      {"folder changed later", 2'000'000, 1'000'000, false},
      {"ISO update time before", "1970-01-01T00:00:00.500Z", 1'000'000, true},
      {"unreadable update time", "soon", 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache is cleared between cases so earlier entries cannot answer for this one.
    cache.clear();
    now = c.cachedAt;
    // The clock is read at add time, so this listing is stamped with the case's cachedAt.
    cache.addFolderListing("f/1", Json{{"parent", {{"_id", "f/1"}, {"updatedAt", c.updatedAt}}},
                                       {"children", Json::array()}});
    cache.addItemListing("f/1", Json::array({{{"_id", "i1"}}}));
    auto got = cache.getItemListing("f/1");
    EXPECT_EQ(got.has_value(), c.used);
    if (got) {
      EXPECT_EQ((*got)[0]["_id"], "i1");
    }
  }
  // Without a cached folder listing there is nothing to compare with.
  cache.refreshCacheForFolder("f/1");
  cache.addItemListing("f/1", Json::array());
  EXPECT_FALSE(cache.getItemListing("f/1"));
}

TEST_F(FolderCacheTest, AclsExpireWithTheCallersMaximumAge) {
  cache.addACL("f", Json{{"acl", Json::array({{{"can", {"write"}}}})}});
  now += 9'999;
  ASSERT_TRUE(cache.getFolderACLs("f", 10'000));
  EXPECT_EQ((*cache.getFolderACLs("f", 10'000))["acl"][0]["can"][0], "write");
  // At an age of exactly 10'000 against a 10'000 limit the record is gone: it is valid only while
  // its age is below the maximum.
  now += 1;
  EXPECT_FALSE(cache.getFolderACLs("f", 10'000));
  EXPECT_TRUE(cache.getFolderACLs("f", 60'000));
}

TEST_F(FolderCacheTest, ListingsPersistAndTheStoreIsPrunedPastTheLimit) {
  cache.addFolderListing("keep", Json{{"parent", {{"_id", "keep"}}}});
  {
    // Fill the store directly, as many earlier sessions would have.
    KvStore kv(dir.path(), "folders");
    // 10000 keys plus "keep" makes 10001 rows; "keep" sorts after every "a…" key, so pruning by
    // key order spares it.
    for (int i = 0; i < 10000; ++i) kv.set("a" + std::to_string(100000 + i), i, "folders");
  }
  FolderCache reopened(dir.path(), [this] { return now; });
  reopened.init();
  KvStore kv(dir.path(), "folders");
  EXPECT_EQ(kv.count("folders"), 5001u) << "the first 5000 keys in key order went";
  EXPECT_FALSE(kv.find("a100000", "folders"));
  EXPECT_TRUE(kv.find("a109999", "folders"));
  auto listing = reopened.getFolderListing("keep");
  ASSERT_TRUE(listing);
  // cachedAt is the clock value when the listing was added.
  EXPECT_EQ((*listing)["cachedAt"], 1'000'000);
}

}  // namespace
}  // namespace q::cache
