// The whole path of a scene object's property read, `box.mass`: the class
// lookup falls through to the field access, Lua packs {obj, name}, yields
// "sceneobject.get", the engine finds the node by handle and its field by
// name, answers {value, type}, Lua converts the value by its type. Against
// a plain Lua C function that finds the same node through the same handle
// registry and pushes the same field's number. 1,000 Box nodes of a scene
// built by the ItemRepo; 10,000 reads per iteration in one Lua loop.
// Goal: member read <= 15x the plain function.
//
// Run: build/bin/scene_property_bench
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cctype>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "bench/script_bench_engine.hpp"
#include "scripting/host/script_engine.hpp"

using namespace q;

namespace {

constexpr int kReads = 10000;
constexpr int kNodes = 1000;

scripting::ScriptEngine* benchScripts = nullptr;

// plainGet({obj = handle, name = "mass"}): what the engine side does for
// `object.mass` without the bridge, from the same argument table the bridge
// carries: the field name with an upper-case first letter, the node through
// the runtime's registry, its field's number.
int plainGet(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "name");
  std::string name = luaL_checkstring(L, -1);
  lua_getfield(L, 1, "obj");
  auto* node = benchScripts->getScriptRuntime().nodeOf(lua_tointeger(L, -1));
  if (!node || name.empty()) return 0;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  auto* f = node->getField(name);
  if (!f || !f->value.is_number()) return 0;
  lua_pushnumber(L, f->value.get<double>());
  return 1;
}

struct Fixture : bench::ScriptBenchEngine {
  Fixture() {
    benchScripts = scripts;

    Json attrs = Json::object();
    for (int i = 0; i < kNodes; ++i) {
      std::string p = "Scenegraph[" + std::to_string(i) + "]";
      char id[16];
      std::snprintf(id, sizeof id, "bench%07d", i);
      attrs[p + "#usage"] = "Block";
      attrs[p + "#type"] = "Box";
      attrs[p + "#id"] = id;
      attrs[p + "->Mass"] = 0.5 * i;
    }
    Json raw = {{"_id", "5b0000000000000000000001"}, {"name", "Bench"}, {"type", "Scene"},
                {"attributes", attrs}, {"links", Json::array()}};
    auto& repo = session->itemRepo();
    repo.addRawItems(Json::array({raw}));
    model::PreparedItem* item = repo.getLoadedItem("5b0000000000000000000001");
    auto graph = std::make_unique<engine::SceneGraph>(*engine);
    loop.runTask(graph->createFromScene(std::make_shared<render::Scene>(), item->field("Scenegraph")->blocks.front().get(), item));
    engine->mainSceneGraphCollection().addSceneGraph(std::move(graph));

    lua_register(scripts->lua().state(), "plainGet", plainGet);
    scripts->runCode(R"(
      local _internal = require("engine/_internal")
      local SceneObject = require("engine/sceneobject")
      local boxes = {}
      for i = 0, 999 do boxes[#boxes + 1] = SceneObject.findById(string.format("bench%07d", i)) end
      function benchMember(data, len)
        local n = _internal.fetchAndUnpack(data, len)
        local sum = 0
        for i = 1, n do sum = sum + boxes[i % 1000 + 1].mass end
        return sum
      end
      function benchPlain(data, len)
        local n = _internal.fetchAndUnpack(data, len)
        local sum = 0
        for i = 1, n do sum = sum + plainGet({ obj = rawget(boxes[i % 1000 + 1], "_handle"), name = "mass" }) end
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

void SceneObjectMemberRead(benchmark::State& state) {
  bench::runLuaLoop(state, *fixture().scripts, "benchMember", kReads);
}

}  // namespace

BENCHMARK(PlainCFunction)->Unit(benchmark::kMillisecond);
BENCHMARK(SceneObjectMemberRead)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
