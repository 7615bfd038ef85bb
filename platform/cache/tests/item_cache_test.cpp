// ItemCache bookkeeping (quota, eviction, persistence, renames, events)
// with bytes put in directly; downloads are covered by cache_service_tests.
#include "platform/cache/item_cache.hpp"

#include "platform/cache/client_caches.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

// An empty folder path gives a memory-only cache. The cache's clock is the now counter,
// incremented on each read. The client's VirtualClock is advanced by hand, and that drives the
// delayed index writes checked below.
class ItemCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<ItemCache> open(std::uint64_t quota, bool persistent = true) {
    auto c = std::make_unique<ItemCache>(
        api, ItemCacheOptions{persistent ? dir.path() / "items" : std::filesystem::path(), quota,
                              [this] { return ++now; }});
    loop.runTask(c->init());
    return c;
  }
  // Builds a result of size bytes filled with fill; hash defaults to "h" and the item name is
  // "name".
  static BinaryResult file(std::size_t size, char fill, std::string hash = "h") {
    return BinaryResult{std::string(size, fill), std::move(hash), "name", "Mesh", "model/gltf-binary"};
  }

  test::TempDir dir;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ApiClient api{loop.executor(), clock, bus, [] {
                  ApiClientOptions o;
                  o.environment = "local";
                  return o;
                }()};
  std::int64_t now = 0;
};

TEST_F(ItemCacheTest, HeldBytesAreNeverEvictedAndTheRestGoLeastRecentlyUsedFirst) {
  auto cache = open(1000);
  for (auto [key, fill] : {std::pair{"a", 'a'}, {"b", 'b'}, {"c", 'c'}}) ASSERT_TRUE(cache->addBytes(key, key, file(400, fill)));
  EXPECT_EQ(cache->getCount(), 3u);
  EXPECT_EQ(cache->getSize(), 1200u) << "all held in memory: over quota";

  cache->clearMemory();
  cache->getById("a");  // a becomes the most recently used
  // b is least recently used because a was touched after c, so b goes, leaving 800.
  cache->checkQuota(0);
  EXPECT_FALSE(cache->findObject("b"));
  EXPECT_TRUE(cache->findObject("a"));
  EXPECT_EQ(cache->getSize(), 800u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "items" / "blob_b"));

  // Adding evicts for the new size before storing it.
  ASSERT_TRUE(cache->addBytes("d", "d", file(300, 'd')));
  EXPECT_FALSE(cache->findObject("c"));
  EXPECT_EQ(cache->getSize(), 700u);

  // 400 + 300 = 700 exceeds 350; a is evictable, but d's bytes are still held, so only a goes.
  cache->setQuota(350);
  EXPECT_EQ(cache->getCount(), 1u) << "a goes at once; d is held";
  EXPECT_TRUE(cache->findObject("d"));

  // What the next run sees matches.
  cache.reset();
  cache = open(350);
  EXPECT_EQ(cache->getCount(), 1u);
  EXPECT_EQ(cache->getSize(), 300u);
  EXPECT_EQ(*cache->getBlobById("d"), std::string(300, 'd'));
  EXPECT_EQ(cache->getObjectCount(), 1u);
}

// The index lists entries by stored last use. Each use restarts a 1000 ms wait on the virtual
// clock before the times are written, so a's later use shows only once that wait has passed
// untouched.
TEST_F(ItemCacheTest, LastUseTimesReachTheIndexOneSecondAfterTheLastUse) {
  auto cache = open(10000);
  cache->addBytes("a", "", file(10, 'a'));
  cache->addBytes("b", "", file(10, 'b'));
  cache->getById("a");
  auto order = [this] {
    ItemStore peek(dir.path() / "items");
    peek.open();
    std::vector<std::string> ids;
    for (const auto& e : peek.loadIndex()) ids.push_back(e.id);
    return ids;
  };
  clock.advance(999);
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
  cache->getById("a");  // postpones the write
  clock.advance(999);
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
  clock.advance(1);
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ItemCacheTest, ReplacingAnEntryCountsItsSizeOnce) {
  auto cache = open(10000);
  // Re-adding the same id under a new URL drops the old URL's mapping and counts only the new 200
  // bytes, not 700.
  cache->addBytes("a", "url-1", file(500, 'x', "h1"));
  cache->addBytes("a", "url-2", file(200, 'y', "h2"));
  EXPECT_EQ(cache->getSize(), 200u);
  EXPECT_EQ(cache->getCount(), 1u);
  EXPECT_FALSE(cache->getIdFromUrl("url-1"));
  EXPECT_EQ(cache->getIdFromUrl("url-2"), "a");
  EXPECT_EQ(*cache->getObjectUrl("url-2"), std::string(200, 'y'));
}

TEST_F(ItemCacheTest, RenamesEventsAndClearing) {
  int ready = 0, changes = 0;
  bus.on<ItemCacheReady>([&](const ItemCacheReady&) { ++ready; });
  bus.on<ItemCacheChange>([&](const ItemCacheChange&) { ++changes; });
  auto cache = open(10000);
  EXPECT_EQ(ready, 1);
  cache->addBytes("item1", "", file(10, 'a'));
  cache->addBytes(ItemCache::keyFor("item1", LodLevel{"lod", 2}), "", file(5, 'b'));
  cache->addBytes("item2", "", file(5, 'c'));
  // As the two examples show, a "lod" level appends its name and number, while level "item" keeps
  // only the id, with "/" turned into "_".
  EXPECT_EQ(ItemCache::keyFor("item1", LodLevel{"lod", 2}), "item1_lod2");
  EXPECT_EQ(ItemCache::keyFor("a/b", LodLevel{"item", 2}), "a_b");
  int before = changes;
  // The rename reaches item1 and its lod entry but not item2, which keeps "name" from file().
  bus.emit(ItemRename{"item1", "renamed", ""});
  EXPECT_GT(changes, before);
  cache.reset();
  cache = open(10000);
  EXPECT_EQ(cache->findObject("item1")->itemName, "renamed");
  EXPECT_EQ(cache->findObject("item1_lod2")->itemName, "renamed");
  EXPECT_EQ(cache->findObject("item2")->itemName, "name");

  cache->clear();
  EXPECT_EQ(cache->getCount(), 0u);
  cache.reset();
  cache = open(10000);
  EXPECT_EQ(cache->getCount(), 0u);
}

TEST_F(ItemCacheTest, ABlobThatDoesNotMatchItsRowIsNotServed) {
  auto cache = open(10000);
  cache->addBytes("a", "", file(100, 'a'));
  cache->clearMemory();
  // The blob on disk no longer matches its 100-byte row, so it is refused; a missing blob is
  // refused too.
  test::writeText(dir.path() / "items" / "blob_a", "truncated");
  EXPECT_FALSE(cache->getBlobById("a"));
  std::filesystem::remove(dir.path() / "items" / "blob_a");
  EXPECT_FALSE(cache->getBlobById("a"));
}

TEST_F(ItemCacheTest, WithoutAFolderTheCacheLivesInMemory) {
  auto cache = open(10000, false);
  EXPECT_FALSE(cache->persistent());
  cache->addBytes("a", "", file(10, 'a'));
  EXPECT_EQ(*cache->getBlobById("a"), std::string(10, 'a'));
  // Without a folder, dropping memory drops the entries themselves.
  cache->clearMemory();
  EXPECT_EQ(cache->getCount(), 0u);
}

TEST_F(ItemCacheTest, ClientCachesOpenAndClearTheThreePersistentCachesTogether) {
  // quotaBytes takes megabytes: 10240 × 1048576 = 10737418240.
  EXPECT_EQ(ClientCaches::quotaBytes(10240), 10737418240ull);
  {
    ClientCaches caches(api, dir.path(), 1);
    loop.runTask(caches.initCaches());
    EXPECT_TRUE(caches.items().ready());
    EXPECT_EQ(caches.items().getQuota(), 1048576u);
    caches.items().addBytes("a", "", file(10, 'a'));
    caches.folders().addFolderListing("f", Json{{"parent", Json::object()}});
  }
  ClientCaches caches(api, dir.path(), 1);
  loop.runTask(caches.initCaches());
  EXPECT_EQ(caches.items().getCount(), 1u);
  EXPECT_TRUE(caches.folders().getFolderListing("f"));
  // Clearing the caches empties both the item entries and the folder listings.
  caches.clearCaches();
  EXPECT_EQ(caches.items().getCount(), 0u);
  EXPECT_FALSE(caches.folders().getFolderListing("f"));
}

}  // namespace
}  // namespace q::cache
