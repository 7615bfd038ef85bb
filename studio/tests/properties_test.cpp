// The inspector's logic against the real ItemRepo: the item stack, the
// history, and editing several selected nodes through shared fields.
#include <set>

#include "studio/properties_model.hpp"
#include "studio/tests/tree_fixture.hpp"

namespace q::studio::testing {
namespace {

TEST(InspectorValues, CommonValuesAndMergedWrites) {
  Json a = {{"x", 1}, {"y", 2}, {"z", 0}}, b = {{"x", 1}, {"y", 5}, {"z", 0}};
  struct Case {
    const char* name;
    std::vector<Json> values;
    Json common;
    bool mixed;
  } cases[] = {
      {"all equal", {3, 3, 3}, 3, false},
      {"numbers differ", {3, 4}, nullptr, true},
      {"objects: per key", {a, b}, {{"x", 1}, {"y", nullptr}, {"z", 0}}, true},
      {"nested objects", {{{"p", a}}, {{"p", b}}}, {{"p", {{"x", 1}, {"y", nullptr}, {"z", 0}}}}, true},
      {"object and number", {a, 3}, nullptr, true},
      {"a key one lacks", {a, {{"x", 1}}}, {{"x", 1}, {"y", nullptr}, {"z", nullptr}}, true},
  };
  for (const auto& c : cases) {
    std::vector<const Json*> ptrs;
    for (const auto& v : c.values) ptrs.push_back(&v);
    auto got = commonValue(ptrs);
    EXPECT_EQ(got.value, c.common) << c.name;
    EXPECT_EQ(got.mixed, c.mixed) << c.name;
  }
  // Only what the user set travels; nulls keep each block's own value.
  EXPECT_EQ(mergeWrite({{"p", a}, {"l", {1, 2}}}, {{"p", {{"x", 9}, {"y", nullptr}}}, {"l", {7}}}),
            Json({{"p", {{"x", 9}, {"y", 2}, {"z", 0}}}, {"l", {7}}}));
  EXPECT_EQ(mergeWrite(3, 4), 4);
}

TEST(InspectorHistory, BackForwardAndANewItemClearsForward) {
  ItemHistory h;
  for (const char* id : {"A", "B", "C"}) h.visit(id);
  EXPECT_EQ(h.back(), "B");
  EXPECT_EQ(h.back(), "A");
  EXPECT_FALSE(h.canBack());
  EXPECT_EQ(h.forward(), "B");
  h.visit("D");
  EXPECT_FALSE(h.canForward()) << "editing a new item clears the forward list";
  EXPECT_EQ(h.backList(), (std::vector<std::string>{"A", "B"}));
  h.filter([](const std::string& id) { return id != "A"; });
  EXPECT_EQ(h.backList(), (std::vector<std::string>{"B"}));
}

class InspectorTest : public TreeTest {};

TEST_F(InspectorTest, EditingXOfThreeNodesKeepsTheirOwnY) {
  ASSERT_NE(addScene({"0:Box:A", "1:Box:B", "2:Sphere:C"}), nullptr);
  model_.rows();
  std::vector<model::Block*> blocks = {blockOf("A"), blockOf("B"), blockOf("C")};
  double y = 1;
  for (auto* b : blocks) {
    Json t = b->findField("Transform")->value;
    if (!t.is_object()) t = Json::object();
    t["position"] = {{"x", 0}, {"y", y++}, {"z", 0}};
    repo().setFieldValue(*b->findField("Transform"), t);
  }
  auto rows = sharedFields(blocks);
  auto it = std::find_if(rows.begin(), rows.end(), [](const SharedField& r) { return r.name == "Transform"; });
  ASSERT_NE(it, rows.end());
  ASSERT_EQ(it->fields.size(), 3u);
  std::vector<const Json*> values;
  for (auto* f : it->fields) values.push_back(&f->value);
  CommonValue common = commonValue(values);
  EXPECT_TRUE(common.mixed);
  EXPECT_TRUE(common.value["position"]["y"].is_null()) << "shown as Mixed";
  Json edit = common.value;
  edit["position"]["x"] = 7;
  for (auto* f : it->fields) repo().setFieldValue(*f, mergeWrite(f->value, edit));
  y = 1;
  for (auto* b : blocks) {
    const Json& p = b->findField("Transform")->value["position"];
    EXPECT_EQ(p["x"], 7);
    EXPECT_EQ(p["y"], y++);
  }
}

TEST_F(InspectorTest, SharedFieldsOfDifferentTypes) {
  ASSERT_NE(addScene({"0:Box:A", "1:Lightsource:L"}), nullptr);
  model_.rows();
  std::vector<model::Block*> blocks = {blockOf("A"), blockOf("L")};
  auto rows = sharedFields(blocks);
  ASSERT_FALSE(rows.empty());
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(r.name);
    if (!r.separator) {
      EXPECT_EQ(r.fields.size(), 2u) << r.name;
      for (auto* b : blocks) EXPECT_NE(b->findField(r.name), nullptr) << r.name;
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "Transform"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Name"), names.end());
  // A generated group, if any, is the last group and holds fields.
  auto gen = std::find_if(rows.begin(), rows.end(), [](const SharedField& r) { return r.generated; });
  if (gen != rows.end()) {
    EXPECT_EQ(gen->displayName, "Shared Fields");
    EXPECT_NE(gen + 1, rows.end());
    for (auto r = gen + 1; r != rows.end(); ++r) EXPECT_FALSE(r->separator);
  }
  // A field only one type has is not shared.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Intensity"), names.end());
}

TEST_F(InspectorTest, TheStackStartsWithTheEditedItemAndFollowsLinksOnce) {
  ASSERT_NE(addScene({"0:Box:A"}), nullptr);
  auto stack = buildItemStack(scene_, {});
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.front().item, scene_);
  EXPECT_EQ(stack.front().depth, 0);
  std::set<const model::PreparedItem*> unique;
  for (const auto& e : stack) EXPECT_TRUE(unique.insert(e.item).second);
  EXPECT_TRUE(buildItemStack(nullptr, {}).empty());
}

}  // namespace
}  // namespace q::studio::testing
