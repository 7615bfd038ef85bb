// Script and custom fields made from definitions, and copied scripts: every
// change they make is a change record with its events and undo step.
#include <gtest/gtest.h>

#include <algorithm>

#include "repo_env.hpp"

using namespace q;
using namespace q::model;
using namespace q::model::testing;

namespace {
const char* kScene = "5c0000000000000000000001";

std::vector<std::string> fieldNames(const ScriptInstance& s) {
  std::vector<std::string> out;
  for (auto& f : s.fields) out.push_back(f->name);
  return out;
}

std::vector<std::string> props(const RepoEnv& env, std::string_view event) {
  std::vector<std::string> out;
  for (auto& e : env.events)
    if (e.name == event && e.record) out.push_back(e.record->fieldName + "." + e.record->prop);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}
}  // namespace

TEST(ItemRepoScriptFields, DefinitionChangesAreRecordedAndUndoRestoresTheFields) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& script = *scene->field("Scenegraph")->blocks[0]->blocks[0]->scripts[0];
  const auto namesBefore = fieldNames(script);
  const auto storedBefore = flattenContent(*scene, false).attributes.dump();
  env.events.clear();

  env.repo->createFieldsFromDefinition(
      script, Json::array({{{"name", "health"}, {"type", "number"}, {"defaultValue", 10}, {"typeparams", "0,100"}},
                           {{"name", "speed"}, {"type", "bool"}}}));

  // The new field, its properties and the converted value are all reported.
  EXPECT_EQ(env.count(ItemRepoScriptFieldAdded::name), 1);
  const auto changed = props(env, ItemRepoScriptFieldChanged::name);
  for (const char* p : {"health.value", "health.maxValue", "health.datatype", "speed.value", "speed.datatype"})
    EXPECT_TRUE(contains(changed, p)) << p;
  EXPECT_EQ(script.fields[0]->name, "health");
  EXPECT_EQ(script.fields[0]->value, 10);
  EXPECT_EQ(script.fields[1]->value, true);
  EXPECT_TRUE(scene->isDirty);  // a stored value changed
  // Reordering the list is a recorded move, not a block move.
  EXPECT_EQ(env.count(ItemRepoBlockMoved::name), 0);
  bool moved = false;
  for (auto& step : env.undo.steps)
    moved |= step.record->type == ChangeType::arrayMoveToArray && step.record->list == ListKind::scriptFields;
  EXPECT_TRUE(moved);

  while (!env.undo.steps.empty()) env.undo.undoLast();
  EXPECT_EQ(fieldNames(script), namesBefore);
  EXPECT_EQ(flattenContent(*scene, false).attributes.dump(), storedBefore);
}

TEST(ItemRepoScriptFields, DefinitionsThatKeepEveryStoredValueLeaveTheItemClean) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  auto& script = *scene->field("Scenegraph")->blocks[0]->blocks[0]->scripts[0];
  env.events.clear();
  env.repo->createFieldsFromDefinition(script, Json::array({{{"name", "target"}, {"type", "node"}}}));
  EXPECT_GT(env.count(ItemRepoScriptFieldChanged::name), 0);  // display name, types
  EXPECT_FALSE(scene->isDirty);
  EXPECT_EQ(env.count(ItemRepoItemBecameDirty::name), 0);
}

TEST(ItemRepoScriptFields, CustomFieldsByDefinitionAreRecordedAndUndone) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  const auto userBefore = flattenContent(*scene, false).userAttributes.dump();
  const auto countBefore = scene->customFieldInstances.size();
  env.events.clear();

  env.repo->createCustomFieldInstances(
      *scene, Json::array({{{"name", "Tint"}, {"type", "color"}, {"defaultValue", {{"r", 1}}}},
                           {{"name", "Speed"}, {"type", "int"}},
                           {{"name", "Tex"}, {"type", "image"}}}));
  EXPECT_EQ(env.count(ItemRepoCustomFieldAdded::name), 2);
  const auto changed = props(env, ItemRepoCustomFieldChanged::name);
  for (const char* p : {"Tint.value", "Tint.datatype", "Speed.datatype", "Tex.type", "Tex.linkableTypes"})
    EXPECT_TRUE(contains(changed, p)) << p;
  EXPECT_EQ(scene->customFieldInstances[0]->name, "Tint");

  while (!env.undo.steps.empty()) env.undo.undoLast();
  EXPECT_EQ(scene->customFieldInstances.size(), countBefore);
  EXPECT_EQ(flattenContent(*scene, false).userAttributes.dump(), userBefore);
}

// A listener of scriptAdded sees the copy whole: its fields, its defer flag
// and its references already pointing into the copied tree.
TEST(ItemRepoScriptFields, CopiedScriptsAreAnnouncedComplete) {
  RepoEnv env;
  env.addFixture("game.json");
  PreparedItem* scene = env.load(kScene);
  Block& root = *scene->field("Scenegraph")->blocks[0];
  Block& crate = *root.blocks[0];
  auto& registry = TemplateRegistry::global();
  Block* box = env.repo->addBlockToParent(
      env.repo->createNewBlock(registry.getTemplate("Scene", "Scenegraph", "Box"), &root, scene), root);
  Block* light = env.repo->addBlockToParent(
      env.repo->createNewBlock(registry.getTemplate("Scene", "Scenegraph", "Lightsource"), box, scene), *box);
  const ScriptInstance& source = *crate.scripts[0];

  struct Seen {
    std::size_t fields = 0;
    bool defer = false;
    Json target;
  };
  std::vector<Seen> seen;
  env.bus.on<ItemRepoScriptAdded>([&](const ItemRepoScriptAdded& e) {
    Seen s;
    s.fields = e.record->script->fields.size();
    s.defer = e.record->script->deferInitCall;
    for (auto& f : e.record->script->fields)
      if (f->name == "target") s.target = f->value;
    seen.push_back(s);
  });
  const std::size_t steps = env.undo.steps.size();
  env.repo->copyScripts(crate, *box, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fields, source.fields.size());
  EXPECT_TRUE(seen[0].defer);
  EXPECT_EQ(seen[0].target, light->id);
  EXPECT_EQ(source.fields.size(), box->scripts[0]->fields.size());
  // One undo step per copied script removes it again.
  ASSERT_EQ(env.undo.steps.size(), steps + 1);
  env.undo.undoLast();
  EXPECT_TRUE(box->scripts.empty());
}
