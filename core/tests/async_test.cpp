/*
 * Tests Pending, a value that settles once and can be awaited by any number of tasks, and
 * AsyncMutex, a lock for coroutines. Tasks are spawned on an EventLoop, and poll() runs them until
 * each one blocks, so a test can settle or release something between polls and then check the
 * order in which work resumed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/event_loop.hpp"
#include "core/pending.hpp"

using namespace q;

// Coroutines take their state as parameters: a capturing lambda coroutine
// dies with its closure at the end of the full expression.
namespace {
// Records index and value together, so one vector shows both the resume order and the delivered
// value.
Task<void> awaitAndRecord(Pending<int> p, std::vector<std::string>& order, int i) {
  int v = co_await p.wait();
  order.push_back(std::to_string(i) + ":" + std::to_string(v));
}
// The guard g lives until the coroutine returns, so the mutex stays held until gate resolves and
// the other lockers stay queued.
Task<void> holdLock(AsyncMutex& m, Pending<void> gate, std::vector<int>& order, int tag) {
  auto g = co_await m.lock();
  co_await gate.wait();
  order.push_back(tag);
}
Task<void> lockAndRecord(AsyncMutex& m, std::vector<int>& order, int tag) {
  auto g = co_await m.lock();
  order.push_back(tag);
}
// The guard tests false when a newer lockLatest waiter has superseded this one; such a task
// records its tag as skipped.
Task<void> lockLatestAndRecord(AsyncMutex& m, std::vector<int>& ran, std::vector<int>& skipped, int tag) {
  auto g = co_await m.lockLatest();
  (g ? ran : skipped).push_back(tag);
}
}  // namespace

TEST(Pending, AwaitersResumeInOrderWithTheValue) {
  EventLoop loop;
  Pending<int> p;
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) loop.spawn(awaitAndRecord(p, order, i));
  // The first poll only runs each task up to its wait, so nothing is recorded yet.
  loop.poll();
  EXPECT_TRUE(order.empty());
  p.resolve(7);
  p.resolve(8);  // second settle is ignored
  loop.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"0:7", "1:7", "2:7"}));
  // A late awaiter gets the settled value.
  EXPECT_EQ(loop.runTask(p.wait()), 7);
}

TEST(Pending, FailureIsRethrownToEveryAwaiter) {
  EventLoop loop;
  Pending<void> p;
  p.reject(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(loop.runTask(p.wait()), std::runtime_error);
  EXPECT_THROW(p.get(), std::runtime_error);
  EXPECT_TRUE(p.failed());
}

TEST(Pending, ContinuationsRunInSettlementOrder) {
  EventLoop loop;
  Pending<void> a, b;
  std::vector<char> order;
  a.then(loop.executor(), [&](const auto&) { order.push_back('a'); });
  b.then(loop.executor(), [&](const auto&) { order.push_back('b'); });
  b.resolve();
  a.resolve();
  loop.poll();
  EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));
}

TEST(Pending, WhenAllFailsWithTheFirstFailure) {
  EventLoop loop;
  Pending<void> a, b, c;
  // c is rejected before b, so whenAll reports c's error. The first failure is counted in
  // settlement order, not in list order.
  auto all = whenAll(loop.executor(), {a, b, c});
  a.resolve();
  c.reject(std::make_exception_ptr(std::runtime_error("c")));
  b.reject(std::make_exception_ptr(std::runtime_error("b")));
  loop.poll();
  ASSERT_TRUE(all.failed());
  try {
    all.get();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "c");
  }
  // An empty list gives a Pending that is already fulfilled.
  EXPECT_TRUE(whenAll(loop.executor(), {}).fulfilled());
}

TEST(AsyncMutex, SerialisesInQueueOrder) {
  EventLoop loop;
  AsyncMutex m;
  std::vector<int> order;
  Pending<void> gate;
  loop.spawn(holdLock(m, gate, order, 0));
  // Both lockers queue behind the holder, which is why waiting() reports two.
  for (int i = 1; i <= 2; ++i) loop.spawn(lockAndRecord(m, order, i));
  loop.poll();
  EXPECT_TRUE(m.locked());
  EXPECT_EQ(m.waiting(), 2u);
  gate.resolve();
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, OnlyTheLatestWaiterRuns) {
  EventLoop loop;
  AsyncMutex m;
  std::vector<int> ran, skipped;
  Pending<void> gate;
  std::vector<int> holder;
  loop.spawn(holdLock(m, gate, holder, 0));
  // Tags 1 to 3 wait in turn. When the holder releases, only tag 3 takes the lock, and 1 and 2 get
  // an empty guard.
  for (int i = 1; i <= 3; ++i) loop.spawn(lockLatestAndRecord(m, ran, skipped, i));
  loop.poll();
  gate.resolve();
  loop.poll();
  EXPECT_EQ(ran, (std::vector<int>{3}));
  EXPECT_EQ(skipped, (std::vector<int>{1, 2}));
  EXPECT_FALSE(m.locked());
}
