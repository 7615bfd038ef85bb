/*
 * Runs the synchronous model and image loaders as jobs in a WorkerPool group. Each load moves its
 * arguments into one shared tuple, decodes on a worker thread and settles the returned Pending on
 * the given loop executor. Exceptions thrown while decoding become failed results. A job dropped
 * before it starts settles through the second callback with "Loader stopped".
 */
#include "engine/loaders/async_loader.hpp"

namespace q::loaders {

LoaderPool::LoaderPool(WorkerPool& workers) : jobs_(workers) {}

// Closing the group while jobs_ still exists is what settles loads still in the queue instead of
// leaving their waiters pending.
LoaderPool::~LoaderPool() { jobs_.close(); }

std::size_t LoaderPool::queued() const { return jobs_.queued(); }

Pending<LoadResult<SharedModel>> LoaderPool::loadModel(Executor loop, Bytes data, std::string name, LoadOptions options) {
  using R = LoadResult<SharedModel>;
  // The bytes, name and options move once into shared ownership, and the job lambda captures only
  // the pointer to them.
  auto shared = std::make_shared<std::tuple<Bytes, std::string, LoadOptions>>(std::move(data), std::move(name), std::move(options));
  return jobs_.compute<R>(
      loop,
      [shared] {
        auto& [bytes, fileName, opt] = *shared;
        try {
          auto r = q::loaders::loadModel(bytes, fileName, opt);
          return r ? R::success(std::make_shared<ModelData>(std::move(*r))) : R::failure(std::move(r.error));
        } catch (const std::exception& e) {  // a throwing resolver, say
          return R::failure(e.what());
        }
      },
      [] { return R::failure("Loader stopped"); });
}

Pending<LoadResult<std::shared_ptr<ImageData>>> LoaderPool::loadImage(Executor loop, Bytes data, std::string name,
                                                                      ImageOptions options) {
  using R = LoadResult<std::shared_ptr<ImageData>>;
  auto shared = std::make_shared<std::tuple<Bytes, std::string, ImageOptions>>(std::move(data), std::move(name), options);
  return jobs_.compute<R>(
      loop,
      [shared] {
        auto& [bytes, fileName, opt] = *shared;
        try {
          auto r = q::loaders::loadImage(bytes, fileName, opt);
          return r ? R::success(std::make_shared<ImageData>(std::move(*r))) : R::failure(std::move(r.error));
        } catch (const std::exception& e) {  // out of memory on a huge picture, say
          return R::failure(e.what());
        }
      },
      [] { return R::failure("Loader stopped"); });
}

}  // namespace q::loaders
