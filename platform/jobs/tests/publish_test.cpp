// The publisher, the exporter and package loading against the real local
// platform service and its job runner: a game linking an item outside its
// folder is verified, gets the item copied in, is published, loaded as a
// package item through the repository, and unpacked again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/errors.hpp"
#include "platform/jobs/publisher.hpp"
#include "platform/package_cache.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"

namespace q {
namespace {

// Runs against a real local service: SetUp opens the session, sets the current user and finds the
// home folder under which each test builds its folders.
class PublishingOnService : public ::testing::Test {
 protected:
  void SetUp() override {
    PackageCache::instance().clear();
    client = std::make_unique<testing::ServiceClient>(service);
    session = std::make_unique<session::ClientSession>(*client->api, session::SessionOptions{});
    client->loop.runTask(session->open());
    Json me = client->loop.runTask(client->api->me(false));
    session->setUser(me);
    // Creation calls answer either a bare id string or an object carrying "_id"; idOf accepts
    // both.
    home = idOf(client->loop.runTask(client->api->getHomeFolder()));
  }
  void TearDown() override {
    session.reset();
    client.reset();
    PackageCache::instance().clear();
  }
  static std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : jsonString(j, "_id"); }
  template <class T>
  T run(Task<T> task) {
    // The 60-second limit covers jobs that the service runs for real.
    return client->loop.runTask(std::move(task), std::chrono::seconds(60));
  }
  std::string folder(const std::string& name, const std::string& parent) {
    return idOf(run(client->api->createFolder(Json{{"name", name}, {"parent", parent}})));
  }
  std::string uploadScript(const std::string& folderId, const std::string& name, const std::string& text) {
    return idOf(run(client->api->uploadAndCreate(folderId, FormData{name, "text/x-lua", text, {}})));
  }

  testing::LogCapture logs;
  testing::LocalService service;
  std::unique_ptr<testing::ServiceClient> client;
  std::unique_ptr<session::ClientSession> session;
  std::string home;
};

// Main lives in Game and links a script that is also in Game and a scene in Shared, which lies
// outside the game folder.
TEST_F(PublishingOnService, VerifyCopyPublishLoadAndUnpack) {
  const std::string game = folder("Game", home);
  const std::string shared = folder("Shared", home);
  const std::string script = uploadScript(game, "spin.lua", "-- spins\n");
  const std::string scene = idOf(run(client->api->createItem(Json{{"name", "Level"}, {"type", "Scene"}, {"folder", shared}})));
  Json mainRecord = {{"name", "Main"},
                     {"type", "Project"},
                     {"folder", game},
                     {"flags", Json::array({"original"})},
                     {"attributes", {{"Scenes[0]->Primary", true}}},
                     {"links", Json::array({{{"to", scene}, {"usage", "Scenes[0]->Scene"}},
                                            {{"to", script}, {"usage", "Script"}}})}};
  const std::string mainId = idOf(run(client->api->createItem(mainRecord)));
  auto publisher = session->getPublisher();

  // Outside the game folder: not verified until copied in.
  EXPECT_FALSE(run(publisher->verify(mainId)));
  ASSERT_EQ(publisher->getItems().size(), 3u);
  run(session->itemRepo().loadItem(mainId));
  auto copied = run(publisher->copyToProject(game));
  // Only the scene is copied in, since the script already lives in the game folder.
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].oldId, scene);
  // The repository's changes are saved before the second verify reads the items again.
  run(session->itemRepo().save());
  EXPECT_TRUE(run(publisher->verify(mainId)));

  // Published into published/{version}.
  Json item = run(client->api->getItem(mainId));
  // One publish raises exactly one FolderChanged and one QuotaUpdate.
  int folderEvents = 0, quotaEvents = 0;
  client->bus.on<FolderChanged>([&](const FolderChanged&) { ++folderEvents; });
  client->bus.on<QuotaUpdate>([&](const QuotaUpdate&) { ++quotaEvents; });
  std::string packageId = run(publisher->publish(item, "Game", game));
  EXPECT_EQ(folderEvents, 1);
  EXPECT_EQ(quotaEvents, 1);
  Json versions = run(publisher->getPreviousVersions(game));
  ASSERT_EQ(versions.size(), 1u) << versions.dump();
  EXPECT_EQ(versions[0]["itemId"], packageId);
  // The first published version is "0.0.1".
  EXPECT_EQ(versions[0]["version"], "0.0.1");
  EXPECT_EQ(versions[0]["name"], "Game");

  // The package item loads with its content, read from its file.
  session->itemRepo().clear();
  model::PreparedItem* package = run(session->itemRepo().loadItem(packageId));
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(package->type, "Package");
  const std::string content = package->packageContent.is_string() ? package->packageContent.get<std::string>() : "";
  // Items inside the package take ids of the form packageId + "/" + originalId.
  EXPECT_EQ(content, packageId + "/" + mainId);
  EXPECT_EQ(package->packageType, "Project");
  model::PreparedItem* inner = session->itemRepo().getLoadedItem(content);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->readOnly);
  ASSERT_EQ(inner->links.size(), 2u);
  std::string packagedScript;
  // Both links must resolve to loaded items; the script link is rebased under the package id.
  for (const auto& l : inner->links) {
    EXPECT_NE(l.item, nullptr) << l.to;
    if (l.usage == "Script") packagedScript = l.to;
  }
  EXPECT_EQ(packagedScript, packageId + "/" + script);
  // The script's bytes are read from the package and match the uploaded text.
  model::ItemFile file = run(session->loadItemFile(packagedScript));
  EXPECT_EQ(*file.bytes, "-- spins\n");

  // Unpacked into the game again: the unpacked main item takes the package's name.
  std::string unpacked = run(publisher->unpackToProject(packageId, game, "unpacked"));
  Json back = run(client->api->getItem(unpacked));
  EXPECT_EQ(back["name"], "Game");
  EXPECT_EQ(back["type"], "Project");
}

// Exporting for "windows" fails on the local service, and the job's error must reach the caller
// prefixed with "Export failed: ".
TEST_F(PublishingOnService, ExportFailuresCarryTheJobsError) {
  const std::string game = folder("Game", home);
  Json mainRecord = {{"name", "Main"}, {"type", "Project"}, {"folder", game}, {"flags", Json::array({"original"})}};
  const std::string mainId = idOf(run(client->api->createItem(mainRecord)));
  auto publisher = session->getPublisher();
  Json item = run(client->api->getItem(mainId));
  std::string packageId = run(publisher->publish(item, "Game", game));
  auto exporter = session->getExecutableExporter();
  try {
    run(exporter->executeExport(packageId, "windows", game, "1.0"));
    // Reached only if the export returned instead of throwing.
    ADD_FAILURE() << "exported for an unsupported system";
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.message().rfind("Export failed: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace q
