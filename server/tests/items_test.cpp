// Items and folders against the running service: access, names, copies,
// listings and aggregation.
#include "server/api.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

using ItemsTest = ServiceTest;

// Calls accessAllowed directly with no service: a non-list acl allows, an admin passes even an
// empty list, and otherwise an entry must match everyone, the user id or one of the caller's
// groups and must list the asked permission.
TEST(AccessRule, EntriesNameEveryoneTheUserOrAGroup) {
  // The second initializer gives this caller the group g1, which the "user's group" row matches.
  q::server::Caller user{{}, {"g1"}};
  user.user.id = "u1";
  q::server::Caller admin{{}, {}};
  admin.user.id = "root";
  admin.user.admin = true;
  struct Case {
    const char* name;
    Json acl;
    const q::server::Caller* caller;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"not a list", Json::object(), &user, true},
      {"null acl", Json(), &user, true},
      {"admin", Json::array(), &admin, true},
      {"empty list", Json::array(), &user, false},
      {"everyone", Json::parse(R"([{"can":["write"]}])"), &user, true},
      {"named user", Json::parse(R"([{"user":"u1","can":["write"]}])"), &user, true},
      {"other user", Json::parse(R"([{"user":"u2","can":["write"]}])"), &user, false},
      {"user's group", Json::parse(R"([{"group":"g1","can":["write"]}])"), &user, true},
      {"other group", Json::parse(R"([{"group":"g2","can":["write"]}])"), &user, false},
      {"wrong permission", Json::parse(R"([{"user":"u1","can":["read"]}])"), &user, false},
      {"anonymous, everyone", Json::parse(R"([{"can":["write"]}])"), nullptr, true},
      {"anonymous, named", Json::parse(R"([{"user":"u1","can":["write"]}])"), nullptr, false},
  };
  // A null caller stands for anonymous: only entries naming no user or group can admit it.
  for (auto& c : cases) EXPECT_EQ(q::server::accessAllowed(c.caller, c.acl, "write"), c.allowed) << c.name;
}

TEST_F(ItemsTest, AccessByOwnerOtherUserAdminAndAnonymous) {
  auto alice = account("alice");
  auto bob = account("bob");
  auto root = account("root", true);
  Client anonymous(port());
  std::string folder = newFolder(*alice.client, alice.home, "Stuff");
  struct Case {
    const char* who;
    Client* client;
    int visibility;
    int read, write, publicRead;
  };
  // Each row gives the visibility the item is made with, then the statuses expected for a read, a
  // write and a read through the public endpoint.
  std::vector<Case> cases = {
      {"owner private", alice.client.get(), 1, 200, 200, 403},
      {"owner public", alice.client.get(), 3, 200, 200, 200},
      {"other private", bob.client.get(), 1, 403, 403, 403},
      {"other not listed", bob.client.get(), 2, 200, 403, 200},
      {"other public", bob.client.get(), 3, 200, 403, 200},
      {"admin private", root.client.get(), 1, 200, 200, 403},
      {"anonymous private", &anonymous, 1, 401, 401, 403},
      {"anonymous public", &anonymous, 3, 401, 401, 200},
  };
  int n = 0;
  for (auto& c : cases) {
    // A fresh item per row keeps one row's write from affecting the next, and the numbered name
    // keeps the create from hitting a name collision.
    std::string id = newItem(*alice.client, folder, "item" + std::to_string(n++), "Scene", {{"visibility", c.visibility}});
    // Anonymous normal reads give 401 even at visibility 3; a stranger can read visibility 2 and 3
    // but never write.
    EXPECT_EQ(c.client->get("item/" + id).status, c.read) << c.who;
    EXPECT_EQ(c.client->get("item/aggregate/" + id).status, c.read) << c.who;
    EXPECT_EQ(c.client->put("item", {{"_id", id}, {"description", "changed"}}).status, c.write) << c.who;
    // The public endpoint does not depend on the caller: visibility 1 gives 403 even to the owner
    // and the admin, while 2 and 3 give 200.
    EXPECT_EQ(c.client->get("item/public/" + id).status, c.publicRead) << c.who;
  }
  // Another user's folder takes no new items or folders from bob.
  EXPECT_EQ(bob.client->post("item", {{"name", "x"}, {"type", "Scene"}, {"folder", folder}}).status, 403);
  // Creating a subfolder and listing the folder are refused the same way as creating an item.
  EXPECT_EQ(bob.client->post("folder", {{"name", "x"}, {"parent", folder}}).status, 403);
  EXPECT_EQ(bob.client->get("folder/infolder/" + folder).status, 403);
  // Only public items show in the public query.
  auto pub = anonymous.post("item/publicquery", {{"types", {"Scene"}}});
  ASSERT_EQ(pub.status, 200);
  // Only alice made items, and three rows used visibility 3, so exactly three records come back.
  for (auto& it : pub.data()) EXPECT_EQ(it["visibility"], 3);
  EXPECT_EQ(pub.data().size(), 3u);
  // An aggregated item carries the access list in force.
  auto agg = alice.client->get("item/aggregate/" + newItem(*alice.client, folder, "agg", "Scene"));
  // The first access entry names alice's user id, the owner of the folder the item sits in.
  EXPECT_EQ(agg.data()["resultingAcl"][0]["user"], alice.id);
  EXPECT_EQ(agg.data()["isAggregatedItem"], true);
}

// A name can be taken by an item or a folder in the same parent; fixNameCollisions, overwrite and
// returnIfExists each change what a second create does.
TEST_F(ItemsTest, NameCollisionsAndTheirOptions) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string folder = newFolder(c, a.home, "Game");
  std::string first = newItem(c, folder, "Main", "Project");
  auto taken = c.post("item", {{"name", "Main"}, {"type", "Scene"}, {"folder", folder}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "Folder or item with that name already exists");
  // A folder and an item share one name space.
  EXPECT_EQ(c.post("folder", {{"name", "Main"}, {"parent", folder}}).error(), "Folder or item with that name already exists");
  // With fixNameCollisions the service appends " (1)" instead of answering 409.
  auto fixed = c.post("item", {{"name", "Main"}, {"type", "Scene"}, {"folder", folder}, {"fixNameCollisions", true}});
  ASSERT_EQ(fixed.status, 200);
  EXPECT_EQ(c.get("item/" + fixed.data().get<std::string>()).data()["name"], "Main (1)");
  // overwrite answers the id of the existing "Main" and applies the new attributes to that record,
  // with no new item made.
  auto over = c.post("item", {{"name", "Main"}, {"type", "Project"}, {"folder", folder}, {"overwrite", true},
                              {"attributes", {{"AspectRatio", "Custom"}}}});
  ASSERT_EQ(over.status, 200);
  EXPECT_EQ(over.data(), first);
  EXPECT_EQ(c.get("item/" + first).data()["attributes"]["AspectRatio"], "Custom");

  std::string sub = newFolder(c, folder, "Assets");
  // returnIfExists answers the existing folder's id instead of a 409.
  auto again = c.post("folder", {{"name", "Assets"}, {"parent", folder}, {"returnIfExists", true}});
  EXPECT_EQ(again.data(), sub);
  // With fixNameCollisions a folder gets a new id instead of the existing one.
  auto other = c.post("folder", {{"name", "Assets"}, {"parent", folder}, {"fixNameCollisions", true}});
  EXPECT_NE(other.data(), sub);
  // Renaming onto a taken name is refused; the item keeps its name.
  EXPECT_EQ(c.put("item", {{"_id", fixed.data()}, {"name", "Main"}}).status, 409);
  EXPECT_EQ(c.put("folder", {{"_id", other.data()}, {"name", "Assets"}}).status, 409);
}

TEST_F(ItemsTest, EmptyGameTemplateAggregatesWithItsScene) {
  auto a = account("alice");
  auto& c = *a.client;
  auto templates = c.get("itemtemplate/list");
  // The fixture sees exactly one template.
  ASSERT_EQ(templates.data().size(), 1u);
  EXPECT_EQ(templates.data()[0]["name"], "Empty Game");
  std::string game = newFolder(c, a.home, "My Game");
  std::string main = newItem(c, game, "Main", "Project",
                             {{"itemTemplate", templates.data()[0]["_id"]}, {"flags", {"original"}}});
  // withAttachmentInfo is sent as a bare query flag with no value.
  auto all = c.get("item/aggregaterecursive/" + main + "?withAttachmentInfo");
  ASSERT_EQ(all.status, 200) << all.body;
  // The Project comes first and the Scene the template made comes second.
  ASSERT_EQ(all.data().size(), 2u);
  EXPECT_EQ(all.data()[0]["_id"], main);
  EXPECT_EQ(all.data()[1]["type"], "Scene");
  EXPECT_EQ(all.data()[0]["attributes"]["Scenes[0]->Primary"], true);
  EXPECT_EQ(all.data()[0]["links"][0]["usage"], "Scenes[0]->Scene");
  // The dashboard sees the game folder as its Main item.
  auto listing = c.get("folder/infolder/" + a.home + "?folderAsItemFlag=original&withStats=true");
  ASSERT_EQ(listing.status, 200);
  bool found = false;
  Json children = listing.data()["children"];
  for (auto& child : children) {
    if (child["_id"] == game) {
      found = true;
      EXPECT_EQ(child["item"]["_id"], main);
      // Two items: Main and the Scene the template made with it.
      EXPECT_EQ(child["stats"]["itemCount"], 2);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ItemsTest, RecursiveAggregationStopsAtOtherProjectsAndSkipsUnreadableItems) {
  auto a = account("alice");
  auto b = account("bob");
  std::string folder = newFolder(*a.client, a.home, "G");
  std::string bobFolder = newFolder(*b.client, b.home, "B");
  std::string secret = newItem(*b.client, bobFolder, "secret", "Mesh");
  std::string other = newItem(*a.client, folder, "OtherGame", "Project");
  std::string leaf = newItem(*a.client, folder, "leaf", "Material");
  // The scene links mesh twice, a Project, bob's unreadable item and an id the test never made.
  std::string mesh = newItem(*a.client, folder, "mesh", "Mesh", {{"links", {{{"to", leaf}, {"usage", "Material"}}}}});
  std::string scene = newItem(*a.client, folder, "scene", "Scene",
                              {{"links", {{{"to", mesh}, {"usage", "a"}}, {{"to", other}, {"usage", "b"}},
                                          {{"to", secret}, {"usage", "c"}}, {{"to", "ffffffffffffffffffffffff"}, {"usage", "d"}},
                                          {{"to", mesh}, {"usage", "e"}}}}});
  auto r = a.client->get("item/aggregaterecursive/" + scene);
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> ids;
  for (auto& it : r.data()) ids.insert(it["_id"]);
  // Mesh is listed once despite two links, leaf is reached through mesh, the Project is not
  // entered, and the unreadable and unknown targets are dropped.
  EXPECT_EQ(ids, (std::set<std::string>{scene, mesh, leaf}));
  EXPECT_EQ(r.data().size(), 3u);
  // data()[0] is the scene; its second link, to the Project, is marked stopRecursion.
  EXPECT_EQ(r.data()[0]["links"][1]["stopRecursion"], true);

  // Who links to an item: each linking item once, only readable ones.
  auto linking = a.client->get("item/linking/" + mesh).data();
  ASSERT_EQ(linking.size(), 1u);
  EXPECT_EQ(linking[0]["_id"], scene);
  // Bob can read secret, but alice's scene linking it is hidden from him, so his list is empty;
  // alice cannot read secret at all and gets 403.
  EXPECT_TRUE(b.client->get("item/linking/" + secret).data().empty());
  EXPECT_EQ(a.client->get("item/linking/" + secret).status, 403);
}

TEST_F(ItemsTest, CopyShallowAndDeepAndMoveAndDelete) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string src = newFolder(c, a.home, "src");
  std::string dst = newFolder(c, a.home, "dst");
  std::string mat = newItem(c, src, "mat", "Material");
  std::string mesh = newItem(c, src, "mesh", "Mesh", {{"links", {{{"to", mat}, {"usage", "Material"}}}}});

  // A shallow copy answers one original/clone pair and the clone still links the original
  // material.
  auto shallow = c.post("item/copy", {{"sourceItemIds", {mesh}}, {"destFolderId", dst}});
  ASSERT_EQ(shallow.status, 200) << shallow.body;
  ASSERT_EQ(shallow.data().size(), 1u);
  std::string clone = shallow.data()[0]["clone"];
  EXPECT_EQ(c.get("item/" + clone).data()["links"][0]["to"], mat);

  // A deep copy also copies linked items: two pairs, and the mesh clone links the material clone.
  auto deep = c.post("item/copy", {{"sourceItemIds", {mesh}}, {"destFolderId", dst}, {"deepCopy", true}});
  ASSERT_EQ(deep.status, 200) << deep.body;
  ASSERT_EQ(deep.data().size(), 2u);
  std::string deepMesh, deepMat;
  // The ternary picks which string takes the clone id: pairs whose original is mesh fill deepMesh,
  // the other fills deepMat.
  for (auto& p : deep.data()) (p["original"] == mesh ? deepMesh : deepMat) = p["clone"];
  auto deepItem = c.get("item/" + deepMesh).data();
  EXPECT_EQ(deepItem["links"][0]["to"], deepMat);
  EXPECT_EQ(deepItem["name"], "mesh (1)");  // the shallow copy took "mesh"

  // With overwrite, the copy replaces the same-named item and keeps its id.
  auto over = c.post("item/copy", {{"sourceItemIds", {mat}}, {"destFolderId", dst}, {"overwrite", true}});
  // The deep copy placed its material clone as "mat" in dst, so overwriting answers that same id.
  EXPECT_EQ(over.data()[0]["clone"], deepMat);

  std::string elsewhere = newFolder(c, a.home, "elsewhere");
  auto moved = c.post("item/move", {{"items", {clone, deepMesh}}, {"dest", elsewhere}});
  // The move answers how many items it moved.
  EXPECT_EQ(moved.data(), 2);
  EXPECT_EQ(c.get("item/infolder/" + elsewhere).data().size(), 2u);

  // Deleting a folder takes everything below it.
  std::string inner = newFolder(c, elsewhere, "inner");
  std::string deepItemId = newItem(c, inner, "deep", "Scene");
  // Folder deletion takes its id in the body under "id".
  ASSERT_EQ(c.del("folder", {{"id", elsewhere}}).status, 200);
  EXPECT_EQ(c.get("item/" + deepItemId).status, 404);
  EXPECT_EQ(c.get("item/" + clone).status, 404);
  EXPECT_EQ(c.get("folder/" + inner).status, 404);
  // Item deletion takes a list of ids; after it src holds nothing.
  ASSERT_EQ(c.del("item", {{"id", {mat, mesh}}}).status, 200);
  EXPECT_EQ(c.get("item/infolder/" + src).data().size(), 0u);
}

TEST_F(ItemsTest, ListingsPathsResolveAndConditionalRequests) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string game = newFolder(c, a.home, "Game");
  std::string scripts = newFolder(c, game, "scripts");
  std::string main = newItem(c, game, "Main", "Project");
  std::string lib = newItem(c, scripts, "lib", "Script");
  std::string sibling = newItem(c, game, "tool", "Script");

  auto path = c.get("folder/path/" + scripts);
  // The path starts at the home folder, named after the user; elements list home, Game and scripts
  // in that order.
  EXPECT_EQ(path.data()["path"], "/alice/Game/scripts");
  ASSERT_EQ(path.data()["elements"].size(), 3u);
  EXPECT_EQ(path.data()["elements"][1]["id"], game);

  // A path resolves from the folder of the given item: from Main in Game, "scripts/lib" reaches
  // lib; from lib in scripts, "../tool" climbs to Game.
  EXPECT_EQ(c.post("item/resolve/" + main, {{"path", "scripts/lib"}}).data(), lib);
  EXPECT_EQ(c.post("item/resolve/" + lib, {{"path", "../tool"}}).data(), sibling);
  EXPECT_EQ(c.post("item/resolve/" + main, {{"path", "scripts/missing"}}).status, 404);

  auto tree = c.get("folder/fulltree/" + game);
  // subfolders[0] is scripts holding lib, and Game's own items are Main and tool.
  EXPECT_EQ(tree.data()["subfolders"][0]["items"][0]["_id"], lib);
  EXPECT_EQ(tree.data()["items"].size(), 2u);

  auto listing = c.get("folder/infolder/" + game);
  std::string stamp = listing.data()["parent"]["updatedAt"];
  // Passing back the parent's updatedAt gives notModified true while nothing below the folder
  // changed.
  EXPECT_EQ(c.get("folder/infolder/" + game + "?lastUpdatedAt=" + stamp).data()["notModified"], true);
  // A change of a child moves the folder's time on.
  c.put("item", {{"_id", main}, {"description", "new"}});
  auto after = c.get("folder/infolder/" + game + "?lastUpdatedAt=" + stamp);
  EXPECT_EQ(after.data()["notModified"], false);
  // EXPECT_GT compares the stamps as strings, so the test relies on later stamps sorting later as
  // text.
  EXPECT_GT(after.data()["parent"]["updatedAt"].get<std::string>(), stamp);

  // The root lists the home folder.
  auto root = c.get("folder/infolder/0");
  ASSERT_EQ(root.status, 200);
  ASSERT_EQ(root.data()["children"].size(), 1u);
  EXPECT_EQ(root.data()["children"][0]["_id"], a.home);
}

TEST_F(ItemsTest, QueryFiltersAndPages) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string f = newFolder(c, a.home, "q");
  std::string sub = newFolder(c, f, "sub");
  // Seven scenes sit in f, one more in sub and one Image, so the scene pages of three hold 3, 3
  // and 1.
  for (int i = 0; i < 7; ++i) newItem(c, f, "scene" + std::to_string(i), "Scene");
  newItem(c, sub, "deep scene", "Scene");
  newItem(c, f, "texture", "Image");
  auto page = [&](int index) {
    return c.post("item/query", {{"types", {"Scene"}}, {"folder", f}, {"pageSize", 3}, {"pageIndex", index}}).data();
  };
  EXPECT_EQ(page(0).size(), 3u);
  EXPECT_EQ(page(2).size(), 1u);
  EXPECT_EQ(page(0)[0]["name"], "scene0");
  // A type prefixed with "-" excludes it, leaving the Image as the only match.
  auto noScenes = c.post("item/query", {{"types", {"-Scene"}}, {"folder", f}});
  ASSERT_EQ(noScenes.data().size(), 1u);
  EXPECT_EQ(noScenes.data()[0]["type"], "Image");
  // The match is case-insensitive ("DEEP" finds "deep scene") and only searchSubfolders reaches
  // sub.
  auto deep = c.post("item/query", {{"fulltext", "DEEP"}, {"folder", f}, {"searchSubfolders", true}});
  EXPECT_EQ(deep.data().size(), 1u);
  // Descending order puts scene6 first, where the default order put scene0 first.
  auto desc = c.post("item/query", {{"types", {"Scene"}}, {"folder", f}, {"sortOrder", "desc"}, {"pageSize", 1}});
  EXPECT_EQ(desc.data()[0]["name"], "scene6");
}

TEST_F(ItemsTest, VisibilityRecursiveAndRewire) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string f = newFolder(c, a.home, "v");
  std::string leaf = newItem(c, f, "leaf", "Material");
  std::string top = newItem(c, f, "top", "Mesh", {{"links", {{{"to", leaf}, {"usage", "Material"}}}}});
  // recursive also makes the linked leaf public, so the count is 2.
  EXPECT_EQ(c.put("item/makepublic", {{"id", top}, {"recursive", true}}).data(), 2);
  EXPECT_EQ(c.get("item/" + leaf).data()["visibility"], 3);
  // setvisibility takes a list of ids and answers how many it changed.
  EXPECT_EQ(c.put("item/setvisibility", {{"id", {top}}, {"visibility", 2}}).data(), 1);
  EXPECT_EQ(c.get("item/" + top).data()["visibility"], 2);
  // A single id is also accepted, but visibility 9 is refused with 400.
  EXPECT_EQ(c.put("item/setvisibility", {{"id", top}, {"visibility", 9}}).status, 400);
  std::string other = newItem(c, f, "other", "Material");
  // rewire replaces the whole links list of each given item.
  ASSERT_EQ(c.post("item/rewire", {{"items", {{{"_id", top}, {"links", {{{"to", other}, {"usage", "Material"}}}}}}}}).status, 200);
  EXPECT_EQ(c.get("item/" + top).data()["links"][0]["to"], other);
}

TEST_F(ItemsTest, AFailedRequestLeavesNoTraceInLaterReads) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string f = newFolder(c, a.home, "r");
  std::string target = newItem(c, f, "target", "Material");
  std::string item = newItem(c, f, "item", "Mesh");
  ASSERT_EQ(c.get("item/" + item).status, 200);
  // The second entry reads the item as the first one changed it, then the
  // whole request fails and is undone.
  Json first = {{"_id", item}, {"links", Json::array({{{"to", target}, {"usage", "Material"}}})}};
  Json second = {{"_id", item}, {"links", "not a list"}};
  // The first entry's change is undone with the whole request when the second fails with 400.
  EXPECT_EQ(c.post("item/rewire", {{"items", Json::array({first, second})}}).status, 400);
  EXPECT_TRUE(c.get("item/" + item).data()["links"].empty());
  // Only the item itself comes back, so the link to target did not survive the failed request.
  EXPECT_EQ(c.get("item/aggregaterecursive/" + item).data().size(), 1u);
}

// A big scene is saved whole: a stored form of over ten megabytes is taken
// and answered back, and the next reads see it.
TEST_F(ItemsTest, AnItemOfOverTenMegabytesIsStoredWhole) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string f = newFolder(c, a.home, "big");
  std::string item = newItem(c, f, "Big", "Scene");
  Json attributes = Json::object();
  // 50000 values of 200 characters make 10,000,000 bytes before keys and quotes, so the echoed
  // record passes 10u << 20 = 10,485,760 bytes.
  const std::string value(200, 'v');
  for (int i = 0; i < 50000; ++i) attributes["Scenegraph[" + std::to_string(i) + "]->Name"] = value;
  Json change = {{"_id", item}};
  change["attributes"] = std::move(attributes);
  auto put = c.put("item", change);
  // Only the first 200 bytes of a failing body are printed.
  ASSERT_EQ(put.status, 200) << put.body.substr(0, 200);
  // The put answers the stored record, so its body carries every attribute.
  EXPECT_GT(put.body.size(), 10u << 20);
  Json stored = c.get("item/" + item).data();
  EXPECT_EQ(stored["attributes"].size(), 50000u);
  EXPECT_EQ(stored["attributes"]["Scenegraph[49999]->Name"], value);
}

TEST_F(ItemsTest, CatalogueEndpoints) {
  auto a = account("alice");
  auto& c = *a.client;
  auto types = c.get("datatype");
  // The catalogue holds 29 data types, and Project's entry has recursiveLoadStopsHere set.
  ASSERT_EQ(types.data().size(), 29u);
  bool project = false;
  for (auto& t : types.data()) {
    if (t["name"] == "Project") project = t.value("recursiveLoadStopsHere", false);
  }
  EXPECT_TRUE(project);
  // Exactly one client is listed for alice, and its record has a defaultUserStorageQuotaGb field.
  auto clients = c.get("auth/myclients");
  ASSERT_EQ(clients.data().size(), 1u);
  auto client = c.get("client/" + clients.data()[0]["_id"].get<std::string>());
  EXPECT_TRUE(client.data().contains("defaultUserStorageQuotaGb"));
  EXPECT_EQ(c.get("user/publicinfo/" + a.id + "/" + clients.data()[0]["_id"].get<std::string>() + "/32").data()["name"], "alice");
  // An id the test never created answers null data.
  EXPECT_TRUE(c.get("group/folder/aaaaaaaaaaaaaaaaaaaaaaaa").data().is_null());
}

}  // namespace
}  // namespace qt
