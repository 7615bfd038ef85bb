// The docking layout manager as logic: layout arithmetic, misuse messages,
// splitter clamping, drops on every hotspot, merges, layout reports, the
// save/restore round trip and the fallbacks of a bad layout.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "ui/dock/dock_manager.hpp"

using namespace q;
using namespace q::ui::dock;

namespace {

// A container of 1000 x 800 with widgets a..e, none placed yet.
struct Dock {
  DockContainer c;
  std::vector<std::string> logs;
  int reports = 0;
  Dock() {
    c.log = [this](const std::string& s) { logs.push_back(s); };
    c.onstatechange = [this](const Json&) { ++reports; };
    for (const char* n : {"a", "b", "c", "d", "e"}) c.createWidget(n, std::string("Title ") + n, [](const DockRect&) {});
    c.setRect({0, 0, 1000, 800});
  }
  DockWidget& w(std::string_view n) { return *c.findWidget(n); }
  std::string text() { return layoutText(c.saveState()); }
  // Drags widget `n` to the middle of the hotspot of `panel` on `pos`.
  void drop(std::string_view n, DockPanel& panel, DockPosition pos) {
    c.startDragging(w(n));
    for (const Hotspot& h : c.hotspots())
      if (h.panel == &panel && h.position == pos) {
        float x = h.rect.x + h.rect.w / 2, y = h.rect.y + h.rect.h / 2;
        if (pos == DockPosition::join) y = h.rect.y + 5;  // the tab strip: only `join` is there
        c.dragOver(x, y);
        ASSERT_NE(c.activeHotspot(), nullptr);
        ASSERT_EQ(c.activeHotspot()->position, pos);
        c.stopDragging();
        return;
      }
    FAIL() << "no hotspot";
  }
};

Json layoutOf(std::string_view text) { return *parseJson(text); }

}  // namespace

TEST(DockLayout, EachSideSplitsByItsShare) {
  struct Case {
    DockPosition pos;
    double pct;
    DockRect sub, splitter, rest;
  };
  // left/top: the percentage is the new panel's share; right/bottom: the share the splitting panel keeps.
  const Case cases[] = {
      {DockPosition::left, 25, {0, 0, 246, 800}, {246, 0, 4, 800}, {250, 0, 750, 800}},
      {DockPosition::right, 75, {754, 0, 246, 800}, {750, 0, 4, 800}, {0, 0, 750, 800}},
      {DockPosition::top, 25, {0, 0, 1000, 196}, {0, 196, 1000, 4}, {0, 200, 1000, 600}},
      {DockPosition::bottom, 75, {0, 604, 1000, 196}, {0, 600, 1000, 4}, {0, 0, 1000, 600}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(positionName(k.pos));
    Dock d;
    DockPanel& root = d.c.addWidget(d.w("a"));
    DockPanel& sub = d.c.addWidget(d.w("b"), k.pos, &root, k.pct);
    EXPECT_EQ(sub.rect(), k.sub);
    EXPECT_EQ(root.subPanels()[0].splitter, k.splitter);
    EXPECT_EQ(root.rect(), k.rest);
    // The widget reports its content below the 28 px tab strip.
    EXPECT_EQ(d.w("b").contentRect(), (DockRect{k.sub.x, k.sub.y + 28, k.sub.w, k.sub.h - 28}));
  }
}

TEST(DockLayout, MisuseRaisesItsMessage) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const DockError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { d.c.addWidget(d.w("b"), DockPosition::join, static_cast<DockPanel*>(nullptr)); }),
            kNoJoinRef);
  EXPECT_EQ(message([&] { d.c.addWidget(d.w("b"), DockPosition::left, static_cast<DockPanel*>(nullptr)); }),
            kNoSplitRef);
  EXPECT_EQ(message([&] { d.c.addWidget(d.w("b"), DockPosition::left, d.w("c")); }),
            "Reference panel not found for widget: Title c");
  EXPECT_EQ(message([&] { root.removeWidget(d.w("c")); }), kNotInPanel);
  EXPECT_EQ(message([&] { root.remove(); }), kPanelHasWidgets);
  EXPECT_EQ(message([&] { d.c.createWidget("x", "X", nullptr); }), kNoElement);
  EXPECT_EQ(message([&] { DockPanel p(nullptr); }), kNoContainer);
  // Nothing of the failed calls stuck.
  EXPECT_EQ(d.text(), R"({"widgets":[{"name":"a","active":true}],"panels":[]})");
}

TEST(DockLayout, SplitterDragIsClampedToFiveAndNinetyFive) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  d.c.addWidget(d.w("b"), DockPosition::left, &root, 25);
  d.c.addWidget(d.w("c"), DockPosition::bottom, &root, 60);
  auto splitters = d.c.splitters();
  ASSERT_EQ(splitters.size(), 2u);
  EXPECT_TRUE(splitters[0].vertical);
  EXPECT_FALSE(splitters[1].vertical);
  struct Case {
    std::size_t which;
    float x, y;
    double expect;
  } cases[] = {{0, -300, 0, 5}, {0, 5000, 0, 95}, {0, 400, 0, 40}, {1, 0, -10, 5}, {1, 0, 9999, 95}, {1, 0, 200, 25}};
  for (const Case& k : cases) {
    d.c.dragSplitter(d.c.splitters()[k.which], k.x, k.y);
    EXPECT_NEAR(root.subPanels()[k.which].splitPercentage, k.expect, 1e-4) << k.which << " " << k.x << " " << k.y;
  }
}

TEST(DockDrop, EveryHotspotPlacesTheTab) {
  struct Case {
    DockPosition pos;
    const char* layout;
  };
  // b is dragged from the root's tabs onto panel c (split to the right of the root).
  const Case cases[] = {
      {DockPosition::join,
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":false},{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"right"}]})"},
      {DockPosition::bottom,
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"bottom"}]},"splitPercentage":50,"position":"right"}]})"},
      {DockPosition::top,
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"top"}]},"splitPercentage":50,"position":"right"}]})"},
      {DockPosition::left,
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"left"}]},"splitPercentage":50,"position":"right"}]})"},
      {DockPosition::right,
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"right"}]},"splitPercentage":50,"position":"right"}]})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(positionName(k.pos));
    Dock d;
    DockPanel& root = d.c.addWidget(d.w("a"));
    d.c.addWidget(d.w("b"), DockPosition::join, &root);
    DockPanel& c = d.c.addWidget(d.w("c"), DockPosition::right, &root, 50);
    d.drop("b", c, k.pos);
    EXPECT_EQ(d.text(), k.layout);
    EXPECT_FALSE(d.c.dragging());
  }
}

TEST(DockDrop, LowerThirdSplitsIntoTheLowerHalf) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  DockPanel& b = d.c.addWidget(d.w("b"), DockPosition::right, &root, 50);
  d.c.addWidget(d.w("c"), DockPosition::join, &b);
  d.drop("c", root, DockPosition::bottom);
  DockPanel* placed = d.c.getRefPanel(d.w("c"));
  ASSERT_NE(placed, nullptr);
  // The root's remaining area is 500 x 800: the new panel takes its lower half.
  EXPECT_EQ(placed->rect(), (DockRect{0, 404, 500, 396}));
  EXPECT_EQ(root.rect(), (DockRect{0, 0, 500, 400}));
}

TEST(DockDrop, PointerOutsideEveryHotspotOrCancelLeavesTheLayout) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  d.c.addWidget(d.w("b"), DockPosition::right, &root, 50);
  const std::string before = d.text();
  d.c.startDragging(d.w("b"));
  d.c.dragOver(-50, -50);
  EXPECT_EQ(d.c.activeHotspot(), nullptr);
  d.c.stopDragging();
  EXPECT_EQ(d.text(), before);
  d.c.startDragging(d.w("b"));
  d.c.dragOver(100, 700);
  ASSERT_NE(d.c.activeHotspot(), nullptr);
  d.c.cancelDragging();
  EXPECT_EQ(d.text(), before);
}

TEST(DockDrop, OnlyTabOntoItsOwnPanelChangesNothing) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  DockPanel& b = d.c.addWidget(d.w("b"), DockPosition::right, &root, 50);
  const std::string before = d.text();
  for (auto pos : {DockPosition::bottom, DockPosition::join, DockPosition::left}) {
    d.drop("b", b, pos);
    EXPECT_EQ(d.text(), before) << positionName(pos);
  }
}

TEST(DockDrop, DraggingTheLastTabOutMergesTheLastSubPanel) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  DockPanel& b = d.c.addWidget(d.w("b"), DockPosition::right, &root, 70);
  d.c.addWidget(d.w("c"), DockPosition::top, &b, 30);
  DockPanel& dd = d.c.addWidget(d.w("d"), DockPosition::bottom, &b, 60);
  d.c.addWidget(d.w("e"), DockPosition::left, &dd, 50);
  // b leaves its panel: the last sub-panel (d, with e under it) merges into b's panel.
  d.drop("b", root, DockPosition::join);
  EXPECT_EQ(
      d.text(),
      R"({"widgets":[{"name":"a","active":false},{"name":"b","active":true}],"panels":[{"panel":{"widgets":[{"name":"d","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[]},"splitPercentage":30,"position":"top"},{"panel":{"widgets":[{"name":"e","active":true}],"panels":[]},"splitPercentage":50,"position":"left"}]},"splitPercentage":70,"position":"right"}]})");
}

TEST(DockDrop, DropOnTheSubPanelThatMergesIntoTheSource) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  DockPanel& b = d.c.addWidget(d.w("b"), DockPosition::right, &root, 50);
  DockPanel& c = d.c.addWidget(d.w("c"), DockPosition::bottom, &b, 50);
  // Taking b out merges c into b's panel; the tab then lands beside c's widgets, not nowhere.
  d.drop("b", c, DockPosition::left);
  EXPECT_NE(d.c.getRefPanel(d.w("b")), nullptr);
  EXPECT_NE(d.c.getRefPanel(d.w("c")), nullptr);
  EXPECT_EQ(
      d.text(),
      R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"left"}]},"splitPercentage":50,"position":"right"}]})");
}

TEST(DockState, ReportsEachChangedArrangementOnce) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  d.c.addWidget(d.w("b"), DockPosition::join, &root);
  const int base = d.reports;
  d.c.update();
  d.c.update();
  d.c.saveState();
  EXPECT_EQ(d.reports, base);
  d.w("a").activate();  // a tab switch
  EXPECT_EQ(d.reports, base + 1);
  d.w("a").activate();
  EXPECT_EQ(d.reports, base + 1);
  d.c.setRect({0, 0, 500, 500});  // a resize changes no layout text
  EXPECT_EQ(d.reports, base + 1);
}

namespace {
// The studio's default arrangement, as saved by a script runtime.
constexpr const char* kDefault =
    R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[{"panel":{"widgets":[{"name":"c","active":true}],"panels":[]},"splitPercentage":40,"position":"bottom"}]},"splitPercentage":75,"position":"right"},{"panel":{"widgets":[{"name":"d","active":false},{"name":"e","active":true}],"panels":[]},"splitPercentage":33.333333333333336,"position":"left"}]})";
}  // namespace

TEST(DockState, SaveRestoreRoundTripIsByteIdentical) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  for (const char* n : {"b", "c", "d", "e"}) d.c.addWidget(d.w(n), DockPosition::join, &root);
  EXPECT_TRUE(d.c.restoreState(layoutOf(kDefault), layoutOf(kDefault)));
  EXPECT_EQ(d.text(), kDefault);
  EXPECT_EQ(d.c.stateStr(), kDefault);
  EXPECT_TRUE(d.logs.empty());
  // The layout as nlohmann would write it has "75.0"; the canonical text does not.
  EXPECT_EQ(layoutText(layoutOf(kDefault)), kDefault);
  Json doubles = layoutOf(kDefault);
  doubles["panels"][0]["splitPercentage"] = 75.0;
  EXPECT_EQ(layoutText(doubles), kDefault);
  // The original arrangement was remembered the first time.
  EXPECT_EQ(layoutText(d.c.originalState()).substr(0, 40), R"({"widgets":[{"name":"a","active":false},)");
}

TEST(DockState, BadLayoutsFallBackWithEveryWidgetPlaced) {
  const std::string fallback =
      R"({"widgets":[{"name":"a","active":true},{"name":"b","active":false},{"name":"c","active":false},{"name":"d","active":false},{"name":"e","active":false}],"panels":[]})";
  struct Case {
    const char* what;
    std::string layout;
    bool fallsBack;
    bool resetLogged;
    std::string result;  // expected text when it does not fall back
  };
  const std::string allButUnknown =
      R"({"widgets":[{"name":"a","active":true},{"name":"zzz","active":true},{"name":"b","active":false},{"name":"c","active":false},{"name":"d","active":false},{"name":"e","active":false}],"panels":[]})";
  const Case cases[] = {
      {"unknown name is skipped", allButUnknown, false, false, fallback},
      {"a widget left out", R"({"widgets":[{"name":"a","active":true}],"panels":[]})", true, true, ""},
      {"entry without a name",
       R"({"widgets":[{"active":true}],"panels":[]})", true, false, ""},
      {"panels not a list", R"({"widgets":[{"name":"a","active":true}],"panels":7})", true, false, ""},
      {"bad side",
       R"({"widgets":[{"name":"a","active":true}],"panels":[{"panel":{"widgets":[{"name":"b","active":true}],"panels":[]},"splitPercentage":50,"position":"middle"}]})",
       true, false, ""},
      // c's node names no existing widget: it is dropped with its own sub-panel (d, e), whose widgets force the fallback.
      {"dropped sub-panel",
       R"({"widgets":[{"name":"a","active":true},{"name":"b","active":false}],"panels":[{"panel":{"widgets":[{"name":"gone","active":true}],"panels":[{"panel":{"widgets":[{"name":"d","active":true},{"name":"e","active":false}],"panels":[]},"splitPercentage":50,"position":"left"}]},"splitPercentage":50,"position":"right"}]})",
       true, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Dock d;
    DockPanel& root = d.c.addWidget(d.w("e"));
    for (const char* n : {"d", "c", "b", "a"}) d.c.addWidget(d.w(n), DockPosition::left, &root, 20);
    const bool usedGiven = d.c.restoreState(layoutOf(k.layout), layoutOf(fallback));
    EXPECT_EQ(usedGiven, !k.fallsBack);
    EXPECT_EQ(d.text(), k.fallsBack ? fallback : k.result);
    const bool logged = std::find(d.logs.begin(), d.logs.end(), kResetMessage) != d.logs.end();
    EXPECT_EQ(logged, k.resetLogged);
  }
}

TEST(DockState, MissingPartsDoNothingAndABrokenFallbackKeepsEveryWidget) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  d.c.addWidget(d.w("b"), DockPosition::left, &root, 30);
  const std::string before = d.text();
  for (const char* t : {"null", "{}", R"({"widgets":[]})", "[1,2]"}) {
    d.c.restoreState(layoutOf(t), layoutOf(t));
    EXPECT_EQ(d.text(), before) << t;
  }
  // Both broken: no widget is lost.
  const Json broken = layoutOf(R"({"widgets":[{"nome":"a"}],"panels":[]})");
  d.c.restoreState(broken, broken);
  EXPECT_NE(d.c.getRefPanel(d.w("a")), nullptr);
  EXPECT_NE(d.c.getRefPanel(d.w("b")), nullptr);
}

TEST(DockFullscreen, HidesTheRestAndComesBack) {
  Dock d;
  DockPanel& root = d.c.addWidget(d.w("a"));
  DockPanel& b = d.c.addWidget(d.w("b"), DockPosition::right, &root, 50);
  DockPanel& c = d.c.addWidget(d.w("c"), DockPosition::bottom, &b, 50);
  const DockRect cBefore = c.rect();
  d.c.startFullscreen(c);
  EXPECT_TRUE(c.isFullscreen());
  EXPECT_EQ(d.c.fullscreenPanel(), &c);
  EXPECT_EQ(c.rect(), d.c.rect());
  EXPECT_TRUE(d.c.splitters().empty());
  EXPECT_FALSE(root.isHidden());  // contains c
  EXPECT_FALSE(b.isHidden());
  d.c.endFullscreen();
  EXPECT_EQ(d.c.fullscreenPanel(), nullptr);
  EXPECT_EQ(c.rect(), cBefore);
  EXPECT_EQ(d.c.splitters().size(), 2u);
  // A sibling that neither is nor contains the target hides.
  d.c.startFullscreen(b);
  EXPECT_TRUE(c.isHidden());
  EXPECT_EQ(d.w("c").contentRect(), DockRect{});
  d.c.startDragging(d.w("a"));
  d.c.restoreState(d.c.saveState(), d.c.saveState());  // a restore leaves full screen and ends a drag
  EXPECT_EQ(d.c.fullscreenPanel(), nullptr);
  EXPECT_FALSE(d.c.dragging());
  EXPECT_TRUE(d.c.hotspots().empty());
}

TEST(DockWidgetReports, ResizeCallbackHearsEachNewRectangleOnce) {
  Dock d;
  std::vector<DockRect> heard;
  d.w("a").onResize = [&](float x, float y, float w, float h) { heard.push_back({x, y, w, h}); };
  DockPanel& root = d.c.addWidget(d.w("a"));
  d.c.addWidget(d.w("b"), DockPosition::left, &root, 20);
  d.c.update();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), (DockRect{200, 28, 800, 772}));
  const auto count = heard.size();
  d.c.update();
  EXPECT_EQ(heard.size(), count);
  d.c.addWidget(d.w("c"), DockPosition::join, &root);  // another tab hides a
  EXPECT_EQ(heard.back(), DockRect{});
}

TEST(DockHash, IsTheStringHashOverUtf16Units) {
  struct Case {
    const char* text;
    std::uint32_t hash;
  } cases[] = {
      {"", 0x80000000u},
      {"a", 97u + 0x80000000u},
      {"ab", 97u * 31 + 98 + 0x80000000u},
      {"\xC3\xA9", 0xE9u + 0x80000000u},                                  // one unit
      {"\xF0\x9F\x98\x80", (0xD83Du * 31 + 0xDE00u) + 0x80000000u},       // a surrogate pair
  };
  for (const Case& k : cases) EXPECT_EQ(layoutHash(k.text), k.hash) << k.text;
  // Wraps at 32 bits like the script runtime's |0.
  std::uint32_t h = 0;
  for (char ch : std::string(kDefault)) h = h * 31u + static_cast<unsigned char>(ch);
  EXPECT_EQ(layoutHash(kDefault), h + 0x80000000u);
}
