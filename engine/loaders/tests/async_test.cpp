// Worker-pool loading settles on the loop thread; stopping never strands a waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/event_loop.hpp"
#include "engine/loaders/async_loader.hpp"
#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

// Queues three jobs before the loop runs: a good GLB, the same bytes cut to 30, and a PNG.
TEST(LoaderPool, DecodesOnWorkersAndSettlesOnTheLoop) {
  EventLoop loop;
  WorkerPool workers(2);
  LoaderPool pool(workers);
  Bytes glb = test::writeOrDie(test::richModel());
  auto good = pool.loadModel(loop.executor(), glb, "a.glb");
  auto bad = pool.loadModel(loop.executor(), Bytes(glb.begin(), glb.begin() + 30), "b.glb");
  auto img = pool.loadImage(loop.executor(), *encodePng(test::checkerImage()), "c.png");

  std::thread::id settledOn;
  // The continuation is bound to the loop executor, so the thread id it records must be the test
  // thread, not a worker.
  good.then(loop.executor(), [&](const auto&) { settledOn = std::this_thread::get_id(); });
  ASSERT_TRUE(loop.runUntil(good));
  ASSERT_TRUE(loop.runUntil(bad));
  ASSERT_TRUE(loop.runUntil(img));
  // Runs any callbacks still queued after the values settled, so the continuation has run before
  // the check.
  loop.poll();
  EXPECT_EQ(settledOn, std::this_thread::get_id());

  // get yields a LoadResult holding a shared pointer, hence the double dereference.
  ASSERT_TRUE(good.get()) << good.get().error;
  EXPECT_EQ((*good.get())->meshes.size(), 1u);
  EXPECT_FALSE(bad.get());
  EXPECT_FALSE(bad.get().error.empty());
  ASSERT_TRUE(img.get());
  EXPECT_EQ((*img.get())->width, 2);
}

TEST(LoaderPool, AwaitableFromATask) {
  EventLoop loop;
  WorkerPool workers(1);
  LoaderPool pool(workers);
  Bytes glb = test::writeOrDie(test::richModel());
  // Pool, executor and bytes are passed as coroutine parameters rather than captured. Parameters
  // live in the coroutine frame across the co_await, while the temporary lambda and its captures
  // are gone by then.
  auto count = loop.runTask([](LoaderPool& pool, Executor ex, Bytes glb) -> Task<std::size_t> {
    auto r = co_await pool.loadModel(ex, std::move(glb), "x.glb").wait();
    co_return r ? (*r)->nodes.size() : 0;
  }(pool, loop.executor(), glb));
  // The rich model has three nodes.
  EXPECT_EQ(count, 3u);
}

TEST(LoaderPool, StoppingSettlesQueuedJobsAndLeavesOtherUsersOfTheWorkers) {
  EventLoop loop;
  // A single worker shared by two pools, so one blocked job stalls both.
  WorkerPool workers(1);
  LoaderPool other(workers);
  std::vector<Pending<LoadResult<SharedModel>>> all;
  Pending<LoadResult<SharedModel>> otherLoad;
  std::atomic<bool> entered{false}, release{false};
  // Declared outside the scope so it can be joined after the pool is destroyed.
  std::thread releaser;
  {
    LoaderPool pool(workers);
    // The first job blocks its worker inside the resolver until released.
    LoadOptions blocking;
    // Spins until release is set, holding the only worker, then fails so the job settles with that
    // message.
    blocking.resolveUri = [&](std::string_view) -> LoadResult<Bytes> {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return LoadResult<Bytes>::failure("released");
    };
    // The only buffer has an external URI, so loading must call the resolver.
    std::string gltf = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4,"uri":"a.bin"}]})";
    all.push_back(pool.loadModel(loop.executor(), test::toBytes(gltf), "a.gltf", blocking));
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes glb = test::writeOrDie(test::richModel());
    for (int i = 0; i < 5; ++i) all.push_back(pool.loadModel(loop.executor(), glb, "x.glb"));
    otherLoad = other.loadModel(loop.executor(), glb, "y.glb");
    // Counts waiting jobs only: the running one is excluded.
    EXPECT_EQ(pool.queued(), 5u);
    EXPECT_EQ(other.queued(), 1u);
    // Sets release after 20 ms, while the pool's destructor is waiting on the running job. Without
    // it that destructor would never return.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
  }  // waits for the running job, settles the queued ones
  releaser.join();
  // The first job carries the resolver's failure; every queued one settles with "Loader stopped".
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(loop.runUntil(all[i]));
    ASSERT_FALSE(all[i].get());
    if (i == 0) {
      EXPECT_NE(all[i].get().error.find("released"), std::string::npos) << all[i].get().error;
    } else {
      EXPECT_EQ(all[i].get().error, "Loader stopped");
    }
  }
  // The other pool's job, queued behind, still runs on the shared worker after the first pool is
  // gone.
  ASSERT_TRUE(loop.runUntil(otherLoad));
  EXPECT_TRUE(otherLoad.get()) << otherLoad.get().error;
}

}  // namespace
}  // namespace q::loaders
