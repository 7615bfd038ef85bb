// Groups: their root folder, who may use it, and what the studio reads
// about them.
#include "server/tests/harness.hpp"

namespace qt {
namespace {

using GroupsTest = ServiceTest;

TEST_F(GroupsTest, MembersShareTheGroupFolderOthersDoNot) {
  auto alice = account("alice");
  auto bob = account("bob", false, 1000);
  auto carol = account("carol");
  // Read once, so whatever the service keeps in memory is from before the
  // group exists; the group is added by another process.
  ASSERT_TRUE(alice.client->get("auth/me").data()["memberships"][0]["groups"].empty());
  std::string group = q::server::addGroup(dir, "Team", {"alice", "bob"});
  EXPECT_EQ(q::server::addGroup(dir, "Team", {"alice"}), group);
  EXPECT_THROW(q::server::addGroup(dir, "Team", {"nobody"}), std::runtime_error);
  EXPECT_THROW(q::server::addGroup(dir, "a/b", {}), std::runtime_error);

  EXPECT_EQ(alice.client->get("auth/me").data()["memberships"][0]["groups"], Json::array({group}));
  auto info = carol.client->get("group/publicinfo/" + group + "/x/32");
  EXPECT_EQ(info.data().value("name", ""), "Team");
  EXPECT_EQ(carol.client->get("group/publicinfo/" + std::string(24, 'a') + "/x/32").status, 404);

  std::string folder = alice.client->get("group/folder/" + group).data().get<std::string>();
  EXPECT_EQ(bob.client->get("group/folder/" + group).data(), folder);
  EXPECT_EQ(carol.client->get("group/folder/" + group).status, 403);
  EXPECT_TRUE(alice.client->get("group/folder/" + std::string(24, 'a')).data().is_null());

  auto rootHas = [&](Client& c) {
    Json listing = c.get("folder/infolder/0").data();
    for (auto& child : listing["children"]) {
      if (child["_id"] == folder) return true;
    }
    return false;
  };
  EXPECT_TRUE(rootHas(*alice.client));
  EXPECT_FALSE(rootHas(*carol.client));

  std::string item = newItem(*alice.client, folder, "shared scene", "Scene");
  EXPECT_EQ(bob.client->put("item", {{"_id", item}, {"description", "edited by bob"}}).status, 200);
  EXPECT_EQ(carol.client->get("item/" + item).status, 403);
  EXPECT_EQ(carol.client->post("item", {{"name", "x"}, {"type", "Scene"}, {"folder", folder}}).status, 403);

  // Nobody owns the group folder: an upload is charged to the uploader.
  EXPECT_EQ(bob.client->upload("item/uploadAndCreate/" + folder, "big.bin", std::string(2000, 'x')).status, 413);
  EXPECT_EQ(alice.client->upload("item/uploadAndCreate/" + folder, "big.bin", std::string(2000, 'x')).status, 200);

  auto members = carol.client->post("user/query", {{"searchQuery", ""}, {"groupID", group}}).data();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["account"], "alice");
  EXPECT_EQ(members[1]["account"], "bob");
}

// What a member moves into a shared folder keeps its own access entries,
// so another member who may delete the shared folder may not delete it
// through the folder: the delete stops and nothing goes.
TEST_F(GroupsTest, DeletingAFolderNeedsTheRightToEverythingInside) {
  auto alice = account("alice");
  auto bob = account("bob");
  std::string group = q::server::addGroup(dir, "Team", {"alice", "bob"});
  std::string teamFolder = alice.client->get("group/folder/" + group).data().get<std::string>();

  struct Case {
    const char* what;
    bool folder;  // bob moves in a folder of his rather than an item
  };
  for (const Case& k : {Case{"item", false}, Case{"folder", true}}) {
    SCOPED_TRACE(k.what);
    std::string shared = newFolder(*alice.client, teamFolder, std::string("shared ") + k.what);
    std::string deep = newFolder(*alice.client, shared, "deep");
    std::string alicesItem = newItem(*alice.client, deep, "alice scene", "Scene");
    std::string bobsObject;
    if (k.folder) {
      bobsObject = newFolder(*bob.client, bob.home, "bob private");
      ASSERT_EQ(bob.client->post("folder/move", {{"folders", {bobsObject}}, {"dest", deep}}).data(), 1);
    } else {
      bobsObject = newItem(*bob.client, bob.home, "bob scene", "Scene");
      ASSERT_EQ(bob.client->post("item/move", {{"items", {bobsObject}}, {"dest", deep}}).data(), 1);
    }

    auto refused = alice.client->del("folder", {{"id", shared}});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.error().find(k.folder ? "bob private" : "bob scene"), std::string::npos) << refused.error();
    EXPECT_EQ(alice.client->get("folder/" + shared).status, 200);
    EXPECT_EQ(alice.client->get("folder/" + deep).status, 200);
    EXPECT_EQ(alice.client->get("item/" + alicesItem).status, 200);
    EXPECT_EQ(bob.client->get(std::string(k.folder ? "folder/" : "item/") + bobsObject).status, 200);

    // Bob may delete all of it, his own object included.
    auto done = bob.client->del("folder", {{"id", shared}});
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(alice.client->get("item/" + alicesItem).status, 404);
    EXPECT_EQ(bob.client->get(std::string(k.folder ? "folder/" : "item/") + bobsObject).status, 404);
  }
}

}  // namespace
}  // namespace qt
