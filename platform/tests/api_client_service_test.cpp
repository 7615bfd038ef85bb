// The ApiClient against the real local platform service.
#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"
#include "service_fixture.hpp"
#include "testsupport/log_capture.hpp"

using namespace q;
using q::testing::ServiceFixture;

namespace {

// Counts requests by name through the profiler contract.
struct CountingProfiler : Profiler {
  // Records "category name" for each request the client starts; the handle does nothing when a
  // request ends. Tests compare the list's size before and after a call to tell whether a request
  // went out.
  std::vector<std::string> names;
  struct Handle : ProfilerHandle {
    void done() override {}
  };
  std::unique_ptr<ProfilerHandle> start(const std::string& category, const std::string& name) override {
    names.push_back(category + " " + name);
    return std::make_unique<Handle>();
  }
};

// Runs the task to completion and returns its exception text, or empty on success; the JSON value
// is dropped.
std::string failureOf(EventLoop& loop, Task<Json> task) {
  try {
    loop.runTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// What the newest mail to the account says after the prefix, or "".
std::string mailed(const std::filesystem::path& dataDir, const std::string& account, const std::string& prefix) {
  // Only files ending in "-<account>.txt" are read. The match kept is the one from the file whose
  // name compares greatest, which is treated as the newest, whatever order the directory iterator
  // yields.
  std::string newest, found;
  const std::string suffix = "-" + account + ".txt";
  for (const auto& e : std::filesystem::directory_iterator(dataDir / "outbox")) {
    std::string name = e.path().filename().string();
    // Names shorter than the suffix are skipped before their tail is compared, so compare never
    // starts before the string's beginning.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 tests for the prefix at the line's start. Because name > newest fails
      // once newest equals name, only a file's first matching line is kept.
      if (line.rfind(prefix, 0) == 0 && name > newest) {
        newest = name;
        found = line.substr(prefix.size());
      }
    }
  }
  return found;
}

}  // namespace

// Two-step sign-in: the first step's answer is published on the bus as a two-factor event, and the
// fixture's signIn helper completes it.
TEST_F(ServiceFixture, SignInWithTheMailedCode) {
  Json announced;
  bus.on<LoginTwoFactorCode>([&](const LoginTwoFactorCode& e) { announced = e.result; });
  EXPECT_FALSE(client->isAuthenticated());
  std::string token = signIn(*client, "alice", "correct horse");
  EXPECT_FALSE(token.empty());
  EXPECT_FALSE(announced.is_null());  // the first step's answer reached the bus
  EXPECT_TRUE(client->isAuthenticated());
  EXPECT_FALSE(client->usePublicApi());
  Json me = loop.runTask(client->me());
  EXPECT_EQ(me["account"], "alice");
  // The me() answer is left cached on the client.
  ASSERT_TRUE(client->cachedMe());
  Json home = loop.runTask(client->getHomeFolder());
  EXPECT_FALSE(home.is_null());
}

TEST_F(ServiceFixture, RefusalsReachTheCaller) {
  q::testing::LogCapture quiet;
  // A wrong password fails the first step before any session exists.
  EXPECT_NE(failureOf(loop, client->login2FA("alice", "wrong password")), "");
  int unauthorized = 0;
  client->events().on<ClientUnauthorized>([&](const ClientUnauthorized&) { ++unauthorized; });
  // Both me() calls fail with the same text: first without any token, then with a made-up access
  // token. Each announces unauthorized once, two in all.
  EXPECT_EQ(failureOf(loop, client->me()), "AccessDeniedException: Access denied. Please login again.");
  client->setAccessToken("0123456789abcdef");
  EXPECT_EQ(failureOf(loop, client->me()), "AccessDeniedException: Access denied. Please login again.");
  EXPECT_EQ(unauthorized, 2);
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
  // returnIfExists turns the duplicate into the existing folder's id instead of a refusal.
  EXPECT_EQ(again, folderId);

  Json itemId = loop.runTask(client->createItem(
      Json{{"name", "Main"}, {"type", "Project"}, {"folder", folderId}, {"attributes", {{"Title", "T"}}}}));
  ASSERT_TRUE(itemId.is_string());
  // updateItem takes the item's _id with only the changed fields, and the reread item shows the
  // new Title.
  loop.runTask(client->updateItem(Json{{"_id", itemId}, {"attributes", {{"Title", "New"}}}}));
  Json item = loop.runTask(client->getItem(itemId.get<std::string>()));
  EXPECT_EQ(item["attributes"]["Title"], "New");

  FolderListingOptions opts;
  opts.resolveNames = true;
  Json listing = loop.runTask(client->getFoldersInFolderList(homeId, opts));
  ASSERT_TRUE(listing.contains("children"));
  // The second identical listing call adds no profiler entry, so it was answered from the client's
  // listing cache with equal content.
  std::size_t before = profiler->names.size();
  Json cached = loop.runTask(client->getFoldersInFolderList(homeId, opts));
  EXPECT_EQ(cached, listing);
  EXPECT_EQ(profiler->names.size(), before);  // answered from the cache

  Json path = loop.runTask(client->getFolderPath(folderId.get<std::string>()));
  // elements runs from the root down, so the last one is the folder itself.
  EXPECT_EQ(path["elements"].back()["name"], "games");
  std::size_t beforeRoot = profiler->names.size();
  // std::nullopt asks for the root, which the client answers with "/" without a request.
  Json root = loop.runTask(client->getFolderPath(std::nullopt));
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(profiler->names.size(), beforeRoot);  // no request for the root
}

TEST_F(ServiceFixture, UploadDownloadWithProgressAndCancel) {
  signIn(*client, "alice", "correct horse");
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  std::string bytes(600 * 1024, 'x');
  // A position-dependent byte pattern rather than one repeated byte, so reordered or dropped
  // chunks would fail the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  FormData form{"notes.txt", "text/plain", bytes, {}};
  Json id = loop.runTask(client->uploadAndCreate(homeId, form));
  ASSERT_TRUE(id.is_string());

  std::vector<int> percents;
  ExecuteOptions o;
  // The callback gets a percentage and two byte counts; the percentages must never fall and must
  // end at 100.
  o.progressCallback = [&](int p, std::uint64_t, std::uint64_t) { percents.push_back(p); };
  BinaryResult file = loop.runTask(client->downloadItem(id.get<std::string>(), o));
  EXPECT_EQ(file.blob, bytes);
  EXPECT_EQ(file.itemName, "notes");  // the service names items without the extension
  // Sixty-four characters, the length of a hex SHA-256 digest.
  EXPECT_EQ(file.hash.size(), 64u);
  // The download must not come back as a JSON envelope, so its mime type must not start with
  // application/json.
  EXPECT_EQ(file.mimeType.rfind("application/json", 0), std::string::npos);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  ExecuteOptions cancelled;
  // A token already cancelled before the call rejects the download with ApiError.
  cancelled.controller = CancelToken::make();
  cancelled.controller.cancel();
  EXPECT_THROW(loop.runTask(client->downloadItem(id.get<std::string>(), cancelled)), ApiError);
}

TEST_F(ServiceFixture, WebsocketAuthenticatesAndReportsChanges) {
  signIn(*client, "alice", "correct horse");
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");

  Pending<void> authenticated;
  // Authentication is announced on the client's emitter, but folder changes arrive on the shared
  // bus as element updates.
  client->events().on<ClientWebsocketAuthenticated>([&](const ClientWebsocketAuthenticated&) { authenticated.resolve(); });
  Pending<Json> update;
  bus.on<ClientElementUpdate>([&](const ClientElementUpdate& e) { update.resolve(e.message); });
  client->websocketConnect();
  // runUntil with a timeout returns false instead of waiting forever.
  ASSERT_TRUE(loop.runUntil(authenticated, std::chrono::seconds(10)));
  client->websocketSend(Json{{"type", "switchFolders"}, {"folders", {homeId}}, {"client", nullptr}}.dump());
  // The pause gives the switchFolders subscription time to reach the service before the folder it
  // should report is created.
  loop.runFor(std::chrono::milliseconds(100));
  loop.runTask(client->createFolder(Json{{"name", "assets"}, {"parent", homeId}}));
  ASSERT_TRUE(loop.runUntil(update, std::chrono::seconds(10)));
  EXPECT_EQ(update.get()["type"], "Folder");
  client->websocketDisconnect();
}

// The item, folder, user and catalogue operations the studio's dialogs and
// loaders call, each answered by the service as the client reads it.
TEST_F(ServiceFixture, ItemFolderUserAndCatalogueOperations) {
  signIn(*client, "alice", "correct horse");
  auto profiler = std::make_shared<CountingProfiler>();
  client->setProfiler(profiler);
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  std::string folder = loop.runTask(client->createFolder(Json{{"name", "games"}, {"parent", homeId}})).get<std::string>();
  std::string main = loop.runTask(client->createItem(
      Json{{"name", "Main"}, {"type", "Project"}, {"folder", folder}, {"attributes", {{"Title", "T"}}}})).get<std::string>();
  std::string level = loop.runTask(client->createItem(
      Json{{"name", "Level"}, {"type", "Scene"}, {"folder", folder}, {"links", {{{"to", main}, {"usage", "x"}}}}}))
                          .get<std::string>();

  // A new item has an empty history and a non-empty access list. Exactly one item links to it: the
  // Scene created with a link to it.
  EXPECT_EQ(loop.runTask(client->getItemHistory(main)), Json::array());
  Json acl = loop.runTask(client->getItemAcl(main));
  ASSERT_TRUE(acl.is_array());
  EXPECT_FALSE(acl.empty());
  Json linking = loop.runTask(client->getItemsLinking(main));
  ASSERT_EQ(linking.size(), 1u);
  EXPECT_EQ(linking[0]["_id"], level);

  // setAttributes merges into the existing attributes rather than replacing them, and an array
  // instead of an object is refused.
  loop.runTask(client->setAttributes(main, Json{{"Extra", 1}}));
  Json item = loop.runTask(client->getItem(main));
  EXPECT_EQ(item["attributes"], (Json{{"Title", "T"}, {"Extra", 1}}));
  EXPECT_NE(failureOf(loop, client->setAttributes(main, Json::array())), "");

  // Thumbnails and previews: cleared ones are gone and stay off; a reset
  // lets them be made again.
  std::string file =
      loop.runTask(client->uploadAndCreate(folder, FormData{"pic.png", "image/png", std::string(100, 'p'), {}}))
          .get<std::string>();
  // One small form serves as both the 64 thumbnail and the 360 preview, so the downloaded preview
  // reads back "thumb".
  FormData small{"t.png", "image/png", "thumb", {}};
  loop.runTask(client->uploadThumbnail(file, 64, small));
  loop.runTask(client->uploadAttachment(file, "preview", std::string("360"), 0, small));
  EXPECT_EQ(loop.runTask(client->downloadAttachment(file, "preview", std::string("360"), 0)).blob, "thumb");
  // The attachment URL defaults its index to 0, while the public one with no index ends after the
  // "undefined" query segment.
  EXPECT_EQ(client->getAttachmentDownloadUrl(file, "preview", std::string("360")),
            baseUrl() + "/api/item/attachment/" + file + "/preview/360/0");
  EXPECT_EQ(client->getPublicAttachmentDownloadUrl(file, "lod", std::nullopt, std::nullopt),
            baseUrl() + "/api/item/publicattachment/" + file + "/lod/undefined");
  // Clearing removes the preview and thumbnail and sets their omit flags, so downloads fail;
  // resetting clears the flags again.
  loop.runTask(client->clearPreview(file));
  loop.runTask(client->clearThumbnail(file));
  EXPECT_THROW(loop.runTask(client->downloadAttachment(file, "preview", std::string("360"), 0)), ApiError);
  EXPECT_THROW(loop.runTask(client->getThumbnail(file, 64)), ApiError);
  item = loop.runTask(client->getItem(file));
  EXPECT_EQ(item.value("omitPreviewGeneration", false), true);
  EXPECT_EQ(item.value("omitThumbnailGeneration", false), true);
  loop.runTask(client->resetPreview(file));
  loop.runTask(client->resetThumbnail(file));
  // The level-of-detail flag is set on its own and stays independent of the two resets.
  loop.runTask(client->setOmitLodGeneration(file, true));
  item = loop.runTask(client->getItem(file));
  EXPECT_EQ(item.value("omitPreviewGeneration", true), false);
  EXPECT_EQ(item.value("omitThumbnailGeneration", true), false);
  EXPECT_EQ(item.value("omitLodGeneration", false), true);
  Json secure = loop.runTask(client->requestSecureDownload(file));
  EXPECT_NE(jsonString(secure, "url").find("/api/item/securedownload/"), std::string::npos);

  // Folders: a path resolves to its folder; "/" is the root, without a request.
  std::string path = loop.runTask(client->getFolderPath(folder))["path"];
  // resolveFolderPath trims surrounding spaces before resolving.
  EXPECT_EQ(loop.runTask(client->resolveFolderPath("  " + path + " ")), folder);
  // The service answers id 0 with "/". The client resolves " / " to null on its own, as the
  // unchanged profiler count shows.
  EXPECT_EQ(loop.runTask(client->call("get", "/api/folder/path/0"))["path"], "/");
  std::size_t before = profiler->names.size();
  EXPECT_TRUE(loop.runTask(client->resolveFolderPath(" / ")).is_null());
  EXPECT_EQ(profiler->names.size(), before);
  EXPECT_TRUE(loop.runTask(client->getFolderClient(folder)).is_string());
  FolderListingOptions opts;
  opts.resolveNames = true;
  loop.runTask(client->getFoldersInFolderList(folder, opts));
  // Revalidates the cached listings of the given folders. An unchanged folder reports notModified,
  // and the last request sent is the in-folder query.
  Json changed = loop.runTask(client->updateFolderCache({folder}));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["notModified"], true);
  EXPECT_EQ(profiler->names.back(), "ApiClient post /api/folder/infolderquery");

  using List = Task<Json> (ApiClient::*)();
  // A pointer-to-member loop over three parameterless catalogue calls, each of which must answer
  // an array.
  for (List list : {&ApiClient::getCategories, &ApiClient::getLicenses, &ApiClient::getAttributeTemplates}) {
    EXPECT_TRUE(loop.runTask((client.get()->*list)()).is_array());
  }

  // Users: everyone's name and account; the whole record only of oneself.
  Json users = loop.runTask(client->getUsersList());
  std::vector<std::string> accounts;
  std::string bobId;
  for (auto& u : users) {
    accounts.push_back(u["account"]);
    if (u["account"] == "bob") bobId = u["_id"];
  }
  // Exactly the fixture's two accounts, in this order.
  EXPECT_EQ(accounts, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(loop.runTask(client->getUser(bobId)).contains("memberships"));
  std::string me = loop.runTask(client->me())["_id"];
  EXPECT_TRUE(loop.runTask(client->getUser(me)).contains("memberships"));
}

// An account made, reset and deleted the way a user would, with the links
// read from the service's outbox.
TEST_F(ServiceFixture, AccountsAreMadeResetAndDeletedThroughMailedLinks) {
  auto exists = [&](const std::string& account) {
    return loop.runTask(client->accountExists(Json{{"account", account}}));
  };
  // Registration makes nothing until the mailed link is followed.
  EXPECT_EQ(exists("carol"), false);
  loop.runTask(client->registerAccount(Json{{"account", "carol"}, {"password", "long enough"}, {"name", "Carol"}}));
  EXPECT_EQ(exists("carol"), false);
  EXPECT_NE(failureOf(loop, client->login2FA("carol", "long enough")), "");
  std::string confirm = mailed(dataDir, "carol", "Confirm: ");
  ASSERT_EQ(confirm.size(), 64u);
  EXPECT_EQ(failureOf(loop, client->confirmEmail(std::string(64, '0'))), "Unknown or expired confirmation");
  loop.runTask(client->confirmEmail(confirm));
  EXPECT_EQ(exists("carol"), true);
  EXPECT_NE(failureOf(loop, client->confirmEmail(confirm)), "");  // a link works once
  // The used code is refused again as an email-change confirmation too.
  EXPECT_NE(failureOf(loop, client->confirmEmailChange(confirm)), "");
  // A second registration of a taken account, and a registration with this other password, are
  // both refused.
  EXPECT_NE(failureOf(loop, client->registerAccount(Json{{"account", "carol"}, {"password", "long enough"}})), "");
  EXPECT_NE(failureOf(loop, client->registerAccount(Json{{"account", "dave"}, {"password", "short"}})), "");
  signIn(*client, "carol", "long enough");

  Json collab = loop.runTask(client->getCollabToken());
  ASSERT_TRUE(collab.is_string());
  // A collab token from the signed-in account checks as valid; arbitrary text checks as invalid.
  EXPECT_EQ(loop.runTask(client->checkCollabToken(collab.get<std::string>()))["valid"], true);
  EXPECT_EQ(loop.runTask(client->checkCollabToken("not a token"))["valid"], false);

  // A reset ends the old password and every session.
  loop.runTask(client->forgotPassword("carol"));
  EXPECT_EQ(loop.runTask(client->forgotPassword("nobody")), Json::object());  // the same answer
  std::string reset = mailed(dataDir, "carol", "Reset: ");
  ASSERT_FALSE(reset.empty());
  // Setting the new password ends the current session, so me() throws AccessDeniedException. The
  // reset link then fails a second use, and the old password no longer signs in.
  loop.runTask(client->setNewPassword(reset, "another long one"));
  EXPECT_THROW(loop.runTask(client->me()), AccessDeniedException);
  EXPECT_NE(failureOf(loop, client->setNewPassword(reset, "yet another one")), "");
  EXPECT_NE(failureOf(loop, client->login2FA("carol", "long enough")), "");
  signIn(*client, "carol", "another long one");

  // Deleting the account takes its folders and items with it.
  Json home = loop.runTask(client->getHomeFolder());
  std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  std::string item =
      loop.runTask(client->createItem(Json{{"name", "Mine"}, {"type", "Scene"}, {"folder", homeId}})).get<std::string>();
  // Deletion requires the current password. Afterwards the account is gone, this client's session
  // ends, and a second client signed in as another account finds the deleted account's item
  // missing.
  EXPECT_EQ(failureOf(loop, client->deleteMyAccount("wrong password")), "Wrong password");
  loop.runTask(client->deleteMyAccount("another long one"));
  EXPECT_EQ(exists("carol"), false);
  EXPECT_THROW(loop.runTask(client->me()), AccessDeniedException);
  auto other = makeClient();
  signIn(*other, "alice", "correct horse");
  EXPECT_EQ(failureOf(loop, other->getItem(item)), "Item not found");
}
