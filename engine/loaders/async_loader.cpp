#include "engine/loaders/async_loader.hpp"

namespace q::loaders {

LoaderPool::LoaderPool(unsigned threads) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

LoaderPool::~LoaderPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& job : left) job.cancel();
}

std::size_t LoaderPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void LoaderPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      job.cancel = nullptr;
    }
  }
  if (job.cancel) {
    job.cancel();
  } else {
    wake_.notify_one();
  }
}

void LoaderPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.run();
  }
}

namespace {

// Settles p with value on the loop thread (Pending is not thread-safe).
template <class T>
void settleOn(Executor loop, Pending<T> p, T value) {
  asio::post(loop, [p, v = std::move(value)]() mutable { p.resolve(std::move(v)); });
}

}  // namespace

Pending<LoadResult<SharedModel>> LoaderPool::loadModel(Executor loop, Bytes data, std::string name, LoadOptions options) {
  using R = LoadResult<SharedModel>;
  Pending<R> p;
  auto shared = std::make_shared<std::tuple<Bytes, std::string, LoadOptions>>(std::move(data), std::move(name), std::move(options));
  submit({[loop, p, shared] {
            auto& [bytes, fileName, opt] = *shared;
            R out;
            try {
              auto r = q::loaders::loadModel(bytes, fileName, opt);
              out = r ? R::success(std::make_shared<ModelData>(std::move(*r))) : R::failure(std::move(r.error));
            } catch (const std::exception& e) {  // a throwing resolver, say
              out = R::failure(e.what());
            }
            settleOn(loop, p, std::move(out));
          },
          [loop, p] { settleOn(loop, p, R::failure("Loader stopped")); }});
  return p;
}

Pending<LoadResult<std::shared_ptr<ImageData>>> LoaderPool::loadImage(Executor loop, Bytes data, std::string name,
                                                                      ImageOptions options) {
  using R = LoadResult<std::shared_ptr<ImageData>>;
  Pending<R> p;
  auto shared = std::make_shared<std::tuple<Bytes, std::string, ImageOptions>>(std::move(data), std::move(name), options);
  submit({[loop, p, shared] {
            auto& [bytes, fileName, opt] = *shared;
            auto r = q::loaders::loadImage(bytes, fileName, opt);
            settleOn(loop, p, r ? R::success(std::make_shared<ImageData>(std::move(*r))) : R::failure(std::move(r.error)));
          },
          [loop, p] { settleOn(loop, p, R::failure("Loader stopped")); }});
  return p;
}

}  // namespace q::loaders
