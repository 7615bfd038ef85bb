// Decoding off the loop thread: a small worker pool of its own that runs the
// loaders and settles a Pending on the loop's executor, so awaiting code
// never sees another thread. UriResolver callbacks of the options run on a
// worker thread and must be safe there.
//
// Destroying the pool waits for the jobs already running; queued jobs are
// settled with the error "Loader stopped" (posted to their loop), so no
// waiter hangs.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pending.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {

class LoaderPool {
 public:
  explicit LoaderPool(unsigned threads = 2);
  ~LoaderPool();
  LoaderPool(const LoaderPool&) = delete;
  LoaderPool& operator=(const LoaderPool&) = delete;

  Pending<LoadResult<SharedModel>> loadModel(Executor loop, Bytes data, std::string fileNameOrExt,
                                             LoadOptions options = {});
  Pending<LoadResult<std::shared_ptr<ImageData>>> loadImage(Executor loop, Bytes data, std::string fileNameOrMime,
                                                             ImageOptions options = {});

  std::size_t queued() const;

 private:
  struct Job {
    std::function<void()> run;     // on a worker
    std::function<void()> cancel;  // instead of run, when the pool stops
  };
  void submit(Job job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace q::loaders
