// The program's one pool of worker threads for CPU work (decoding pictures
// and models, drawing previews, hashing uploads), so the parts that need
// such work share a bounded number of threads instead of starting their own.
//
// Work is posted through a Group: one owner's share of the pool. Jobs start
// in the order they were posted. Closing a group (or destroying it) drops
// its queued jobs, running their cancel callbacks on the closing thread, and
// waits for its running ones, so no job of an owner runs once the owner is
// gone. Stopping the pool does the same for every group and joins the
// threads; a group that outlives its pool has its later jobs cancelled at
// once. A job that throws is logged and the worker goes on.
//
// Results reach the loop thread through compute(), which settles a Pending
// on the loop's executor: awaiting code never sees a worker thread. The
// loop must outlive the jobs posted with it.
#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "core/pending.hpp"

namespace q {

// What a compute() result fails with when its job was dropped unrun.
class WorkerStopped : public std::runtime_error {
 public:
  WorkerStopped() : std::runtime_error("Worker pool stopped") {}
};

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The size for a program's pool: the machine's hardware threads, and at
  // least two, so one long job leaves room for the rest.
  static unsigned machineThreads();

  unsigned threads() const;
  // Jobs waiting for a thread, over all groups.
  std::size_t queued() const;
  // Drops the queued jobs (their cancels run here), waits for the running
  // ones and joins the threads. Later posts are cancelled at once.
  void stop();

  class Group;

 private:
  struct Core;
  struct GroupState;
  struct Job;
  std::shared_ptr<Core> core_;
};

class WorkerPool::Group {
 public:
  explicit Group(WorkerPool& pool);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs `run` on a worker; `cancel` runs instead (on the thread that closes
  // the group or stops the pool, or here when that happened already) when
  // the job is dropped before it starts.
  void post(std::function<void()> run, std::function<void()> cancel = {});

  // Runs fn on a worker and settles the answer on `loop`: its value, or what
  // it threw. A job dropped unrun settles with whenDropped() when given,
  // else fails with WorkerStopped.
  template <class T>
  Pending<T> compute(Executor loop, std::function<T()> fn, std::function<T()> whenDropped = {});

  // Jobs of this group waiting for a thread.
  std::size_t queued() const;
  // Blocks until none of this group's jobs is queued or running (from one of
  // its own jobs: until the others are done).
  void waitIdle();
  // Drops the queued jobs, waits for the running ones; later posts are
  // cancelled at once.
  void close();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<GroupState> state_;
};

template <class T>
Pending<T> WorkerPool::Group::compute(Executor loop, std::function<T()> fn, std::function<T()> whenDropped) {
  Pending<T> p;
  auto run = [loop, p, fn = std::move(fn)] {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        asio::post(loop, [p]() mutable { p.resolve(); });
      } else {
        T value = fn();
        asio::post(loop, [p, value = std::move(value)]() mutable { p.resolve(std::move(value)); });
      }
    } catch (...) {
      asio::post(loop, [p, error = std::current_exception()]() mutable { p.reject(error); });
    }
  };
  auto dropped = [loop, p, whenDropped = std::move(whenDropped)] {
    if (!whenDropped) {
      asio::post(loop, [p]() mutable { p.reject(std::make_exception_ptr(WorkerStopped())); });
      return;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        whenDropped();
        asio::post(loop, [p]() mutable { p.resolve(); });
      } else {
        T value = whenDropped();
        asio::post(loop, [p, value = std::move(value)]() mutable { p.resolve(std::move(value)); });
      }
    } catch (...) {
      asio::post(loop, [p, error = std::current_exception()]() mutable { p.reject(error); });
    }
  };
  post(std::move(run), std::move(dropped));
  return p;
}

}  // namespace q
