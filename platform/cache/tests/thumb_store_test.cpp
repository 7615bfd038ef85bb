/*
 * Checks that ThumbStore keeps a record's hash, timestamp and per-size blobs across reopen.
 * addSize and removeSize edit single sizes, put replaces all sizes, and clear empties the store.
 */
#include "platform/cache/thumb_store.hpp"

#include <gtest/gtest.h>

#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

TEST(ThumbStore, RecordsKeepHashTimeAndSizesAcrossReopen) {
  test::TempDir dir;
  // A PNG signature with a NUL byte checks that thumbnails round-trip as raw bytes.
  const std::string png("\x89PNG\0\x01", 6);
  {
    ThumbStore store(dir);
    ASSERT_TRUE(store.open());
    store.put({"item", "h1", "2024-01-01T00:00:00Z", {{64, png}, {128, "big"}}});
    store.addSize("item", 256, "huge");
    store.removeSize("item", 128);
  }
  ThumbStore store(dir);
  ASSERT_TRUE(store.open());
  auto r = store.get("item");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hash, "h1");
  EXPECT_EQ(r->timestamp, "2024-01-01T00:00:00Z");
  // Size 128 was removed and 256 added, so 64 and 256 remain.
  EXPECT_EQ(r->thumbnails, (std::map<int, std::string>{{64, png}, {256, "huge"}}));
  // A new record replaces every size of the old one.
  store.put({"item", "h2", nullptr, {{32, "s"}}});
  r = store.get("item");
  EXPECT_EQ(r->hash, "h2");
  EXPECT_TRUE(r->timestamp.is_null());
  EXPECT_EQ(r->thumbnails.size(), 1u);
  store.clear();
  EXPECT_FALSE(store.get("item"));
}

}  // namespace
}  // namespace q::cache
