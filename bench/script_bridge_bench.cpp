// A SceneObject-like property read through the bridge (Lua packs
// {obj = handle}, yields "bench.getX", the engine decodes, dispatches, looks
// the object up and answers a number, Lua decodes it) against a plain Lua C
// function doing the same lookup from the same argument table. Both run
// 10,000 reads in one Lua loop per iteration, in the same process.
// Goal: bridge <= 15x the plain function.
//
// Run: build/bin/script_bridge_bench
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <memory>
#include <unordered_map>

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

constexpr int kReads = 10000;

struct Node {
  double x = 0;
};

// The lookup both sides do: handle -> object -> field.
std::unordered_map<std::int64_t, Node>& nodes() {
  static std::unordered_map<std::int64_t, Node> n = [] {
    std::unordered_map<std::int64_t, Node> m;
    for (int i = 1; i <= 1000; ++i) m[i] = Node{double(i) * 0.5};
    return m;
  }();
  return n;
}

class BenchLib : public scripting::RuntimeLibrary {
 public:
  BenchLib() : RuntimeLibrary("bench") {}
  Functions functions() override {
    return {{"getX", [](scripting::CallContext& c) -> scripting::LibAnswer {
      auto it = nodes().find(c.payload.value("obj", std::int64_t(0)));
      if (it == nodes().end()) return {};
      return it->second.x;
    }}};
  }
};

int plainGetX(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "obj");
  auto it = nodes().find(lua_tointeger(L, -1));
  if (it == nodes().end()) return 0;
  lua_pushnumber(L, it->second.x);
  return 1;
}

struct Fixture : bench::ScriptBenchEngine {
  Fixture() {
    scripts->getScriptRuntime().add(std::make_unique<BenchLib>());
    lua_register(scripts->lua().state(), "plainGetX", plainGetX);
    scripts->runCode(R"(
      local _internal = require("engine/_internal")
      local send = _internal.sendMessage
      function benchBridge(data, len)
        local n = _internal.fetchAndUnpack(data, len)
        local sum = 0
        for i = 1, n do sum = sum + send("bench.getX", { obj = i % 1000 + 1 }) end
        return sum
      end
      function benchPlain(data, len)
        local n = _internal.fetchAndUnpack(data, len)
        local sum = 0
        for i = 1, n do sum = sum + plainGetX({ obj = i % 1000 + 1 }) end
        return sum
      end
    )", "bench");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void PlainCFunction(benchmark::State& state) {
  bench::runLuaLoop(state, *fixture().scripts, "benchPlain", kReads);
}

void BridgeCall(benchmark::State& state) {
  bench::runLuaLoop(state, *fixture().scripts, "benchBridge", kReads);
}

}  // namespace

BENCHMARK(PlainCFunction)->Unit(benchmark::kMillisecond);
BENCHMARK(BridgeCall)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
