// Script items on a real game: an engine with the script engine, signed in
// to the real local platform service, where each test makes Script items
// (with their files) and a Scene whose nodes carry them, then plays it.
// What scripts print is read back from the log.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player.hpp"
#include "platform/api_client.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/items/game_scripts.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::scripting::testing {

// A node of the scene: its name and the scripts on it (item id and fields).
struct NodeSpec {
  std::string name;
  std::vector<std::pair<std::string, Json>> scripts;
  bool active = true;
};

class ItemsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<q::testing::LocalService>(q::testing::LocalServiceOptions{"items", 18150});
    client = std::make_unique<q::testing::ServiceClient>(*service);
    session = std::make_unique<session::ClientSession>(*client->api, session::SessionOptions{});
    run(session->open());
    Json home = run(client->api->getHomeFolder());
    folder = home.is_string() ? home.get<std::string>() : home.value("_id", "");
    engine = std::make_unique<engine::Engine>(
        engine::EngineDeps{client->loop.executor(), client->clock, *session, workers, data.path()});
    se = ScriptEngine::install(*engine);
    run(engine->init());
    items = dynamic_cast<GameScripts*>(se->items());
    ASSERT_NE(items, nullptr);
  }
  void TearDown() override {
    if (engine && engine->player().isPlaying()) run(engine->player().stop());
    if (engine) run(engine->shutdown());
    engine.reset();
    session.reset();
    client.reset();
    service.reset();
  }

  template <class T>
  T run(Task<T> task) {
    return client->loop.runTask(std::move(task));
  }

  std::string createItem(const std::string& name, const std::string& type, Json extra = Json::object()) {
    Json record = std::move(extra);
    record["name"] = name;
    record["type"] = type;
    record["folder"] = folder;
    return run(client->api->createItem(record)).get<std::string>();
  }
  std::string script(const std::string& name, const std::string& code) {
    std::string id = createItem(name, "Script");
    run(session->itemSource().uploadFile(id, "script.lua", code));
    return id;
  }
  // A scene with the nodes at the top of its graph; script fields by name.
  std::string scene(const std::vector<NodeSpec>& nodes) {
    Json attributes = Json::object();
    Json links = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string path = "Scenegraph[" + std::to_string(i) + "]";
      attributes[path + "#usage"] = "Block";
      attributes[path + "#type"] = "Group";
      attributes[path + "#id"] = blockId(i);
      attributes[path + "->Name"] = nodes[i].name;
      attributes[path + "->Active"] = nodes[i].active;
      for (std::size_t s = 0; s < nodes[i].scripts.size(); ++s) {
        const std::string sp = path + "#scripts[" + std::to_string(s) + "]";
        attributes[sp + "#usage"] = "Script";
        attributes[sp + "#id"] = scriptRecordId(i, s);
        for (auto& [k, v] : nodes[i].scripts[s].second.items()) attributes[sp + "->" + k] = v;
        links.push_back({{"to", nodes[i].scripts[s].first}, {"usage", sp + "#item"}});
      }
    }
    return createItem("Level", "Scene", {{"attributes", attributes}, {"links", links}});
  }
  static std::string blockId(std::size_t i) { return "b0000000000" + std::to_string(i); }
  static std::string scriptRecordId(std::size_t node, std::size_t s) {
    return "s000000000" + std::to_string(node) + std::to_string(s);
  }

  // Loads the scene into the engine and waits for its scripts' registration.
  void load(const std::string& sceneId) {
    engine::LoadItemOptions o;
    o.waitMode = engine::WaitMode::Finished;
    o.timeout = 20000;
    run(engine->loadItem(sceneId, std::move(o)));
    run(items->whenIdle());
  }
  // A Script item the scene does not link, loaded into the repository and
  // the engine as the scene's scripts are.
  void loadScript(const std::string& id) {
    model::PreparedItem* item = run(repo().loadItem(id));
    kept.push_back(run(engine->loadingManager().loadScript("test/" + id, item)));
    // It registers with the engine once its file is read.
    for (int i = 0; i < 500 && !engine->getScript(id); ++i) client->loop.runFor(std::chrono::milliseconds(10));
    run(items->whenIdle());
  }
  bool play() { return run(engine->player().play()); }
  void frame() {
    run(engine->player().updateTimes());
    run(engine->player().update());
  }
  void stop() { run(engine->player().stop()); }
  void settle() { client->loop.runFor(std::chrono::milliseconds(20)); }

  model::ItemRepo& repo() { return session->itemRepo(); }
  model::Block* block(std::size_t i) { return repo().findBlock(blockId(i)); }

  // The script output so far ("[LUA]: " cut off), in order.
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      auto at = l.find("[LUA]: ");
      if (at != std::string::npos) out.push_back(l.substr(at + 7));
    }
    return out;
  }

  q::testing::LogCapture log;
  WorkerPool workers{2};
  q::testing::ScratchDir data{"items"};
  std::unique_ptr<q::testing::LocalService> service;
  std::unique_ptr<q::testing::ServiceClient> client;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  ScriptEngine* se = nullptr;
  GameScripts* items = nullptr;
  std::string folder;
  std::vector<std::shared_ptr<engine::ItemInstance>> kept;
};

}  // namespace q::scripting::testing
