// The docking layout drawn with ImGui and driven by synthetic pointer input:
// tab clicks, a tab dragged onto another panel's lower third, a splitter
// dragged past its limit, and the full-screen toggle.
#include <gtest/gtest.h>

#include "ui/dock/dock_manager.hpp"
#include "ui/dock/dock_view.hpp"
#include "ui/harness.hpp"

using namespace q;
using namespace q::ui;
using namespace q::ui::dock;

namespace {

struct DockPage : ::testing::Test {
  UiHarness ui{1200, 800};
  DockContainer c;
  std::vector<std::string> layouts;
  DockPanel* right = nullptr;

  void SetUp() override {
    for (const char* n : {"a", "b", "c"})
      c.createWidget(n, std::string("Widget ") + n,
                     [n](const DockRect&) { text("content", std::string("Content ") + n); });
    c.onstatechange = [this](const Json& l) { layouts.push_back(layoutText(l)); };
    DockPanel& root = c.addWidget(*c.findWidget("a"));
    right = &c.addWidget(*c.findWidget("b"), DockPosition::right, &root, 50);
    c.addWidget(*c.findWidget("c"), DockPosition::join, right);
    // As the shell hosts pages: the dock inside a see-through page window
    // that never comes to the front.
    ui.setView([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##root", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
      draw(c, ImVec2(0, 0), ImVec2(1200, 800));
      ImGui::End();
    });
    ui.frames(3);
  }
  bool shows(std::string_view path) { return ui.find(path) != nullptr; }
};

}  // namespace

TEST_F(DockPage, ClickingATabShowsItsContent) {
  ASSERT_TRUE(shows("Dock/tab/b")) << ui.probe().dump();
  EXPECT_TRUE(shows("Dock/c/content"));
  EXPECT_FALSE(shows("Dock/b/content"));
  const auto before = layouts.size();
  ASSERT_TRUE(ui.click("Dock/tab/b"));
  ui.frames(2);
  EXPECT_TRUE(shows("Dock/b/content"));
  EXPECT_FALSE(shows("Dock/c/content"));
  EXPECT_EQ(ui.find("Dock/tab/b")->value, "active");
  EXPECT_EQ(layouts.size(), before + 1);  // one report for the switch
}

TEST_F(DockPage, DraggingATabOntoTheLowerThirdSplitsThatPanel) {
  const ProbeEntry* tab = ui.find("Dock/tab/c");
  ASSERT_NE(tab, nullptr);
  auto& in = ui.input();
  in.moveMouse(tab->rect.centerX(), tab->rect.centerY());
  in.idle();
  in.mouseDown();
  for (int i = 1; i <= 10; ++i) in.moveMouse(tab->rect.centerX() - 40.0f * float(i), tab->rect.centerY() + 70.0f * float(i));
  in.moveMouse(300, 700);  // lower third of the root panel (0..600 x 0..800)
  in.idle(2);
  ui.flush();
  EXPECT_TRUE(c.dragging());
  ASSERT_NE(c.activeHotspot(), nullptr);
  EXPECT_EQ(c.activeHotspot()->position, DockPosition::bottom);
  in.mouseUp();
  ui.flush();
  EXPECT_FALSE(c.dragging());
  EXPECT_EQ(
      layoutText(c.saveState()),
      R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"right"},{"panel":{"widgets":[{"name":"c","active":true}],"panels":[]},"splitPercentage":50,"position":"bottom"}]})");
  EXPECT_TRUE(shows("Dock/c/content"));
  EXPECT_TRUE(shows("Dock/b/content"));
}

TEST_F(DockPage, EscapeCancelsATabDrag) {
  const ProbeEntry* tab = ui.find("Dock/tab/c");
  auto& in = ui.input();
  in.moveMouse(tab->rect.centerX(), tab->rect.centerY());
  in.idle();
  in.mouseDown();
  in.moveMouse(300, 700);
  in.moveMouse(310, 700);
  ui.flush();
  ASSERT_TRUE(c.dragging());
  in.pressKey(ImGuiKey_Escape);
  ui.flush();
  in.mouseUp();
  ui.flush();
  EXPECT_FALSE(c.dragging());
  EXPECT_EQ(c.getRefPanel(*c.findWidget("c")), right);
}

TEST_F(DockPage, SplitterDragStopsAtItsLimit) {
  const ProbeEntry* s = ui.find("Dock/splitter/b");
  ASSERT_NE(s, nullptr) << ui.probe().dump();
  auto& in = ui.input();
  in.moveMouse(s->rect.centerX(), s->rect.centerY());
  in.idle();
  in.mouseDown();
  in.moveMouse(s->rect.centerX() - 100, s->rect.centerY());
  in.moveMouse(300, s->rect.centerY());
  in.idle();
  ui.flush();
  EXPECT_NEAR(c.root()->subPanels()[0].splitPercentage, 25, 0.5);
  in.moveMouse(1, s->rect.centerY());
  in.mouseUp();
  ui.flush();
  EXPECT_DOUBLE_EQ(c.root()->subPanels()[0].splitPercentage, 5);
  EXPECT_EQ(c.root()->rect().w, 60);
}

TEST_F(DockPage, FullScreenButtonTogglesThePanel) {
  ASSERT_TRUE(ui.click("Dock/fullscreen/b"));
  ui.frames(2);
  EXPECT_EQ(c.fullscreenPanel(), right);
  EXPECT_FALSE(shows("Dock/a/content"));
  EXPECT_TRUE(shows("Dock/c/content"));
  EXPECT_EQ(c.findWidget("c")->contentRect().w, 1200);
  EXPECT_EQ(ui.find("Dock/fullscreen/b")->value, "on");
  ASSERT_TRUE(ui.click("Dock/fullscreen/b"));
  ui.frames(2);
  EXPECT_EQ(c.fullscreenPanel(), nullptr);
  EXPECT_TRUE(shows("Dock/a/content"));
}

TEST(DockTabs, TabsThatDoNotFitShrinkAndTheRestGoIntoAMenu) {
  UiHarness ui{1200, 800};
  DockContainer c;
  std::vector<DockWidget*> ws;
  for (int i = 0; i < 12; ++i) {
    const std::string n = "w" + std::to_string(i);
    ws.push_back(&c.createWidget(n, "A long tab title " + std::to_string(i),
                                 [n](const DockRect&) { text("content", "Content " + n); }));
  }
  DockPanel& root = c.addWidget(*ws[0]);
  for (int i = 1; i < 12; ++i) c.addWidget(*ws[std::size_t(i)], DockPosition::join, &root);
  float width = 1200;
  ui.setView([&] { draw(c, ImVec2(0, 0), ImVec2(width, 800)); });
  ui.frames(3);
  // Wide enough once shrunk: every tab shows, none under 50 px.
  int shown = 0;
  for (auto* e : ui.probe().under("Dock/tab/")) {
    ++shown;
    EXPECT_GE(e->rect.w, 50);
  }
  EXPECT_EQ(shown, 12);
  EXPECT_EQ(ui.find("Dock/moreTabs/w0"), nullptr);

  width = 400;  // the rest go into the menu, and each stays reachable
  ui.frames(3);
  const ProbeEntry* more = ui.find("Dock/moreTabs/w0");
  ASSERT_NE(more, nullptr) << ui.probe().dump();
  EXPECT_EQ(more->value, std::to_string(12 - ui.probe().under("Dock/tab/").size()));
  ASSERT_TRUE(ui.click("Dock/moreTabs/w0"));
  ASSERT_TRUE(ui.runUntil([&] { return ui.find("Dock/moreTabs/w0/w11") != nullptr; }, 20)) << ui.probe().dump();
  ASSERT_TRUE(ui.click("Dock/moreTabs/w0/w11"));
  ui.frames(2);
  EXPECT_TRUE(ws[11]->isActive());
  EXPECT_NE(ui.find("Dock/w11/content"), nullptr);
}
