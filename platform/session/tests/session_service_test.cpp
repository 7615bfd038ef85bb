// The client session against the real local platform service, with its
// caches in a scratch folder: what it registers with the client, what a
// second run reads back from disk, and what sign-out leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/errors.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "server/platform_service.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/request_log.hpp"
#include "testsupport/scratch.hpp"

namespace q::session {
namespace {

using q::testing::RequestLog;

// A studio run: a client and a session on the same cache folder, against a
// service that can be stopped and started again on its own data folder.
class SessionWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    startService();
    server::addUser(serviceDir.path(), {testing::kAccount, testing::kPassword, "Alice", false, std::nullopt});
    token = server::createApiToken(serviceDir.path(), testing::kAccount);
    startClient();
    Json home = loop.runTask(api->getHomeFolder());
    homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  }
  void TearDown() override {
    session.reset();
    api.reset();
    if (service) service->stop();
  }

  void startService() {
    server::ServiceConfig cfg;
    cfg.dataDir = serviceDir.path();
    cfg.port = 0;
    service = std::make_unique<server::PlatformService>(cfg);
    service->start();
  }

  // The next start of the studio: a new client and session, same folders.
  void startClient() {
    session.reset();
    api.reset();
    ApiClientOptions o;
    o.environment = "local";
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    api->setApiBaseUrl("http://127.0.0.1:" + std::to_string(service->port()));
    api->setApiToken(token);
    requests = std::make_shared<RequestLog>();
    api->setProfiler(requests);
    session = std::make_unique<ClientSession>(*api, SessionOptions{cacheDir.path(), 64});
    loop.runTask(session->open());
  }

  void restartService() {
    service->stop();
    service.reset();
    startService();
  }

  std::string upload(const std::string& name, const std::string& bytes) {
    Json id = loop.runTask(api->uploadAndCreate(homeId, FormData{name, "application/octet-stream", bytes, {}}));
    return id.get<std::string>();
  }
  void attach(const std::string& id, const std::string& bytes) {
    loop.runTask(api->uploadAttachment(id, "preview", std::string("360"), 0,
                                       FormData{"preview.png", "image/png", bytes, {}}));
  }
  std::string fileOf(const std::string& id) { return *loop.runTask(session->loadItemFile(id)).bytes; }
  std::string previewOf(const std::string& id) {
    return *loop.runTask(session->loadAttachment(id, "preview", std::string("360"), 0));
  }
  void loadItem(const std::string& id) { ASSERT_TRUE(loop.runTask(session->itemRepo().loadItem(id))); }

  testing::ScratchDir serviceDir{"session"}, cacheDir{"session"};
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::unique_ptr<server::PlatformService> service;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<RequestLog> requests;
  std::string token, homeId;
};

TEST_F(SessionWithService, TheClientReachesTheSessionsObjectsOnlyWhileItLives) {
  EXPECT_EQ(api->getItemRepo(), &session->itemRepo());
  EXPECT_EQ(api->getItemCopier(), &session->itemCopier());
  EXPECT_EQ(api->getItemCache(), &session->itemCache());
  EXPECT_EQ(api->getThumbCache(), &session->thumbCache());
  EXPECT_EQ(api->getFolderCache(), &session->folderCache());
  EXPECT_EQ(api->getAttachmentCache(), &session->attachmentCache());
  ASSERT_NE(session->getJobManager(), nullptr);
  EXPECT_EQ(session->getJobManager(), session->getJobManager());
  EXPECT_TRUE(session->itemCache().persistent());
  EXPECT_TRUE(session->attachmentCache().persistent());

  // The client's own initCaches and clearCaches act on the session's caches.
  std::string id = upload("level.bin", "abc");
  EXPECT_EQ(fileOf(id), "abc");
  api->clearCaches();
  EXPECT_EQ(session->itemCache().getCount(), 0u);

  // A successor made before this session ends keeps its registration.
  auto next = std::make_unique<ClientSession>(*api, SessionOptions{cacheDir.path(), 64});
  session.reset();
  EXPECT_EQ(api->getItemRepo(), &next->itemRepo());
  EXPECT_EQ(api->getItemCache(), &next->itemCache());
  EXPECT_EQ(api->getAttachmentCache(), &next->attachmentCache());
  next.reset();
  EXPECT_EQ(api->getItemRepo(), nullptr);
  EXPECT_EQ(api->getItemCopier(), nullptr);
  EXPECT_EQ(api->getItemCache(), nullptr);
  EXPECT_EQ(api->getAttachmentCache(), nullptr);
  // Without a session the client still works, uncached.
  EXPECT_NO_THROW(loop.runTask(api->getItemsInFolderList(homeId)));
}

TEST_F(SessionWithService, AnItemOpenedAgainAfterARestartComesFromTheDiskAndIsRevalidated) {
  std::string id = upload("level.bin", std::string(2000, 'a'));
  attach(id, "preview-1");
  loadItem(id);
  EXPECT_EQ(fileOf(id), std::string(2000, 'a'));
  EXPECT_EQ(previewOf(id), "preview-1");
  EXPECT_EQ(requests->count("/api/item/download/"), 1);
  EXPECT_EQ(requests->count("/api/item/attachment/"), 1);

  restartService();
  startClient();
  ASSERT_EQ(session->itemCache().getCount(), 1u);
  EXPECT_FALSE(session->itemCache().findObject(id)->inMemory());
  EXPECT_EQ(session->attachmentCache().storedCount(), 1u);

  // Loading the item asks the service for its record; its hashes say the
  // kept copies are current, so neither is downloaded.
  loadItem(id);
  EXPECT_EQ(requests->count("/api/item/aggregaterecursive/"), 1);
  EXPECT_EQ(fileOf(id), std::string(2000, 'a'));
  EXPECT_EQ(previewOf(id), "preview-1");
  EXPECT_EQ(requests->count("/api/item/download/"), 0);
  EXPECT_EQ(requests->count("/api/item/attachment/"), 0);

  // Not loaded in the repository: the cache asks for the hash instead.
  session->itemRepo().clear();
  session->itemCache().clearMemory();
  EXPECT_EQ(fileOf(id), std::string(2000, 'a'));
  EXPECT_EQ(requests->count("/api/item/hash/"), 1);
  EXPECT_EQ(requests->count("/api/item/download/"), 0);

  // Changed on the service: both are downloaded again and replace the copies.
  loop.runTask(api->uploadItemFile(id, FormData{"level.bin", "application/octet-stream", "b", {}}));
  attach(id, "preview-2");
  session->itemRepo().clear();
  loadItem(id);
  EXPECT_EQ(fileOf(id), "b");
  EXPECT_EQ(previewOf(id), "preview-2");
  EXPECT_EQ(requests->count("/api/item/download/"), 1);
  EXPECT_EQ(requests->count("/api/item/attachment/"), 1);
  EXPECT_EQ(session->itemCache().getSize(), 1u);
  EXPECT_EQ(session->attachmentCache().storedSize(), std::string("preview-2").size());
}

TEST_F(SessionWithService, FailuresAreLoaderErrorsAndAttachmentsWithoutAKnownHashStayInMemory) {
  std::string id = upload("level.bin", "abc");
  attach(id, "preview-1");
  // Not loaded: nothing tells whether a kept attachment would be current.
  EXPECT_EQ(previewOf(id), "preview-1");
  EXPECT_EQ(session->attachmentCache().storedCount(), 0u);

  EXPECT_THROW(loop.runTask(session->loadAttachment(id, "nothing", std::nullopt, 0)), LoaderException);
  EXPECT_THROW(loop.runTask(session->loadItemFile("0123456789abcdef01234567")), LoaderException);
}

TEST_F(SessionWithService, ClearingThenRemovingTheFilesLeavesNoUserDataBehind) {
  std::string id = upload("level.bin", "abc");
  attach(id, "preview-1");
  loadItem(id);
  fileOf(id);
  previewOf(id);
  loop.runTask(api->getItemsInFolderList(homeId));
  loop.runTask(session->thumbCache().get(id, 64));
  ASSERT_FALSE(std::filesystem::is_empty(cacheDir.path()));

  session->clear();
  EXPECT_EQ(session->itemRepo().getLoadedItem(id), nullptr);
  EXPECT_EQ(session->itemCache().getCount(), 0u);
  EXPECT_EQ(session->attachmentCache().storedCount(), 0u);
  EXPECT_EQ(session->attachmentCache().size(), 0u);
  EXPECT_FALSE(session->folderCache().getItemListing(homeId));
  session.reset();
  EXPECT_TRUE(cache::ClientCaches::removeFiles(cacheDir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(cacheDir.path()));
}

TEST_F(SessionWithService, AnotherUserSigningInEmptiesTheCaches) {
  std::string id = upload("level.bin", "abc");
  Json me = loop.runTask(api->me());
  session->setUser(me);
  fileOf(id);
  session->setUser(me);
  EXPECT_EQ(session->itemCache().getCount(), 1u);
  session->setUser(Json{{"_id", "someone-else"}});
  EXPECT_EQ(session->itemCache().getCount(), 0u);
  EXPECT_EQ(session->userId(), "someone-else");
}

}  // namespace
}  // namespace q::session
