// The content model against the real local platform service, through the
// ApiClient: a scene with every node type changed field by field, saved and
// read back by a fresh repository; a large scene; stored keys no field knows
// kept through a save; broken and cyclic links; an item the user may only read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/buffer_pool.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/model/api_item_source.hpp"
#include "platform/model/item_copier.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/stored_form.hpp"
#include "platform/tests/service_fixture.hpp"
#include "test_support.hpp"

using namespace q;
using namespace q::model;
using q::model::testing::LogCapture;

namespace {

// A repository of its own over the fixture's client.
struct Repo {
  ApiItemSource source;
  ItemRepo repo;
  // source is declared before repo and so is built first, which repo needs because it is handed a
  // reference to it.
  Repo(ApiClient& client, EventBus& bus, Json user) : source(client), repo(source, bus) {
    repo.setUser(std::move(user));
  }
};

// Null, string or missing values read as the fallback, so absent numbers count as 0.
double num(const Json& v, double fallback = 0) { return v.is_number() ? v.get<double>() : fallback; }

// A different value of the field's datatype that a user could have picked.
Json changedValue(const FieldInstance& f, const std::string& otherNodeId) {
  const Json& cur = f.value;
  const FieldSpec& s = *f.fieldSpec;
  const std::string& dt = f.datatype();
  // Anything other than true becomes true, and true becomes false.
  if (dt == "Boolean" || dt == "Button") return !(cur.is_boolean() && cur.get<bool>());
  if (dt == "Float") {
    if (s.minValue.is_number() && s.maxValue.is_number()) {
      // With bounds 0 and 10 the midpoint is 5; a current value of 5 gives 0 instead, so the value
      // differs unless min equals max.
      double mid = (num(s.minValue) + num(s.maxValue)) / 2;
      return num(cur) == mid ? num(s.minValue) : mid;
    }
    // Unbounded floats are moved up by 1.25, e.g. 2 becomes 3.25.
    return num(cur) + 1.25;
  }
  if (dt == "Integer") {
    auto next = static_cast<std::int64_t>(num(cur)) + 1;
    // Stepping down by two keeps the value in range when the step up would overflow: with max 3
    // and current 3, next is 4, which is over 3, so 2 is used.
    if (s.maxValue.is_number() && next > num(s.maxValue)) next -= 2;
    return next;
  }
  if (dt == "Enum") {
    // Options may be plain values or objects holding "value"; the first one that differs from the
    // current value is used, and "Other" only when none does.
    for (auto& o : f.currentOptions()) {
      Json v = o.is_object() ? o.value("value", Json()) : o;
      if (!v.is_null() && v != cur) return v;
    }
    return "Other";
  }
  // The caller passes the id of a neighbouring block, so Node fields point at a block that exists
  // in the same scene.
  if (dt == "Node") return otherNodeId;
  // The current expression is wrapped, so "x" becomes "2 * (x)"; a value that is not a string
  // gives "2 * (1)".
  if (dt == "Formula") return "2 * (" + (cur.is_string() ? cur.get<std::string>() : std::string("1")) + ")";
  if (dt == "String" || dt == "Text") return (cur.is_string() ? cur.get<std::string>() : "") + " changed";
  if (dt == "Color") return Json{{"r", 12}, {"g", 34}, {"b", 56}, {"a", 200}};
  if (dt == "Vector2d") return Json{{"x", num(cur.value("x", Json())) + 0.5}, {"y", -2.5}};
  if (dt == "Vector3d") return Json{{"x", num(cur.value("x", Json())) + 0.5}, {"y", -2.5}, {"z", 7}};
  if (dt == "Transform")
    return Json{{"position", {{"x", 1}, {"y", 2}, {"z", 3}}},
                {"rotation", {{"w", 0.5}, {"x", 0.5}, {"y", 0.5}, {"z", 0.5}}},
                {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}};
  if (dt == "LayerMatrix") return Json::array({Json::array({1, 0}), Json::array({0, 1})});
  if (dt == "Animations") return Json::array({Json{{"name", "Walk"}, {"loop", true}, {"speed", 1.5}}});
  // Other array-valued datatypes get one more entry, which makes them differ from the current
  // value.
  if (cur.is_array()) {
    Json more = cur;
    more.push_back("Extra");
    return more;
  }
  // An unknown datatype fails the test, but the current value is returned so the remaining fields
  // are still exercised.
  ADD_FAILURE() << "no new value for datatype " << dt << " of " << f.name();
  return cur;
}

// The changes made to one scene, checked against a fresh load of it.
class SceneEdit {
 public:
  // linkTarget must return a loaded item of the requested type for each link field; it is
  // dereferenced without a null check.
  SceneEdit(ItemRepo& repo, std::function<PreparedItem*(const std::string&)> linkTarget)
      : repo_(repo), linkTarget_(std::move(linkTarget)) {}

  // Sets every stored field of the group (list entries added and filled);
  // keys are prefix + field name.
  void changeAll(FieldGroup& group, const std::string& prefix, PreparedItem* item, const std::string& otherNode) {
    // expected_ keys are paths such as "blockid/Name" or "blockid/Items[0]/Speed", built the same
    // way in check() so the reload can be matched by position.
    for (auto& f : group.fields) {
      std::string key = prefix + f.name();
      switch (f.type()) {
        case FieldKind::Attribute:
          // Attributes that store no value are skipped and get no expectation, so check() does not
          // count them.
          if (!f.fieldSpec->storesValue()) break;
          repo_.setFieldValue(f, changedValue(f, otherNode));
          // f.value is recorded after the set, not the changedValue result, so the expectation is
          // whatever the repository actually holds.
          expected_[key] = f.value;
          break;
        case FieldKind::Link: {
          const Json& types = f.fieldSpec->linkableTypes;
          // The first linkable type is used, or "Mesh" when the spec lists none.
          std::string type = types.is_array() && !types.empty() ? types[0].get<std::string>() : "Mesh";
          PreparedItem* target = linkTarget_(type);
          repo_.setLinkValue(f, target);
          expected_[key] = target->id;
          links_.insert(key);
          break;
        }
        case FieldKind::List:
          // Two entries are added to each list and filled recursively, with index-tagged prefixes;
          // nested lists inside entries are filled the same way.
          for (int j = 0; j < 2; ++j) {
            Block* entry = repo_.addListEntry(f, repo_.createNewListEntry(nullptr, f, item));
            changeAll(entry->fields, key + "[" + std::to_string(j) + "]/", item, otherNode);
          }
          break;
        // Other field kinds are left unchanged and get no expectation.
        default:
          break;
      }
    }
  }

  // Every changed value is in the group as it was set.
  void check(FieldGroup& group, const std::string& prefix, bool topLevel) const {
    for (auto& f : group.fields) {
      std::string key = prefix + f.name();
      if (f.type() == FieldKind::List) {
        // Every block of a list is checked under the same indexed prefix that changeAll used, so
        // entry j here matches entry j as saved.
        for (std::size_t j = 0; j < f.blocks.size(); ++j)
          check(f.blocks[j]->fields, key + "[" + std::to_string(j) + "]/", false);
        continue;
      }
      auto it = expected_.find(key);
      // Only fields with an expectation are counted, so checkedCount falls short if the reload
      // loses a changed field.
      if (it == expected_.end()) continue;
      ++checked_;
      if (links_.count(key)) {
        // Hidden top-level links are not saved.
        if (topLevel && f.hidden()) {
          EXPECT_TRUE(f.value.is_null()) << key;
          continue;
        }
        EXPECT_EQ(f.value, it->second) << key;
        // The reload must also resolve the link to a loaded item with the stored id, not just keep
        // the id.
        EXPECT_TRUE(f.linked && f.linked->id == it->second) << key << " is not resolved to its item";
      } else {
        EXPECT_EQ(f.value, it->second) << key;
      }
    }
  }

  // Comparing these two shows that every changed field was found again after the reload.
  std::size_t expectedCount() const { return expected_.size(); }
  std::size_t checkedCount() const { return checked_; }

 private:
  ItemRepo& repo_;
  std::function<PreparedItem*(const std::string&)> linkTarget_;
  std::map<std::string, Json> expected_;
  std::set<std::string> links_;
  // mutable so the const check() can count.
  mutable std::size_t checked_ = 0;
};

class ModelService : public q::testing::ServiceFixture {
 protected:
  // Signs alice in and makes a folder for the test's items.
  void SetUp() override {
    ServiceFixture::SetUp();
    signIn(*client, "alice", "correct horse");
    me = loop.runTask(client->me());
    Json home = loop.runTask(client->getHomeFolder());
    // The home folder may come back as a bare id or as an object holding "_id".
    std::string homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
    Json f = loop.runTask(client->createFolder(Json{{"name", "game"}, {"parent", homeId}}));
    folder = f.get<std::string>();
  }

  std::string createItem(const std::string& name, const std::string& type, Json extra = Json::object()) {
    // name, type and folder are set after the extra fields, so they override any the caller
    // passed.
    Json record = std::move(extra);
    record["name"] = name;
    record["type"] = type;
    record["folder"] = folder;
    return loop.runTask(client->createItem(record)).get<std::string>();
  }

  Json rawItem(const std::string& id) { return loop.runTask(client->getItem(id)); }

  // Runs the load on the fixture's event loop until it completes.
  PreparedItem* load(ItemRepo& repo, const std::string& id) { return loop.runTask(repo.loadItem(id)); }

  Json me;
  std::string folder;
};

TEST_F(ModelService, EveryFieldOfEveryNodeTypeSurvivesASaveAndAReload) {
  std::string sceneId = createItem("Level", "Scene");
  std::string scriptId = createItem("Mover", "Script");

  // Stored through one repository: a block of every node type.
  std::vector<std::string> typeNames;
  {
    Repo a(*client, bus, me);
    PreparedItem* scene = load(a.repo, sceneId);
    // The first block of Scenegraph is the root, and node blocks are added as its children.
    Block& root = *scene->field("Scenegraph")->blocks[0];
    for (auto& t : TemplateRegistry::global().getTemplates("Scene", "Scenegraph")) {
      a.repo.addBlockToParent(a.repo.createNewBlock(t, &root, scene), root);
      typeNames.push_back(t->typeName);
    }
    // The block is scoped so repository a is destroyed after its save, and b must read the scene
    // from the service rather than from a's memory.
    ASSERT_EQ(typeNames.size(), 29u);
    loop.runTask(a.repo.save());
  }

  // Loaded by a second one, every field of every block changed, saved.
  Repo b(*client, bus, me);
  PreparedItem* scene = load(b.repo, sceneId);
  ASSERT_FALSE(scene->readOnly);
  Block& root = *scene->field("Scenegraph")->blocks[0];
  ASSERT_EQ(root.blocks.size(), typeNames.size());
  std::map<std::string, PreparedItem*> targets;
  // One target item per type, created and loaded on first request and then reused by every later
  // link field of that type.
  auto linkTarget = [&](const std::string& type) {
    auto& slot = targets[type];
    if (!slot) slot = load(b.repo, createItem(type + " target", type));
    return slot;
  };
  SceneEdit edit(b.repo, linkTarget);
  for (std::size_t i = 0; i < root.blocks.size(); ++i) {
    Block& block = *root.blocks[i];
    EXPECT_EQ(block.type, typeNames[i]);
    // The modulo wraps the last block to the first, so with 29 blocks block 28 points its Node
    // fields at block 0.
    const std::string& other = root.blocks[(i + 1) % root.blocks.size()]->id;
    edit.changeAll(block.fields, block.id + "/", scene, other);
  }
  // The scene's own fields use the "scene/" prefix, and their Node fields point at the first
  // block.
  edit.changeAll(scene->fieldInstances, "scene/", scene, root.blocks[0]->id);
  PreparedItem* script = load(b.repo, scriptId);
  ScriptInstance* mover = b.repo.createNewScript(*root.blocks[0], std::nullopt, script);
  auto speed = std::make_unique<ScriptField>();
  speed->name = "max_speed";
  speed->value = 12.5;
  b.repo.addScriptField(*mover, std::move(speed));
  const std::string code = "function update(dt)\n  node.x = node.x + dt\nend\n";
  b.repo.setFileContent(*script, "mover.lua", code);
  // The edits above must have marked the scene dirty, or the save would have nothing to write.
  EXPECT_TRUE(scene->isDirty);
  loop.runTask(b.repo.save());
  // After the save, no item in b may still hold unsaved changes, the script file included.
  EXPECT_FALSE(b.repo.existsUnsavedChanges());

  // A fresh repository reads back every value.
  Repo c(*client, bus, me);
  PreparedItem* again = load(c.repo, sceneId);
  Block& root2 = *again->field("Scenegraph")->blocks[0];
  ASSERT_EQ(root2.blocks.size(), typeNames.size());
  for (auto& block : root2.blocks) {
    // The reloaded block ids are looked up in b's repository, so ids have to survive the save and
    // reload unchanged.
    ASSERT_TRUE(b.repo.findBlock(block->id)) << block->type;
    edit.check(block->fields, block->id + "/", false);
  }
  // topLevel is true only for the scene's own fields, the one place where hidden links are
  // expected to read back null.
  edit.check(again->fieldInstances, "scene/", true);
  EXPECT_EQ(edit.checkedCount(), edit.expectedCount());
  // More than 500 expectations shows the edits reached the fields of every node type and were not
  // silently skipped.
  EXPECT_GT(edit.expectedCount(), 500u);
  EXPECT_EQ(flattenContent(*again, false).attributes, flattenContent(*scene, false).attributes);
  EXPECT_EQ(flattenContent(*again, true).links, flattenContent(*scene, true).links);

  ASSERT_EQ(root2.blocks[0]->scripts.size(), 1u);
  auto& script2 = *root2.blocks[0]->scripts[0];
  // The script instance must come back tied to the script item and resolved to it.
  EXPECT_EQ(script2.itemId, scriptId);
  ASSERT_TRUE(script2.item);
  ASSERT_EQ(script2.fields.size(), 1u);
  EXPECT_EQ(script2.fields[0]->name, "max_speed");
  EXPECT_EQ(script2.fields[0]->value, 12.5);
  // The uploaded file content and file name are read straight from the service, not through the
  // repository.
  EXPECT_EQ(loop.runTask(client->downloadItem(scriptId)).blob, code);
  EXPECT_EQ(rawItem(scriptId)["filename"], "mover.lua");
}

// A scene of a thousand meshes (a request body of megabytes) saves twice,
// the second time into the body the first save left in the buffer pool,
// and reads back the same.
TEST_F(ModelService, ALargeSceneSavesTwiceAndReadsBack) {
  std::string sceneId = createItem("Big", "Scene");
  Repo a(*client, bus, me);
  PreparedItem* scene = load(a.repo, sceneId);
  Block& root = *scene->field("Scenegraph")->blocks[0];
  auto mesh = TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Mesh");
  for (int i = 0; i < 1000; ++i) {
    Block* b = a.repo.addBlockToParent(a.repo.createNewBlock(mesh, &root, scene), root);
    a.repo.setFieldValue(*b->findField("Name"), "mesh " + std::to_string(i));
  }
  while (keptLargeBuffers() > 0) takeLargeBuffer();
  loop.runTask(a.repo.save());
  EXPECT_EQ(keptLargeBuffers(), 1u);  // the body came back once sent
  // A second save after a one-field change; per the test's comment, it is written into the body
  // kept from the first save.
  a.repo.setFieldValue(*root.blocks[999]->findField("Name"), "the last one");
  loop.runTask(a.repo.save());
  EXPECT_FALSE(a.repo.existsUnsavedChanges());

  Repo b(*client, bus, me);
  PreparedItem* again = load(b.repo, sceneId);
  Block& root2 = *again->field("Scenegraph")->blocks[0];
  ASSERT_EQ(root2.blocks.size(), 1000u);
  // Only the last block's name changed, and it must be read back from the second save.
  EXPECT_EQ(root2.blocks[999]->findField("Name")->value, "the last one");
  EXPECT_EQ(flattenContent(*again, false).attributes, flattenContent(*scene, false).attributes);
}

TEST_F(ModelService, StoredKeysNoFieldKnowsAreKeptThroughASave) {
  std::string prefabId = createItem("Crate", "Prefab");
  // Keys no template knows: an extra attribute (Wobble) and a "#future" key on a known block, a
  // whole block of the unknown type Hovercraft, and a top-level FutureSetting.
  Json attributes = {{"Scenegraph[0]#usage", "Block"},
                     {"Scenegraph[0]#type", "Box"},
                     {"Scenegraph[0]#id", "0123456789ab"},
                     {"Scenegraph[0]->Name", "crate"},
                     {"Scenegraph[0]->Wobble", 3},
                     {"Scenegraph[0]#future", {{"a", 1}}},
                     {"Scenegraph[1]#usage", "Block"},
                     {"Scenegraph[1]#type", "Hovercraft"},
                     {"Scenegraph[1]#id", "ba9876543210"},
                     {"Scenegraph[1]->Lift", 2.5},
                     {"FutureSetting", Json::array({1, 2})}};
  // One link has an unknown usage and an extra "note" key; the other belongs to the unknown
  // Hovercraft block. Both must be stored back as they were.
  Json links = Json::array({Json{{"to", prefabId}, {"usage", "Mystery"}, {"note", "keep me"}},
                            Json{{"to", prefabId}, {"usage", "Scenegraph[1]->Cargo"}}});
  std::string sceneId = createItem("Level", "Scene",
                                   {{"attributes", attributes},
                                    {"links", links}});
  // userAttributes are written directly through the client, outside the attributes map, and must
  // also survive the save.
  loop.runTask(client->updateItem(Json{{"_id", sceneId}, {"userAttributes", {{"colour scheme", "dark"}}}}));

  Repo r(*client, bus, me);
  PreparedItem* scene;
  {
    LogCapture logs;
    scene = load(r.repo, sceneId);
    // The unknown Hovercraft type only logs a warning; the load still succeeds.
    EXPECT_TRUE(logs.contains("Block template not found: Scenegraph_Hovercraft"));
  }
  // Under the root block, the first child is the block stored as Scenegraph[0].
  Block& crate = *scene->field("Scenegraph")->blocks[0]->blocks[0];
  r.repo.setFieldValue(*crate.findField("Name"), "barrel");
  loop.runTask(r.repo.save());

  Json stored = rawItem(sceneId);
  Json expected = attributes;
  expected["Scenegraph[0]->Name"] = "barrel";
  // The stored attributes equal the originals except the one renamed field, so unknown keys and
  // the unknown block go through the save unchanged.
  EXPECT_EQ(stored["attributes"], expected);
  EXPECT_EQ(stored["userAttributes"], Json({{"colour scheme", "dark"}}));
  EXPECT_EQ(stored["links"], links);
}

TEST_F(ModelService, MissingAndCyclicLinksWarnButLoadAndSave) {
  // An id that names no stored item, used as a dead link.
  const std::string missing = "5c00000000000000000000ff";
  std::string first = createItem("First", "Prefab");
  std::string second = createItem("Second", "Prefab", {{"links", Json::array({Json{{"to", first}, {"usage", "_Buddy"}}})}});
  // first and second now link to each other through "_Buddy", forming a cycle.
  loop.runTask(client->updateItem(Json{{"_id", first}, {"links", Json::array({Json{{"to", second}, {"usage", "_Buddy"}}})}}));
  std::string sceneId = createItem(
      "Level", "Scene",
      {{"attributes", {{"CameraMode", "Composer"}}},
       {"links", Json::array({Json{{"to", missing}, {"usage", "Composition"}}, Json{{"to", first}, {"usage", "_Start"}}})}});

  Repo r(*client, bus, me);
  LogCapture logs;
  PreparedItem* scene = load(r.repo, sceneId);
  EXPECT_TRUE(logs.contains("Missing link in item 'Level' (" + sceneId + ") to: " + missing + " with usage Composition"));
  EXPECT_TRUE(logs.contains("ItemRepo: items link to each other in a cycle"));
  // A dead link keeps its id as the field value but has no linked item.
  EXPECT_EQ(scene->field("Composition")->value, missing);
  EXPECT_EQ(scene->field("Composition")->linked, nullptr);
  PreparedItem* firstItem = r.repo.getLoadedItem(first);
  ASSERT_TRUE(firstItem);
  // Despite the cycle, first's custom link field is resolved to the loaded second item.
  EXPECT_EQ(firstItem->customFieldInstances[0]->linked, r.repo.getLoadedItem(second));

  int visited = 0;
  loop.runTask(r.repo.traverseItems([&](PreparedItem&) { ++visited; }));
  // The scene, first and second are visited once each; the dead id is skipped and logged.
  EXPECT_EQ(visited, 3);
  EXPECT_TRUE(logs.contains("Could not load additional item " + missing + " so cannot traverse it. Probably dead link!"));

  // The field is changed and set back, so the save runs on an unchanged value without error.
  r.repo.setFieldValue(*scene->field("CameraMode"), "Main camera");
  r.repo.setFieldValue(*scene->field("CameraMode"), "Composer");
  loop.runTask(r.repo.save());
  EXPECT_FALSE(logs.contains("Error saving"));
  // The link to the missing item is still stored first, as it was created.
  EXPECT_EQ(rawItem(sceneId)["links"][0], Json({{"to", missing}, {"usage", "Composition"}}));
}

TEST_F(ModelService, AnItemTheUserMayOnlyReadIsNotSaved) {
  std::string sceneId = createItem("Level", "Scene", {{"attributes", {{"CameraMode", "Main camera"}}}});
  // The item is shared so that bob, signed in below, can load it; the test expects him to get it
  // read-only.
  loop.runTask(client->makeItemPublic(sceneId, false, false));
  Json before = rawItem(sceneId);

  auto bobClient = makeClient();
  signIn(*bobClient, "bob", "battery staple");
  Repo r(*bobClient, bus, loop.runTask(bobClient->me()));
  PreparedItem* scene = load(r.repo, sceneId);
  EXPECT_TRUE(scene->readOnly);
  r.repo.setFieldValue(*scene->field("CameraMode"), "Composer");
  LogCapture logs;
  loop.runTask(r.repo.save());
  // The save logs that it skips the read-only item instead of failing.
  EXPECT_TRUE(logs.contains("Not saving read-only item Level"));
  EXPECT_FALSE(logs.contains("Error saving"));
  Json after = rawItem(sceneId);
  EXPECT_EQ(after["attributes"], before["attributes"]);
  // An unchanged updatedAt shows no write reached the service.
  EXPECT_EQ(after["updatedAt"], before["updatedAt"]);

  // The owner's own repository may write it.
  Repo own(*client, bus, me);
  // The same item loads writable for its owner, so readOnly follows the user who loads it.
  EXPECT_FALSE(load(own.repo, sceneId)->readOnly);
}

}  // namespace

// Copying into a folder that holds an item of the same name, overwriting:
// the test reports the clash, the copy keeps the replaced item's id, the
// open game's link follows it, and both events go out.
TEST_F(ModelService, CopiedItemsTakeThePlaceOfTheOriginalsInTheOpenGame) {
  std::string first = createItem("First", "Prefab");
  std::string sceneId = createItem("Level", "Scene", {{"links", Json::array({Json{{"to", first}, {"usage", "_Start"}}})}});
  std::string dest = loop.runTask(client->createFolder(Json{{"name", "copies"}, {"parent", folder}})).get<std::string>();
  // An item named "First" already sits in the destination folder, so copying first there clashes.
  std::string existing =
      loop.runTask(client->createItem(Json{{"name", "First"}, {"type", "Prefab"}, {"folder", dest}})).get<std::string>();

  Repo r(*client, bus, me);
  PreparedItem* scene = load(r.repo, sceneId);
  ASSERT_EQ(scene->customFieldInstances.size(), 1u);
  EXPECT_EQ(scene->customFieldInstances[0]->value, first);

  ItemCopier copier(*client, &r.repo);
  // The test call only reports clashes; nothing is copied yet.
  Json test = loop.runTask(copier.testCopyItems({CopyElement{first, false}}, dest));
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test[0]["name"], "First");
  EXPECT_EQ(test[0]["conflicted"], true);
  EXPECT_EQ(test[0]["conflictedItemId"], existing);

  std::vector<std::string> changed;
  Json copied;
  // Listeners are attached before the copy so both events it sends are captured.
  bus.on<FolderChanged>([&](const FolderChanged& e) { changed.insert(changed.end(), e.folders.begin(), e.folders.end()); });
  bus.on<ItemsCopied>([&](const ItemsCopied& e) { copied = e.pairs; });
  Json pairs = loop.runTask(copier.copyItems({CopyElement{first, false}}, dest, false, true));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["original"], first);
  // Overwriting gives the clone the replaced item's id rather than a new one.
  EXPECT_EQ(pairs[0]["clone"], existing);
  EXPECT_EQ(copied, pairs);
  EXPECT_EQ(changed, std::vector<std::string>{dest});
  // The scene already loaded in r follows the copy without a reload: its link value and linked
  // item both point at the replaced item.
  EXPECT_EQ(scene->customFieldInstances[0]->value, existing);
  EXPECT_EQ(scene->customFieldInstances[0]->linked, r.repo.getLoadedItem(existing));
}
