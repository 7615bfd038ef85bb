// Decoding off the loop thread: the loaders run on the program's worker
// pool and settle a Pending on the loop's executor, so awaiting code never
// sees another thread. UriResolver callbacks of the options run on a worker
// thread and must be safe there.
//
// Destroying a LoaderPool waits for its jobs already running; its queued
// jobs are settled with the error "Loader stopped" (posted to their loop),
// so no waiter hangs. Other users of the worker pool are not affected.
#pragma once
#include "core/pending.hpp"
#include "core/worker_pool.hpp"
#include "engine/loaders/loaders.hpp"

namespace q::loaders {

class LoaderPool {
 public:
  // The workers must outlive this.
  explicit LoaderPool(WorkerPool& workers);
  ~LoaderPool();
  LoaderPool(const LoaderPool&) = delete;
  LoaderPool& operator=(const LoaderPool&) = delete;

  Pending<LoadResult<SharedModel>> loadModel(Executor loop, Bytes data, std::string fileNameOrExt,
                                             LoadOptions options = {});
  Pending<LoadResult<std::shared_ptr<ImageData>>> loadImage(Executor loop, Bytes data, std::string fileNameOrMime,
                                                             ImageOptions options = {});

  // Loads waiting for a worker.
  std::size_t queued() const;

 private:
  WorkerPool::Group jobs_;
};

}  // namespace q::loaders
