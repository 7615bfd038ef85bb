// Making a prefab from a scene node against the real local service: the
// subtree becomes a Prefab item in the game's resources/prefabs folder and
// the node gives way to a Prefab node that keeps its place and transform.
#include <gtest/gtest.h>

#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "studio/scene_tree_edit.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::studio {
namespace {

std::string idOf(const Json& answer) {
  return answer.is_string() ? answer.get<std::string>() : answer.value("_id", std::string());
}

Json transform(double x) {
  return Json{{"position", {{"x", x}, {"y", 0}, {"z", 0}}},
              {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}},
              {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}};
}

class PrefabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<session::ClientSession>(*client_.api, session::SessionOptions{cache_.path(), 64});
    run(session_->open());
    home_ = idOf(run(client_.api->getHomeFolder()));
    game_ = idOf(run(client_.api->createItem(Json{{"name", "Game"}, {"type", "Project"}, {"folder", home_}})));
    // Floor, then "Group A" (moved 5 along x) holding "Crate"; then ten
    // more boxes so that a key of block [1] and one of [10] both exist.
    Json a = Json::object();
    auto node = [&](const std::string& path, const std::string& type, const std::string& name, const std::string& id) {
      a[path + "#usage"] = "Block";
      a[path + "#type"] = type;
      a[path + "#id"] = id;
      a[path + "->Name"] = name;
    };
    node("Scenegraph[0]", "Box", "Floor", "n0xxxxxxxxxx");
    node("Scenegraph[1]", "Group", "Group A", "n1xxxxxxxxxx");
    a["Scenegraph[1]->Transform"] = transform(5);
    node("Scenegraph[1][0]", "Box", "Crate", "n10xxxxxxxxx");
    for (int i = 2; i <= 10; ++i) node("Scenegraph[" + std::to_string(i) + "]", "Box", "Box " + std::to_string(i), "m" + std::to_string(i) + "xxxxxxxxx");
    std::string scene = idOf(run(client_.api->createItem(
        Json{{"name", "Scene"}, {"type", "Scene"}, {"folder", home_}, {"attributes", a}})));
    scene_ = run(session_->itemRepo().loadItem(scene));
    ASSERT_NE(scene_, nullptr);
    editor_ = std::make_unique<SceneTreeEditor>(session_->itemRepo(), clipboard_);
    editor_->setScene(scene_, scene_->field("Scenegraph"));
  }
  void TearDown() override { session_.reset(); }
  template <class T>
  T run(Task<T> t) {
    return client_.loop.runTask(std::move(t));
  }
  // The top-level nodes: the children of the tree's root block.
  static std::vector<std::unique_ptr<model::Block>>& top(model::PreparedItem* item) {
    return item->field("Scenegraph")->blocks[0]->blocks;
  }
  std::vector<std::string> topNames() {
    std::vector<std::string> out;
    for (auto& b : top(scene_)) {
      auto* f = b->findField("Name");
      out.push_back(b->type + ":" + (f && f->value.is_string() ? f->value.get<std::string>() : ""));
    }
    return out;
  }

  testing::LocalService service_;
  testing::ServiceClient client_{service_};
  testing::ScratchDir cache_{"studio-prefab", "cache"};
  std::unique_ptr<session::ClientSession> session_;
  std::string home_, game_;
  model::PreparedItem* scene_ = nullptr;
  MemoryClipboard clipboard_;
  std::unique_ptr<SceneTreeEditor> editor_;
};

TEST_F(PrefabTest, SubtreeBecomesAPrefabItemAndThePrefabNodeTakesItsPlace) {
  std::string made;
  auto r = run(editor_->createPrefab(*client_.api, "n1xxxxxxxxxx", "  Crate stack ", true, game_, &made));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.message, "The prefab was created successfully");

  Json item = run(client_.api->getItem(made));
  EXPECT_EQ(item.value("name", ""), "Crate stack");
  EXPECT_EQ(item.value("type", ""), "Prefab");
  // resources/prefabs under the game's folder.
  std::string resources = idOf(run(client_.api->createFolder(Json{{"name", "resources"}, {"parent", home_}, {"returnIfExists", true}})));
  std::string prefabs = idOf(run(client_.api->createFolder(Json{{"name", "prefabs"}, {"parent", resources}, {"returnIfExists", true}})));
  const Json& folder = item["folder"];
  EXPECT_EQ(folder.is_string() ? folder.get<std::string>() : idOf(folder), prefabs);

  // The group is the prefab's root at the identity; the child came along,
  // nothing of the siblings (not even "[10]", which starts like "[1]").
  model::PreparedItem* prefab = run(session_->itemRepo().loadItem(made));
  ASSERT_NE(prefab, nullptr);
  // Under the tree's root block.
  auto& roots = top(prefab);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]->type, "Group");
  EXPECT_EQ(roots[0]->findField("Name")->value, "Group A");
  EXPECT_EQ(roots[0]->findField("Transform")->value["position"]["x"], 0);
  ASSERT_EQ(roots[0]->blocks.size(), 1u);
  EXPECT_EQ(roots[0]->blocks[0]->findField("Name")->value, "Crate");

  // In the scene: a Prefab node at the group's place with its transform.
  auto names = topNames();
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[0], "Box:Floor");
  EXPECT_EQ(names[1].substr(0, 7), "Prefab:");
  model::Block* node = top(scene_)[1].get();
  EXPECT_EQ(r.select, std::vector<std::string>{node->id});
  EXPECT_EQ(node->findField("Transform")->value, transform(5));
  Json link = node->findField("Prefab")->value;
  EXPECT_NE(link.dump().find(made), std::string::npos) << link.dump();

  // A second one of the same name reuses the folders and gets a free name.
  std::string second;
  r = run(editor_->createPrefab(*client_.api, "n0xxxxxxxxxx", "Crate stack", false, game_, &second));
  ASSERT_TRUE(r.ok()) << r.error;
  Json other = run(client_.api->getItem(second));
  EXPECT_NE(other.value("name", ""), "Crate stack");
  EXPECT_EQ(idOf(other["folder"]) == prefabs || other["folder"] == prefabs, true);
  EXPECT_EQ(topNames()[0], "Box:Floor");  // not replaced
}

TEST_F(PrefabTest, RefusalsChangeNothing) {
  struct Case {
    const char* block;
    const char* name;
    const char* error;
  } cases[] = {
      {"n1xxxxxxxxxx", "   ", "Please enter a name first."},
      {"nosuchblock0", "Ghost", "Select one node to make a prefab of."},
  };
  for (const auto& c : cases) {
    auto r = run(editor_->createPrefab(*client_.api, c.block, c.name, true, game_));
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  EXPECT_EQ(topNames().size(), 11u);
  EXPECT_EQ(topNames()[1], "Group:Group A");
  Json listing = run(client_.api->getItemsInFolderList(home_));
  EXPECT_EQ(listing.dump().find("Prefab"), std::string::npos);
}

}  // namespace
}  // namespace q::studio
