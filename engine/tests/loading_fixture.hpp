// An engine over a real client session for the loading tests: items come
// from the local platform service (shared by the suite) or from raw records
// added to the ItemRepo. The engine's timers run on a VirtualClock; network
// and decoding run on the loop, which `pumpUntil` turns.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::engine::test {

class LoadingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new testing::LocalService(testing::LocalServiceOptions{"loading"}); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    client = std::make_unique<testing::ServiceClient>(*service_);
    session = std::make_unique<session::ClientSession>(*client->api, session::SessionOptions{cacheDir.path(), 64});
    client->loop.runTask(session->open());
    makeEngine();
  }
  void TearDown() override {
    engine.reset();
    session.reset();
    client.reset();
  }

  void makeEngine(double quotaMiB = 512, LodMode mode = LodMode::OnlyHighestLod, bool debug = false) {
    engine.reset();
    EngineOptions o;
    o.debugMode = debug;
    o.gpuRamQuota = quotaMiB;
    o.defaultLodMode = mode;
    engine = std::make_unique<Engine>(
        EngineDeps{client->loop.executor(), clock, *session, workers, dataDir.path()}, std::move(o));
  }

  LoadingManager& lm() { return engine->loadingManager(); }
  model::ItemRepo& repo() { return session->itemRepo(); }

  // Raw aggregated records straight into the repository.
  model::PreparedItem* add(Json record) {
    Json list = Json::array();
    list.push_back(std::move(record));
    auto items = repo().addRawItems(std::move(list));
    return items.empty() ? nullptr : items.front();
  }

  template <class T>
  T run(Task<T> task) {
    return client->loop.runTask(std::move(task));
  }

  // Turns the loop (network, decoding) until pred holds; false after 20 s.
  template <class Pred>
  bool pumpUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      client->loop.runFor(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Moves engine time in small steps, turning the loop between them.
  void advance(double ms) {
    for (double t = 0; t < ms; t += 1) {
      clock.advance(1);
      client->loop.poll();
    }
  }

  std::string homeFolder() {
    Json home = run(client->api->getHomeFolder());
    return home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  }
  // Names get a counter: the suite shares one service and its home folder.
  std::string upload(const std::string& name, const std::string& mime, std::string bytes) {
    static int counter = 0;
    const std::string unique = std::to_string(++counter) + "-" + name;
    Json id = run(client->api->uploadAndCreate(homeFolder(), FormData{unique, mime, std::move(bytes), {}}));
    return id.get<std::string>();
  }

  static testing::LocalService* service_;
  testing::LogCapture logs;
  testing::ScratchDir cacheDir{"loading"}, dataDir{"loading"};
  std::unique_ptr<testing::ServiceClient> client;
  std::unique_ptr<session::ClientSession> session;
  WorkerPool workers{2};
  VirtualClock clock;
  std::unique_ptr<Engine> engine;
};

inline testing::LocalService* LoadingTest::service_ = nullptr;

}  // namespace q::engine::test
