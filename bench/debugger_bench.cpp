// A game's per-frame script (a script item instance whose update walks a
// few hundred entities over several lines of plain Lua) called through the
// script engine, once with the debugger armed and no breakpoint set and
// once with it off, in the same process.
// Goal: armed <= 1.1x off.
//
// Run: build/bin/debugger_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "bench/script_bench_engine.hpp"
#include "scripting/host/script_engine.hpp"

using namespace q;

namespace {

constexpr const char* kGame =
    "local M = {}\n"
    "function M.new(cls) return {} end\n"
    "local entities = {}\n"
    "for i = 1, 300 do entities[i] = { x = i, y = 0, vx = 1, vy = 0.5 } end\n"
    "local function move(e, dt)\n"
    "  e.x = e.x + e.vx * dt\n"
    "  e.y = e.y + e.vy * dt\n"
    "  if e.x > 100 then e.vx = -e.vx end\n"
    "  if e.y > 100 then e.vy = -e.vy end\n"
    "end\n"
    "function update(data, len)\n"
    "  local dt = 0.016\n"
    "  for i = 1, #entities do\n"
    "    move(entities[i], dt)\n"
    "  end\n"
    "end\n"
    "return M\n";

struct Fixture : bench::ScriptBenchEngine {
  std::string instance;

  Fixture() {
    if (!scripts->createScript("game", kGame, 0, "Game")) std::abort();
    instance = scripts->createInstance("game");
    if (instance.empty()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Frames(benchmark::State& state, bool armed) {
  Fixture& f = fixture();
  if (armed)
    f.scripts->debuggerEnable();
  else
    f.scripts->debuggerDisable();
  for (auto _ : state) f.scripts->callFunction(f.instance, "update");
  f.scripts->debuggerDisable();
  state.SetItemsProcessed(state.iterations());
}

void DebuggerOff(benchmark::State& state) { Frames(state, false); }
void DebuggerArmed(benchmark::State& state) { Frames(state, true); }

}  // namespace

BENCHMARK(DebuggerOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(DebuggerArmed)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
