#include "studio/profiler_model.hpp"

#include <gtest/gtest.h>

namespace q::studio {
namespace {

Json task(const char* sub, const char* name, double start, double end, Json children = Json::array()) {
  return Json{{"subsystem", sub}, {"taskname", name}, {"startTime", start}, {"endTime", end},
              {"duration", end - start}, {"childTasks", std::move(children)}};
}

TEST(ProfilerModel, ModesAndPauseThrottleUpdates) {
  const Json rec = task("Main", "Total", 0, 10);
  struct Case {
    int mode;
    bool paused;
    std::vector<double> times;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {0, false, {0, 2000}, {false, false}},                 // Off
      {1, false, {0, 999, 1000}, {true, false, true}},       // 1fps, the default
      {4, false, {0, 50, 100, 150, 250}, {true, false, true, false, true}},  // 10fps
      {4, true, {0, 500}, {false, false}},                   // paused
  };
  for (const Case& c : cases) {
    ProfilerModel m;
    m.setMode(c.mode);
    m.setPaused(c.paused);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(m.offer(rec, Json::array(), c.times[i]), c.taken[i]) << "mode " << c.mode << " at " << c.times[i];
    }
  }
  ProfilerModel m;
  EXPECT_EQ(m.mode(), 1);
  m.setMode(99);  // out of range: the last mode
  EXPECT_EQ(m.mode(), 4);
}

TEST(ProfilerModel, BarsHaveGapsWidthsColoursAndTinyTasksAreLeftOut) {
  // Root 0..20: scripting 2..7, renderer 9..19 (with a physics child 10..15),
  // and a task too short to show.
  const Json rec = task("Main", "Total", 0, 20.06,
                        Json::array({task("scripting", "update", 2, 7),
                                     task("renderer", "draw", 9, 19, Json::array({task("physics", "step", 10, 15)})),
                                     task("composer", "tiny", 19, 19.004)}));
  const Json calls = Json::array({Json{{"name", "a"}, {"duration", 1.0}, {"count", 3}},
                                  Json{{"name", "b"}, {"duration", 4.0}, {"count", 1}}});
  ProfilerModel m;
  ASSERT_TRUE(m.offer(rec, calls, 0));
  EXPECT_EQ(m.totalText(), "20.0");
  const auto& b = m.bars();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].label, "Main:Total - 20.06 ms");
  EXPECT_EQ(b[1].label, "scripting:update - 5.00 ms");
  EXPECT_NEAR(b[1].widthPct, 5 / 20.06 * 100, 1e-9);
  EXPECT_NEAR(b[1].marginPct, 2 / 20.06 * 100, 1e-9);
  EXPECT_NEAR(b[2].marginPct, 2 / 20.06 * 100, 1e-9);  // 9 - 7
  EXPECT_EQ(b[2].rgb, 0x808000u);
  EXPECT_EQ(b[3].depth, 2);
  EXPECT_NEAR(b[3].widthPct, 50, 1e-9);
  EXPECT_NEAR(b[3].marginPct, 10, 1e-9);
  EXPECT_EQ(b[3].rgb, 0x004080u);
  ASSERT_EQ(m.calls().size(), 2u);
  EXPECT_EQ(m.calls()[0].name, "b");  // longest first

  // A malformed recording gives no bars, never a crash.
  ProfilerModel bad;
  EXPECT_TRUE(bad.offer(Json("nonsense"), Json(5), 0));
  EXPECT_TRUE(bad.bars().empty());
}

}  // namespace
}  // namespace q::studio
