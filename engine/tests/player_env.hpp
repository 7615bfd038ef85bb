// What the player's tests share: an engine on a client session signed in to
// the real local platform service, with virtual time; items are created
// through the service and loaded into the session's ItemRepo. A script host
// that records what the player hands it stands in for the scripting module,
// which registers the real one from above the engine.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "platform/api_client.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::engine::testing {

struct RecordingScriptHost : ScriptHost {
  std::vector<Json> events;
  int resets = 0, ticks = 0, updates = 0, pauses = 0, resumes = 0, starts = 0, stops = 0;
  Task<void> init() override { co_return; }
  void reset() override { ++resets; }
  void tick(double) override { ++ticks; }
  void updateActiveScripts() override {}
  void callUpdateHooks(const UpdateData&) override { ++updates; }
  void callRenderHooks() override {}
  void callRenderGuiHooks() override {}
  void pushEvent(const Json& event) override { events.push_back(event); }
  bool startScripts(const std::vector<SgItem*>&, std::string&) override {
    ++starts;
    return true;
  }
  void stopScripts() override { ++stops; }
  void pauseScripts() override { ++pauses; }
  void resumeScripts() override { ++resumes; }
  void destroy() override {}
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
};

class PlayerEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<q::testing::LocalService>(q::testing::LocalServiceOptions{"player"});
    client = std::make_unique<q::testing::ServiceClient>(*service);
    session = std::make_unique<session::ClientSession>(*client->api, session::SessionOptions{});
    client->loop.runTask(session->open());
    Json home = client->loop.runTask(client->api->getHomeFolder());
    folder = home.is_string() ? home.get<std::string>() : home.value("_id", "");
    engine = std::make_unique<Engine>(EngineDeps{client->loop.executor(), clock, *session, workers, data.path()});
  }
  void TearDown() override {
    if (engine && engine->player().isPlaying()) run(engine->player().stop());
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
  // The first load makes the item the repository's active item.
  model::PreparedItem* load(const std::string& id) { return run(repo().loadItem(id)); }
  model::ItemRepo& repo() { return session->itemRepo(); }
  Player& player() { return engine->player(); }
  Renderer& renderer() { return engine->renderer(); }
  RecordingScriptHost* installScriptHost() {
    auto host = std::make_unique<RecordingScriptHost>();
    RecordingScriptHost* raw = host.get();
    engine->setScriptHost(std::move(host));
    return raw;
  }
  // One frame at the virtual clock's time, after moving it on.
  void frameAfter(double ms) {
    clock.advance(ms);
    run(renderer().renderFrame());
  }

  VirtualClock clock;
  WorkerPool workers{2};
  q::testing::ScratchDir data{"player"};
  std::unique_ptr<q::testing::LocalService> service;
  std::unique_ptr<q::testing::ServiceClient> client;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<Engine> engine;
  std::string folder;
};

}  // namespace q::engine::testing
