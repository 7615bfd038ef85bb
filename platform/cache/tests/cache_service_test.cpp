// The caches against the real local platform service through the ApiClient.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/attachment_cache.hpp"
#include "platform/cache/client_caches.hpp"
#include "platform/cache/item_cache.hpp"
#include "platform/cache/thumb_cache.hpp"
#include "platform/cache/tests/temp_dir.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"
#include "testsupport/request_log.hpp"

namespace q::cache {
namespace {

using q::testing::RequestLog;

// Records every log message while alive, by adding a sink on construction and removing it on
// destruction. has() needs an exact whole-message match.
struct LogLines {
  LogLines() {
    handle = log::addSink([this](log::Level, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogLines() { log::removeSink(handle); }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }
  int handle;
  std::vector<std::string> lines;
};

// Each test runs a real platform service on port 0, with the actual port read back through port(),
// and its data in a temp folder. A user is added there, and an ApiClient is signed in with a token
// for that user. requests is the client's profiler and counts requests by the text passed to
// count().
class CacheService : public ::testing::Test {
 protected:
  void SetUp() override {
    server::ServiceConfig cfg;
    cfg.dataDir = serviceDir.path();
    cfg.port = 0;
    service = std::make_unique<server::PlatformService>(cfg);
    service->start();
    server::addUser(serviceDir.path(), {"alice", "correct horse", "Alice", false, std::nullopt});
    ApiClientOptions o;
    o.environment = "local";
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    api->setApiBaseUrl("http://127.0.0.1:" + std::to_string(service->port()));
    // A long-lived API token: the caches only need to be signed in.
    api->setApiToken(server::createApiToken(serviceDir.path(), "alice"));
    api->setProfiler(requests);
    Json home = loop.runTask(api->getHomeFolder());
    // The home folder comes back either as a bare id string or as an object with "_id"; both
    // shapes are accepted.
    homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  }
  void TearDown() override {
    // The client is destroyed first, then the service is stopped.
    api.reset();
    service->stop();
  }

  std::string upload(const std::string& name, const std::string& bytes) {
    Json id = loop.runTask(api->uploadAndCreate(homeId, FormData{name, "application/octet-stream", bytes, {}}));
    return id.get<std::string>();
  }

  // The default quota is 1 << 20 = 1048576 bytes. The cache's clock is the now counter,
  // incremented on every read, so each use gets a strictly larger time and least-recently-used
  // order is deterministic.
  std::unique_ptr<ItemCache> makeItemCache(std::uint64_t quota = 1 << 20) {
    auto c = std::make_unique<ItemCache>(*api, ItemCacheOptions{cacheDir.path() / "items", quota, [this] {
                                                                  return ++now;
                                                                }});
    loop.runTask(c->init());
    return c;
  }

  std::optional<CacheEntry> add(ItemCache& c, const std::string& id, std::optional<std::string> hash = {}) {
    // An empty result means the item could not be fetched; hash, when given, is passed along as
    // the caller's known hash.
    return loop.runTask(c.addItemToCache(id, std::nullopt, std::move(hash)));
  }

  test::TempDir serviceDir, cacheDir;
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::unique_ptr<server::PlatformService> service;
  std::unique_ptr<ApiClient> api;
  std::shared_ptr<RequestLog> requests = std::make_shared<RequestLog>();
  std::string homeId;
  std::int64_t now = 1000;
};

TEST_F(CacheService, ItemFilesAreDownloadedOnceAndRevalidatedByHash) {
  std::string id = upload("level.bin", std::string(1000, 'a'));
  int ready = 0, changes = 0;
  bus.on<ItemCacheReady>([&](const ItemCacheReady&) { ++ready; });
  bus.on<ItemCacheChange>([&](const ItemCacheChange&) { ++changes; });
  auto cache = makeItemCache();
  // The ready event fired exactly once, during init inside makeItemCache.
  EXPECT_EQ(ready, 1);

  std::vector<int> progress;
  auto e = loop.runTask(cache->addItemToCache(id, std::nullopt, std::nullopt, [&](int p) { progress.push_back(p); }));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->bytes, std::string(1000, 'a'));
  EXPECT_FALSE(e->itemName.empty());
  EXPECT_EQ(e->hash.size(), 64u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  // Looking up the item's download URL answers the same bytes the add returned.
  EXPECT_EQ(cache->getObjectUrl(api->getDownloadUrl(id)), e->bytes);
  EXPECT_GT(changes, 0);
  std::string firstHash = e->hash;

  // Unchanged on the platform: the hash is asked, the file is not fetched.
  int downloads = requests->count("/api/item/download");
  ASSERT_TRUE(add(*cache, id));
  EXPECT_EQ(requests->count("/api/item/download"), downloads);
  // The first add downloaded without a hash request; this second add made the only one.
  EXPECT_EQ(requests->count("/api/item/hash"), 1);

  // Another run reads the bytes back from disk.
  cache.reset();
  cache = makeItemCache();
  ASSERT_EQ(cache->getCount(), 1u);
  // After reopening, the entry is known from the index, but its bytes stay on disk until asked
  // for.
  EXPECT_FALSE(cache->findObject(id)->inMemory());
  EXPECT_EQ(cache->getSize(), 1000u);
  // With the stored hash passed in, the bytes come back from disk and no download request is
  // added.
  auto again = add(*cache, id, firstHash);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->bytes, std::string(1000, 'a'));
  EXPECT_EQ(requests->count("/api/item/download"), downloads);

  // A new file on the platform changes the hash: downloaded again, and the
  // old size is replaced rather than added.
  loop.runTask(api->uploadItemFile(id, FormData{"level.bin", "application/octet-stream", std::string(300, 'b'), {}}));
  auto fresh = add(*cache, id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->bytes, std::string(300, 'b'));
  EXPECT_NE(fresh->hash, firstHash);
  // The 300 bytes replace the earlier 1000 in the total, giving 300 rather than 1300.
  EXPECT_EQ(cache->getSize(), 300u);
  EXPECT_EQ(cache->getCount(), 1u);
}

TEST_F(CacheService, QuotaEvictsLeastRecentlyUsedButNeverBytesInMemory) {
  std::string a = upload("a.bin", std::string(400, 'a'));
  std::string b = upload("b.bin", std::string(400, 'b'));
  std::string c = upload("c.bin", std::string(400, 'c'));
  // Three 400-byte items against a 1000-byte quota.
  auto cache = makeItemCache(1000);
  ASSERT_TRUE(add(*cache, a));
  ASSERT_TRUE(add(*cache, b));
  ASSERT_TRUE(add(*cache, c));
  // All three are held in memory: over quota, nothing evicted.
  EXPECT_EQ(cache->getCount(), 3u);
  EXPECT_EQ(cache->getSize(), 1200u);
  EXPECT_EQ(cache->getObjectCount(), 3u);

  // Dropping the held bytes makes all three entries evictable.
  cache->clearMemory();
  EXPECT_EQ(cache->getObjectCount(), 0u);
  cache->getById(a);  // a is now the most recently used
  LogLines logs;
  // checkQuota(0) evicts until the total plus 0 fits. At 1200 > 1000, b goes first, since a was
  // touched after c, which leaves 800.
  cache->checkQuota(0);
  EXPECT_EQ(cache->getSize(), 800u);
  EXPECT_FALSE(cache->findObject(b)) << "least recently used goes first";
  EXPECT_TRUE(cache->findObject(a));
  EXPECT_TRUE(cache->findObject(c));
  // Eviction also deletes the "blob_" + id file on disk.
  EXPECT_FALSE(std::filesystem::exists(cacheDir.path() / "items" / ("blob_" + b)));

  // Lowering the quota to 400 leaves room for one entry; c goes before a because a was used later.
  cache->setQuota(400);
  EXPECT_EQ(cache->getCount(), 1u);
  EXPECT_TRUE(cache->findObject(a));

  // The eviction is what the next run sees.
  cache.reset();
  cache = makeItemCache(400);
  EXPECT_EQ(cache->getCount(), 1u);
  EXPECT_EQ(cache->getSize(), 400u);
}

TEST_F(CacheService, FailedDownloadsRetryThreeTimesThenReportFatal) {
  auto cache = makeItemCache();
  std::vector<std::string> fatal;
  api->eventBus().on<ClientFatalError>([&](const ClientFatalError& e) { fatal.push_back(e.message); });
  LogLines logs;
  log::setStderrEnabled(false);
  // A well-formed id that names no item, so every download attempt fails.
  const std::string missing = "0123456789abcdef01234567";
  EXPECT_FALSE(add(*cache, missing));
  log::setStderrEnabled(true);
  // The log shows a retry after failures 1 and 2; the third failure emits exactly one
  // ClientFatalError.
  EXPECT_TRUE(logs.has("Failed attempts to download item " + missing + ": 1. Trying again..."));
  EXPECT_TRUE(logs.has("Failed attempts to download item " + missing + ": 2. Trying again..."));
  EXPECT_EQ(fatal, std::vector<std::string>{"Failed to download item " + missing});
  EXPECT_EQ(cache->getCount(), 0u);
}

TEST_F(CacheService, RenamesReachCachedEntriesAndTheirIndex) {
  std::string id = upload("old.bin", "x");
  auto cache = makeItemCache();
  ASSERT_TRUE(add(*cache, id));
  // A rename emitted on the bus updates both the in-memory entry and the persisted index, as the
  // reopened cache shows.
  bus.emit(ItemRename{id, "new.bin", "old.bin"});
  EXPECT_EQ(cache->findObject(id)->itemName, "new.bin");
  cache.reset();
  cache = makeItemCache();
  EXPECT_EQ(cache->findObject(id)->itemName, "new.bin");
}

TEST_F(CacheService, ThumbnailsAreKeptPerSizeWhileHashAndTimeMatch) {
  std::string id = upload("thing.bin", "x");
  loop.runTask(api->uploadThumbnail(id, 64, FormData{"t.png", "image/png", "thumb-64-v1", {}}));
  ThumbCache thumbs(*api, cacheDir.path());
  thumbs.init();

  try {
    loop.runTask(thumbs.get(id, std::nullopt));
    FAIL() << "a size is required";
  } catch (const std::invalid_argument& e) {
    // A missing size throws invalid_argument with this exact text rather than answering null.
    EXPECT_STREQ(e.what(), "Cannot retrieve item thumbnail from cache without knowing size!");
  }

  // The first request with hash h1 and time t1 downloads and stores the thumbnail.
  Bytes first = loop.runTask(thumbs.get(id, 64, "h1", "t1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "thumb-64-v1");
  // The platform's thumbnail changes, but the caller's hash and time do not:
  // the cached one answers without a request.
  loop.runTask(api->uploadThumbnail(id, 64, FormData{"t.png", "image/png", "thumb-64-v2", {}}));
  int before = requests->count("thumbnail");
  EXPECT_EQ(*loop.runTask(thumbs.get(id, 64, "h1", "t1")), "thumb-64-v1");
  EXPECT_EQ(requests->count("thumbnail"), before);
  // A newer hash downloads and replaces the record.
  EXPECT_EQ(*loop.runTask(thumbs.get(id, 64, "h2", "t1")), "thumb-64-v2");
  EXPECT_GT(requests->count("thumbnail"), before);
  // A size the platform lacks answers null.
  log::setStderrEnabled(false);
  // Size 512 was never uploaded, so the answer is empty; stderr is muted around the expected
  // error.
  EXPECT_FALSE(loop.runTask(thumbs.get(id, 512, "h2", "t1")));
  log::setStderrEnabled(true);
}

TEST_F(CacheService, AttachmentRequestsShareOneDownloadAndFailuresAreRetried) {
  std::string id = upload("thing.bin", "x");
  loop.runTask(api->uploadAttachment(id, "preview", "720", 0, FormData{"p.png", "image/png", "preview-bytes", {}}));
  AttachmentCache attachments(*api);

  // Both coroutines ask for the same attachment before either finishes, so the second joins the
  // first's download.
  Pending<Bytes> p1, p2;
  auto fetch = [](AttachmentCache* c, std::string id, Pending<Bytes> out) -> Task<void> {
    // The request is made outside the co_await expression (GCC 12 and
    // temporaries there do not mix).
    auto request = c->get(id, "preview", "720", 0);
    out.resolve(co_await std::move(request));
  };
  loop.spawn(fetch(&attachments, id, p1));
  loop.spawn(fetch(&attachments, id, p2));
  ASSERT_TRUE(loop.runUntil(p1));
  ASSERT_TRUE(loop.runUntil(p2));
  ASSERT_TRUE(p1.get());
  EXPECT_EQ(*p1.get(), "preview-bytes");
  EXPECT_EQ(p1.get(), p2.get()) << "one download, one buffer";
  EXPECT_EQ(requests->count("attachment"), 1);

  log::setStderrEnabled(false);
  // Only size 720 was uploaded, so size 360 fails.
  EXPECT_FALSE(loop.runTask(attachments.get(id, "preview", "360", 0)));
  log::setStderrEnabled(true);
  EXPECT_EQ(attachments.size(), 1u) << "a failed download is not remembered";
  log::setStderrEnabled(false);
  EXPECT_FALSE(loop.runTask(attachments.get(id, "preview", "360", 0)));
  log::setStderrEnabled(true);
  // One successful download plus two failed attempts for 360 makes 3 requests.
  EXPECT_EQ(requests->count("attachment"), 3) << "so a later request tries again";

  // Given no size, the invalidation still drops the cached 720 entry.
  attachments.invalidateAttachment(id, "preview", std::nullopt, 0);
  EXPECT_EQ(attachments.size(), 0u);
  EXPECT_TRUE(loop.runTask(attachments.get(id, "preview", "720", 0)));
  // The entry was invalidated, so this request downloads again.
  EXPECT_EQ(requests->count("attachment"), 4);
  EXPECT_TRUE(loop.runTask(attachments.get(id, "preview", "720", 0)));
  EXPECT_EQ(requests->count("attachment"), 4) << "answered from memory";

  // Deleting it through the client drops the cached copy first.
  loop.runTask(api->deleteAttachment(id, "preview", std::string("720"), 0));
  EXPECT_EQ(attachments.size(), 0u);
}

// The disk quota is 20 bytes. Each attachment is 12 bytes filled with the first character of its
// size, '3' or '7'.
TEST_F(CacheService, AttachmentsKeptOnDiskStayUnderTheQuotaAndGoWhenInvalidated) {
  std::string id = upload("thing.bin", "x");
  for (const char* size : {"360", "720"})
    loop.runTask(api->uploadAttachment(id, "preview", std::string(size), 0,
                                       FormData{"p.png", "image/png", std::string(12, size[0]), {}}));
  // Each call builds a fresh cache on the same folder with the shared counter clock, as a later
  // run would.
  auto open = [&] {
    auto c = std::make_unique<AttachmentCache>(*api, AttachmentCacheOptions{cacheDir.path() / "attachments", 20,
                                                                            [this] { return ++now; }});
    c->init();
    return c;
  };
  auto attachments = open();
  ASSERT_TRUE(loop.runTask(attachments->get(id, "preview", "360", 0, false, std::string("h360"))));
  ASSERT_TRUE(loop.runTask(attachments->get(id, "preview", "720", 0, false, std::string("h720"))));
  // 24 bytes do not fit in 20: the older copy left the disk (not the memory).
  EXPECT_EQ(attachments->storedCount(), 1u);
  EXPECT_EQ(attachments->storedSize(), 12u);
  EXPECT_EQ(attachments->size(), 2u);

  // Reassigning the pointer destroys the previous cache before this one is used.
  attachments = open();
  const int downloads = requests->count("attachment");
  EXPECT_EQ(*loop.runTask(attachments->get(id, "preview", "720", 0, false, std::string("h720"))), std::string(12, '7'));
  EXPECT_EQ(requests->count("attachment"), downloads) << "read back from disk";

  // Deleting it through the client drops the kept copy too.
  loop.runTask(api->deleteAttachment(id, "preview", std::string("720"), 0));
  EXPECT_EQ(attachments->storedCount(), 0u);
  // A new instance on the same folder also finds nothing kept, so the removal reached disk.
  EXPECT_EQ(open()->storedCount(), 0u);
}

TEST_F(CacheService, ItemListingsComeFromTheFolderCacheUnlessNoCacheIsAsked) {
  test::TempDir dir;
  upload("a.bin", "a");
  {
    // Constructing ClientCaches registers its item and thumbnail caches on the client; leaving the
    // scope unregisters them, as the null check after the block shows.
    ClientCaches caches(*api, dir.path(), 100);
    EXPECT_EQ(api->getItemCache(), &caches.items());
    EXPECT_EQ(api->getThumbCache(), &caches.thumbs());
    loop.runTask(api->initCaches());
    FolderListingOptions options;
    options.resolveNames = true;
    // The folder listing is fetched first, because an item listing is only served when it is newer
    // than its cached folder listing.
    loop.runTask(api->getFoldersInFolderList(homeId, options));
    Json first = loop.runTask(api->getItemsInFolderList(homeId));
    ASSERT_EQ(first.size(), 1u);
    int asked = requests->count("item/infolder");
    // Equal result and no new infolder request: answered from the folder cache.
    EXPECT_EQ(loop.runTask(api->getItemsInFolderList(homeId)), first);
    EXPECT_EQ(requests->count("item/infolder"), asked);
    upload("b.bin", "b");
    // Passing true skips the cache, so the newly uploaded b appears, at the cost of one request.
    EXPECT_EQ(loop.runTask(api->getItemsInFolderList(homeId, true)).size(), 2u);
    EXPECT_EQ(requests->count("item/infolder"), asked + 1);
  }
  // Without the caches every listing is asked for.
  EXPECT_EQ(api->getItemCache(), nullptr);
  int asked = requests->count("item/infolder");
  loop.runTask(api->getItemsInFolderList(homeId));
  EXPECT_EQ(requests->count("item/infolder"), asked + 1);
}

// A second start finds the folder listing on disk and asks the platform
// only whether it changed.
TEST_F(CacheService, AFolderListingFromAnEarlierRunIsRevalidated) {
  test::TempDir dir;
  upload("a.bin", "a");
  FolderListingOptions options;
  options.resolveNames = true;
  Json first;
  {
    ClientCaches caches(*api, dir.path(), 100);
    loop.runTask(api->initCaches());
    first = loop.runTask(api->getFoldersInFolderList(homeId, options));
  }
  // A new client with a fresh token and a separate request log stands for a later run over the
  // same cache folder.
  api.reset();
  ApiClientOptions o;
  o.environment = "local";
  api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
  api->setApiBaseUrl("http://127.0.0.1:" + std::to_string(service->port()));
  api->setApiToken(server::createApiToken(serviceDir.path(), "alice"));
  auto later = std::make_shared<RequestLog>();
  api->setProfiler(later);
  ClientCaches caches(*api, dir.path(), 100);
  loop.runTask(api->initCaches());
  EXPECT_EQ(loop.runTask(api->getFoldersInFolderList(homeId, options)), first);
  ASSERT_FALSE(later->lines.empty());
  // The first request of the new run carries lastUpdatedAt=, asking the platform only whether the
  // listing changed.
  EXPECT_NE(later->lines.front().find("lastUpdatedAt="), std::string::npos) << later->lines.front();
}

}  // namespace
}  // namespace q::cache
