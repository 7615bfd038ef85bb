// The update hooks of one played frame over 1,000 behaviours with an empty
// `update` (each a script instance on a node of a generated scene: the
// engine sends `__update`, the behaviour registry runs preUpdate, update and
// lateUpdate of every active, initialised behaviour) against calling 1,000
// empty Lua functions from C in a loop, in the same Lua state (on a thread
// without the host's instruction-count hook).
// Goal: behaviours <= 3x the plain loop.
//
// Run: build/bin/script_behaviours_bench (Q_BENCH_N=n for another count)
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/schema.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"

using namespace q;

namespace {

const int kBehaviours = std::getenv("Q_BENCH_N") ? std::atoi(std::getenv("Q_BENCH_N")) : 1000;

constexpr const char* kEmpty = R"(local Empty = Class.new(Behaviour)
function Empty:update(dt) end
return Empty
)";

Task<void> makeGame(engine::Engine* engine) {
  model::ItemRepo& repo = engine->itemRepo();
  model::PreparedItem* script = repo.createItem("Script");
  script->name = "Empty";
  std::string ref = "bench";
  auto load = engine->loadingManager().loadScript(ref, script);
  std::shared_ptr<engine::ItemInstance> inst = co_await std::move(load);
  auto* code = dynamic_cast<engine::CodeInstance*>(inst.get());
  for (int i = 0; code && !code->loaded() && i < 500; ++i) co_await engine->clock().sleep(5);
  if (!code || !code->setCode(kEmpty)) throw std::runtime_error("the script could not be made");

  model::PreparedItem* scene = repo.createItem("Scene");
  model::Block& root = *scene->field("Scenegraph")->blocks[0];
  auto templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Group");
  for (int i = 0; i < kBehaviours; ++i) {
    model::Block* node = repo.addBlockToParent(repo.createNewBlock(templ, &root, scene), root);
    repo.createNewScript(*node, std::nullopt, script);
  }
  engine::LoadItemOptions lo;
  lo.skipLoadingIntoItemRepo = true;
  lo.waitMode = engine::WaitMode::Finished;
  lo.timeout = 60000;
  std::string id = scene->id;
  co_await engine->loadItem(id, std::move(lo));
  engine::PlayOptions play;
  if (!co_await engine->player().play(std::move(play))) throw std::runtime_error("the game did not start");
}

struct Fixture {
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  WorkerPool workers{1};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  scripting::ScriptEngine* scripts = nullptr;
  int functions = 0;  // registry reference of the plain functions' table
  lua_State* plain = nullptr;  // a thread of the same state without the host's hook

  Fixture() {
    log::setLevel(log::Level::Error);
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine = std::make_unique<engine::Engine>(
        engine::EngineDeps{loop.executor(), clock, *session, workers, std::filesystem::temp_directory_path()});
    scripts = scripting::ScriptEngine::install(*engine);
    loop.runTask(engine->init());
    loop.runTask(makeGame(engine.get()));
    lua_State* L = scripts->lua().state();
    luaL_dostring(L, "local t = {} for i = 1, 1000 do t[i] = function(dt, smooth) end end return t");
    functions = luaL_ref(L, LUA_REGISTRYINDEX);
    plain = lua_newthread(L);
    lua_sethook(plain, nullptr, 0, 0);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void PlainLuaFunctionsFromC(benchmark::State& state) {
  Fixture& f = fixture();
  lua_State* L = f.plain;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, f.functions);
    for (int i = 1; i <= kBehaviours; ++i) {
      lua_rawgeti(L, -1, i);
      lua_pushnumber(L, 16);
      lua_pushnumber(L, 16);
      lua_call(L, 2, 0);
    }
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations() * kBehaviours);
}

void BehaviourUpdates(benchmark::State& state) {
  Fixture& f = fixture();
  engine::UpdateData data;
  data.deltaTime = data.deltaGameTime = data.deltaGameTimeSmooth = 16;
  f.scripts->updateActiveScripts();
  for (auto _ : state) {
    data.time += 16;
    data.gameTime += 16;
    f.scripts->callUpdateHooks(data);
  }
  state.SetItemsProcessed(state.iterations() * kBehaviours);
}

}  // namespace

BENCHMARK(PlainLuaFunctionsFromC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BehaviourUpdates)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
