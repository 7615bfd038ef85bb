// The serialized-blocks clipboard format both ways, and bad clipboard text.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "platform/model/serialized_blocks.hpp"
#include "repo_env.hpp"

using namespace q;
using namespace q::model;
using namespace q::model::testing;

namespace {
// Id of the scene item in the game.json fixture.
const char* kScene = "5c0000000000000000000001";
}

TEST(SerializedBlocks, GrabWritesTheFormat) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& tree = *scene->field("Scenegraph");
  // Walks from the tree's root to its first child and then to that child's first child, which is
  // the path "/0/0/0" checked below.
  Block& light = *tree.blocks[0]->blocks[0]->blocks[0];
  BlockSerializer s(*env.repo);
  GrabOptions o;
  o.withChildren = true;
  std::string text = s.grab(*scene, tree, {&light}, o);
  // Finding a newline followed by two spaces before "data" shows the text is pretty-printed with a
  // two-space indent.
  EXPECT_NE(text.find("\n  \"data\""), std::string::npos);  // indented by 2
  Json msg = Json::parse(text);
  EXPECT_EQ(msg["type"], "serializedBlocks");
  auto& entry = msg["data"][0];
  EXPECT_EQ(entry["type"], "block");
  EXPECT_EQ(entry["item"], kScene);
  EXPECT_EQ(entry["field"], "Scenegraph");
  EXPECT_EQ(entry["path"], "/0/0/0");
  EXPECT_EQ(entry["block"]["type"], "Lightsource");
  bool sawSeparator = false, sawLink = false;
  for (auto& f : entry["block"]["fields"]) {
    // Separator entries are serialized along with the value fields.
    if (f.value("type", "") == "Separator") sawSeparator = true;
    if (f["name"] == "Type") {
      EXPECT_EQ(f["value"], "Spot");
    }
  }
  // grabRecord produces the same message as a Json value rather than text; here it grabs the Box
  // one level above the light.
  Json box = s.grabRecord(*scene, tree, {tree.blocks[0]->blocks[0].get()}, o);
  for (auto& f : box["data"][0]["block"]["fields"])
    if (f["name"] == "Material") {
      // A linked field is written with a "linkto" member holding the linked item's id.
      EXPECT_EQ(f["linkto"], "5c0000000000000000000003");
      sawLink = true;
    }
  EXPECT_TRUE(sawSeparator);
  EXPECT_TRUE(sawLink);
  // The box carries its one child and one script, because withChildren is set.
  EXPECT_EQ(box["data"][0]["block"]["children"].size(), 1u);
  EXPECT_EQ(box["data"][0]["block"]["scripts"][0]["item"], "5c0000000000000000000006");
}

TEST(SerializedBlocks, PutMakesAFreshCopyWithRemappedScriptReferences) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& tree = *scene->field("Scenegraph");
  Block& root = *tree.blocks[0];
  Block& box = *root.blocks[0];
  BlockSerializer s(*env.repo);
  GrabOptions o;
  o.withChildren = true;
  std::string text = s.grab(*scene, tree, {&box}, o);
  // Clears earlier events so the count below sees only the events from putText.
  env.events.clear();
  PutOptions po;
  po.fieldOverrides = {{"Name", "Copy"}};
  // Position 0 inserts the copy as the root's first child, which is why root.blocks[0] is the
  // copy.
  po.parentPosition = 0;
  auto made = env.loop.runTask(s.putText(text, nullptr, &root, po));
  ASSERT_EQ(made.size(), 1u);
  Block& copy = *made[0];
  EXPECT_EQ(root.blocks[0].get(), &copy);
  EXPECT_NE(copy.id, box.id);
  EXPECT_EQ(copy.findField("Name")->value, "Copy");
  EXPECT_EQ(copy.findField("Mass")->value, 2.5);
  EXPECT_EQ(copy.findField("Material")->linked->name, "Red");
  ASSERT_EQ(copy.blocks.size(), 1u);
  EXPECT_EQ(copy.blocks[0]->findField("Type")->value, "Spot");
  // The script's "target" named the box's child; in the copy it names the copy's child.
  ASSERT_EQ(copy.scripts.size(), 1u);
  for (auto& f : copy.scripts[0]->fields) {
    if (f->name == "target") {
      // The copied script's "target" holds the new child's id rather than the original child's id.
      EXPECT_EQ(f->value, copy.blocks[0]->id);
    }
  }
  EXPECT_EQ(env.count(ItemRepoBlockAdded::name), 1);
  // The copy is stored like any block.
  FlatForm flat = flattenContent(*scene, false);
  EXPECT_EQ(flat.attributes["Scenegraph[0]->Name"], "Copy");
  EXPECT_EQ(flat.attributes["Scenegraph[0][0]#type"], "Lightsource");

  // Clone without scripts.
  PutOptions noScripts;
  noScripts.dontCopyScripts = true;
  // Cloning with a null parent argument puts the clone under the original's parent, which is root.
  auto cloned = env.loop.runTask(s.clone(box, tree, nullptr, scene, noScripts));
  ASSERT_EQ(cloned.size(), 1u);
  EXPECT_TRUE(cloned[0]->scripts.empty());
  EXPECT_EQ(cloned[0]->parent, &root);
}

TEST(SerializedBlocks, BadMessagesAreRefusedOrSkipped) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  BlockSerializer s(*env.repo);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each message is rejected with InvalidArgumentException and this exact text, and ADD_FAILURE
  // catches any text that is accepted.
  std::vector<Case> refused = {
      {"not json at all", "Data must be a serialized block message. Format is wrong."},
      {R"({"type":"other","data":[]})", "Data must be a serialized block message. Format is wrong."},
      {R"([1,2])", "Data must be a serialized block message. Format is wrong."},
      {R"({"type":"serializedBlocks","data":{}})", "The contained data is not an array."},
  };
  for (auto& c : refused) {
    try {
      env.loop.runTask(s.putText(c.text));
      ADD_FAILURE() << c.text;
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  LogCapture logs;
  // Malformed entries are skipped rather than refused: of the entries here, only one block
  // results, and the Teleporter entry is logged as skipped.
  std::string skipped = R"({"type":"serializedBlocks","data":[
    5, {"type":"block"}, {"type":"block","block":{"type":"Box"}},
    {"type":"block","item":"5c0000000000000000000001","field":"Scenegraph","path":"/0/99/x",
     "block":{"id":1,"type":"Teleporter","fields":[]}},
    {"type":"block","field":"Scenegraph","path":"/0/1",
     "block":{"id":"zz","type":"Box","fields":[{"name":"Mass","value":"lots"},{"value":3},7,
       {"name":"Material","linkto":"5c00000000000000000000ee"}],
       "scripts":[7,{"item":5,"fields":[{"name":"a"}]}],"children":[{"type":"Nope"},3]}}]})";
  auto made = env.loop.runTask(s.putText(skipped));
  EXPECT_TRUE(logs.contains("Could not create block of type Teleporter. Skipping."));
  ASSERT_EQ(made.size(), 1u);
  // A Mass value of the wrong kind and a link to an unknown item are both kept as raw values.
  EXPECT_EQ(made[0]->findField("Mass")->value, "lots");  // kept, with a warning
  EXPECT_EQ(made[0]->findField("Material")->value, "5c00000000000000000000ee");
  // The entry names no item, and the block ends up under the loaded scene's Scenegraph root.
  EXPECT_EQ(made[0]->parent, scene->field("Scenegraph")->blocks[0].get());
}
