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

}  // namespace
}  // namespace qt
