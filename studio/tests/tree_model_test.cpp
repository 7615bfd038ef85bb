// The scene tree's rows: only open branches listed, branches re-listed on
// the repo's block events, search, and the selection rules.
#include "studio/tests/tree_fixture.hpp"

namespace q::studio::testing {
namespace {

using Lines = std::vector<std::string>;

class TreeModelTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_NE(addScene({"0:Group:Group A", "0.0:Box:Crate", "0.1:Group:Inner", "0.1.0:Sphere:Ball", "1:Box:Floor"}),
                       nullptr);
    root_ = labelOf(model_.rows().front()).title;
  }
  Lines with(Lines rest) {
    rest.insert(rest.begin(), "-" + root_);
    return rest;
  }
  std::string root_;
};

TEST_F(TreeModelTest, OnlyOpenBranchesAreRowsAndBranchesKeepTheirState) {
  EXPECT_EQ(shown(), with({"  +Group A", "   Floor"}));
  model_.setExpanded(rowOf("Group A"), true);
  EXPECT_EQ(shown(), with({"  -Group A", "     Crate", "    +Inner", "   Floor"}));
  model_.setExpanded(rowOf("Inner"), true);
  model_.setExpanded(rowOf("Group A"), false);
  EXPECT_EQ(shown(), with({"  +Group A", "   Floor"}));
  // Opened again: listed from the blocks, Inner still open.
  model_.setExpanded(rowOf("Group A"), true);
  EXPECT_EQ(shown(), with({"  -Group A", "     Crate", "    -Inner", "       Ball", "   Floor"}));
  EXPECT_EQ(model_.fullRebuilds(), 1u) << "expanding re-lists the branch only";
  // The state is the table the studio stores per scene.
  SceneTreeModel again;
  again.setRoots(&field_->blocks);
  again.setExpandTable(model_.expandTable());
  EXPECT_EQ(again.rows().size(), model_.rows().size());
}

TEST_F(TreeModelTest, BlockEventsReListOnlyTheirBranch) {
  auto templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Box");
  ASSERT_TRUE(templ);
  // Under a closed parent: no row, but the parent now shows an expander.
  model::Block* floor = blockOf("Floor");
  auto b = repo().createNewBlock(templ, floor, scene_);
  repo().addBlockToParent(std::move(b), *floor);
  EXPECT_EQ(shown(), with({"  +Group A", "  +Floor"}));
  // Under an open parent, at its place.
  model_.setExpanded(rowOf("Group A"), true);
  model::Block* group = blockOf("Group A");
  auto c = repo().createNewBlock(templ, group, scene_);
  model::Block* added = repo().addBlockToParent(std::move(c), *group, 1);
  repo().setFieldValue(*added->findField("Name"), "Lid");
  EXPECT_EQ(shown(), with({"  -Group A", "     Crate", "     Lid", "    +Inner", "  +Floor"}));
  // Moved to the root, then deleted.
  repo().moveBlock(*added, *field_->blocks.front(), 0);
  EXPECT_EQ(shown(), with({"   Lid", "  -Group A", "     Crate", "    +Inner", "  +Floor"}));
  repo().removeBlock(*blockOf("Crate"));
  EXPECT_EQ(shown(), with({"   Lid", "  -Group A", "    +Inner", "  +Floor"}));
  EXPECT_EQ(model_.fullRebuilds(), 1u);
}

TEST_F(TreeModelTest, SearchShowsMatchesWithTheirAncestorsOpen) {
  struct Case {
    const char* text;
    Lines rows;
  } cases[] = {
      {"sphere", {"  -Group A", "    -Inner", "       Ball"}},      // by type
      {"CRATE", {"  -Group A", "     Crate"}},                      // by name, any case
      {"box", {"  -Group A", "     Crate", "   Floor"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    model_.setSearch(c.text);
    Lines expected = c.rows;
    if (!expected.empty()) expected = with(expected);
    EXPECT_EQ(shown(), expected) << c.text;
  }
  // Clearing restores the tree with its own open state.
  model_.setSearch("  ");
  EXPECT_EQ(shown(), with({"  +Group A", "   Floor"}));
}

TEST_F(TreeModelTest, ClicksFollowTheTreeRules) {
  model_.setExpanded(rowOf("Group A"), true);  // root, Group A, Crate, Inner, Floor
  TreeSelection sel;
  struct Step {
    const char* click;
    bool shift, ctrl;
    std::vector<const char*> expected;
  } steps[] = {
      {"Crate", false, false, {"Crate"}},
      {"Floor", true, false, {"Crate", "Inner", "Floor"}},  // range from the anchor
      {"Group A", true, false, {"Group A", "Crate"}},       // the anchor stays Crate
      {"Floor", false, true, {"Group A", "Crate", "Floor"}},
      {"Crate", false, true, {"Group A", "Floor"}},         // toggled off; the anchor moves
      {"Inner", false, false, {"Inner"}},
  };
  for (const auto& s : steps) {
    sel.click(model_.rows(), rowOf(s.click), s.shift, s.ctrl);
    std::vector<std::string> want;
    for (auto t : s.expected) want.push_back(idOf(t));
    std::sort(want.begin(), want.end());
    auto got = sel.ids();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << s.click;
  }
}

TEST_F(TreeModelTest, ArrowKeysMoveOpenAndClose) {
  TreeSelection sel;
  using N = TreeSelection::Nav;
  EXPECT_TRUE(sel.navigate(model_, N::Down));  // nothing selected: the first row
  EXPECT_EQ(sel.ids().front(), std::string(model_.rows().front().id()));
  EXPECT_FALSE(sel.navigate(model_, N::Up)) << "nothing above the first row";
  sel.navigate(model_, N::Down);
  EXPECT_EQ(sel.ids().front(), idOf("Group A"));
  sel.navigate(model_, N::Expand);
  EXPECT_EQ(shown(), with({"  -Group A", "     Crate", "    +Inner", "   Floor"}));
  sel.navigate(model_, N::Down);
  EXPECT_EQ(sel.ids().front(), idOf("Crate"));
  sel.navigate(model_, N::Collapse);  // a leaf: its parent gets selected
  EXPECT_EQ(sel.ids().front(), idOf("Group A"));
  sel.navigate(model_, N::Collapse);  // open: it closes
  EXPECT_EQ(shown(), with({"  +Group A", "   Floor"}));
  sel.navigate(model_, N::Down);
  EXPECT_FALSE(sel.navigate(model_, N::Down)) << "nothing below the last row";
  EXPECT_EQ(sel.ids().front(), idOf("Floor"));
}

TEST_F(TreeModelTest, SelectionFromTheViewOpensTheWayToTheNode) {
  model_.expandAncestorsOf("n010xxxxxxxx");  // Ball, inside Group A > Inner
  EXPECT_EQ(shown(), with({"  -Group A", "     Crate", "    -Inner", "       Ball", "   Floor"}));
}

}  // namespace
}  // namespace q::studio::testing
