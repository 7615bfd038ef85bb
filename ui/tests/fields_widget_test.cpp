// Field widgets in an ImGui frame with synthetic input, over the real item
// repository of a signed-in session: typing writes through the repository
// (dirty mark, undo step, change event), a text that does not parse keeps
// the old value and says why, an undo shows at once, read-only fields take
// no input, and the rotation and lock editors write whole values.
#include <gtest/gtest.h>

#include "app/store.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/booted_app.hpp"
#include "ui/fields/field_logic.hpp"
#include "ui/fields/field_widget.hpp"
#include "ui/harness.hpp"

using namespace q;
using namespace q::ui;
using namespace q::ui::fields;

namespace {

struct Steps : model::UndoSink {
  std::vector<model::UndoStep> steps;
  void addStep(model::UndoStep step) override { steps.push_back(std::move(step)); }
};

}  // namespace

class FieldWidgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    booted = new q::testing::BootedApp();
    booted->start("fields-widgets", "/");
    booted->signIn();
    for (int i = 0; i < 300 && !booted->app->store().session(); ++i) booted->loop.runFor(std::chrono::milliseconds(10));
  }
  static void TearDownTestSuite() {
    booted->stop();
    delete booted;
  }
  void SetUp() override {
    ASSERT_NE(booted->app->store().session(), nullptr);
    repo().setUndoManager(&undo);
    ctx.repo = &repo();
    ctx.state = &state;
    ctx.notify = [this](std::string_view, const std::string& t) { notices.push_back(t); };
    ctx.emit = [this](std::string_view e, const Json& p) { events.push_back(std::string(e) + " " + p.dump()); };
  }
  void TearDown() override { repo().setUndoManager(nullptr); }
  model::ItemRepo& repo() { return booted->app->store().session()->itemRepo(); }

  // Draws the given fields inside one full-size window.
  void show(std::vector<model::FieldInstance*> fields) {
    ui.setView([this, fields] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      {
        PathScope page("Fields");
        for (auto* f : fields) drawFieldRow(ctx, *f);
      }
      ImGui::End();
    });
    ui.frames(2);
  }

  static q::testing::BootedApp* booted;
  Steps undo;
  FieldViewState state;
  FieldContext ctx;
  std::vector<std::string> notices, events;
  UiHarness ui{1200, 900};
};
q::testing::BootedApp* FieldWidgets::booted = nullptr;

TEST_F(FieldWidgets, TypedNumbersWriteThroughTheRepositoryOrKeepTheOldValue) {
  model::PreparedItem* scene = repo().createItem("Scene");
  auto* intensity = scene->field("EnvironmentIntensity");  // Float, 0..10, slider
  ASSERT_NE(intensity, nullptr);
  show({intensity});
  ASSERT_NE(ui.find("Fields/EnvironmentIntensity/value"), nullptr);
  EXPECT_EQ(ui.find("Fields/EnvironmentIntensity/value")->value, "1");

  struct Case {
    const char* typed;
    Json stored;
    bool refused;
  } cases[] = {
      {"2.123456789", 2.12346, false},
      {"50", 10, false},     // clamped to the limit
      {"abc", 10, true},     // keeps the old value and says why
      {"0.5", 0.5, false},   // the next good text clears the reason
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    const auto stepsBefore = undo.steps.size();
    ASSERT_TRUE(ui.typeInto("Fields/EnvironmentIntensity/value", k.typed));
    ui.press(ImGuiKey_Enter);
    ui.frames(2);
    EXPECT_EQ(intensity->value, k.stored);
    EXPECT_EQ(ui.find("Fields/EnvironmentIntensity/value")->value, k.refused ? "10" : numberText(k.stored.get<double>()));
    const ProbeEntry* error = ui.find("Fields/EnvironmentIntensity/error");
    EXPECT_EQ(error != nullptr, k.refused);
    if (error) {
      EXPECT_EQ(error->label, "\"abc\" is not a number");
    }
    EXPECT_EQ(undo.steps.size(), stepsBefore + (k.refused ? 0 : 1));
  }
  EXPECT_TRUE(scene->isDirty);

  // An undo re-assigns the old value: the open widget shows it at once.
  undo.steps.back().undo();
  ui.frames(2);
  EXPECT_EQ(ui.find("Fields/EnvironmentIntensity/value")->value, "10");
}

TEST_F(FieldWidgets, ReadOnlyItemsTakeNoEdits) {
  model::PreparedItem* scene = repo().createItem("Scene");
  scene->readOnly = true;
  auto* intensity = scene->field("EnvironmentIntensity");
  show({intensity});
  const ProbeEntry* e = ui.find("Fields/EnvironmentIntensity/value");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->enabled);
  EXPECT_FALSE(ui.typeInto("Fields/EnvironmentIntensity/value", "3"));
  EXPECT_EQ(intensity->value, 1);
  EXPECT_TRUE(undo.steps.empty());
}

TEST_F(FieldWidgets, TransformEditorsWriteRotationsAndLockedScale) {
  model::PreparedItem* mesh = repo().createItem("Mesh");
  auto* t = mesh->field("DefaultTransform");
  ASSERT_NE(t, nullptr);
  show({t});
  ASSERT_TRUE(ui.click("Fields/DefaultTransform/summary"));
  ui.frames(2);
  ASSERT_NE(ui.find("Fields/DefaultTransform/rotationx"), nullptr);

  ASSERT_TRUE(ui.typeInto("Fields/DefaultTransform/rotationx", "90"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_NEAR(t->value["rotation"]["x"].get<double>(), 0.70711, 1e-4);
  EXPECT_NEAR(t->value["rotation"]["w"].get<double>(), 0.70711, 1e-4);
  EXPECT_EQ(ui.find("Fields/DefaultTransform/rotationx")->value, "90");
  EXPECT_EQ(ui.find("Fields/DefaultTransform/summary")->label.find("R: 90.00 / 0.00 / 0.00") != std::string::npos, true)
      << ui.find("Fields/DefaultTransform/summary")->label;

  // The scale lock is on at first: one component sets all three.
  ASSERT_TRUE(ui.typeInto("Fields/DefaultTransform/scaley", "2"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(t->value["scale"], (Json{{"x", 2.0}, {"y", 2.0}, {"z", 2.0}}));
  ASSERT_TRUE(ui.click("Fields/DefaultTransform/lock"));
  ASSERT_TRUE(ui.typeInto("Fields/DefaultTransform/scalez", "3"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(t->value["scale"], (Json{{"x", 2.0}, {"y", 2.0}, {"z", 3.0}}));

  ASSERT_TRUE(ui.click("Fields/DefaultTransform/reset"));
  ui.frames(2);
  EXPECT_EQ(t->value, identityTransform());
}

TEST_F(FieldWidgets, ColourTextAndBooleanListRepair) {
  model::PreparedItem* scene = repo().createItem("Scene");
  auto* clear = scene->field("ClearColor");
  show({clear});
  ASSERT_TRUE(ui.click("Fields/ClearColor/swatch"));
  ui.frames(2);
  ASSERT_NE(ui.find("rgba"), nullptr);
  EXPECT_EQ(ui.find("rgba")->value, "rgba(0, 0, 0, 1)");
  ASSERT_TRUE(ui.typeInto("rgba", "rgb(12, 300, 4)"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(clear->value, (Json{{"r", 12}, {"g", 255}, {"b", 4}, {"a", 255}}));
  ASSERT_TRUE(ui.typeInto("rgba", "red"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(clear->value, (Json{{"r", 12}, {"g", 255}, {"b", 4}, {"a", 255}}));
  ASSERT_NE(ui.find("error"), nullptr);

  // A boolean list of length 4 stored with 2 entries is extended, as one change.
  auto spec = std::make_shared<model::FieldSpec>();
  spec->datatype = "BooleanList";
  spec->name = "Flags";
  spec->displayName = "Flags";
  spec->length = 4;
  model::FieldInstance flags;
  flags.fieldSpec = spec.get();
  flags.item = scene;
  flags.value = Json{true, false};
  const auto before = undo.steps.size();
  show({&flags});
  EXPECT_EQ(flags.value, (Json{true, false, false, false}));
  EXPECT_EQ(undo.steps.size(), before + 1);
  ASSERT_TRUE(ui.click("Fields/Flags/3"));
  ui.frames(2);
  EXPECT_EQ(flags.value, (Json{true, false, false, true}));
}

TEST_F(FieldWidgets, ScriptListAddsScriptsAndEditsTheirParameters) {
  model::PreparedItem* scene = repo().createItem("Scene");
  model::Block root, node;
  root.id = "root";
  root.item = scene;
  node.id = "node1";
  node.item = scene;
  node.parent = &root;
  ui.setView([this, &node] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    drawScriptList(ctx, node);
    ImGui::End();
  });
  ui.frames(2);
  ASSERT_TRUE(ui.click("Scripts/Add script"));
  ui.frames(2);
  ASSERT_EQ(node.scripts.size(), 1u);
  ASSERT_NE(ui.find("Scripts/1/warning"), nullptr);
  EXPECT_EQ(undo.steps.size(), 1u);

  // With a script set, its typed parameters show; "node" and untyped ones do not.
  model::ScriptInstance& s = *node.scripts[0];
  s.itemId = "a-script";
  auto param = [&](const char* name, const char* datatype, Json value) {
    auto p = std::make_unique<model::ScriptField>();
    p->id = std::int64_t(s.fields.size() + 1);
    p->name = name;
    p->type = datatype[0] ? "Attribute" : "";
    p->datatype = datatype;
    p->value = std::move(value);
    p->minValue = 0;
    p->maxValue = 10;
    s.fields.push_back(std::move(p));
  };
  param("speed", "Float", 1);
  param("node", "Node", nullptr);
  param("later", "", nullptr);
  ui.frames(2);
  EXPECT_EQ(ui.find("Scripts/1/warning"), nullptr);
  EXPECT_NE(ui.find("Scripts/1/speed/value"), nullptr);
  EXPECT_EQ(ui.find("Scripts/1/node/name"), nullptr);
  EXPECT_TRUE(ui.probe().under("Scripts/1/later").empty());
  ASSERT_TRUE(ui.typeInto("Scripts/1/speed/value", "42"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(s.fields[0]->value, 10.0);  // clamped to its limit
  ASSERT_TRUE(ui.click("Scripts/1/Remove script"));
  ui.frames(2);
  EXPECT_TRUE(node.scripts.empty());
}

TEST_F(FieldWidgets, DroppingAnItemOnALinkChecksItsType) {
  model::PreparedItem* mesh = repo().createItem("Mesh");
  model::PreparedItem* material = repo().createItem("Material");
  auto* link = mesh->field("Material");
  ASSERT_NE(link, nullptr);
  std::string payload, glowSeen;
  ui.setView([this, link, &payload] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    {
      PathScope page("Fields");
      button("source", "Dragged item");
      if (ImGui::BeginDragDropSource()) {
        // As the trees send it: the JSON text with its NUL.
        ImGui::SetDragDropPayload(kDraggedNodes, payload.c_str(), payload.size() + 1);
        ImGui::EndDragDropSource();
      }
      drawFieldRow(ctx, *link);
    }
    ImGui::End();
  });
  ui.frames(2);
  auto dragOnto = [&](const std::string& dragged) {
    payload = dragged;
    const ProbeEntry* from = ui.find("Fields/source");
    const ProbeEntry* to = ui.find("Fields/Material/name");
    ASSERT_TRUE(from && to) << ui.probe().dump();
    auto& in = ui.input();
    in.moveMouse(from->rect.centerX(), from->rect.centerY());
    in.idle();
    in.mouseDown();
    for (int i = 1; i <= 5; ++i)
      in.moveMouse(from->rect.centerX() + (to->rect.x + 10 - from->rect.centerX()) * float(i) / 5,
                   from->rect.centerY() + (to->rect.centerY() - from->rect.centerY()) * float(i) / 5);
    in.idle(2);
    ui.flush();
    // While dragged over the studio, the link shows whether the item fits.
    const ProbeEntry* glow = ui.find("Fields/Material/glow");
    glowSeen = glow ? glow->label : "";
    in.mouseUp();
    ui.flush();
    EXPECT_EQ(ui.find("Fields/Material/glow"), nullptr);
  };
  struct Case {
    std::string dragged;
    std::string notice;  // empty: accepted
  } cases[] = {
      {R"([{"_id":"img1","type":"Image"}])", "Item type is not valid for this link: Image. Valid types are: Material"},
      {R"([{"_id":"","type":"Material"}])", "Invalid item was dropped. Id or type was empty"},
      {"not json", "Invalid drop data"},
      {R"([{"id":"n1","type":"Material","elementType":"ScenegraphNode"}])", "Invalid drop data"},  // a node is no item
      {R"([{"_id":")" + material->id + R"(","type":"Material"}])", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dragged);
    notices.clear();
    dragOnto(k.dragged);
    if (k.dragged.find("ScenegraphNode") == std::string::npos)
      EXPECT_EQ(glowSeen, k.dragged.find("Material") != std::string::npos ? "fits" : "refused");
    if (k.notice.empty()) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(link->linked, material);
      EXPECT_EQ(ui.find("Fields/Material/name")->label, material->name);
    } else {
      EXPECT_EQ(notices, std::vector<std::string>{k.notice});
      EXPECT_EQ(link->linked, nullptr);
      EXPECT_TRUE(link->value.is_null());
    }
  }
}

TEST_F(FieldWidgets, MixedVectorComponentsStayMixedWhenAnotherIsWritten) {
  model::PreparedItem* mesh = repo().createItem("Mesh");
  auto* pivot = mesh->field("Pivot");  // Vector3d
  ASSERT_NE(pivot, nullptr);
  // As the inspector hands several nodes' values: the differing component is null.
  repo().setFieldValue(*pivot, Json{{"x", nullptr}, {"y", 1}, {"z", 0}});
  ctx.isMixed = true;
  show({pivot});
  ASSERT_NE(ui.find("Fields/Pivot/x"), nullptr) << ui.probe().dump();
  EXPECT_EQ(ui.find("Fields/Pivot/x")->value, "");
  EXPECT_EQ(ui.find("Fields/Pivot/y")->value, "1");
  ASSERT_TRUE(ui.typeInto("Fields/Pivot/y", "5"));
  ui.press(ImGuiKey_Enter);
  ui.frames(2);
  EXPECT_EQ(pivot->value, (Json{{"x", nullptr}, {"y", 5.0}, {"z", 0}}));
}

TEST_F(FieldWidgets, HalfTypedTextNeverLandsInTheNextItemsField) {
  model::PreparedItem* a = repo().createItem("Scene");
  model::PreparedItem* b = repo().createItem("Scene");
  show({a->field("EnvironmentIntensity")});
  // Typed, not committed: then the inspector shows another item at the same place.
  ASSERT_TRUE(ui.typeInto("Fields/EnvironmentIntensity/value", "7"));
  show({b->field("EnvironmentIntensity")});
  ui.input().click(5, 890);  // elsewhere: the field loses the focus
  ui.flush();
  EXPECT_EQ(b->field("EnvironmentIntensity")->value, 1);
  EXPECT_EQ(a->field("EnvironmentIntensity")->value, 1);
  EXPECT_EQ(ui.find("Fields/EnvironmentIntensity/value")->value, "1");
}

TEST_F(FieldWidgets, NodeFieldsTakeOnlySceneNodesDraggedFromTheTree) {
  model::PreparedItem* scene = repo().createItem("Scene");
  auto spec = std::make_shared<model::FieldSpec>();
  spec->datatype = "Node";
  spec->name = "Target";
  spec->displayName = "Target";
  model::FieldInstance target;
  target.fieldSpec = spec.get();
  target.item = scene;
  target.value = nullptr;
  ctx.nodeNameResolver = [](const std::string& id) { return "Node " + id; };
  std::string payload;
  ui.setView([this, &target, &payload] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    {
      PathScope page("Fields");
      button("source", "Dragged");
      if (ImGui::BeginDragDropSource()) {
        ImGui::SetDragDropPayload(kDraggedNodes, payload.c_str(), payload.size() + 1);
        ImGui::EndDragDropSource();
      }
      drawFieldRow(ctx, target);
    }
    ImGui::End();
  });
  ui.frames(2);
  EXPECT_EQ(ui.find("Fields/Target/name")->label, "<empty>");
  auto drop = [&](std::string dragged) {
    payload = std::move(dragged);
    const ProbeEntry* from = ui.find("Fields/source");
    const ProbeEntry* to = ui.find("Fields/Target/name");
    auto& in = ui.input();
    in.moveMouse(from->rect.centerX(), from->rect.centerY());
    in.idle();
    in.mouseDown();
    for (int i = 1; i <= 4; ++i)
      in.moveMouse(from->rect.centerX() + (to->rect.x + 5 - from->rect.centerX()) * float(i) / 4,
                   from->rect.centerY() + (to->rect.centerY() - from->rect.centerY()) * float(i) / 4);
    in.idle(2);
    in.mouseUp();
    ui.flush();
  };
  drop(R"([{"_id":"m1","type":"Mesh"}])");  // an item, not a node
  EXPECT_EQ(notices, std::vector<std::string>{"Invalid element type was dropped. Only scenegraph nodes supported"});
  EXPECT_TRUE(target.value.is_null());
  drop(R"([{"id":"abc","type":"Mesh","elementType":"ScenegraphNode"},{"id":"def"}])");
  EXPECT_EQ(target.value, "abc");
  EXPECT_EQ(ui.find("Fields/Target/name")->label, "Node abc");
  ASSERT_TRUE(ui.click("Fields/Target/Remove link"));
  ui.frames(2);
  EXPECT_TRUE(target.value.is_null());
}
