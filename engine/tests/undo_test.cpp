// The undo manager over the real ItemRepo and scene graph: bundling by time,
// merging, the step limit, redo, chained requests, and the edit operations
// (tree moves and drops) as undoable changes.
#include <cmath>

#include "engine/render/scene.hpp"
#include "engine/tests/scene_fixture.hpp"
#include "engine/undo/edit_operations.hpp"
#include "engine/undo/undo_manager.hpp"
#include "platform/model/content.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine::testing {
namespace {

class UndoTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    // Group g (at x = 10) with child c, and a box b at the root.
    Json attrs = Json::object();
    attrs["Scenegraph[0]#usage"] = "Block";
    attrs["Scenegraph[0]#type"] = "Group";
    attrs["Scenegraph[0]#id"] = "g00000000000";
    attrs["Scenegraph[0]->Transform"] = transformJson(10, 0, 0);
    attrs["Scenegraph[0][0]#usage"] = "Block";
    attrs["Scenegraph[0][0]#type"] = "Box";
    attrs["Scenegraph[0][0]#id"] = "c00000000000";
    attrs["Scenegraph[1]#usage"] = "Block";
    attrs["Scenegraph[1]#type"] = "Box";
    attrs["Scenegraph[1]#id"] = "b00000000000";
    attrs["Scenegraph[1]->Transform"] = transformJson(1, 2, 3);
    scene_ = addItem("5c00000000000000000000u1", "Scene", attrs);
    ASSERT_NE(scene_, nullptr);
    graph_ = showScene(scene_);
    collection().setEditedSceneGraph(graph_);
  }

  undo::UndoManager& undo() { return *engine_->undoManager(); }
  SgItem* node(const std::string& id) { return graph_->findItemByBlockId(id).node; }
  model::FieldInstance& transform(const std::string& id) { return *node(id)->getField("Transform"); }
  double x(const std::string& id) { return transform(id).value["position"]["x"].get<double>(); }
  void setX(const std::string& id, double v) {
    Json t = transform(id).value;
    t["position"]["x"] = v;
    repo().setFieldValue(transform(id), t);
  }
  void undoNow(int n = 1) {
    undo().undo(n);
    settle();
  }
  void redoNow(int n = 1) {
    undo().redo(n);
    settle();
  }

  model::PreparedItem* scene_ = nullptr;
  SceneGraph* graph_ = nullptr;
};

TEST_F(UndoTest, TheEngineSetsOneManagerOnTheRepo) {
  ASSERT_NE(engine_->undoManager(), nullptr);
  EXPECT_EQ(repo().getUndoManager(), engine_->undoManager());
  EXPECT_FALSE(undo().canUndo());
}

TEST_F(UndoTest, WritesWithin300msFormOneStepAndMerge) {
  struct Case {
    const char* name;
    double gapMs;
    int writes;
    int steps;
    std::size_t records;
  } cases[] = {
      {"a burst of one field", 30, 10, 1, 1},
      {"just inside the window", 300, 2, 1, 1},
      {"just outside the window", 301, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    setX("b00000000000", 1);
    undo().clear();
    clock_.advance(1000);
    for (int i = 0; i < c.writes; ++i) {
      if (i) clock_.advance(c.gapMs);
      setX("b00000000000", 100 + i);
    }
    EXPECT_EQ(undo().getNumberOfUndoBundles(), c.steps);
    EXPECT_EQ(undo().undoRecordCount(), c.records);
    undoNow(c.steps);
    EXPECT_EQ(x("b00000000000"), 1) << "undo restores the value from before the first write";
    EXPECT_FALSE(undo().canUndo());
  }
}

TEST_F(UndoTest, DifferentFieldsInOneBurstUndoTogether) {
  setX("b00000000000", 5);
  clock_.advance(100);
  setX("g00000000000", 7);
  EXPECT_EQ(undo().getNumberOfUndoBundles(), 1);
  EXPECT_EQ(undo().undoRecordCount(), 2u);
  undoNow();
  EXPECT_EQ(x("b00000000000"), 1);
  EXPECT_EQ(x("g00000000000"), 10);
  // The live node follows the undone value.
  EXPECT_FLOAT_EQ(node("g00000000000")->getContainer()->position.x, 10.f);
}

TEST_F(UndoTest, TheHundredAndFirstStepDropsTheOldest) {
  for (int i = 1; i <= 101; ++i) {
    clock_.advance(400);
    setX("b00000000000", i * 10);
  }
  EXPECT_EQ(undo().getNumberOfUndoBundles(), 100);
  auto idx = undo().undoBundleIndices();
  ASSERT_EQ(idx.size(), 100u);
  EXPECT_EQ(idx.front(), 0);
  EXPECT_EQ(idx.back(), 99);
  undoNow(200);  // more than there are: stops at the oldest kept step
  EXPECT_EQ(x("b00000000000"), 10) << "the first write's step was dropped";
  EXPECT_EQ(undo().getNumberOfRedoBundles(), 100);
}

TEST_F(UndoTest, RedoReplaysAndANewChangeEmptiesIt) {
  int redoSteps = -1;
  engine_->eventBus().on<undo::RedoStepsChanged>([&](const undo::RedoStepsChanged& e) { redoSteps = e.steps; }, this);
  for (int v : {20, 30, 40}) {
    clock_.advance(500);
    setX("b00000000000", v);
  }
  undoNow(2);
  EXPECT_EQ(x("b00000000000"), 20);
  EXPECT_EQ(redoSteps, 2);
  redoNow();
  EXPECT_EQ(x("b00000000000"), 30);
  EXPECT_TRUE(undo().canRedo());
  clock_.advance(500);
  setX("b00000000000", 99);
  EXPECT_FALSE(undo().canRedo());
  EXPECT_EQ(redoSteps, 0);
  undoNow();
  EXPECT_EQ(x("b00000000000"), 30);
  engine_->eventBus().offAllByOwner(this);
}

TEST_F(UndoTest, RequestsQueueBehindEachOtherAndSelectionIsNoStep) {
  for (int v : {20, 30}) {
    clock_.advance(500);
    setX("b00000000000", v);
  }
  repo().setBlockProperty(*node("b00000000000")->block(), model::BlockProp::isSelected, true);
  EXPECT_EQ(undo().getNumberOfUndoBundles(), 2);
  // Three requests at once, as from a held shortcut: each runs after the last.
  engine_->eventBus().emitSync(undo::UndoRequest{1});
  engine_->eventBus().emitSync(undo::UndoRequest{1});
  auto last = undo().redo(1);
  settle();
  EXPECT_TRUE(last.settled());
  EXPECT_EQ(x("b00000000000"), 20);
  EXPECT_EQ(undo().getNumberOfUndoBundles(), 1);
  EXPECT_EQ(undo().getNumberOfRedoBundles(), 1);
}

TEST_F(UndoTest, NothingIsRecordedOrUndoneWhileDisabled) {
  undo().ignore([&] { setX("b00000000000", 50); });
  EXPECT_FALSE(undo().canUndo());
  clock_.advance(500);
  setX("b00000000000", 60);
  undo().setEnabled(false);
  undoNow();
  EXPECT_EQ(x("b00000000000"), 60);
  undo().setEnabled(true);
  undoNow();
  EXPECT_EQ(x("b00000000000"), 50);
}

TEST_F(UndoTest, MovingANodeKeepsItsWorldTransformAndUndoesInOneStep) {
  auto& ops = engine_->editOperations();
  const math::Vec3 before = node("b00000000000")->getWorldPosition();
  EXPECT_EQ(ops.moveTreeItemsToNewParent({"b00000000000"}, "g00000000000"), 1u);
  SgItem* b = node("b00000000000");
  ASSERT_EQ(b->getParent(), node("g00000000000"));
  EXPECT_EQ(b->block()->parent->id, "g00000000000");
  EXPECT_EQ(b->block()->parent->blocks.back().get(), b->block()) << "appended after c";
  EXPECT_NEAR(x("b00000000000"), -9, 1e-5) << "stored locally under the group at x = 10";
  const math::Vec3 after = b->getWorldPosition();
  EXPECT_NEAR(after.x, before.x, 1e-4);
  EXPECT_NEAR(after.y, before.y, 1e-4);
  EXPECT_NEAR(after.z, before.z, 1e-4);
  EXPECT_EQ(undo().getNumberOfUndoBundles(), 1);
  undoNow();
  b = node("b00000000000");
  EXPECT_EQ(b->getParent(), graph_->root());
  EXPECT_NEAR(x("b00000000000"), 1, 1e-6);
  EXPECT_NEAR(b->getWorldPosition().x, before.x, 1e-4);
}

TEST_F(UndoTest, MovesIntoTheNodesOwnSubtreeOrToNoParentAreRefused) {
  auto& ops = engine_->editOperations();
  q::testing::LogCapture log;
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string parent;
  } cases[] = {
      {"into its own child", {"g00000000000"}, "c00000000000"},
      {"onto itself", {"g00000000000"}, "g00000000000"},
      {"unknown ids", {"nope00000000"}, "g00000000000"},
      {"unknown parent", {"b00000000000"}, "nope00000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops.moveTreeItemsToNewParent(c.ids, c.parent), 0u) << c.name;
  }
  EXPECT_TRUE(log.contains("Could not find new parent node!"));
  EXPECT_EQ(node("g00000000000")->getParent(), graph_->root());
  EXPECT_EQ(node("c00000000000")->getParent(), node("g00000000000"));
  EXPECT_FALSE(undo().canUndo());
}

TEST_F(UndoTest, DividerDropsPlaceConsecutiveNodesAtTheIndex) {
  engine_->eventBus().emitSync(undo::TreeItemDividerDrop{{"b00000000000", "g00000000000"}, "c00000000000", 0});
  settle();
  // g cannot go under its own child; b goes there alone.
  auto& kids = node("c00000000000")->block()->blocks;
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]->id, "b00000000000");
  EXPECT_EQ(node("b00000000000")->getParent(), node("c00000000000"));
}

TEST_F(UndoTest, DropsByItemType) {
  Json meshes = Json::object();
  addItem("5c00000000000000000000m1", "Mesh Collection", meshes, Json::array(), "Rocks");
  addItem("5c00000000000000000000f1", "Font", Json::object(), Json::array(), "Serif");
  auto& ops = engine_->editOperations();
  auto outcome = run(ops.dropItem(undo::DroppedItem{"5c00000000000000000000m1", "Mesh Collection", ""},
                                  node("g00000000000")));
  settle();
  EXPECT_TRUE(outcome.handled) << outcome.message;
  auto& kids = node("g00000000000")->block()->blocks;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids.back()->type, "Mesh");
  EXPECT_EQ(kids.back()->findField("Mesh")->value, "5c00000000000000000000m1");

  auto refused = run(ops.dropItem(undo::DroppedItem{"5c00000000000000000000f1", "Font", ""}, nullptr));
  EXPECT_FALSE(refused.handled);
  EXPECT_NE(refused.message.find("\"Font\" cannot be dropped"), std::string::npos) << refused.message;

  // A node dropped on another node moves there.
  auto moved = run(ops.dropItem(undo::DroppedItem{"b00000000000", "Box", ""}, node("c00000000000")));
  EXPECT_TRUE(moved.handled);
  EXPECT_EQ(node("b00000000000")->getParent(), node("c00000000000"));
  // ... but never into its own subtree.
  auto loop = run(ops.dropItem(undo::DroppedItem{"g00000000000", "Group", ""}, node("c00000000000")));
  EXPECT_FALSE(loop.handled);
  EXPECT_EQ(node("g00000000000")->getParent(), graph_->root());
}

}  // namespace
}  // namespace q::engine::testing
