// Vectors are made and combined every frame, so their cost is measured
// against the same arithmetic on plain Lua tables (the baseline), and the
// encoders against each other on one small property table. Each benchmark
// runs a Lua loop of kLoop iterations per benchmark iteration.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/asset_table.hpp"

namespace {

constexpr int kLoop = 1000;

int searchEmbedded(lua_State* L) {
  std::string name = luaL_checkstring(L, 1);
  auto asset = q::AssetTable::embedded().find("/lua/" + name + ".lua");
  if (!asset) {
    lua_pushfstring(L, "no built-in module %s", name.c_str());
    return 1;
  }
  std::string chunk = "#" + name;
  if (luaL_loadbuffer(L, asset->data.data(), asset->data.size(), chunk.c_str()) != LUA_OK) return lua_error(L);
  lua_pushstring(L, chunk.c_str());
  return 2;
}

// A state with the built-in modules and a global function `run(n)` made from `setup` and `body`.
class LuaLoop {
 public:
  LuaLoop(const std::string& setup, const std::string& body) : L_(luaL_newstate(), &lua_close) {
    lua_State* L = L_.get();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    lua_pushcfunction(L, searchEmbedded);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
    std::string code = setup + "\nfunction run(n)\n  for i = 1, n do\n" + body + "\n  end\nend\n";
    if (luaL_dostring(L, code.c_str()) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
  }
  void run(int n) {
    lua_State* L = L_.get();
    lua_getglobal(L, "run");
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
  }

 private:
  std::unique_ptr<lua_State, decltype(&lua_close)> L_;
};

void runLoop(benchmark::State& state, const std::string& setup, const std::string& body) {
  LuaLoop loop(setup, body);
  for (auto _ : state) loop.run(kLoop);
  state.SetItemsProcessed(state.iterations() * kLoop);
}

const char* kVectors =
    "local V = require('engine/math/vector3')\n"
    "local Q = require('engine/math/quaternion')\n"
    "a, b = V.new(1, 2, 3), V.new(4, 5, 6)\n"
    "pa, pb = {x = 1, y = 2, z = 3}, {x = 4, y = 5, z = 6}\n"
    "q = Q.fromEuler(10, 20, 30)\n";

void BM_Baseline_PlainTableAdd(benchmark::State& state) {
  runLoop(state, kVectors, "local c = {x = pa.x + pb.x, y = pa.y + pb.y, z = pa.z + pb.z}");
}
BENCHMARK(BM_Baseline_PlainTableAdd);

void BM_Vector3Add(benchmark::State& state) { runLoop(state, kVectors, "local c = a + b"); }
BENCHMARK(BM_Vector3Add);

void BM_Vector3AddInPlace(benchmark::State& state) { runLoop(state, kVectors, "a:add(b)"); }
BENCHMARK(BM_Vector3AddInPlace);

void BM_Vector3Normalized(benchmark::State& state) { runLoop(state, kVectors, "local c = b:normalized()"); }
BENCHMARK(BM_Vector3Normalized);

void BM_QuaternionRotateVector(benchmark::State& state) { runLoop(state, kVectors, "local c = q * b"); }
BENCHMARK(BM_QuaternionRotateVector);

void BM_QuaternionProduct(benchmark::State& state) { runLoop(state, kVectors, "local c = q * q"); }
BENCHMARK(BM_QuaternionProduct);

const char* kProps =
    "json = require('engine/json')\n"
    "mp = require('engine/msgpack')\n"
    "props = {{name = 'speed', defaultValue = 2.5, type = 'number', order = 0, info = 'units a second'},\n"
    "         {name = 'target', type = 'node', order = 1, info = ''},\n"
    "         {name = 'label', defaultValue = 'Hello', type = 'string', order = 2, info = 'shown text'}}\n"
    "text = json.encode(props)\n"
    "bytes = mp.pack(props)\n";

void BM_JsonEncodeProps(benchmark::State& state) { runLoop(state, kProps, "local s = json.encode(props)"); }
BENCHMARK(BM_JsonEncodeProps);

void BM_JsonDecodeProps(benchmark::State& state) { runLoop(state, kProps, "local v = json.decode(text)"); }
BENCHMARK(BM_JsonDecodeProps);

void BM_MsgpackPackProps(benchmark::State& state) { runLoop(state, kProps, "local s = mp.pack(props)"); }
BENCHMARK(BM_MsgpackPackProps);

void BM_MsgpackUnpackProps(benchmark::State& state) { runLoop(state, kProps, "local v = mp.unpack(bytes)"); }
BENCHMARK(BM_MsgpackUnpackProps);

}  // namespace

BENCHMARK_MAIN();
