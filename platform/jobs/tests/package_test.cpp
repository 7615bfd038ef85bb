// Package files on the client: written with the format's writer, read back
// through ItemRepo::loadPackage (a plain path and a file:// URL), and the
// ApiClient answering queries and downloads for the package's ids from the
// package cache without a request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "formats/package_file.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/jobs/package_reader.hpp"
#include "platform/package_cache.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/scratch.hpp"

namespace q {
namespace {

// A game "Game" (folder g) whose Project links a mesh in g/meshes with two
// preview sizes.
std::string makePackage() {
  // addFile returns the offset of each stored blob, and the items refer to their bytes by that
  // offset through packageFileOffset.
  formats::PackageWriter w;
  std::uint64_t mesh = w.addFile("MESH-BYTES", "h-mesh");
  std::uint64_t small = w.addFile("PREVIEW-360", "h-360");
  std::uint64_t large = w.addFile("PREVIEW-1080", "h-1080");
  std::uint64_t scene = w.addFile("SCENE", "h-scene");
  // The root item "main" is the one that loading rebases to "root/main" as the package's content.
  w.setRoot("main");
  w.items()["main"] = {{"_id", "main"},
                       {"name", "Main"},
                       {"type", "Project"},
                       {"folder", {{"_id", "g"}}},
                       {"links", Json::array({{{"to", "mesh"}, {"usage", "Mesh"}}})},
                       {"filesize", 5},
                       {"packageFileOffset", scene},
                       {"hash", "h-scene"},
                       {"mimeType", "application/json"}};
  // The mesh carries two "preview" attachments, both at index 0, told apart only by queryParam 360
  // and 1080.
  w.items()["mesh"] = {
      {"_id", "mesh"},
      {"name", "Rock"},
      {"type", "Mesh"},
      {"folder", {{"_id", "m"}}},
      {"links", Json::array()},
      {"filesize", 10},
      {"packageFileOffset", mesh},
      {"hash", "h-mesh"},
      {"mimeType", "model/gltf-binary"},
      {"attachments",
       Json::array({{{"name", "preview"}, {"queryParam", "360"}, {"index", 0}, {"filesize", 11},
                     {"packageFileOffset", small}, {"mimeType", "image/png"}, {"hash", "h-360"}, {"type", "Image"}},
                    {{"name", "preview"}, {"queryParam", "1080"}, {"index", 0}, {"filesize", 12},
                     {"packageFileOffset", large}, {"mimeType", "image/png"}, {"hash", "h-1080"}, {"type", "Image"}}})}};
  // Folder g has parent "0" and m sits under g, which makes "meshes/Rock" a path relative to Main.
  w.folders()["g"] = {{"_id", "g"}, {"parent", "0"}, {"name", "Game"}};
  w.folders()["m"] = {{"_id", "m"}, {"parent", "g"}, {"name", "meshes"}};
  return w.finish();
}

class PackageOnClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package cache is a process-wide singleton, so it is cleared on both sides of each test.
    PackageCache::instance().clear();
    ApiClientOptions o;
    o.environment = "local";
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    // Nothing listens here: any request the package should answer fails.
    api->setApiBaseUrl("http://127.0.0.1:9");
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    path = dir.path() / "game.qpkg";
    testing::writeFile(path, makePackage());
  }
  void TearDown() override {
    session.reset();
    api.reset();
    PackageCache::instance().clear();
  }

  testing::ScratchDir dir{"jobs"};
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::filesystem::path path;
};

TEST_F(PackageOnClient, LoadsAsAReadOnlyRootWithRebasedItems) {
  for (std::string url : {path.string(), "file://" + path.string()}) {
    SCOPED_TRACE(url);
    // The repository is cleared each round so the second load cannot be served by the first.
    session->itemRepo().clear();
    model::PreparedItem* root = loop.runTask(session->itemRepo().loadPackage(url));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->id, "root");
    EXPECT_EQ(root->name, "Root package");
    EXPECT_EQ(root->type, "Package");
    EXPECT_TRUE(root->readOnly);
    // Loaded ids are prefixed with the root's id: "main" becomes "root/main", and folder g becomes
    // "root:g".
    EXPECT_EQ(root->packageContent, "root/main");
    EXPECT_EQ(root->packageType, "Project");
    EXPECT_EQ(session->itemRepo().activeItem(), root);
    model::PreparedItem* main = session->itemRepo().getLoadedItem("root/main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->readOnly);
    EXPECT_EQ(main->packageItem, root);
    ASSERT_EQ(main->links.size(), 1u);
    EXPECT_EQ(main->links[0].to, "root/mesh");
    ASSERT_NE(main->links[0].item, nullptr);
    EXPECT_EQ(main->links[0].item->name, "Rock");
    EXPECT_EQ(jsonString(main->record["folder"], "_id"), "root:g");
  }
}

// The base URL has no listener, so each answer here can only come from the package cache.
TEST_F(PackageOnClient, TheClientAnswersPackageIdsFromTheCache) {
  loop.runTask(session->itemRepo().loadPackage(path.string()));
  BinaryResult file = loop.runTask(api->downloadItem("root/mesh"));
  EXPECT_EQ(file.blob, "MESH-BYTES");
  EXPECT_EQ(file.hash, "h-mesh");
  EXPECT_EQ(file.itemName, "Rock");
  EXPECT_EQ(file.mimeType, "model/gltf-binary");
  EXPECT_EQ(loop.runTask(api->getItemHash("root/mesh")), "h-mesh");
  // The session's item cache goes through the same answers.
  model::ItemFile cached = loop.runTask(session->loadItemFile("root/mesh"));
  EXPECT_EQ(*cached.bytes, "MESH-BYTES");

  // The root under the base, its links carrying copies of their targets.
  Json root = loop.runTask(api->getItemAggregated("root"));
  EXPECT_EQ(root["_id"], "root/main");
  EXPECT_EQ(root["links"][0]["item"]["name"], "Rock");

  struct Case {
    std::optional<std::string> queryParam;
    std::string expected;
  };
  // 700 still gets the 360 preview while 800 gets the 1080 one; 4000 gets the largest, and with no
  // query the 360 one is chosen.
  for (const auto& c : {Case{std::string("360"), "PREVIEW-360"}, Case{std::string("700"), "PREVIEW-360"},
                        Case{std::string("800"), "PREVIEW-1080"}, Case{std::string("4000"), "PREVIEW-1080"},
                        Case{std::nullopt, "PREVIEW-360"}}) {
    BinaryResult a = loop.runTask(api->downloadAttachment("root/mesh", "preview", c.queryParam, 0));
    EXPECT_EQ(a.blob, c.expected) << c.queryParam.value_or("(none)");
  }
  // Paths resolve through the rebased folders: from Main in g, "meshes/Rock" reaches the mesh,
  // "../Main" goes back up from the mesh, and an unknown folder gives null.
  EXPECT_EQ(loop.runTask(api->resolveRelativeItem("root/main", "meshes/Rock")), "root/mesh");
  EXPECT_EQ(loop.runTask(api->resolveRelativeItem("root/mesh", "../Main")), "root/main");
  EXPECT_TRUE(loop.runTask(api->resolveRelativeItem("root/main", "nowhere/Rock")).is_null());
}

// Empty, garbage and half-truncated files must each throw RuntimeException and leave no "root"
// item loaded.
TEST_F(PackageOnClient, BadFilesFailWithAClearErrorAndLoadNothing) {
  std::string good = makePackage();
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const auto& c : {Case{"empty", ""}, Case{"garbage", std::string(64, 'x')},
                        Case{"truncated", good.substr(0, good.size() / 2)}}) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path, c.bytes);
    EXPECT_THROW(loop.runTask(session->itemRepo().loadPackage(path.string())), RuntimeException);
    EXPECT_EQ(session->itemRepo().getLoadedItem("root"), nullptr);
  }
  // A file that does not exist fails the same way.
  EXPECT_THROW(loop.runTask(session->itemRepo().loadPackage((dir.path() / "missing.qpkg").string())),
               RuntimeException);
}

}  // namespace
}  // namespace q
