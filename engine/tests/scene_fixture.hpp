// What the scene-graph tests share: an engine over a client session signed
// in to the real local service (one per test program), a virtual clock for
// the engine's timers, and scenes written in the stored form and added to
// the session's ItemRepo.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/worker_pool.hpp"
#include "engine/engine.hpp"
#include "engine/scene/scene_events.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::engine::testing {

// The service and its signed-in client live for the whole program: signing
// in per test would cost more than the tests.
struct SharedService {
  q::testing::LocalService service;
  q::testing::ServiceClient client{service};
  static SharedService& get() {
    static SharedService s;
    return s;
  }
};

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& shared = SharedService::get();
    loop_ = &shared.client.loop;
    session_ = std::make_unique<session::ClientSession>(*shared.client.api, session::SessionOptions{cacheDir_.path(), 64});
    loop_->runTask(session_->open());
    EngineDeps deps{loop_->executor(), clock_, *session_, workers_, dataDir_.path()};
    EngineOptions options;
    options.editorMode = editorMode();
    engine_ = std::make_unique<Engine>(deps, options);  // subscribes the scene events
  }
  void TearDown() override {
    engine_.reset();
    settle();
    session_.reset();
  }
  virtual bool editorMode() const { return false; }

  model::ItemRepo& repo() { return session_->itemRepo(); }
  SceneGraphCollection& collection() { return engine_->mainSceneGraphCollection(); }

  // Runs what is queued on the loop (coroutine steps, posted work).
  void settle() {
    for (int i = 0; i < 50; ++i)
      if (loop_->poll() == 0) break;
  }
  template <class T>
  T run(Task<T> task) {
    return loop_->runTask(std::move(task));
  }

  // A Scene (or Prefab) item from stored attributes and links.
  model::PreparedItem* addItem(const std::string& id, const std::string& type, Json attributes,
                               Json links = Json::array(), const std::string& name = "Item") {
    Json raw = Json::object();
    raw["_id"] = id;
    raw["name"] = name;
    raw["type"] = type;
    raw["attributes"] = std::move(attributes);
    raw["links"] = std::move(links);
    Json list = Json::array();
    list.push_back(std::move(raw));
    auto items = repo().addRawItems(std::move(list));
    return items.empty() ? nullptr : repo().getLoadedItem(id);
  }

  // The scene item's graph, built and added (enabled) to the main collection.
  SceneGraph* showScene(model::PreparedItem* item) {
    auto graph = std::make_unique<SceneGraph>(*engine_);
    auto scene = std::make_shared<render::Scene>();
    model::Block* root = nullptr;
    if (auto* f = item->field("Scenegraph"); f && !f->blocks.empty()) root = f->blocks.front().get();
    run(graph->createFromScene(scene, root, item));
    settle();
    return collection().addSceneGraph(std::move(graph));
  }

  model::FieldInstance* blockField(SgItem* node, const std::string& name) { return node->getField(name); }

  q::testing::ScratchDir cacheDir_{"engine-scene", "cache"};
  q::testing::ScratchDir dataDir_{"engine-scene", "data"};
  EventLoop* loop_ = nullptr;
  VirtualClock clock_;
  WorkerPool workers_{2};
  std::unique_ptr<session::ClientSession> session_;
  std::unique_ptr<Engine> engine_;
};

// Stored keys of block i at the top level of the Scenegraph.
inline std::string key(int i, const std::string& suffix) { return "Scenegraph[" + std::to_string(i) + "]" + suffix; }

inline Json transformJson(double x, double y, double z) {
  Json t = Json::object();
  t["position"] = Json{{"x", x}, {"y", y}, {"z", z}};
  t["rotation"] = Json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}};
  t["scale"] = Json{{"x", 1}, {"y", 1}, {"z", 1}};
  return t;
}

}  // namespace q::engine::testing
