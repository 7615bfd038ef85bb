// The log panel's per-frame cost: finding and visiting the rows of one
// view height. 100,000 entries should cost about what 100 do (baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "studio/log_store.hpp"

namespace {

q::studio::LogStore filled(int n) {
  q::studio::LogStore store(q::studio::LogStore::kDefaultCapacity, 16.f);
  for (int i = 0; i < n; ++i) {
    store.add(i % 7 ? q::log::Level::Info : q::log::Level::Error,
              (i % 5 ? "[LUA]: line " : "[STORE] two\nlines ") + std::to_string(i));
  }
  return store;
}

// One frame: the rows of a 600-pixel view in the middle of the list.
void visibleRows(benchmark::State& state) {
  q::studio::LogStore store = filled(static_cast<int>(state.range(0)));
  const float viewH = 600.f;
  const float scroll = std::max(0.f, store.totalHeight() / 2 - viewH / 2);
  for (auto _ : state) {
    std::size_t chars = 0;
    for (std::size_t r = store.rowAt(scroll); r < store.rowCount() && store.rowTop(r) < scroll + viewH; ++r) {
      chars += store.row(r).text.size();
    }
    benchmark::DoNotOptimize(chars);
  }
}
BENCHMARK(visibleRows)->Arg(100)->Arg(100000);

// Appending at capacity: the oldest line goes, the sums stay right.
void addAtCapacity(benchmark::State& state) {
  q::studio::LogStore store = filled(static_cast<int>(q::studio::LogStore::kDefaultCapacity));
  int i = 0;
  for (auto _ : state) store.add(q::log::Level::Info, "[LUA]: more " + std::to_string(i++));
}
BENCHMARK(addAtCapacity);

}  // namespace

BENCHMARK_MAIN();
