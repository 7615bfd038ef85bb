// What the field widgets compute: the number model, the rgba text, rotations
// as Euler angles, vectors with the lock, transform summaries, layers and
// the layer matrix, boolean lists, link types, and a separator group's copy
// and paste through the real item repository of a signed-in session.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/store.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/booted_app.hpp"
#include "ui/fields/field_logic.hpp"

using namespace q;
using namespace q::ui::fields;
using FRgba = q::ui::fields::Rgba;

namespace {

model::FieldSpec numberSpec(const char* datatype, Json min = nullptr, Json max = nullptr, Json definition = {}) {
  model::FieldSpec s;
  s.datatype = datatype;
  s.minValue = std::move(min);
  s.maxValue = std::move(max);
  s.definition = definition.is_null() ? Json::object() : definition;
  return s;
}

}  // namespace

TEST(FieldNumbers, ParseClampAndRound) {
  const auto floatNoLimits = NumberModel::of(numberSpec("Float"));
  const auto unit = NumberModel::of(numberSpec("Float", 0, 1));
  // The sentinels mean "no limit".
  const auto sentinels = NumberModel::of(
      numberSpec("Float", std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()));
  const auto integer = NumberModel::of(numberSpec("Integer", -5, 5));
  struct Case {
    const char* what;
    const NumberModel* model;
    const char* text;
    std::optional<double> result;
  } cases[] = {
      {"five decimals", &floatNoLimits, "1.123456789", 1.12346},
      {"no limits: big", &floatNoLimits, "1e9", 1e9},
      {"no limits: negative", &floatNoLimits, "-3.5", -3.5},
      {"sentinels are no limits", &sentinels, "-7", -7},
      {"clamped to max", &unit, "5", 1},
      {"clamped to min", &unit, "-0.5", 0},
      {"spaces and plus", &unit, "  +0.25 ", 0.25},
      {"integer rounds", &integer, "2.6", 3},
      {"integer clamps", &integer, "99", 5},
      {"not a number", &floatNoLimits, "abc", std::nullopt},
      {"trailing junk", &floatNoLimits, "12px", std::nullopt},
      {"empty", &floatNoLimits, "", std::nullopt},
      {"infinite", &floatNoLimits, "1e999", std::nullopt},
  };
  for (const Case& k : cases) {
    std::string why;
    auto v = k.model->parse(k.text, &why);
    ASSERT_EQ(v.has_value(), k.result.has_value()) << k.what;
    if (v)
      EXPECT_DOUBLE_EQ(*v, *k.result) << k.what;
    else
      EXPECT_EQ(why, "\"" + std::string(k.text) + "\" is not a number") << k.what;
  }
  EXPECT_EQ(floatNoLimits.step, 0.01);
  EXPECT_EQ(integer.step, 1);
  EXPECT_EQ(NumberModel::of(numberSpec("Float", nullptr, nullptr, {{"step", 0.1}})).step, 0.1);
}

TEST(FieldNumbers, DragAndWheel) {
  const auto plain = NumberModel::of(numberSpec("Float"));
  const auto unit = NumberModel::of(numberSpec("Float", 0, 2));
  const auto integer = NumberModel::of(numberSpec("Integer", 0, 100));
  // Floats with both limits move by step x pixels x (max - min) / 2.
  EXPECT_DOUBLE_EQ(plain.dragged(1, 50), 1.5);
  EXPECT_DOUBLE_EQ(unit.dragged(0.5, 30), 0.8);
  EXPECT_DOUBLE_EQ(unit.dragged(0.5, 1000), 2);
  EXPECT_DOUBLE_EQ(integer.dragged(10, 7), 17);
  // One notch is 120.
  EXPECT_DOUBLE_EQ(plain.wheeled(1, 240), 1.02);
  EXPECT_DOUBLE_EQ(integer.wheeled(0, -120), 0);
  EXPECT_DOUBLE_EQ(unit.fraction(0.5), 0.25);
  EXPECT_DOUBLE_EQ(plain.fraction(0.5), 0);
}

TEST(FieldColors, RgbaText) {
  struct Case {
    const char* text;
    std::optional<FRgba> result;
  } cases[] = {
      {"rgb(1, 2, 3)", FRgba{1, 2, 3, 255}},
      {"rgba(10,20,30,0.5)", FRgba{10, 20, 30, 128}},
      {"RGBA( 300 , -4, 7 , 2 )", FRgba{255, 0, 7, 255}},
      {"rgba(1,2,3,-1)", FRgba{1, 2, 3, 0}},
      {"rgb(1.5, 2, 3)", std::nullopt},
      {"rgb(1, 2)", std::nullopt},
      {"#ff0000", std::nullopt},
      {"rgba(1,2,3,x)", std::nullopt},
      {"rgb(1,2,3", std::nullopt},
  };
  for (const Case& k : cases) {
    std::string why;
    auto c = parseRgbaText(k.text, &why);
    EXPECT_EQ(c, k.result) << k.text;
    if (!k.result) {
      EXPECT_FALSE(why.empty()) << k.text;
    }
  }
  EXPECT_EQ(colorFromValue(Json{{"r", 5}, {"b", "x"}}), (FRgba{5, 0, 0, 0}));
  EXPECT_EQ(rgbaText({10, 20, 30, 128}), "rgba(10, 20, 30, 0.502)");
  EXPECT_EQ(parseRgbaText(rgbaText({10, 20, 30, 128})), (FRgba{10, 20, 30, 128}));
}

TEST(FieldRotations, EulerAndQuaternion) {
  // 90 degrees about X is stored as (0.7071, 0, 0, 0.7071) and shown again as 90 / 0 / 0.
  Json q = quaternionFromDegrees(90, 0, 0);
  EXPECT_NEAR(q["x"].get<double>(), 0.70711, 1e-4);
  EXPECT_NEAR(q["y"].get<double>(), 0, 1e-9);
  EXPECT_NEAR(q["z"].get<double>(), 0, 1e-9);
  EXPECT_NEAR(q["w"].get<double>(), 0.70711, 1e-4);
  struct Case {
    double x, y, z;
  } cases[] = {{90, 0, 0}, {0, 45, 0}, {0, 0, -30}, {10, 20, 30}, {-120, 60, 170}, {0, 90, 0}};
  for (const Case& k : cases) {
    auto e = eulerDegrees(quaternionFromDegrees(k.x, k.y, k.z));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (std::array<double, 3>{k.x, k.y, k.z})) << k.x << " " << k.y << " " << k.z;
  }
  EXPECT_EQ(eulerDegrees(Json{{"x", 1}, {"y", 2}, {"z", 3}}), (std::array<double, 3>{1, 2, 3}));  // no w: as it is
  EXPECT_FALSE(eulerDegrees(Json{{"x", nullptr}, {"y", 0}, {"z", 0}, {"w", 1}}));            // mixed
  EXPECT_FALSE(eulerDegrees(nullptr));
}

TEST(FieldVectors, ComponentWritesAndLock) {
  const std::vector<std::string> xyz{"x", "y", "z"};
  EXPECT_EQ(withComponent(Json{{"x", 1}, {"y", 2}, {"z", 3}}, xyz, 1, 9), (Json{{"x", 1}, {"y", 9}, {"z", 3}}));
  EXPECT_EQ(withComponent(nullptr, xyz, 2, 4), (Json{{"x", 0}, {"y", 0}, {"z", 4}}));
  // Several selected values: a differing (null) component stays null for each to keep its own.
  EXPECT_EQ(withComponent(Json{{"x", nullptr}, {"y", 1}, {"z", "junk"}}, xyz, 1, 5), (Json{{"x", nullptr}, {"y", 5}, {"z", 0}}));
  // With the scale lock on, entering 2 in any component sets (2, 2, 2).
  EXPECT_EQ(withComponent(Json{{"x", 1}, {"y", 1}, {"z", 1}}, xyz, 0, 2, true), (Json{{"x", 2}, {"y", 2}, {"z", 2}}));
  EXPECT_FALSE(component(Json{{"x", nullptr}}, "x"));
  EXPECT_FALSE(component(Json::object(), "x"));
}

TEST(FieldTransforms, Summary) {
  const Json q90 = quaternionFromDegrees(90, 0, 0);
  struct Case {
    const char* what;
    Json value;
    std::vector<std::string> lines;
  } cases[] = {
      {"none", nullptr, {"No transform"}},
      {"identity", identityTransform(), {}},
      {"missing scale counts as 1", {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}, {}},
      {"all three",
       {{"position", {{"x", 1.234}, {"y", -2}, {"z", 0}}}, {"rotation", q90}, {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}},
       {"P: 1.23 / -2.00 / 0.00", "R: 90.00 / 0.00 / 0.00", "S: 2.00 / 2.00 / 2.00"}},
      {"mixed component", {{"position", {{"x", nullptr}, {"y", 1}, {"z", 0}}}}, {"P: - / 1.00 / 0.00"}},
  };
  for (const Case& k : cases) EXPECT_EQ(transformSummary(k.value), k.lines) << k.what;
}

TEST(FieldLayers, ValuesTitlesAndMatrix) {
  EXPECT_EQ(layersFromValue(Json{3, 1, 3, 31, -1, 2.5}), (std::vector<int>{3, 1}));
  EXPECT_EQ(layersFromValue(Json{true, false, true}), (std::vector<int>{0, 2}));  // the older form
  EXPECT_EQ(layerOptionTitles({"Default", "", "Water"}), (std::vector<std::string>{"Default", "<Layer 2>", "Water"}));
  EXPECT_EQ(matrixLayerCount({"A", "", "B", "", ""}), 3);

  // Three layers: row r has 3 - r cells; cell (r, c) stands for layer 2 - c.
  const int n = 3;
  Json m = Json::array({Json::array({0}), Json::array(), Json::array()});
  EXPECT_TRUE(matrixChecked(m, n, 0, 2));   // layer 0
  EXPECT_FALSE(matrixChecked(m, n, 0, 0));  // layer 2
  struct Step {
    int row, col;
    const char* after;
  } steps[] = {
      {0, 0, "[[0,2],[],[]]"},
      {1, 1, "[[0,2],[1],[]]"},
      {0, 2, "[[2],[1],[]]"},
      {2, 0, "[[2],[1],[2]]"},
      {2, 1, "[[2],[1],[2]]"},  // outside row 2's single cell: nothing
  };
  for (const Step& s : steps) {
    m = matrixToggled(m, n, s.row, s.col);
    EXPECT_EQ(m.dump(), s.after) << s.row << "," << s.col;
  }
  EXPECT_EQ(matrixToggled(Json("junk"), 2, 0, 0).dump(), "[[1],[]]");
}

TEST(FieldLists, BooleanListsAnimationsAndTags) {
  EXPECT_EQ(normalizedBoolList(Json{true, false}, 4), (Json{true, false, false, false}));
  EXPECT_EQ(normalizedBoolList(Json{true, true, false}, 2), (Json{true, true}));
  EXPECT_EQ(normalizedBoolList("x", 2), (Json{false, false}));
  EXPECT_FALSE(normalizedBoolList(Json{true, false}, 2));
  EXPECT_EQ(normalizedAnimations(Json::array({{{"name", "run"}, {"weight", 0.5}, {"extra", 1}}, 7})),
            Json::array({{{"name", "run"}, {"weight", 0.5}, {"timeScale", 1}, {"clampWhenFinished", false}}}));
  Json tags = Json::array();
  EXPECT_TRUE(addTag(tags, " enemy "));
  EXPECT_FALSE(addTag(tags, "enemy"));
  EXPECT_FALSE(addTag(tags, "  "));
  EXPECT_EQ(tags, Json{"enemy"});
}

TEST(FieldLinks, LinkableTypes) {
  const Json meshes{"Mesh"};
  EXPECT_FALSE(linkRefusal(meshes, "Mesh"));
  EXPECT_FALSE(linkRefusal(nullptr, "Image"));
  EXPECT_FALSE(linkRefusal(meshes, "Package", "Mesh"));
  EXPECT_EQ(linkRefusal(meshes, "Image"), "Item type is not valid for this link: Image. Valid types are: Mesh");
  EXPECT_EQ(linkRefusal(Json{"Mesh", "Prefab"}, "Package", "Image"),
            "Item type is not valid for this link: Package. Valid types are: Mesh,Prefab");
}

// Two scene items in the repository of a signed-in session.
class FieldGroups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    booted = new q::testing::BootedApp();
    booted->start("fields-groups", "/");
    booted->signIn();
    booted->loop.runFor(std::chrono::milliseconds(50));
    for (int i = 0; i < 200 && !booted->app->store().session(); ++i) booted->loop.runFor(std::chrono::milliseconds(10));
  }
  static void TearDownTestSuite() {
    booted->stop();
    delete booted;
  }
  model::ItemRepo& repo() { return booted->app->store().session()->itemRepo(); }
  static q::testing::BootedApp* booted;
};
q::testing::BootedApp* FieldGroups::booted = nullptr;

TEST_F(FieldGroups, CopyOneSceneGroupAndPasteIntoAnother) {
  ASSERT_NE(booted->app->store().session(), nullptr);
  model::PreparedItem* a = repo().createItem("Scene");
  model::PreparedItem* b = repo().createItem("Scene");
  model::PreparedItem* env = repo().createItem("HDR Image");
  // The environment group holds attributes and a link.
  const model::FieldInstance* envSep = nullptr;
  for (auto& f : a->fieldInstances.fields)
    if (f.type() == model::FieldKind::Separator && f.displayName() == "Environment & Background") envSep = &f;
  ASSERT_NE(envSep, nullptr);
  auto groupA = separatorFields(a->fieldInstances, *envSep);
  model::FieldInstance* envSepB = nullptr;
  for (auto& f : b->fieldInstances.fields)
    if (f.type() == model::FieldKind::Separator && f.displayName() == "Environment & Background") envSepB = &f;
  auto groupB = separatorFields(b->fieldInstances, *envSepB);
  ASSERT_FALSE(groupA.empty());
  for (auto* f : groupA) EXPECT_NE(f->type(), model::FieldKind::Separator);

  repo().setFieldValue(*a->field("BackgroundMode"), "Color");
  repo().setFieldValue(*a->field("ClearColor"), Json{{"r", 1}, {"g", 2}, {"b", 3}, {"a", 4}});
  repo().setLinkValue(*a->field("Environment"), env);
  const std::string text = copyGroup(groupA).dump(2);
  EXPECT_NE(text.find("\n  \"BackgroundMode\": \"Color\""), std::string::npos) << text;

  EXPECT_FALSE(pasteGroup(repo(), groupB, text));
  EXPECT_EQ(b->field("BackgroundMode")->value, "Color");
  EXPECT_EQ(b->field("ClearColor")->value, (Json{{"r", 1}, {"g", 2}, {"b", 3}, {"a", 4}}));
  EXPECT_EQ(b->field("Environment")->linked, env);
  EXPECT_TRUE(b->isDirty);

  // Bad clipboard text changes nothing.
  const Json before = b->field("ClearColor")->value;
  for (const char* bad : {"not json", "[1,2]", "{\"ClearColor\": "}) {
    EXPECT_EQ(pasteGroup(repo(), groupB, bad), std::optional<std::string>("Clipboard contents invalid!")) << bad;
    EXPECT_EQ(b->field("ClearColor")->value, before);
  }
  EXPECT_FALSE(pasteGroup(repo(), groupB, "   "));
  // A pasted null link clears it.
  EXPECT_FALSE(pasteGroup(repo(), groupB, R"({"Environment": null})"));
  EXPECT_EQ(b->field("Environment")->linked, nullptr);
}
