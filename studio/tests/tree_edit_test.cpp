// What the scene tree does to the blocks: the clipboard format check, copy,
// cut and paste, clone and remove, against the real ItemRepo.
#include "platform/model/serialized_blocks.hpp"
#include "studio/scene_tree_edit.hpp"
#include "studio/tests/tree_fixture.hpp"

namespace q::studio::testing {
namespace {

TEST(ClipboardText, ForeignTextIsRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;  // null: accepted
  } cases[] = {
      {"hello", "Data must be a serialized block message. Format is wrong."},
      {"", "Data must be a serialized block message. Format is wrong."},
      {R"({"type": "somethingElse", "data": []})", "Data must be a serialized block message. Format is wrong."},
      {R"([1, 2])", "Data must be a serialized block message. Format is wrong."},
      {R"({"type": "serializedBlocks", "data": {}})", "The contained data is not an array."},
      {R"({"type": "serializedBlocks"})", "The contained data is not an array."},
      {R"({"type": "serializedBlocks", "data": []})", nullptr},
  };
  for (const auto& c : cases) {
    auto why = checkSerializedBlocks(c.text);
    if (c.reason) EXPECT_EQ(why.value_or("<accepted>"), c.reason) << c.text;
    else EXPECT_FALSE(why) << c.text << ": " << *why;
  }
}

class TreeEditTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_NE(addScene({"0:Group:Group A", "0.0:Box:Crate", "0.1:Group:Inner", "1:Box:Floor"}), nullptr);
    editor_ = std::make_unique<SceneTreeEditor>(repo(), clipboard_);
    editor_->setScene(scene_, field_);
    model_.setExpanded(rowOf("Group A"), true);
  }
  template <class T>
  T run(Task<T> t) {
    return loop_.runTask(std::move(t));
  }
  std::size_t blockCount() {
    std::size_t n = 0;
    model::forEachBlock(field_->blocks, [&](model::Block& b) { n += b.isEntry ? 0 : 1; });
    return n;
  }
  MemoryClipboard clipboard_;
  std::unique_ptr<SceneTreeEditor> editor_;
};

TEST_F(TreeEditTest, CopyAndPasteMakesFreshCopiesUnderTheTarget) {
  auto copied = editor_->copy({idOf("Group A")}, false);
  ASSERT_TRUE(copied.ok()) << copied.error;
  EXPECT_EQ(copied.message, "Copied to clipboard");
  EXPECT_FALSE(checkSerializedBlocks(clipboard_.text));
  const std::size_t before = blockCount();
  auto pasted = run(editor_->paste({idOf("Floor")}));
  ASSERT_TRUE(pasted.ok()) << pasted.error;
  ASSERT_EQ(pasted.select.size(), 1u);
  EXPECT_EQ(blockCount(), before + 3) << "the group with its two children";
  model::Block* floor = blockOf("Floor");
  ASSERT_EQ(floor->blocks.size(), 1u);
  EXPECT_EQ(floor->blocks[0]->id, pasted.select[0]);
  EXPECT_NE(pasted.select[0], idOf("Group A")) << "fresh ids";
  EXPECT_EQ(floor->blocks[0]->blocks.size(), 2u);
}

TEST_F(TreeEditTest, BadClipboardTextChangesNothing) {
  const std::size_t before = blockCount();
  clipboard_.text = "just some words";
  auto r = run(editor_->paste({idOf("Floor")}));
  EXPECT_EQ(r.error, "Data must be a serialized block message. Format is wrong.");
  clipboard_.text = "   ";
  EXPECT_FALSE(run(editor_->paste({idOf("Floor")})).ok());
  clipboard_.readable = false;
  auto unreadable = run(editor_->paste({idOf("Floor")}));
  EXPECT_FALSE(unreadable.ok()) << "the panel asks for the text instead";
  EXPECT_EQ(blockCount(), before);
}

TEST_F(TreeEditTest, CutPasteMovesButNeverIntoItself) {
  ASSERT_TRUE(editor_->copy({idOf("Group A")}, true).ok());
  const std::size_t before = blockCount();
  auto refused = run(editor_->paste({idOf("Inner")}));
  EXPECT_EQ(refused.error, "Cannot paste a node onto itself or its descendants.");
  EXPECT_EQ(blockCount(), before) << "nothing removed";
  auto moved = run(editor_->paste({idOf("Floor")}));
  ASSERT_TRUE(moved.ok()) << moved.error;
  EXPECT_EQ(blockCount(), before);
  EXPECT_EQ(model_.findBlock("n0xxxxxxxxxx"), nullptr) << "the cut group is gone from its place";
  EXPECT_EQ(blockOf("Floor")->blocks.size(), 1u);
}

TEST_F(TreeEditTest, CloneGoesRightAfterTheOriginal) {
  auto r = run(editor_->clone({idOf("Crate")}));
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.select.size(), 1u);
  model::Block* group = blockOf("Group A");
  ASSERT_EQ(group->blocks.size(), 3u);
  EXPECT_EQ(group->blocks[1]->id, r.select[0]);
  EXPECT_EQ(group->blocks[1]->type, "Box");
}

TEST_F(TreeEditTest, RemovingPassesTheSelectionOn) {
  struct Case {
    const char* remove;
    const char* next;  // null: nothing left to select
  } cases[] = {
      {"Crate", "Inner"},    // the next row
      {"Floor", "Inner"},    // the last row: the one before
  };
  for (const auto& c : cases) {
    auto r = editor_->remove({idOf(c.remove)}, model_.rows());
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.select.size(), 1u) << c.remove;
    EXPECT_EQ(r.select[0], idOf(c.next)) << c.remove;
  }
  // The root and sub-nodes cannot go.
  auto root = editor_->remove({std::string(model_.rows().front().id())}, model_.rows());
  EXPECT_FALSE(root.ok());
}

TEST_F(TreeEditTest, AddedChildrenGoUnderEachSelectedNode) {
  auto rows = model_.rows();
  std::vector<TreeRow> selected = {rows[rowOf("Inner")], rows[rowOf("Floor")]};
  auto r = editor_->addChild("Sphere", selected);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.select.size(), 2u);
  EXPECT_EQ(blockOf("Inner")->blocks.size(), 1u);
  EXPECT_EQ(blockOf("Floor")->blocks.back()->type, "Sphere");
  EXPECT_FALSE(editor_->addChild("NoSuchNode", selected).ok());
}

}  // namespace
}  // namespace q::studio::testing
