// `quillora-player --run-lua FILE`: a Lua file run in the engine's Lua state
// without a game. A chunk that returns a class is attached to a generated
// node and played for the requested frames.
#include <lua.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "engine/audio/mixer.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/navigation/module.hpp"
#include "engine/physics/physics.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/schema.hpp"
#include "platform/session/client_session.hpp"
#include "runtime/player_run.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/items/game_scripts.hpp"

namespace q::runtime {
namespace {

// Loads the file as a plain chunk in the global environment and keeps what
// it returns; errors keep the file's own name and lines.
constexpr const char* kRunner = R"(local src, name = __runlua_src, __runlua_name
__runlua_src = nil
local f, err = load(src, "=" .. name, "t")
if not f then
  __runlua_error = err
  __runlua_done = true
  error(err, 0)
end
local ok, res = pcall(f)
if not ok then
  __runlua_error = tostring(res)
  __runlua_done = true
  error(res, 0)
end
__runlua_result = res
__runlua_done = true
)";

// Reads a global of the state: 0 absent, 1 true, 2 other.
int globalKind(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  int kind = lua_isnil(L, -1) ? 0 : (lua_isboolean(L, -1) && lua_toboolean(L, -1) ? 1 : 2);
  lua_pop(L, 1);
  return kind;
}

// Whether the chunk returned a class: a table with a `new` function.
bool returnedClass(lua_State* L) {
  lua_getglobal(L, "__runlua_result");
  bool yes = false;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "new");
    yes = lua_isfunction(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return yes;
}

std::string stemOf(const std::filesystem::path& file) {
  std::string s = file.stem().string();
  return s.empty() ? std::string("script") : s;
}

// The generated game: a Script item whose code hands back the class the
// file returned, and a Scene with one node carrying it.
Task<void> playClass(engine::Engine* engine, scripting::ScriptEngine* se, std::string name, long frames,
                     std::shared_ptr<bool> failed) {
  model::ItemRepo& repo = engine->itemRepo();
  model::PreparedItem* scriptItem = repo.createItem("Script");
  scriptItem->name = name;
  std::string ref = "run-lua";
  auto load = engine->loadingManager().loadScript(ref, scriptItem);
  std::shared_ptr<engine::ItemInstance> inst = co_await std::move(load);
  auto* code = dynamic_cast<engine::CodeInstance*>(inst.get());
  if (!code) throw std::runtime_error("the script could not be made");
  // The instance registers with the engine once its (empty) file is read.
  for (int i = 0; i < 200 && !code->loaded(); ++i) co_await engine->clock().sleep(5);
  if (!code->setCode("return __runlua_result\n")) throw std::runtime_error("the script could not be made");

  model::PreparedItem* scene = repo.createItem("Scene");
  scene->name = name;
  model::FieldInstance* graph = scene->field("Scenegraph");
  if (!graph || graph->blocks.empty()) throw std::runtime_error("the scene has no graph");
  model::Block& root = *graph->blocks[0];
  auto templ = model::TemplateRegistry::global().getTemplate("Scene", "Scenegraph", "Group");
  if (!templ) throw std::runtime_error("no Group node type");
  model::Block* node = repo.addBlockToParent(repo.createNewBlock(templ, &root, scene), root);
  if (model::FieldInstance* nameField = node->findField("Name")) repo.setFieldValue(*nameField, name);
  repo.createNewScript(*node, std::nullopt, scriptItem);

  engine::LoadItemOptions lo;
  lo.skipLoadingIntoItemRepo = true;
  lo.waitMode = engine::WaitMode::Finished;
  lo.timeout = 10000;
  std::string sceneId = scene->id;
  co_await engine->loadItem(sceneId, std::move(lo));
  if (auto* items = dynamic_cast<scripting::GameScripts*>(se->items())) co_await items->whenIdle();

  // Played by hand rather than through the player: the player's start makes
  // the Lua state anew, and the class lives in this one.
  std::vector<engine::SgItem*> nodes;
  engine->activeSceneGraphCollection().forEachItem([&nodes](engine::SgItem& n) { nodes.push_back(&n); }, true);
  std::string error;
  if (!se->startScripts(nodes, error)) {
    *failed = true;
    co_return;
  }
  const double start = engine->clock().nowMs();
  double last = start;
  for (long i = 0; i < frames; ++i) {
    co_await engine->clock().sleep(16);
    const double now = engine->clock().nowMs();
    engine::UpdateData data;
    data.time = data.gameTime = now - start;
    data.deltaTime = data.deltaGameTime = data.deltaGameTimeSmooth = now - last;
    last = now;
    se->tick(data.deltaTime);
    se->updateActiveScripts();
    se->callUpdateHooks(data);
    se->callRenderHooks();
  }
  se->stopScripts();
}

}  // namespace

int runLuaFile(const PlayerOptions& o, const std::function<int(const std::string&)>& fail) {
  std::ifstream in(o.runLua, std::ios::binary);
  if (!in) return fail("cannot read " + o.runLua.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();

  EventLoop loop;
  RealClock clock(loop.executor());
  EventBus bus(loop.executor());
  WorkerPool workers(1);
  ApiClientOptions ao;
  ao.environment = "local";
  ao.wsAutoConnect = false;
  ao.usePersistentStorage = false;
  auto api = std::make_unique<ApiClient>(loop.executor(), clock, bus, ao);
  auto session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
  std::filesystem::path dataDir = o.dataDir.empty() ? std::filesystem::temp_directory_path() / "quillora-run-lua" : o.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  auto engine = std::make_unique<engine::Engine>(engine::EngineDeps{loop.executor(), clock, *session, workers, dataDir});
  scripting::ScriptEngine* se = scripting::ScriptEngine::install(*engine);
  // The subsystems a game has, so scripts run here see what they see in a game
  // (no sound device: nothing is heard from a command-line run).
  engine->setPhysics(std::make_unique<physics::Physics>(*engine));
  engine->setAudio(std::make_unique<audio::Mixer>(audio::MixerOptions{.output = false}));
  engine->setNavigation(std::make_unique<navigation::Navigation>());
  const auto limit = std::chrono::milliseconds(static_cast<long long>(o.timeoutSeconds * 1000));

  auto runTask = [&](Task<void> task, const std::string& what) -> std::string {
    Pending<void> done;
    auto failure = std::make_shared<std::exception_ptr>();
    spawn(loop.executor(), std::move(task), [done, failure](std::exception_ptr e) mutable {
      *failure = e;
      done.resolve();
    });
    if (!loop.runUntil(done, limit)) return "timed out " + what;
    if (*failure) {
      try {
        std::rethrow_exception(*failure);
      } catch (const std::exception& e) {
        return what + ": " + e.what();
      }
    }
    return {};
  };

  int code = 0;
  std::string error = runTask(session->open(), "opening the session");
  if (error.empty()) error = runTask(engine->init(), "starting the engine");
  if (error.empty() && !se->initialized()) error = "the Lua state could not be made";
  if (!error.empty()) code = fail(error);

  if (code == 0) {
    lua_State* L = se->lua().state();
    lua_pushlstring(L, source.data(), source.size());
    lua_setglobal(L, "__runlua_src");
    lua_pushstring(L, o.runLua.filename().string().c_str());
    lua_setglobal(L, "__runlua_name");
    // A call that ended in an error (a runaway loop stopped by the budget
    // fails every later instruction of that call, so the chunk cannot say
    // it is done) ends the run at once; the host printed the error.
    const bool ran = se->runCode(kRunner, "run-lua");
    // Engine promises the chunk awaits settle on the loop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ran && globalKind(L, "__runlua_done") == 0 && std::chrono::steady_clock::now() < deadline)
      loop.runFor(std::chrono::milliseconds(5));
    if (!ran || globalKind(L, "__runlua_error") != 0) {
      code = 1;  // the host printed the error with its line
    } else if (globalKind(L, "__runlua_done") == 0) {
      code = fail(o.runLua.string() + " did not finish within " + std::to_string(static_cast<long long>(o.timeoutSeconds)) + " s");
    } else if (returnedClass(L)) {
      auto failed = std::make_shared<bool>(false);
      error = runTask(playClass(engine.get(), se, stemOf(o.runLua), o.frames.value_or(1), failed), "playing the script");
      if (!error.empty())
        code = fail(error);
      else if (*failed)
        code = fail("the script could not be started on its node");
    }
    loop.runFor(std::chrono::milliseconds(5));
  }

  runTask(engine->shutdown(), "shutting down");
  engine.reset();
  session.reset();
  api.reset();
  return code;
}

}  // namespace q::runtime
