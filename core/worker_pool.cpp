#include "core/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace q {

struct WorkerPool::GroupState {
  std::size_t queued = 0;
  std::size_t running = 0;
  bool closed = false;
};

struct WorkerPool::Job {
  std::shared_ptr<GroupState> group;
  std::function<void()> run;
  std::function<void()> cancel;
};

namespace {

// The group whose job this thread runs, so waiting for a group from inside
// one of its own jobs does not wait for itself.
thread_local const void* tCurrentGroup = nullptr;

void runGuarded(const std::function<void()>& fn, const char* what) {
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(std::string("[WORKER] ") + what + " failed: " + e.what());
  } catch (...) {
    log::error(std::string("[WORKER] ") + what + " failed");
  }
}

}  // namespace

struct WorkerPool::Core {
  mutable std::mutex mutex;
  std::condition_variable wake;      // workers: a job or the stop
  std::condition_variable finished;  // waiters: a job ended or was dropped
  std::deque<Job> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  unsigned size = 0;

  static void cancelAll(std::vector<Job>& jobs) {
    for (auto& job : jobs) runGuarded(job.cancel, "cancelling a job");
    jobs.clear();
  }

  // Caller holds the lock.
  std::size_t othersRunning(const GroupState& g) const { return g.running - (tCurrentGroup == &g ? 1 : 0); }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;  // stop() cancels what is left
      Job job = std::move(queue.front());
      queue.pop_front();
      --job.group->queued;
      ++job.group->running;
      lock.unlock();
      tCurrentGroup = job.group.get();
      runGuarded(job.run, "a job");
      tCurrentGroup = nullptr;
      // What the job captured goes before it counts as finished, so a
      // closed group's owner never sees its captures outlive the close.
      job.run = nullptr;
      job.cancel = nullptr;
      lock.lock();
      --job.group->running;
      finished.notify_all();
    }
  }
};

WorkerPool::WorkerPool(unsigned threads) : core_(std::make_shared<Core>()) {
  core_->size = std::max(1u, threads);
  for (unsigned i = 0; i < core_->size; ++i) {
    // The threads share the core, so a stop from one of them cannot free it.
    core_->threads.emplace_back([core = core_] { core->work(); });
  }
}

WorkerPool::~WorkerPool() { stop(); }

unsigned WorkerPool::machineThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

unsigned WorkerPool::threads() const { return core_->size; }

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

void WorkerPool::stop() {
  Core& c = *core_;
  std::vector<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(c.mutex);
    c.stopping = true;
    for (auto& job : c.queue) {
      --job.group->queued;
      dropped.push_back(std::move(job));
    }
    c.queue.clear();
    threads.swap(c.threads);
  }
  c.wake.notify_all();
  c.finished.notify_all();
  for (auto& t : threads) {
    // A stop from one of the pool's own jobs cannot wait for that job.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  Core::cancelAll(dropped);
}

// ---- Group

WorkerPool::Group::Group(WorkerPool& pool) : core_(pool.core_), state_(std::make_shared<GroupState>()) {}

WorkerPool::Group::~Group() { close(); }

void WorkerPool::Group::post(std::function<void()> run, std::function<void()> cancel) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stopping && !state_->closed) {
      core_->queue.push_back({state_, std::move(run), std::move(cancel)});
      ++state_->queued;
      core_->wake.notify_one();
      return;
    }
  }
  runGuarded(cancel, "cancelling a job");
}

std::size_t WorkerPool::Group::queued() const {
  std::lock_guard lock(core_->mutex);
  return state_->queued;
}

void WorkerPool::Group::waitIdle() {
  std::unique_lock lock(core_->mutex);
  core_->finished.wait(lock, [this] { return state_->queued == 0 && core_->othersRunning(*state_) == 0; });
}

void WorkerPool::Group::close() {
  std::vector<Job> dropped;
  {
    std::unique_lock lock(core_->mutex);
    state_->closed = true;
    auto& q = core_->queue;
    for (auto it = q.begin(); it != q.end();) {
      if (it->group == state_) {
        dropped.push_back(std::move(*it));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
    state_->queued = 0;
    core_->finished.wait(lock, [this] { return core_->othersRunning(*state_) == 0; });
  }
  Core::cancelAll(dropped);
}

}  // namespace q
