// The ItemCache's disk paths against the plainest way of doing the same:
// - BM_CachedBlobRead vs BM_PlainFileRead: a 1 MiB cached item file brought
//   back into memory (index bookkeeping included) vs reading the file.
//   Goal: within 1.5x of the plain read.
// - BM_GetById vs BM_MapLookup: marking an entry used (one index row
//   update) vs finding it in a map. Goal: under 50 us per use.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/cache/item_cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace q;

struct Fixture {
  Fixture() {
    log::setStderrEnabled(false);
    dir = fs::temp_directory_path() / ("quillora-cache-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ApiClientOptions o;
    o.environment = "local";
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    cache = std::make_unique<cache::ItemCache>(*api, cache::ItemCacheOptions{dir / "items", 1ull << 30, {}});
    loop.runTask(cache->init());
    for (int i = 0; i < 100; ++i)
      cache->addBytes("item" + std::to_string(i), "", BinaryResult{std::string(1 << 20, char('a' + i % 26)), "h", "n", "Mesh", "x"});
    cache->clearMemory();
  }
  ~Fixture() {
    cache.reset();
    api.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<cache::ItemCache> cache;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CachedBlobRead(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    std::string key = "item" + std::to_string(i++ % 100);
    benchmark::DoNotOptimize(f.cache->getBlobById(key));
    f.cache->clearMemory();
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_CachedBlobRead);

void BM_PlainFileRead(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    std::ifstream in(f.dir / "items" / ("blob_item" + std::to_string(i++ % 100)), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PlainFileRead);

void BM_GetById(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->getById("item" + std::to_string(i++ % 100)));
}
BENCHMARK(BM_GetById);

void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, int> m;
  for (int i = 0; i < 100; ++i) m["item" + std::to_string(i)] = i;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find("item" + std::to_string(i++ % 100)));
}
BENCHMARK(BM_MapLookup);

}  // namespace

BENCHMARK_MAIN();
