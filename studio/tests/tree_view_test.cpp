// The scene tree drawn with ImGui and clicked through the probe: the
// expander opens a branch, clicks select by the tree rules, only the rows
// in view are drawn.
#include "studio/scene_tree_view.hpp"
#include "studio/tests/tree_fixture.hpp"
#include "ui/harness.hpp"
#include "ui/kit.hpp"

namespace q::studio::testing {
namespace {

class TreeViewTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_NE(addScene({"0:Group:Group A", "0.0:Box:Crate", "0.1:Group:Inner", "1:Box:Floor"}), nullptr);
    ui_.setView([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 600));
      ImGui::Begin("tree");
      {
        ui::PathScope scope("tree");
        TreeViewHooks hooks;
        hooks.selectionChanged = [this] { ++changes_; };
        view_.draw(model_, selection_, ImGui::GetContentRegionAvail(), hooks);
      }
      ImGui::End();
    });
    ui_.frames(2);
  }
  ui::UiHarness ui_{800, 600};
  SceneTreeView view_;
  TreeSelection selection_;
  int changes_ = 0;
};

TEST_F(TreeViewTest, TheExpanderOpensAndClicksSelect) {
  ASSERT_TRUE(ui_.find("tree/expand:Group A"));
  EXPECT_FALSE(ui_.find("tree/Crate"));
  ASSERT_TRUE(ui_.click("tree/expand:Group A"));
  ui_.frames(2);
  ASSERT_TRUE(ui_.find("tree/Crate")) << ui_.probe().dump();
  EXPECT_TRUE(selection_.empty()) << "opening selects nothing";
  ASSERT_TRUE(ui_.click("tree/Crate"));
  ui_.frames(2);
  ASSERT_EQ(selection_.ids().size(), 1u);
  EXPECT_EQ(selection_.ids().front(), idOf("Crate"));
  EXPECT_EQ(ui_.find("tree/Crate")->value, "selected");
  EXPECT_EQ(changes_, 1);
}

TEST_F(TreeViewTest, OnlyRowsInViewAreDrawn) {
  auto templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box");
  model::Block* floor = blockOf("Floor");
  for (int i = 0; i < 2000; ++i) repo().addBlockToParent(repo().createNewBlock(templ, floor, scene_), *floor);
  model_.setExpanded(rowOf("Floor"), true);
  ui_.frames(2);
  EXPECT_GT(model_.rows().size(), 2000u);
  EXPECT_LT(view_.rowsDrawn(), 60u);
}

}  // namespace
}  // namespace q::studio::testing
