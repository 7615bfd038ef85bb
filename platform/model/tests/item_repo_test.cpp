// The repository: loading, change records and events, undo, saving, read-only
// rules, paths, generated items and script fields.
#include <gtest/gtest.h>

#include <map>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "repo_env.hpp"

using namespace q;
using namespace q::model;
using namespace q::model::testing;

namespace {
const char* kScene = "5c0000000000000000000001";
const char* kMaterial = "5c0000000000000000000003";
const char* kImage = "5c0000000000000000000004";
const char* kProject = "5c0000000000000000000007";

Task<void> loadInto(ItemRepo& repo, std::string id, std::vector<PreparedItem*>& out) {
  LoadOptions o;
  out.push_back(co_await repo.loadItem(std::move(id), std::move(o)));
}
}  // namespace

TEST(ItemRepoLoad, ConcurrentLoadsShareOneRequestAndLoadedItemsAskNothing) {
  RepoEnv env;
  env.addFixture("game.json");
  std::vector<PreparedItem*> got;
  env.loop.spawn(loadInto(*env.repo, kScene, got));
  env.loop.spawn(loadInto(*env.repo, kScene, got));
  env.loop.runFor(std::chrono::milliseconds(200));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(env.source.requests, std::vector<std::string>{std::string("aggregaterecursive:") + kScene});
  env.load(kScene);
  EXPECT_EQ(env.source.requests.size(), 1u);
  // The first loaded item is the active one and was announced.
  EXPECT_EQ(env.repo->activeItem(), got[0]);
  EXPECT_EQ(env.repo->rootItemId(), kScene);
  EXPECT_EQ(env.count(ItemRepoItemLoaded::name), 1);
}

TEST(ItemRepoLoad, PrivateFailureFallsBackToPublicAndMarksItems) {
  RepoEnv env;
  env.addFixture("game.json");
  env.source.privateFails = true;
  PreparedItem* scene = env.load(kScene);
  EXPECT_TRUE(scene->isPublic);
  EXPECT_EQ(env.source.requests.back(), std::string("publicrecursive:") + kScene);
}

TEST(ItemRepoLoad, UnknownItemFailsWithLoaderException) {
  RepoEnv env;
  LogCapture logs;
  try {
    env.load("5c00000000000000000000ff");
    FAIL();
  } catch (const LoaderException& e) {
    EXPECT_NE(std::string(e.what()).find("ItemRepo: Unable to load item 5c00000000000000000000ff"), std::string::npos);
  }
  EXPECT_FALSE(env.repo->isItemKnown("5c00000000000000000000ff"));
}

TEST(ItemRepoLoad, ReadOnlyRules) {
  struct Case {
    Json acl;
    Json user;
    bool readOnly;
  };
  Json me = {{"_id", "u1"}, {"groups", Json::array({"g1", {{"_id", "g2"}}})}};
  std::vector<Case> cases = {
      {nullptr, me, true},
      {Json::array(), me, true},
      {Json::array({{{"can", {"read"}}}}), me, true},
      {Json::array({{{"can", {"write"}}}}), me, false},
      {Json::array({{{"user", "u2"}, {"can", {"write"}}}}), me, true},
      {Json::array({{{"user", "u1"}, {"can", {"write"}}}}), me, false},
      {Json::array({{{"group", "g2"}, {"can", {"write"}}}}), me, false},
      {Json::array({{{"group", "g3"}, {"can", {"write"}}}}), me, true},
      {Json::array({{{"user", "u2"}, {"can", {"read"}}}}), {{"_id", "u1"}, {"admin", true}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RepoEnv env;
    Json item = {{"_id", "5c00000000000000000000c1"}, {"name", "I"}, {"type", "Image"}};
    env.source.add(item);
    if (cases[i].acl.is_null())
      env.source.items["5c00000000000000000000c1"].erase("resultingAcl");
    else
      env.source.items["5c00000000000000000000c1"]["resultingAcl"] = cases[i].acl;
    env.repo->setUser(cases[i].user);
    EXPECT_EQ(env.load("5c00000000000000000000c1")->readOnly, cases[i].readOnly) << i;
  }
}

TEST(ItemRepoChanges, FieldChangeDirtiesRecordsUndoAndEmitsInOrder) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  env.events.clear();
  std::vector<std::string> order;
  env.bus.on<ProxyValueChange>([&](const ProxyValueChange&) { order.push_back("proxy"); });
  env.bus.on<ItemRepoFieldChanged>([&](const ItemRepoFieldChanged&) { order.push_back("fieldChanged"); });
  env.bus.on<ItemRepoItemBecameDirty>([&](const ItemRepoItemBecameDirty& e) {
    order.push_back("dirty");
    EXPECT_EQ(e.itemId, kScene);
  });
  Block& box = *scene->field("Scenegraph")->blocks[0]->blocks[0];
  FieldInstance& mass = *box.findField("Mass");
  env.repo->setFieldValue(mass, 4.0);
  EXPECT_EQ(order, (std::vector<std::string>{"dirty", "fieldChanged", "proxy"}));
  ASSERT_EQ(env.events.size(), 2u);
  auto rec = env.events[1].record;
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, ChangeType::blockFieldSetValue);
  EXPECT_EQ(rec->itemId, kScene);
  EXPECT_EQ(rec->elementId, "b00000000001");
  EXPECT_EQ(rec->prop, "value");
  EXPECT_EQ(rec->value, 4.0);
  EXPECT_EQ(rec->oldValue, 2.5);
  EXPECT_EQ(rec->fieldName, "Mass");
  EXPECT_EQ(rec->fieldId, mass.id);
  EXPECT_FALSE(rec->isLink);
  EXPECT_GT(rec->createdAt, 0);
  EXPECT_TRUE(scene->isDirty);
  ASSERT_EQ(env.undo.steps.size(), 1u);

  // A second change does not announce dirtiness again; an equal value is no change.
  env.repo->setFieldValue(mass, 5.0);
  env.repo->setFieldValue(mass, 5.0);
  EXPECT_EQ(env.count(ItemRepoItemBecameDirty::name), 1);
  EXPECT_EQ(env.undo.steps.size(), 2u);

  // Undo re-applies the old value and announces it, without a new undo step.
  env.undo.undoLast();
  env.undo.undoLast();
  EXPECT_EQ(mass.value, 2.5);
  EXPECT_EQ(env.count(ItemRepoFieldChanged::name), 4);
  EXPECT_TRUE(env.undo.steps.empty());
}

static_assert(ItemRepoFieldChanged::name == "itemRepo:fieldChanged");
static_assert(ItemRepoGraphConnectionDeleted::name == "itemRepo:graphConnectionDeleted");
static_assert(TypedEvent<ItemRepoBlockMoved> && TypedEvent<ItemRepoItemSaved> && TypedEvent<FieldHiddenChanged>);

TEST(ItemRepoEvents, PayloadsBecomeJsonForBridges) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  const auto table = payloadJsonTable(ItemRepoEvents{});
  std::map<std::string, Json> seen;
  env.bus.catchAll([&](std::string_view e, const EventArgs& args) {
    if (const PayloadJsonFn* fn = table.find(e)) seen[std::string(e)] = (*fn)(args);
  });
  FieldInstance& mass = *scene->field("Scenegraph")->blocks[0]->blocks[0]->findField("Mass");
  env.repo->setFieldValue(mass, 4.0);
  Json changed = seen.at(std::string(ItemRepoFieldChanged::name));
  EXPECT_EQ(changed["type"], "blockFieldSetValue");
  EXPECT_EQ(changed["itemId"], kScene);
  EXPECT_EQ(changed["elementId"], "b00000000001");
  EXPECT_EQ(changed["fieldName"], "Mass");
  EXPECT_EQ(changed["value"], 4.0);
  EXPECT_EQ(changed["oldValue"], 2.5);
  EXPECT_FALSE(changed.contains("start"));  // not a list change
  EXPECT_EQ(seen.at(std::string(ProxyValueChange::name)), changed);
  EXPECT_EQ(seen.at(std::string(ItemRepoItemBecameDirty::name)), Json({{"itemId", kScene}}));

  const ItemRepoItemSaved saved{scene, 1, 2};
  EXPECT_EQ(saved.toJson().dump(), std::string(R"({"item":{"_id":")") + kScene + R"(","name":")" + scene->name +
                                       R"(","type":"Scene"},"progress":1,"total":2})");
  EXPECT_TRUE(ItemRepoItemLoaded{}.toJson()["item"].is_null());
}

TEST(ItemRepoChanges, LinkFieldsAlsoEmitLinkChangedAndSameItemIsNoChange) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  FieldInstance& material = *scene->field("Scenegraph")->blocks[0]->blocks[0]->findField("Material");
  env.events.clear();
  env.repo->setLinkValue(material, env.repo->getLoadedItem(kMaterial));  // already that item
  EXPECT_TRUE(env.events.empty());
  EXPECT_FALSE(scene->isDirty);
  env.repo->setLinkValue(material, env.repo->getLoadedItem(kImage));
  EXPECT_EQ(env.eventNames(), (std::vector<std::string_view>{ItemRepoItemBecameDirty::name,
                                                              ItemRepoFieldChanged::name, ItemRepoLinkChanged::name}));
  EXPECT_TRUE(env.events[1].record->isLink);
  EXPECT_EQ(material.linked->id, kImage);
}

TEST(ItemRepoChanges, SelectionNeitherDirtiesNorRecordsUndo) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  Block& box = *scene->field("Scenegraph")->blocks[0]->blocks[0];
  env.repo->setBlockProperty(box, BlockProp::isSelected, true);
  EXPECT_TRUE(box.isSelected);
  EXPECT_FALSE(scene->isDirty);
  EXPECT_TRUE(env.undo.steps.empty());
  EXPECT_EQ(env.count(ItemRepoFieldChanged::name), 1);
  EXPECT_EQ(env.count(ItemRepoLinkChanged::name), 1);
}

TEST(ItemRepoChanges, ConditionDependantsAreMarkedAndAnnounced) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  FieldInstance& composition = *scene->field("Composition");
  EXPECT_FALSE(composition.hidden());
  std::vector<std::string> changed;
  env.bus.on<FieldHiddenChanged>([&](const FieldHiddenChanged& e) { changed.push_back(e.fieldId); });
  env.repo->setFieldValue(*scene->field("CameraMode"), "Main camera");
  EXPECT_NE(std::find(changed.begin(), changed.end(), composition.idText()), changed.end());
  EXPECT_TRUE(composition.hidden());
}

TEST(ItemRepoChanges, ListOperationsEmitTheirEvents) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& root = *scene->field("Scenegraph")->blocks[0];
  env.events.clear();
  auto templ = TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Sphere");
  Block* sphere = env.repo->addBlockToParent(env.repo->createNewBlock(templ, &root, scene), root, 0);
  EXPECT_EQ(root.blocks[0].get(), sphere);
  Block* box = root.blocks[1].get();
  env.repo->moveBlock(*sphere, *box, 0);
  ScriptInstance* script = env.repo->createNewScript(*sphere, std::nullopt, nullptr);
  env.repo->removeScript(*script);
  FieldInstance& wheels = *root.blocks[1]->findField("Wheels");
  Block* entry = env.repo->addListEntry(wheels, env.repo->createNewListEntry(nullptr, wheels, scene));
  env.repo->removeListEntry(*entry);
  env.repo->removeBlock(*sphere);
  auto custom = std::make_unique<CustomField>();
  custom->name = "Extra";
  CustomField* cf = env.repo->addCustomField(*scene, std::move(custom));
  env.repo->setCustomFieldValue(*scene, *cf, 3);
  env.repo->removeCustomField(*scene, *cf);
  EXPECT_EQ(env.eventNames(),
            (std::vector<std::string_view>{ItemRepoItemBecameDirty::name, ItemRepoBlockAdded::name,
                                           ItemRepoBlockMoved::name, ItemRepoScriptAdded::name,
                                           ItemRepoScriptDeleted::name, ItemRepoListEntryAdded::name,
                                           ItemRepoListEntryDeleted::name, ItemRepoBlockDeleted::name,
                                           ItemRepoCustomFieldAdded::name, ItemRepoCustomFieldChanged::name,
                                           ItemRepoCustomFieldDeleted::name}));
  auto added = env.events[1].record;
  EXPECT_EQ(added->type, ChangeType::arraySpliceAdd);
  EXPECT_EQ(added->position, 0);
  EXPECT_EQ(added->elementsAdded, std::vector<std::string>{sphere->id});
  auto moved = env.events[2].record;
  EXPECT_EQ(moved->type, ChangeType::arrayMoveToArray);
  EXPECT_EQ(moved->moveElementId, sphere->id);
  EXPECT_EQ(moved->moveTarget, &box->blocks);

  // Undo everything back to the loaded tree.
  while (!env.undo.steps.empty()) env.undo.undoLast();
  EXPECT_EQ(root.blocks.size(), 2u);
  EXPECT_EQ(root.blocks[0]->id, "b00000000001");
  EXPECT_EQ(flattenContent(*scene, false).attributes.dump(), env.source.items.at(kScene)["attributes"].dump());
}

TEST(ItemRepoChanges, CustomAndScriptFieldListsDoNotDirty) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& script = *scene->field("Scenegraph")->blocks[0]->blocks[0]->scripts[0];
  const std::size_t fieldsBefore = script.fields.size();
  env.events.clear();
  ScriptField* sf = env.repo->addScriptField(script, std::make_unique<ScriptField>());
  CustomField* cf = env.repo->addCustomField(*scene, std::make_unique<CustomField>());
  env.repo->removeScriptField(script, *sf);
  EXPECT_FALSE(scene->isDirty);
  ASSERT_EQ(env.eventNames(), (std::vector<std::string_view>{ItemRepoScriptFieldAdded::name,
                                                              ItemRepoCustomFieldAdded::name,
                                                              ItemRepoScriptFieldDeleted::name}));
  // Listeners find the script, the field and its list in the record.
  auto added = env.events[0].record;
  EXPECT_EQ(added->script, &script);
  EXPECT_EQ(added->scriptField, sf);
  EXPECT_EQ(added->target, &script.fields);
  EXPECT_EQ(added->elementId, script.id);
  EXPECT_EQ(added->position, static_cast<std::int64_t>(fieldsBefore));
  EXPECT_EQ(env.events[1].record->customField, cf);
  EXPECT_EQ(env.events[1].record->target, &scene->customFieldInstances);
  auto removed = env.events[2].record;
  EXPECT_EQ(removed->scriptField, sf);
  EXPECT_EQ(removed->elementsToDelete, std::vector<std::string>{std::to_string(sf->id)});
  env.undo.undoLast();
  ASSERT_EQ(script.fields.size(), fieldsBefore + 1);
  EXPECT_EQ(script.fields.back().get(), sf);
}

TEST(ItemRepoChanges, GraphNodesAndConnections) {
  RepoEnv env;
  env.addFixture("game.json");
  env.load(kScene);
  PreparedItem* comp = env.repo->getLoadedItem("5c0000000000000000000002");
  auto& graph = *comp->field("NodeGraph");
  env.events.clear();
  auto bloom = TemplateRegistry::global().getTemplate("Composition", "NodeGraph", "bloom");
  Block* node = env.repo->addNodeToGraph(graph, env.repo->createNewGraphNode(bloom, graph, 5, 6, comp));
  env.repo->addGraphLink(graph, "n00000000001", "ColorOutput", node->id, "ColorInput");
  env.repo->setFieldValue(*node->findField("Strength"), 2.0);
  env.repo->setBlockProperty(*node, BlockProp::posX, 50);
  env.repo->setConnectionValue(*graph.connections[1], "destSlot", "Other");
  EXPECT_EQ(graph.connections[1]->destSlot, "Other");
  env.repo->setConnectionValue(*graph.connections[1], "colour", "red");  // not a property: nothing happens
  env.repo->removeGraphNode(*node);
  EXPECT_EQ(env.eventNames(),
            (std::vector<std::string_view>{ItemRepoItemBecameDirty::name, ItemRepoGraphNodeAdded::name,
                                           ItemRepoGraphConnectionAdded::name, ItemRepoGraphNodeFieldChanged::name,
                                           ItemRepoGraphNodeChanged::name, ItemRepoGraphConnectionChanged::name,
                                           ItemRepoGraphConnectionDeleted::name, ItemRepoGraphNodeDeleted::name}));
  EXPECT_EQ(graph.connections.size(), 1u);
  FlatForm flat = flattenContent(*comp, false);
  EXPECT_FALSE(flat.attributes.contains("NodeGraph[2]#type"));
  EXPECT_FALSE(flat.attributes.contains("NodeGraph#connection[1]"));
}

TEST(ItemRepoChanges, CaptureModeGathersBlockListenerResults) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  Pending<void> gate;
  env.bus.on<ItemRepoBlockAdded>([&](const ItemRepoBlockAdded&) -> ListenerResult { return gate; });
  auto& root = *scene->field("Scenegraph")->blocks[0];
  env.repo->beginCapture();
  env.repo->addBlockToParent(
      env.repo->createNewBlock(TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Group"), &root, scene),
      root);
  Pending<void> all = env.repo->endCapture();
  env.loop.poll();
  EXPECT_FALSE(all.settled());
  gate.resolve();
  EXPECT_TRUE(env.loop.runUntil(all));
}

TEST(ItemRepoSave, DirtyItemsAreSentAndReloadIdentically) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  std::vector<ItemRepoItemSaved> progress;
  env.bus.on<ItemRepoItemSaved>([&](const ItemRepoItemSaved& e) { progress.push_back(e); });
  env.repo->setFieldValue(*scene->field("Scenegraph")->blocks[0]->blocks[0]->findField("Name"), "Barrel");
  PreparedItem* mat = env.repo->getLoadedItem(kMaterial);
  env.repo->setFieldValue(*mat->field("MaterialType"), "Toon");
  env.repo->setFileContent(*env.repo->getLoadedItem("5c0000000000000000000006"), "script.lua", "print(1)");
  LogCapture logs;
  q::log::setLevel(q::log::Level::Info);
  std::vector<std::string> infos;
  int sink = q::log::addSink([&](q::log::Level, std::string_view m) { infos.emplace_back(m); });
  env.loop.runTask(env.repo->save());
  q::log::removeSink(sink);
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back().total, 3);
  EXPECT_EQ(env.count(ItemRepoItemsSaved::name), 1);
  EXPECT_FALSE(env.repo->existsUnsavedChanges());
  EXPECT_EQ(env.source.files.at("5c0000000000000000000006"), "print(1)");
  auto has = [&](const std::string& t) { return std::find(infos.begin(), infos.end(), t) != infos.end(); };
  EXPECT_TRUE(has("Saving changes in loaded items..."));
  EXPECT_TRUE(has("Saved item Level 1. Version 1.2.3 -> 1.2.4"));
  EXPECT_TRUE(has("Saved successfully"));
  // The update carried the item's record fields.
  for (auto& u : env.source.updates)
    if (u["_id"] == kScene) {
      EXPECT_EQ(u["tags"], Json::array({"demo"}));
      EXPECT_EQ(u["visibility"], 1);
      EXPECT_EQ(u["userAttributes"]["_Speed"], 5);
    }

  RepoEnv again;
  again.source.items = env.source.items;
  PreparedItem* reloaded = again.load(kScene);
  EXPECT_EQ(reloaded->field("Scenegraph")->blocks[0]->blocks[0]->findField("Name")->value, "Barrel");
  EXPECT_EQ(flattenContent(*reloaded, false).attributes.dump(), flattenContent(*scene, false).attributes.dump());

  infos.clear();
  sink = q::log::addSink([&](q::log::Level, std::string_view m) { infos.emplace_back(m); });
  env.loop.runTask(env.repo->save());
  q::log::removeSink(sink);
  EXPECT_TRUE(has("No changes detected."));
}

TEST(ItemRepoSave, AFailedItemStaysDirtyAndTheSaveFails) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  PreparedItem* mat = env.repo->getLoadedItem(kMaterial);
  env.repo->setFieldValue(*scene->field("BackgroundMode"), "Image");
  env.repo->setFieldValue(*mat->field("MaterialType"), "Toon");
  env.source.failingUpdates.insert(kMaterial);
  LogCapture logs;
  EXPECT_THROW(env.loop.runTask(env.repo->save()), RuntimeException);
  env.loop.runFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs.contains("Error saving item Red"));
  EXPECT_TRUE(logs.contains("Error saving:"));
  EXPECT_EQ(env.count(ItemRepoItemsSaved::name), 0);
  EXPECT_TRUE(mat->isDirty);
  EXPECT_FALSE(scene->isDirty);
}

TEST(ItemRepoMisc, RelativePathsResolveOnceAndLoad) {
  RepoEnv env;
  env.addFixture("game.json");
  env.load(kProject);
  PreparedItem* red = env.loop.runTask(env.repo->loadItemByRelativePath(kProject, "../Red"));
  EXPECT_EQ(red->id, kMaterial);
  env.loop.runTask(env.repo->resolveRelativePath("../Red", kProject));
  int resolves = 0;
  for (auto& r : env.source.requests) resolves += r.rfind("resolve:", 0) == 0;
  EXPECT_EQ(resolves, 1);
  EXPECT_THROW(env.loop.runTask(env.repo->loadItemByRelativePath(kProject, "Nothing")), LoaderException);
}

TEST(ItemRepoMisc, GeneratedItemsAndNewInstances) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  PreparedItem* gen = env.repo->createItem("Material", {{"MaterialType", "Toon"}});
  EXPECT_TRUE(ids::isGeneratedItemId(gen->id));
  EXPECT_EQ(gen->name, "Generated Material");
  EXPECT_TRUE(gen->isGenerated);
  EXPECT_EQ(gen->field("MaterialType")->value, "Toon");
  env.repo->setFieldValue(*gen->field("MaterialType"), "Basic");
  EXPECT_FALSE(env.repo->existsUnsavedChanges());

  PreparedItem* copy = env.repo->createNewItemInstance(kScene);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->instanceId, scene->instanceId);
  EXPECT_NE(copy->field("CameraMode")->id, scene->field("CameraMode")->id);
  EXPECT_EQ(flattenContent(*copy, false).attributes.dump(), flattenContent(*scene, false).attributes.dump());
  EXPECT_EQ(env.repo->getItemInstances(kScene).size(), 2u);
}

TEST(ItemRepoMisc, ScriptFieldsByDefinition) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& script = *scene->field("Scenegraph")->blocks[0]->blocks[0]->scripts[0];
  LogCapture logs;
  env.repo->createFieldsFromDefinition(
      script, Json::array({{{"name", "max_speedValue"}, {"type", "Number"}, {"defaultValue", 1}, {"typeparams", "0,10"}},
                           {{"name", "speed"}, {"type", "bool"}, {"defaultValue", "FALSE"}},
                           {{"name", "weird"}, {"type", "matrix"}, {"defaultValue", "x"}}}));
  EXPECT_TRUE(logs.contains("Unknown script field type: matrix"));
  auto field = [&](const std::string& name) -> ScriptField& {
    for (auto& f : script.fields)
      if (f->name == name) return *f;
    throw std::runtime_error("no field " + name);
  };
  EXPECT_EQ(script.fields[0]->name, "max_speedValue");
  EXPECT_EQ(field("max_speedValue").displayName, "Max Speed Value");
  EXPECT_EQ(field("max_speedValue").maxValue, 10.0);
  EXPECT_EQ(field("max_speedValue").value, 1);
  EXPECT_EQ(field("speed").value, true);  // the stored 3, as a boolean
  EXPECT_EQ(field("weird").datatype, "String");
  // "target" is not defined: it keeps its value and loses its type.
  for (auto& f : script.fields)
    if (f->name == "target") {
      EXPECT_TRUE(f->datatype.empty());
    }
}

TEST(ItemRepoMisc, ReplaceLinkRedirectsFieldsAndScripts) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  env.loop.runTask(env.repo->replaceLink(kMaterial, kImage));
  EXPECT_EQ(scene->field("Scenegraph")->blocks[0]->blocks[0]->findField("Material")->value, kImage);
  LogCapture logs;
  env.loop.runTask(env.repo->replaceLink(kImage, "5c00000000000000000000ee"));
  EXPECT_TRUE(logs.contains("Aborting link update: Could not load item 5c00000000000000000000ee"));
}

// Undoing the first set of a default leaves it out of the stored form again
// (the player's rollback relies on it); undoing a change of a stored value
// keeps the key.
TEST(ItemRepoChanges, UndoOfAFirstSetLeavesTheDefaultUnstored) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  Block& box = *scene->field("Scenegraph")->blocks[0]->blocks[0];
  FieldInstance* unset = nullptr;
  for (auto& f : box.fields.fields)
    if (!unset && !f.stored && !f.isLink() && f.value.is_number()) unset = &f;
  ASSERT_TRUE(unset) << "the box needs a numeric field the fixture does not store";
  const std::string key = "Scenegraph[0]->" + unset->name();
  const Json defaultValue = unset->value;
  FieldInstance& mass = *box.findField("Mass");

  env.repo->setFieldValue(*unset, defaultValue.get<double>() + 1);
  env.repo->setFieldValue(mass, 7.0);
  EXPECT_TRUE(flattenContent(*scene, true).attributes.contains(key));
  env.undo.undoLast();
  env.undo.undoLast();
  const FlatForm flat = flattenContent(*scene, true);
  EXPECT_EQ(unset->value, defaultValue);
  EXPECT_FALSE(unset->stored);
  EXPECT_FALSE(flat.attributes.contains(key));
  EXPECT_EQ(flat.attributes.value("Scenegraph[0]->Mass", Json()), 2.5);
}
