/*
 * Tests the timer helpers. VirtualClock moves time only when advance is called, so tests can set
 * exact due times and read the results. RealClock is checked once against the loop's real time.
 * Debounce and Throttle are driven by the virtual clock, and sleep resumes a coroutine through the
 * loop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/clock.hpp"
#include "core/event_loop.hpp"

using namespace q;

namespace {
Task<void> sleepThenSet(Clock& clock, double ms, bool& flag) {
  co_await clock.sleep(ms);
  flag = true;
}
}  // namespace

TEST(VirtualClock, RunsTimersInDueOrderAndSkipsCleared) {
  VirtualClock clock;
  std::vector<int> fired;
  // Timers are due at 30, 10, 20 and 10 ms, and the 20 ms one is cleared. Advancing to 15 runs
  // both 10 ms timers in the order they were set, and advancing to 30 runs the last one.
  clock.setTimeout(30, [&] { fired.push_back(30); });
  clock.setTimeout(10, [&] { fired.push_back(10); });
  auto cleared = clock.setTimeout(20, [&] { fired.push_back(20); });
  clock.setTimeout(10, [&] { fired.push_back(11); });
  clock.clearTimeout(cleared);
  clock.advance(15);
  EXPECT_EQ(fired, (std::vector<int>{10, 11}));
  clock.advance(15);
  EXPECT_EQ(fired, (std::vector<int>{10, 11, 30}));
  EXPECT_DOUBLE_EQ(clock.nowMs(), 30);
}

TEST(VirtualClock, IntervalRepeatsUntilClearedFromInside) {
  VirtualClock clock;
  int ticks = 0;
  TimerId id = 0;
  // id is assigned before the callback can ever run, since virtual timers fire only inside
  // advance. Clearing on the third tick stops the interval at 3 ticks instead of 10.
  id = clock.setInterval(100, [&] {
    if (++ticks == 3) clock.clearInterval(id);
  });
  clock.advance(1000);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Debounce, FiresOnceAfterTheLastTrigger) {
  VirtualClock clock;
  int calls = 0;
  // With a 200 ms wait, the trigger at 150 pushes the call from 200 to 350. So nothing has run at
  // 300, and one call has run at 350. flush then runs the pending call at once and leaves none for
  // later.
  Debounce d(clock, 200, [&] { ++calls; });
  d.trigger();
  clock.advance(150);
  d.trigger();
  clock.advance(150);
  EXPECT_EQ(calls, 0);
  clock.advance(50);
  EXPECT_EQ(calls, 1);
  d.trigger();
  d.flush();
  EXPECT_EQ(calls, 2);
  clock.advance(500);
  EXPECT_EQ(calls, 2);
}

TEST(Throttle, LeadingCallThenOneTrailingCallPerWindow) {
  VirtualClock clock;
  int calls = 0;
  // The first trigger runs at once. Triggers inside the 100 ms window collapse into one call at
  // the window's end, and a trigger after a quiet window leads again.
  Throttle t(clock, 100, [&] { ++calls; });
  t.trigger();
  EXPECT_EQ(calls, 1);
  t.trigger();
  t.trigger();
  EXPECT_EQ(calls, 1);
  clock.advance(100);
  EXPECT_EQ(calls, 2);
  clock.advance(100);
  EXPECT_EQ(calls, 2);  // nothing came in the trailing window
  t.trigger();
  EXPECT_EQ(calls, 3);
}

TEST(Clock, SleepResumesAfterVirtualTimePasses) {
  EventLoop loop;
  VirtualClock clock;
  bool woke = false;
  loop.spawn(sleepThenSet(clock, 500, woke));
  // The first poll starts the sleep. Each advance only makes the timer due, and the following poll
  // lets the woken task resume, so 499 ms is not enough and 500 is.
  loop.poll();
  clock.advance(499);
  loop.poll();
  EXPECT_FALSE(woke);
  clock.advance(1);
  loop.poll();
  EXPECT_TRUE(woke);
}

TEST(RealClock, TimeoutFiresOnTheLoop) {
  EventLoop loop;
  RealClock clock(loop.executor());
  bool fired = false, cancelled = false;
  clock.setTimeout(5, [&] { fired = true; });
  auto id = clock.setTimeout(5, [&] { cancelled = true; });
  clock.clearTimeout(id);
  // 100 ms of real loop time is far longer than the 5 ms timeouts.
  loop.runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(fired);
  EXPECT_FALSE(cancelled);
}
