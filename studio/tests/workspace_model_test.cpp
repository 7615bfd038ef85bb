// The workspace without drawing: layout presets and their matching (also
// against the real dock's saved layouts), and the play, save, close,
// long-running-operation and link-jump state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "studio/layout_presets.hpp"
#include "studio/studio_context.hpp"
#include "studio/workspace_model.hpp"
#include "ui/dock/dock_manager.hpp"

namespace q::studio {
namespace {

TEST(LayoutHash, IsTheStringHashOverUtf16Units) {
  struct Case {
    const char* text;
    std::uint32_t hash;
  } cases[] = {
      {"", 2147483648u},                    // 0 + 2^31
      {"a", 2147483648u + 97},
      {"hello", 2147483648u + 99162322u},  // the classic 31-multiplier hash of "hello"
      {"\xC3\xA9", 2147483648u + 233},      // é: one unit
      // U+1F600: two surrogate units, 0xD83D * 31 + 0xDE00.
      {"\xF0\x9F\x98\x80", 2147483648u + 0xD83Du * 31 + 0xDE00u},
  };
  for (const Case& c : cases) EXPECT_EQ(stringHash(c.text), c.hash) << c.text;
  // A string whose 32-bit hash is the most negative value ends at 0.
  EXPECT_EQ(stringHash("polygenelubricants"), 0u);
}

TEST(LayoutText, KeepsTheDockKeyOrderAndWritesWholeNumbersWithoutFraction) {
  Json layout = Json::parse(R"({"panels":[{"position":"left","splitPercentage":25.0,"panel":{"panels":[],
      "widgets":[{"active":true,"name":"b"}]}},{"position":"top","splitPercentage":37.5,"panel":{"panels":[],
      "widgets":[]}}],"widgets":[{"active":false,"name":"a"}]})");
  EXPECT_EQ(layoutText(layout),
            R"({"widgets":[{"name":"a","active":false}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],)"
            R"("panels":[]},"splitPercentage":25,"position":"left"},{"panel":{"widgets":[],"panels":[]},)"
            R"("splitPercentage":37.5,"position":"top"}]})");
}

std::map<std::string, int> widgetCounts(const Json& layout) {
  std::map<std::string, int> counts;
  for (const auto& n : layoutWidgetNames(layout)) ++counts[n];
  return counts;
}

TEST(LayoutPresets, EveryPresetPlacesEveryWidgetOnceAndHelpOnlyWhenEnabled) {
  for (bool help : {false, true}) {
    SCOPED_TRACE(help ? "help dock" : "no help dock");
    auto presets = buildPresets(help);
    std::vector<std::string> names;
    for (const auto& p : presets) names.push_back(p.displayName);
    const std::vector<std::string> withHelp{"Default", "Coding", "Composition", "Maps", "Help", "Custom"};
    const std::vector<std::string> without{"Default", "Coding", "Composition", "Maps", "Custom"};
    EXPECT_EQ(names, help ? withHelp : without);
    for (const auto& p : presets) {
      if (p.name == "custom") {
        EXPECT_TRUE(p.layout.is_null());
        continue;
      }
      SCOPED_TRACE(p.name);
      auto counts = widgetCounts(p.layout);
      EXPECT_EQ(counts.size(), studioWidgetTable().size() - (help ? 0 : 1));
      for (const auto& def : studioWidgetTable()) {
        EXPECT_EQ(counts[def.name], (!help && std::string(def.name) == "help") ? 0 : 1) << def.name;
      }
      // The root holds the renderer, active.
      EXPECT_EQ(p.layout["widgets"], Json::parse(R"([{"name":"renderer","active":true}])"));
      EXPECT_EQ(p.hash, layoutHash(p.layout));
    }
  }
  // Help and Composition differ only in the right panel's active tab.
  auto presets = buildPresets(true);
  EXPECT_NE(presets[2].hash, presets[4].hash);
  EXPECT_EQ(presets[4].layout["panels"][0]["panel"]["widgets"][5], Json::parse(R"({"name":"help","active":true})"));
}

TEST(LayoutPresets, MatchingSelectsThePresetOrKeepsTheLayoutAsCustom) {
  PresetSelection sel(false);
  EXPECT_EQ(sel.active(), 0u);
  EXPECT_FALSE(sel.layoutFor(sel.customIndex()));  // no custom layout yet

  // The same layout read back from its saved text (doubles where ints were).
  Json coding = Json::parse(layoutText(sel.presets()[1].layout));
  coding["panels"][0]["splitPercentage"] = 35.0;
  EXPECT_EQ(sel.selectByState(coding), 1u);

  // A dragged splitter: Custom, which keeps that layout for its button.
  Json dragged = coding;
  dragged["panels"][0]["splitPercentage"] = 41.5;
  EXPECT_EQ(sel.selectByState(dragged), sel.customIndex());
  EXPECT_EQ(*sel.layoutFor(sel.customIndex()), dragged);
  EXPECT_EQ(sel.findByDisplayName("Maps"), 3u);
  EXPECT_FALSE(sel.findByDisplayName("Help"));
}

// The real dock restores each preset and saves it back with the same hash,
// so a saved preset layout keeps its button highlighted.
class DockPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& def : studioWidgetTable()) {
      if (std::string(def.name) == "help") continue;
      auto& w = dock.createWidget(def.name, def.title, [](const ui::dock::DockRect&) {}, std::string(def.name) == "renderer");
      if (!dock.root()) {
        dock.addWidget(w);
      } else {
        dock.addWidget(w, ui::dock::DockPosition::join, dock.root());
      }
    }
    dock.setRect({0, 0, 1600, 950});
  }
  ui::dock::DockContainer dock;
  PresetSelection sel{false};
};

TEST_F(DockPresets, EachPresetRoundTripsThroughTheDock) {
  for (std::size_t i = 0; i < sel.customIndex(); ++i) {
    SCOPED_TRACE(sel.presets()[i].name);
    dock.restoreState(sel.presets()[i].layout, sel.defaultPreset().layout);
    EXPECT_EQ(sel.selectByState(dock.saveState()), i);
  }
}

TEST_F(DockPresets, BrokenSavedLayoutsEndOnTheDefaultPreset) {
  const Json fallback = sel.defaultPreset().layout;
  // Naming an unknown widget: that entry is skipped, the rest is the preset.
  Json unknown = sel.presets()[3].layout;
  unknown["widgets"].push_back({{"name", "ghost"}, {"active", false}});
  dock.restoreState(unknown, fallback);
  EXPECT_EQ(sel.selectByState(dock.saveState()), 3u);
  // Missing a widget, or an entry without a name: the Default layout.
  for (Json broken : {withoutWidget(sel.presets()[1].layout, "log"),
                      Json::parse(R"({"widgets":[{"active":true}],"panels":[]})")}) {
    dock.restoreState(broken, fallback);
    EXPECT_EQ(sel.selectByState(dock.saveState()), 0u) << broken.dump();
  }
}

TEST(PlayControls, ButtonsFollowThePlayerEvents) {
  PlayControls p;
  EXPECT_TRUE(p.canPlay());
  EXPECT_FALSE(p.canPauseContinue());
  EXPECT_FALSE(p.canStop());
  EXPECT_FALSE(p.pauseContinueEvent());
  p.started();
  EXPECT_FALSE(p.canPlay());  // Play while playing does nothing
  EXPECT_EQ(p.pauseContinueEvent(), "player:pause");
  EXPECT_STREQ(p.pauseLabel(), "Pause");
  p.pausedEvent();
  EXPECT_EQ(p.pauseContinueEvent(), "player:resume");
  EXPECT_STREQ(p.pauseLabel(), "Continue");
  p.stopped();
  EXPECT_FALSE(p.paused);
  EXPECT_TRUE(p.canPlay());
}

TEST(SaveProgress, IndeterminateUntilTheFirstEventThenCounts) {
  SaveProgress s;
  s.progress("Ignored", 1, 2);  // nothing runs yet
  EXPECT_FALSE(s.dialogVisible());
  s.begin();
  EXPECT_TRUE(s.dialogVisible());
  EXPECT_TRUE(s.indeterminate());
  s.progress("Courtyard", 1, 3);
  EXPECT_EQ(s.barText(), "1 / 3");
  EXPECT_FLOAT_EQ(s.fraction(), 1.0f / 3);
  s.hide();  // hiding does not end the save
  EXPECT_FALSE(s.dialogVisible());
  EXPECT_TRUE(s.saving());
  s.end();
  s.begin();  // a new save shows again from the start
  EXPECT_TRUE(s.dialogVisible());
  EXPECT_TRUE(s.indeterminate());
}

TEST(LongRunningOps, UpdateAppendRemoveAndTexts) {
  LongRunningOps ops;
  ops.update("a", "Mesh", Json(40));
  EXPECT_EQ(ops.headline(), "Waiting for 1 item to load...");
  ops.update("b", "Texture", Json("soon"));  // not a number: 0
  ops.update("a", "Mesh", Json(75.4));
  ASSERT_EQ(ops.ops().size(), 2u);
  EXPECT_EQ(ops.headline(), "Waiting for 2 items to load...");
  EXPECT_EQ(LongRunningOps::line(ops.ops()[0]), "Mesh - 75% ");
  EXPECT_EQ(LongRunningOps::line(ops.ops()[1]), "Texture - 0% ");
  ops.finish("a");
  ops.finish("unknown");
  ASSERT_EQ(ops.ops().size(), 1u);
  EXPECT_EQ(ops.ops()[0].id, "b");
}

TEST(LinkJump, TypesLeadToTheirWidgetAndPreset) {
  struct Case {
    const char* type;
    const char* widget;
    const char* preset;
  } cases[] = {{"Script", "code", "Coding"},       {"Pixel Shader", "code", "Coding"},
               {"Vertex Shader", "code", "Coding"}, {"Composition", "composition", "Composition"},
               {"Material", "inspector", "Default"}, {"", "inspector", "Default"}};
  for (const Case& c : cases) {
    LinkJumpTarget t = linkJumpTarget(c.type);
    EXPECT_EQ(t.widget, c.widget) << c.type;
    EXPECT_EQ(t.preset, c.preset) << c.type;
  }
}

TEST(CloseFlow, AsksOnlyWithUnsavedChangesAndConfirmsOnce) {
  CloseFlow f;
  EXPECT_EQ(f.close(true), CloseFlow::Step::AskUser);
  EXPECT_TRUE(f.asking());
  f.cancel();
  EXPECT_FALSE(f.closing());
  EXPECT_EQ(f.close(false), CloseFlow::Step::CloseNow);
  EXPECT_TRUE(f.confirm());
  EXPECT_FALSE(f.confirm());
  EXPECT_EQ(f.close(true), CloseFlow::Step::AlreadyClosing);
}

}  // namespace
}  // namespace q::studio
