// The ApiClient against the real local platform service.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "service_fixture.hpp"

using namespace q;
using q::testing::ServiceFixture;

namespace {

// Counts requests by name through the profiler contract.
struct CountingProfiler : Profiler {
  std::vector<std::string> names;
  struct Handle : ProfilerHandle {
    void done() override {}
  };
  std::unique_ptr<ProfilerHandle> start(const std::string& category, const std::string& name) override {
    names.push_back(category + " " + name);
    return std::make_unique<Handle>();
  }
};

std::string failureOf(EventLoop& loop, Task<Json> task) {
  try {
    loop.runTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(ServiceFixture, SignInWithTheMailedCode) {
  Json announced;
  bus.on("login.2facode", [&](const EventArgs& a) { announced = *eventArg<Json>(a, 0); });
  EXPECT_FALSE(client->isAuthenticated());
  std::string token = signIn(*client, "alice", "correct horse");
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(client->isAuthenticated());
  EXPECT_FALSE(client->usePublicApi());
  Json me = loop.runTask(client->me());
  EXPECT_EQ(me["account"], "alice");
  ASSERT_TRUE(client->cachedMe());
  Json home = loop.runTask(client->getHomeFolder());
  EXPECT_FALSE(home.is_null());
}

TEST_F(ServiceFixture, RefusalsReachTheCaller) {
  log::setStderrEnabled(false);
  EXPECT_NE(failureOf(loop, client->login2FA("alice", "wrong password")), "");
  int unauthorized = 0;
  client->events().on("client:unauthorized", [&](const EventArgs&) { ++unauthorized; });
  EXPECT_EQ(failureOf(loop, client->me()), "AccessDeniedException: Access denied. Please login again.");
  client->setAccessToken("0123456789abcdef");
  EXPECT_EQ(failureOf(loop, client->me()), "AccessDeniedException: Access denied. Please login again.");
  EXPECT_EQ(unauthorized, 2);
  log::setStderrEnabled(true);
}

TEST_F(ServiceFixture, FoldersItemsAndTheListingCache) {
  signIn(*client, "alice", "correct horse");
  auto profiler = std::make_shared<CountingProfiler>();
  client->setProfiler(profiler);
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  ASSERT_FALSE(homeId.empty());

  Json folderId = loop.runTask(client->createFolder(Json{{"name", "games"}, {"parent", homeId}}));
  ASSERT_TRUE(folderId.is_string());
  // The same name again is refused with the service's text...
  EXPECT_EQ(failureOf(loop, client->createFolder(Json{{"name", "games"}, {"parent", homeId}})),
            "Folder or item with that name already exists");
  // ...unless the caller asks for the existing one.
  Json again = loop.runTask(client->createFolder(Json{{"name", "games"}, {"parent", homeId}, {"returnIfExists", true}}));
  EXPECT_EQ(again, folderId);

  Json itemId = loop.runTask(client->createItem(
      Json{{"name", "Main"}, {"type", "Project"}, {"folder", folderId}, {"attributes", {{"Title", "T"}}}}));
  ASSERT_TRUE(itemId.is_string());
  loop.runTask(client->updateItem(Json{{"_id", itemId}, {"attributes", {{"Title", "New"}}}}));
  Json item = loop.runTask(client->getItem(itemId.get<std::string>()));
  EXPECT_EQ(item["attributes"]["Title"], "New");

  FolderListingOptions opts;
  opts.resolveNames = true;
  Json listing = loop.runTask(client->getFoldersInFolderList(homeId, opts));
  ASSERT_TRUE(listing.contains("children"));
  std::size_t before = profiler->names.size();
  Json cached = loop.runTask(client->getFoldersInFolderList(homeId, opts));
  EXPECT_EQ(cached, listing);
  EXPECT_EQ(profiler->names.size(), before);  // answered from the cache

  Json path = loop.runTask(client->getFolderPath(folderId.get<std::string>()));
  EXPECT_EQ(path["elements"].back()["name"], "games");
  std::size_t beforeRoot = profiler->names.size();
  Json root = loop.runTask(client->getFolderPath(std::nullopt));
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(profiler->names.size(), beforeRoot);  // no request for the root
}

TEST_F(ServiceFixture, UploadDownloadWithProgressAndCancel) {
  signIn(*client, "alice", "correct horse");
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  std::string bytes(600 * 1024, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  FormData form{"notes.txt", "text/plain", bytes, {}};
  Json id = loop.runTask(client->uploadAndCreate(homeId, form));
  ASSERT_TRUE(id.is_string());

  std::vector<int> percents;
  ExecuteOptions o;
  o.progressCallback = [&](int p, std::uint64_t, std::uint64_t) { percents.push_back(p); };
  BinaryResult file = loop.runTask(client->downloadItem(id.get<std::string>(), o));
  EXPECT_EQ(file.blob, bytes);
  EXPECT_EQ(file.itemName, "notes");  // the service names items without the extension
  EXPECT_EQ(file.hash.size(), 64u);
  EXPECT_EQ(file.mimeType.rfind("application/json", 0), std::string::npos);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  ExecuteOptions cancelled;
  cancelled.controller = CancelToken::make();
  cancelled.controller.cancel();
  EXPECT_THROW(loop.runTask(client->downloadItem(id.get<std::string>(), cancelled)), ApiError);
}

TEST_F(ServiceFixture, WebsocketAuthenticatesAndReportsChanges) {
  signIn(*client, "alice", "correct horse");
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");

  Pending<void> authenticated;
  client->events().on("client:websocketAuthenticated", [&](const EventArgs&) { authenticated.resolve(); });
  Pending<Json> update;
  bus.on("client:elementUpdate", [&](const EventArgs& a) { update.resolve(*eventArg<Json>(a, 0)); });
  client->websocketConnect();
  ASSERT_TRUE(loop.runUntil(authenticated, std::chrono::seconds(10)));
  client->websocketSend(Json{{"type", "switchFolders"}, {"folders", {homeId}}, {"client", nullptr}}.dump());
  loop.runFor(std::chrono::milliseconds(100));
  loop.runTask(client->createFolder(Json{{"name", "assets"}, {"parent", homeId}}));
  ASSERT_TRUE(loop.runUntil(update, std::chrono::seconds(10)));
  EXPECT_EQ(update.get()["type"], "Folder");
  client->websocketDisconnect();
}
