/*
 * Tests WorkerPool and its Groups. Jobs posted to a group run on pool threads. compute returns a
 * Pending that settles on a given loop executor. The optional second callable runs when a job is
 * cancelled. Closing a group drops its queue and waits for its running job, and stopping the pool
 * cancels queued jobs of every group. Gate keeps a thread busy so each test can choose exactly
 * what stays queued.
 */
#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.hpp"
#include "testsupport/log_capture.hpp"

using namespace q;

namespace {

// A job that holds the pool's only thread until open() is called.
struct Gate {
  // entered signals that the job has started, and opened is set by the test to let it finish. The
  // lambda captures this, so the Gate must outlive the job.
  std::promise<void> entered, opened;
  std::shared_future<void> open = opened.get_future().share();
  std::function<void()> job() {
    return [this] {
      entered.set_value();
      open.wait();
    };
  }
};

// Rethrows the stored error and returns its message; it handles only std::exception.
std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

}  // namespace

TEST(WorkerPool, JobsStartInPostingOrderAndResultsSettleOnTheLoop) {
  EventLoop loop;
  // With one thread, jobs run one at a time, so their start order is their posting order.
  WorkerPool pool(1);
  WorkerPool::Group jobs(pool);
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    jobs.post([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    });
  }
  const auto loopThread = std::this_thread::get_id();
  Pending<std::thread::id> ranOn = jobs.compute<std::thread::id>(loop.executor(), [] { return std::this_thread::get_id(); });
  std::thread::id settledOn;
  ranOn.then(loop.executor(), [&](const Pending<std::thread::id>&) { settledOn = std::this_thread::get_id(); });
  // After the result settles, the extra poll gives the then callback, which goes through the loop
  // executor, a chance to run.
  loop.runUntil(ranOn);
  loop.poll();
  ASSERT_TRUE(ranOn.fulfilled());
  // The work ran on a pool thread, but the continuation ran on the loop's thread.
  EXPECT_NE(ranOn.get(), loopThread);
  EXPECT_EQ(settledOn, loopThread);
  // waitIdle returns once the group's posted jobs have finished, so order is complete when read.
  jobs.waitIdle();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, AThrowingJobIsLoggedAndTheWorkerGoesOn) {
  q::testing::LogCapture log;
  EventLoop loop;
  WorkerPool pool(1);
  WorkerPool::Group jobs(pool);
  jobs.post([] { throw std::runtime_error("bad picture"); });
  // A thrown value that is not a std::exception is also logged; the failure count of two includes
  // it.
  jobs.post([] { throw 7; });
  auto failed = jobs.compute<int>(loop.executor(), []() -> int { throw std::runtime_error("no such file"); });
  auto after = jobs.compute<int>(loop.executor(), [] { return 42; });
  ASSERT_TRUE(loop.runUntil(after));
  ASSERT_TRUE(loop.runUntil(failed));
  EXPECT_EQ(after.get(), 42);
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(errorText(failed.error()), "no such file");
  EXPECT_TRUE(log.contains("[WORKER] a job failed: bad picture"));
  // Only the two posted jobs are logged. compute's failure goes to its Pending instead.
  EXPECT_EQ(log.count("[WORKER] a job failed"), 2u);
}

TEST(WorkerPool, ClosingAGroupDropsItsQueueAndWaitsForItsRunningJob) {
  EventLoop loop;
  WorkerPool pool(1);
  WorkerPool::Group other(pool);
  // Held by pointer so the group can be destroyed partway through the test.
  auto closing = std::make_unique<WorkerPool::Group>(pool);
  Gate gate;
  std::atomic<bool> firstDone{false};
  std::atomic<int> ran{0}, cancelled{0};
  closing->post([&] {
    gate.job()();
    firstDone = true;
  });
  // The first job now holds the only thread, so every later post stays queued.
  gate.entered.get_future().wait();
  for (int i = 0; i < 3; ++i) closing->post([&] { ++ran; }, [&] { ++cancelled; });
  auto kept = other.compute<int>(loop.executor(), [] { return 1; });
  auto dropped = closing->compute<int>(loop.executor(), [] { return 1; });
  // With a fallback, a cancelled compute settles with -1 instead of WorkerStopped.
  auto fallback = closing->compute<int>(loop.executor(), [] { return 1; }, [] { return -1; });
  // The gate opens once the close has taken the queued jobs out: they
  // cannot have started, the one thread being busy.
  std::thread opener([&] {
    while (closing->queued() != 0) std::this_thread::yield();
    // Late enough that a close which did not wait would have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.opened.set_value();
  });
  // close must block until the gated job finishes; firstDone checks that.
  closing->close();
  EXPECT_TRUE(firstDone) << "close returned while its job still ran";
  opener.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(cancelled, 3);
  // Posting to a closed group cancels at once; the other group goes on.
  closing->post([&] { ++ran; }, [&] { ++cancelled; });
  EXPECT_EQ(cancelled, 4);
  // Destroying the closed group does not affect the other group's queued compute.
  closing.reset();
  ASSERT_TRUE(loop.runUntil(kept));
  ASSERT_TRUE(loop.runUntil(dropped));
  ASSERT_TRUE(loop.runUntil(fallback));
  EXPECT_EQ(kept.get(), 1);
  EXPECT_THROW(dropped.get(), WorkerStopped);
  EXPECT_EQ(fallback.get(), -1);
  EXPECT_EQ(ran, 0);
}

TEST(WorkerPool, StoppingThePoolCancelsQueuedJobsOfEveryGroupAndOutlivedGroupsStaySafe) {
  EventLoop loop;
  // Held by pointer so the pool can be destroyed while a and b still exist.
  auto pool = std::make_unique<WorkerPool>(1);
  WorkerPool::Group a(*pool), b(*pool);
  Gate gate;
  std::atomic<bool> runningDone{false};
  a.post([&] {
    gate.job()();
    runningDone = true;
  });
  gate.entered.get_future().wait();
  std::atomic<int> cancelled{0};
  a.post([] {}, [&] { ++cancelled; });
  b.post([] {}, [&] { ++cancelled; });
  auto result = b.compute<std::string>(loop.executor(), [] { return std::string("never"); });
  // Three jobs are queued: a's post, b's post and b's compute. The running job is not counted.
  EXPECT_EQ(pool->queued(), 3u);
  std::thread opener([&] {
    while (pool->queued() != 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.opened.set_value();
  });
  // stop cancels all three queued jobs, then waits for the gated one.
  pool->stop();
  opener.join();
  EXPECT_TRUE(runningDone);
  EXPECT_EQ(cancelled, 2);
  ASSERT_TRUE(loop.runUntil(result));
  // Without a fallback, the cancelled compute fails with WorkerStopped.
  EXPECT_THROW(result.get(), WorkerStopped);
  EXPECT_EQ(b.queued(), 0u);
  // Nothing is left in b, so waitIdle returns at once.
  b.waitIdle();
  // The groups outlive their pool: their posts are cancelled, nothing runs.
  pool.reset();
  std::atomic<bool> ran{false};
  // With the pool gone, a post runs only its cancel callable.
  a.post([&] { ran = true; }, [&] { ++cancelled; });
  EXPECT_EQ(cancelled, 3);
  EXPECT_FALSE(ran);
}

TEST(WorkerPool, AJobMayCloseOrWaitForItsOwnGroup) {
  // Two threads: one for the job that closes its own group, one for the blocker.
  WorkerPool pool(2);
  WorkerPool::Group jobs(pool);
  std::promise<std::string> done;
  std::atomic<int> cancelled{0};
  Gate gate;
  jobs.post([&] {
    // Not waiting for itself: this would never return otherwise.
    jobs.waitIdle();
    gate.entered.set_value();
    gate.open.wait();
    // close from inside the group's own job drops the two queued posts and must not wait for the
    // caller.
    jobs.close();
    done.set_value("closed");
  });
  gate.entered.get_future().wait();
  // The second thread is kept busy, so the two jobs below stay queued
  // until the running job closes its group.
  WorkerPool::Group blocker(pool);
  Gate hold;
  blocker.post(hold.job());
  hold.entered.get_future().wait();
  for (int i = 0; i < 2; ++i) jobs.post([] {}, [&] { ++cancelled; });
  gate.opened.set_value();
  auto f = done.get_future();
  // The 10 s bound turns a hang into a failure. hold is opened regardless, so the blocker's thread
  // is freed before the assert.
  const bool finished = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  hold.opened.set_value();
  ASSERT_TRUE(finished) << "a job waiting for its own group never returned";
  EXPECT_EQ(f.get(), "closed");
  EXPECT_EQ(cancelled, 2);
}
