// The stored form both ways: every key form, exact round trips, generated
// trees, deletions and malformed stored items.
#include <gtest/gtest.h>

#include <random>

#include "platform/model/stored_form.hpp"
#include "repo_env.hpp"

using namespace q;
using namespace q::model;
using namespace q::model::testing;

namespace {

// Ids of fixture items: the first three come from game.json, where loading the project also loads
// the scene and the composition; the last two come from malformed.json.
const char* kScene = "5c0000000000000000000001";
const char* kComposition = "5c0000000000000000000002";
const char* kProject = "5c0000000000000000000007";
const char* kBroken = "5c00000000000000000000a3";
const char* kGappy = "5c00000000000000000000a4";

// What a save writes straight as text is the record form for saving, key
// for key in the same order, each key once.
void expectSaveTextIsTheRecords(const PreparedItem& item) {
  // flattenForSaving appends keys into an object that is already open, so the test opens the brace
  // itself and closes it afterwards before comparing.
  std::string body = "{";
  SaveForm form = flattenForSaving(item, body);
  body += '}';
  // true asks for the form used for saving and false for the full form. The save text must match
  // the saving records, form.links must match the saving links, and form.allLinks and the prepared
  // list must match the full form.
  FlatForm records = flattenContent(item, true);
  // The expected text puts the attributes object first and the userAttributes object second, so
  // the save text must follow that order.
  std::string expected = "{\"attributes\":";
  appendJson(expected, records.attributes);
  expected += ",\"userAttributes\":";
  appendJson(expected, records.userAttributes);
  expected += '}';
  EXPECT_EQ(body, expected) << item.name;
  EXPECT_EQ(form.links, records.links) << item.name;
  FlatForm all = flattenContent(item, false);
  EXPECT_EQ(form.allLinks, all.links) << item.name;
  // Prepared entries are compared one by one on usage and on the item pointer, so the order must
  // also match.
  ASSERT_EQ(form.prepared.size(), all.prepared.size());
  for (std::size_t i = 0; i < all.prepared.size(); ++i) {
    EXPECT_EQ(form.prepared[i].usage, all.prepared[i].usage);
    EXPECT_EQ(form.prepared[i].item, all.prepared[i].item);
  }
}

// Compares against the record that the test source still holds. A missing key counts as an empty
// object or array, so an item stored without links must flatten to "[]". Comparing dump() text
// means key order and number formatting must also match.
void expectRoundTrip(RepoEnv& env, PreparedItem& item) {
  const Json& stored = env.source.items.at(item.id);
  FlatForm flat = flattenContent(item, false);
  EXPECT_EQ(flat.attributes.dump(), stored.value("attributes", Json::object()).dump()) << item.name;
  EXPECT_EQ(flat.userAttributes.dump(), stored.value("userAttributes", Json::object()).dump()) << item.name;
  EXPECT_EQ(flat.links.dump(), stored.value("links", Json::array()).dump()) << item.name;
  expectSaveTextIsTheRecords(item);
}

}  // namespace

TEST(StoredForm, EveryKeyFormIsReadIntoTheTree) {
  RepoEnv env;
  env.addFixture("game.json");
  // Only the project is loaded, yet the scene and composition are found below, so loading an item
  // also loads the items it links to.
  env.load(kProject);
  PreparedItem* scene = env.repo->getLoadedItem(kScene);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->field("CameraMode")->value, "Composer");
  EXPECT_EQ(scene->field("Composition")->linked->name, "Post");
  // A stopRecursion link keeps its bare id.
  EXPECT_EQ(scene->field("Environment")->value, "ffffffffffffffffffffffff");
  EXPECT_EQ(scene->field("Environment")->linked, nullptr);

  // The Scenegraph field holds a single root block, and the stored blocks sit under it.
  auto& root = *scene->field("Scenegraph")->blocks.at(0);
  EXPECT_EQ(root.name, "Root");
  ASSERT_EQ(root.blocks.size(), 2u);
  Block& box = *root.blocks[0];
  EXPECT_EQ(box.type, "Box");
  EXPECT_EQ(box.id, "b00000000001");
  EXPECT_EQ(box.subNodeId, 12345);
  EXPECT_EQ(box.findField("Name")->value, "Crate");
  EXPECT_EQ(box.findField("Mass")->value, 2.5);
  EXPECT_EQ(box.findField("Friction")->value, 0.1);  // default
  EXPECT_EQ(box.findField("Material")->linked->name, "Red");
  ASSERT_EQ(box.scripts.size(), 1u);
  auto& script = *box.scripts[0];
  EXPECT_EQ(script.id, "s00000000001");
  EXPECT_EQ(script.item->name, "mover.lua");
  ASSERT_EQ(script.fields.size(), 3u);
  ASSERT_EQ(box.blocks.size(), 1u);
  EXPECT_EQ(box.blocks[0]->findField("ShadowSize")->value, 1024);
  Block& vehicle = *root.blocks[1];
  auto& wheels = *vehicle.findField("Wheels");
  ASSERT_EQ(wheels.blocks.size(), 2u);
  EXPECT_EQ(wheels.blocks[0]->findField("Radius")->value, 0.4);
  EXPECT_EQ(wheels.blocks[1]->findField("IsFront")->value, true);
  // Entries of a list field get the type "Entry" rather than a template type.
  EXPECT_EQ(wheels.blocks[1]->type, "Entry");
  // User and custom fields.
  EXPECT_EQ(scene->userFieldInstances.find("Difficulty")->value, "hard");
  ASSERT_EQ(scene->customFieldInstances.size(), 2u);
  EXPECT_EQ(scene->customFieldInstances[0]->name, "Speed");
  EXPECT_EQ(scene->customFieldInstances[1]->type, "Link");

  PreparedItem* comp = env.repo->getLoadedItem(kComposition);
  auto& graph = *comp->field("NodeGraph");
  ASSERT_EQ(graph.blocks.size(), 2u);
  EXPECT_EQ(graph.blocks[1]->posX, 300.5);
  EXPECT_EQ(graph.blocks[0]->outputs.size(), 5u);
  ASSERT_EQ(graph.connections.size(), 1u);
  EXPECT_EQ(graph.connections[0]->destSlot, "ColorInput");

  PreparedItem* project = env.repo->getLoadedItem(kProject);
  ASSERT_NE(project, nullptr);
  auto& scenes = *project->field("Scenes");
  ASSERT_EQ(scenes.blocks.size(), 2u);
  // This is a pointer comparison. The project's link resolves to the same loaded scene object, not
  // to a second copy.
  EXPECT_EQ(scenes.blocks[1]->findField("Scene")->linked, scene);
  // GLSLVersion is no Project field: kept, not lost.
  EXPECT_EQ(project->extraAttributes["GLSLVersion"], 3);
}

TEST(StoredForm, LoadPrepareFlattenGivesBackTheStoredForm) {
  RepoEnv env;
  env.addFixture("game.json");
  env.load(kProject);
  // Loading the project yields exactly seven items, and every one of them must flatten back to its
  // stored form.
  ASSERT_EQ(env.repo->getLoadedItems().size(), 7u);
  for (auto* item : env.repo->getLoadedItems()) expectRoundTrip(env, *item);
}

TEST(StoredForm, MalformedItemsLoseNothing) {
  RepoEnv env;
  env.addFixture("malformed.json");
  // The capture has to exist before the load so that it catches the warnings the load emits.
  LogCapture logs;
  PreparedItem* broken = env.load(kBroken);
  ASSERT_NE(broken, nullptr);
  EXPECT_TRUE(logs.contains("Block template not found: Scenegraph_Wormhole"));
  EXPECT_TRUE(logs.contains("Missing link in item 'Broken'"));
  EXPECT_TRUE(logs.contains("does not fit Float"));
  EXPECT_TRUE(logs.contains("fits no field is kept"));
  EXPECT_TRUE(logs.contains("cycle"));
  auto& root = *broken->field("Scenegraph")->blocks[0];
  // The unknown block stays as an opaque placeholder; #usage "Note" ends the list.
  ASSERT_EQ(root.blocks.size(), 2u);
  EXPECT_TRUE(root.blocks[0]->opaque);
  EXPECT_EQ(root.blocks[1]->findField("Mass")->value, "heavy");
  // Every item loaded from the malformed fixture, including the broken one, must still flatten
  // back to exactly what was stored.
  for (auto* item : env.repo->getLoadedItems()) expectRoundTrip(env, *item);

  // A gap ends a list; the entries after it are kept raw.
  PreparedItem* gappy = env.load(kGappy);
  EXPECT_EQ(gappy->field("Scenes")->blocks.size(), 1u);
  expectRoundTrip(env, *gappy);
}

TEST(StoredForm, DeletingAnUnknownBlockKeepsTheOthersInPlace) {
  RepoEnv env;
  env.addFixture("malformed.json");
  PreparedItem* broken = env.load(kBroken);
  auto& root = *broken->field("Scenegraph")->blocks[0];
  Block* box = root.blocks[1].get();
  // Moving the Box to index 0 pushes the opaque block to index 1. Every key under the old
  // "Scenegraph[0]" prefix must be renumbered to "Scenegraph[1]", children included.
  env.repo->moveBlock(*box, root, 0);
  FlatForm flat = flattenContent(*broken, false);
  // The opaque block moved to index 1 with all of its keys, children included.
  EXPECT_EQ(flat.attributes["Scenegraph[1]#type"], "Wormhole");
  EXPECT_EQ(flat.attributes["Scenegraph[1][0]#type"], "Box");
  // The Box keeps its stored id and its unknown keys, including a key of its script that fits no
  // script field, under its new index.
  EXPECT_EQ(flat.attributes["Scenegraph[0]#id"], "b00000000009");
  EXPECT_EQ(flat.attributes["Scenegraph[0]->Unknown"], "x");
  EXPECT_EQ(flat.attributes["Scenegraph[0]#scripts[0]#weird"], true);
}

TEST(StoredForm, DeletedBlocksAndEntriesDisappearAndIndicesCloseUp) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& root = *scene->field("Scenegraph")->blocks[0];
  // Removing the first child (the Box) makes the Vehicle child 0. Removing the first wheel then
  // makes the second wheel entry 0.
  env.repo->removeBlock(*root.blocks[0]);
  auto& wheels = *root.blocks[0]->findField("Wheels");
  env.repo->removeListEntry(*wheels.blocks[0]);
  FlatForm flat = flattenContent(*scene, false);
  EXPECT_EQ(flat.attributes["Scenegraph[0]#type"], "Vehicle");
  EXPECT_EQ(flat.attributes["Scenegraph[0]->Wheels[0]->IsFront"], true);
  EXPECT_FALSE(flat.attributes.contains("Scenegraph[1]#type"));
  EXPECT_FALSE(flat.attributes.contains("Scenegraph[0]->Wheels[1]->IsFront"));
  // The box carried the only scripts, so no script key may remain after it is gone.
  for (auto& [k, v] : flat.attributes.items()) EXPECT_EQ(k.find("#scripts"), std::string::npos) << k;
  // The test requires every link whose usage names the scene graph to have belonged to the removed
  // box.
  for (auto& l : flat.links) EXPECT_EQ(l["usage"].get<std::string>().find("Scenegraph"), std::string::npos);
}

TEST(StoredForm, SavingLeavesHiddenTopLevelLinksOut) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  // The test expects that a CameraMode other than "Composer" hides the Composition field. A hidden
  // field's link is then dropped from the saving form but stays first in the full form.
  env.repo->setFieldValue(*scene->field("CameraMode"), "Main camera");
  FlatForm forSave = flattenContent(*scene, true);
  for (auto& l : forSave.links) EXPECT_NE(l["usage"], "Composition");
  FlatForm plain = flattenContent(*scene, false);
  EXPECT_EQ(plain.links[0]["usage"], "Composition");
  // The save text sends the same links; the item keeps them all.
  expectSaveTextIsTheRecords(*scene);
}

// A kept foreign key that repeats a key of a block (or falls between its
// keys) cannot be written in one pass; the save text still equals the
// record form, with the key once.
TEST(StoredForm, SaveTextWithInterleavedForeignKeys) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  // The first foreign key repeats a key that the block itself writes. The second is meant to sort
  // between the block's own keys.
  scene->extraAttributes["Scenegraph[0]->Name"] = "from outside";
  scene->extraAttributes["Scenegraph[0]$between"] = 1;
  expectSaveTextIsTheRecords(*scene);
  std::string body;
  flattenForSaving(*scene, body);
  // find and rfind also agree when the key is absent, so this check only rules out a repeated key.
  // The record comparison above covers its presence.
  EXPECT_EQ(body.find("\"Scenegraph[0]->Name\""), body.rfind("\"Scenegraph[0]->Name\""));
}

// Random scenes built through the repository survive flatten -> store -> load.
TEST(StoredForm, GeneratedTreesRoundTrip) {
  // A fixed seed makes all twelve rounds repeat the same trees on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    RepoEnv env;
    env.addFixture("game.json");
    PreparedItem* scene = env.load(kScene);
    auto& tree = *scene->field("Scenegraph");
    auto types = TemplateRegistry::global().getTemplates("Scene", "Scenegraph");
    ASSERT_EQ(types.size(), 29u);
    // Holds every block that is still in the tree, starting with the root, so that parents, link
    // targets and victims are picked only from live blocks.
    std::vector<Block*> all{tree.blocks[0].get()};
    // Each round adds between 5 and 34 blocks.
    int n = 5 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      Block* parent = all[rng() % all.size()];
      auto b = env.repo->createNewBlock(types[rng() % types.size()], parent, scene);
      Block* added = env.repo->addBlockToParent(std::move(b), *parent);
      all.push_back(added);
      for (auto& f : added->fields.fields) {
        // A nonzero remainder skips the field, so about one field in three is changed.
        if (rng() % 3) continue;
        if (f.datatype() == "Float") env.repo->setFieldValue(f, static_cast<double>(rng() % 1000) / 8);
        // Booleans are flipped, so the changed value always differs from the default.
        if (f.datatype() == "Boolean") env.repo->setFieldValue(f, !f.value.get<bool>());
        if (f.datatype() == "String") env.repo->setFieldValue(f, "n" + std::to_string(rng() % 100));
        // Link fields point at another item from the fixture. List fields get one new entry.
        if (f.isLink()) env.repo->setLinkValue(f, env.repo->getLoadedItem("5c0000000000000000000003"));
        if (f.type() == FieldKind::List) env.repo->addListEntry(f, env.repo->createNewListEntry(nullptr, f, scene));
      }
      // About one block in four gets a script whose "target" field holds the id of a random live
      // block, possibly the block itself.
      if (rng() % 4 == 0) {
        auto* s = env.repo->createNewScript(*added, std::nullopt, env.repo->getLoadedItem("5c0000000000000000000006"));
        auto sf = std::make_unique<ScriptField>();
        sf->name = "target";
        sf->value = all[rng() % all.size()]->id;
        env.repo->addScriptField(*s, std::move(sf));
      }
      // About one step in seven removes a block, and only once there are at least four. The index
      // starts at 1, so the root is never removed.
      if (rng() % 7 == 0 && all.size() > 3) {
        Block* victim = all[1 + rng() % (all.size() - 1)];
        env.repo->removeBlock(*victim);
        // Drops the victim and every block whose parent chain reaches it, because removing a block
        // takes its subtree with it.
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](Block* b) {
                                   for (Block* p = b; p; p = p->parent)
                                     if (p == victim) return true;
                                   return false;
                                 }),
                  all.end());
      }
    }
    // The flattened form replaces the stored keys in a copy of the original record. That copy is
    // loaded into a fresh environment, so nothing carries over from the first load.
    FlatForm first = flattenContent(*scene, false);
    Json stored = env.source.items.at(kScene);
    stored["attributes"] = first.attributes;
    stored["userAttributes"] = first.userAttributes;
    stored["links"] = first.links;

    RepoEnv again;
    again.addFixture("game.json");
    again.source.items[kScene] = stored;
    PreparedItem* reloaded = again.load(kScene);
    FlatForm second = flattenContent(*reloaded, false);
    EXPECT_EQ(second.attributes.dump(), first.attributes.dump());
    EXPECT_EQ(second.links.dump(), first.links.dump());
    // The save text is checked on the original tree, after all the random edits.
    expectSaveTextIsTheRecords(*scene);
    // The same tree shape and ids.
    std::vector<std::string> a, b;
    // List entries have no stored id.
    forEachBlock(scene->field("Scenegraph")->blocks, [&](Block& x) { a.push_back((x.isEntry ? "" : x.id) + x.type); });
    forEachBlock(reloaded->field("Scenegraph")->blocks,
                 [&](Block& x) { b.push_back((x.isEntry ? "" : x.id) + x.type); });
    // The erase is needed because the root's id can differ between the two loads.
    a.erase(a.begin());  // the root's id is made fresh on each load
    b.erase(b.begin());
    EXPECT_EQ(a, b);
  }
}

TEST(StoredForm, ItemOfUnknownTypeKeepsCustomFieldsAndAttributes) {
  RepoEnv env;
  env.source.add({{"_id", "5c00000000000000000000b1"},
                  {"name", "Odd"},
                  {"type", "Hologram"},
                  {"attributes", {{"Glow", 3}}},
                  {"userAttributes", {{"_Note", "hi"}}},
                  {"links", Json::array()}});
  PreparedItem* odd = env.load("5c00000000000000000000b1");
  // Hologram has no template, so the item gets no template fields.
  EXPECT_TRUE(odd->fieldInstances.fields.empty());
  // The single user attribute becomes the one custom field. The plain attribute "Glow" must still
  // come back through the round trip.
  ASSERT_EQ(odd->customFieldInstances.size(), 1u);
  EXPECT_EQ(odd->customFieldInstances[0]->value, "hi");
  expectRoundTrip(env, *odd);
}

// A block stored without its meta keys is mended once, with a warning: the
// mended form then loads and flattens to itself.
TEST(StoredForm, PartialBlocksAreMendedOnce) {
  RepoEnv env;
  Json attributes = Json::object();
  // Block 0 has neither #usage nor #id. Block 1 has an id that is a boolean rather than text.
  attributes["Scenegraph[0]#type"] = "Box";
  attributes["Scenegraph[0]->Name"] = "no meta keys";
  attributes["Scenegraph[1]#usage"] = "Block";
  attributes["Scenegraph[1]#type"] = "Box";
  attributes["Scenegraph[1]#id"] = true;
  Json record = {{"_id", "5c00000000000000000000b4"}, {"name", "Partial"}, {"type", "Scene"}};
  record["attributes"] = attributes;
  env.source.add(record);
  LogCapture logs;
  PreparedItem* partial = env.load("5c00000000000000000000b4");
  // Each block that needs mending logs its own warning.
  EXPECT_TRUE(logs.contains("Stored block Scenegraph[0] of"));
  EXPECT_TRUE(logs.contains("Stored block Scenegraph[1] of"));
  auto& root = *partial->field("Scenegraph")->blocks[0];
  ASSERT_EQ(root.blocks.size(), 2u);
  ASSERT_NE(root.blocks[0]->findField("Name"), nullptr);
  EXPECT_EQ(root.blocks[0]->findField("Name")->value, "no meta keys");
  // The boolean id is kept as the text "true" instead of being replaced.
  EXPECT_EQ(root.blocks[1]->id, "true");

  FlatForm mended = flattenContent(*partial, false);
  // The flattened form gains the usage "Block" and the newly made id for block 0, while its field
  // value is unchanged.
  EXPECT_EQ(mended.attributes["Scenegraph[0]#usage"], "Block");
  EXPECT_EQ(mended.attributes["Scenegraph[0]#id"], root.blocks[0]->id);
  EXPECT_EQ(mended.attributes["Scenegraph[0]->Name"], "no meta keys");
  // Loading the mended form in a new environment must give the same form back, which shows the
  // mending is done once and then holds.
  record["attributes"] = mended.attributes;
  RepoEnv again;
  again.source.add(record);
  PreparedItem* reloaded = again.load("5c00000000000000000000b4");
  EXPECT_EQ(flattenContent(*reloaded, false).attributes.dump(), mended.attributes.dump());
}

TEST(StoredForm, NonRecordAttributesAreKeptAsTheyAre) {
  RepoEnv env;
  env.source.add({{"_id", "5c00000000000000000000b2"},
                  {"name", "Weird"},
                  {"type", "Image"},
                  {"attributes", "not a record"},
                  {"links", {{"a", 1}}}});
  LogCapture logs;
  PreparedItem* w = env.load("5c00000000000000000000b2");
  EXPECT_TRUE(logs.contains("are not a record"));
  FlatForm flat = flattenContent(*w, false);
  // Both are given back exactly as stored, not as empty records.
  EXPECT_EQ(flat.attributes, "not a record");
  EXPECT_EQ(flat.links, Json({{"a", 1}}));
}

TEST(StoredForm, AbsurdlyDeepTreesAreKeptNotFollowed) {
  RepoEnv env;
  Json attrs = Json::object();
  std::string path = "Scenegraph";
  // Each level adds "[0]", giving keys "Scenegraph[0]#type", "Scenegraph[0][0]#type" and so on,
  // down to 300 levels.
  for (int depth = 0; depth < 300; ++depth) {
    path += "[0]";
    attrs[path + "#usage"] = "Block";
    attrs[path + "#type"] = "Group";
    attrs[path + "#id"] = "d" + std::to_string(depth);
  }
  env.source.add({{"_id", "5c00000000000000000000b3"}, {"name", "Deep"}, {"type", "Scene"}, {"attributes", attrs},
                  {"links", Json::array()}});
  LogCapture logs;
  PreparedItem* deep = env.load("5c00000000000000000000b3");
  // Loading stops following the tree past 256 levels and logs it. The round trip shows the deeper
  // keys are still kept and written back.
  EXPECT_TRUE(logs.contains("nested deeper than 256 levels"));
  expectRoundTrip(env, *deep);
}
