// The engine's life: start-up tasks, readiness waits, the listener routing
// of ItemRepo events, and shutdown.
#include <gtest/gtest.h>

#include <memory>

#include "engine/engine_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/model/item_repo.hpp"
#include "engine/tests/engine_fixture.hpp"
#include "platform/model/change_record.hpp"
#include "platform/model/item_repo_events.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

using testing::OfflineEngine;

// A navigation module that counts its start-ups.
class CountingNavigation final : public NavigationModule {
 public:
  explicit CountingNavigation(int& count) : count_(count) {}
  Task<void> init() override {
    ++count_;
    co_return;
  }

 private:
  int& count_;
};

TEST(EngineStartup, SixTasksOnceAndAbsentSubsystemsSayso) {
  q::testing::LogCapture log;
  OfflineEngine f;
  int navStarts = 0;
  f.engine->setNavigation(std::make_unique<CountingNavigation>(navStarts));
  f.loop.runTask(f.engine->init());
  EXPECT_TRUE(f.engine->initialized());
  EXPECT_EQ(log.count("Startup: "), 6u);
  EXPECT_TRUE(log.contains("Startup: Renderer ready"));
  EXPECT_TRUE(log.contains("Startup: Recast ready"));
  EXPECT_TRUE(log.contains("Startup: error initializing Physics: Physics is not available in this build"));
  EXPECT_TRUE(log.contains("Startup: error initializing ScriptEngine: ScriptEngine is not available in this build"));
  EXPECT_TRUE(log.contains("Startup: error initializing GUI: GUI is not available in this build"));
  EXPECT_NE(f.engine->uvTestTexture(), nullptr);

  f.loop.runTask(f.engine->init());
  EXPECT_EQ(log.count("Startup: "), 6u);
  EXPECT_EQ(navStarts, 1);
}

TEST(EngineReadiness, TimeoutAndEventPaths) {
  q::testing::LogCapture log;
  OfflineEngine f;
  // Nothing loaded, nothing will announce readiness: the timeout decides.
  Pending<void> done;
  spawn(f.loop.executor(), f.engine->readyForUse(5000), [done](std::exception_ptr) mutable { done.resolve(); });
  f.settle();
  f.clock.advance(4999);
  f.settle();
  EXPECT_FALSE(done.settled());
  f.clock.advance(1);
  f.settle();
  EXPECT_TRUE(done.settled());
  EXPECT_TRUE(log.contains("CONTENT IS DECLARED READY AFTER TIMEOUT!"));
  EXPECT_FALSE(log.contains("CONTENT IS READY FOR USE!"));

  // The announcement wins over the timeout, and the timer is gone after it.
  Pending<void> finished;
  spawn(f.loop.executor(), f.engine->finishedForUse(5000),
        [finished](std::exception_ptr) mutable { finished.resolve(); });
  f.settle();
  f.bus.emit("loadingManager:finishedForUse");
  f.settle();
  EXPECT_TRUE(finished.settled());
  EXPECT_TRUE(log.contains("CONTENT IS FINISHED FOR USE!"));
  f.clock.advance(6000);
  f.settle();
  EXPECT_FALSE(log.contains("CONTENT IS DECLARED FINISHED AFTER TIMEOUT!"));

  // None returns at once.
  f.loop.runTask(f.engine->wait(WaitMode::None, 10));
}

TEST(EngineReadiness, LoadedContentIsReadyAtOnce) {
  q::testing::LogCapture log;
  OfflineEngine f;
  Json raw = Json::object();
  raw["_id"] = "5c0000000000000000000001";
  raw["name"] = "Empty";
  raw["type"] = "Scene";
  raw["attributes"] = Json::object();
  Json list = Json::array();
  list.push_back(std::move(raw));
  f.engine->itemRepo().addRawItems(std::move(list));
  LoadItemOptions o;
  o.skipLoadingIntoItemRepo = true;
  f.loop.runTask(f.engine->loadItem("5c0000000000000000000001", std::move(o)));
  // The manager decides readiness on its own (debounced) clock.
  for (int i = 0; i < 20 && !f.engine->loadingManager().isAllReadyForUse(); ++i) {
    f.clock.advance(100);
    f.settle();
  }
  ASSERT_TRUE(f.engine->loadingManager().isAllReadyForUse());
  log.clear();
  Pending<void> done;
  spawn(f.loop.executor(), f.engine->readyForUse(5000), [done](std::exception_ptr) mutable { done.resolve(); });
  f.settle();
  EXPECT_TRUE(done.settled());  // no clock time passed
  EXPECT_FALSE(log.contains("CONTENT IS"));
}

std::shared_ptr<model::ChangeRecord> fieldChange(const std::string& itemId, const std::string& elementId,
                                                 const std::string& prop) {
  auto r = std::make_shared<model::ChangeRecord>();
  r->itemId = itemId;
  r->elementId = elementId;
  r->prop = prop;
  r->fieldName = "Intensity";
  r->value = 3;
  r->oldValue = 1;
  return r;
}

TEST(EngineListeners, FieldChangesReachTheRightListeners) {
  OfflineEngine f;
  Engine& e = *f.engine;
  std::vector<std::string> calls;
  e.addUpdateListener("item1", [&](const std::string& field, const Json& value, const std::string&, const Json& old) {
    calls.push_back("item:" + field + "=" + value.dump() + "<-" + old.dump());
  });
  std::string blockKey = e.addUpdateListener(
      "block1", [&](const std::string& field, const Json&, const std::string&, const Json&) { calls.push_back("block:" + field); });

  struct Case {
    std::string element, prop;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "value", {"item:Intensity=3<-1"}},
      {"block1", "value", {"block:Intensity"}},           // the element's listeners first
      {"block2", "value", {"item:Intensity=3<-1"}},       // none for the element: the item's
      {"block1", "isSelected", {}},                       // not a value change
      {"", "visible", {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    f.bus.emitSync(model::ItemRepoFieldChanged{fieldChange("item1", c.element, c.prop)});
    EXPECT_EQ(calls, c.expected) << c.element << " " << c.prop;
  }

  // Removing a listener works once; the second time only logs.
  q::testing::LogCapture log;
  e.removeUpdateListener(blockKey);
  e.removeUpdateListener(blockKey);
  EXPECT_TRUE(log.contains("Update listener not found for key " + blockKey + ". Could not remove it from list."));
}

TEST(EngineShutdown, InstanceClearedAndNoEventReachesTheOldEngine) {
  OfflineEngine f;
  Engine& e = *f.engine;
  EXPECT_EQ(Engine::instance(), &e);
  int calls = 0;
  e.addUpdateListener("item1", [&](const std::string&, const Json&, const std::string&, const Json&) { ++calls; });
  bool loaderReady = false;
  f.bus.on(EngineLoaderReady::name, [&](const EventArgs&) { loaderReady = true; });
  f.loop.runTask(e.shutdown());
  EXPECT_EQ(Engine::instance(), nullptr);
  EXPECT_FALSE(e.initialized());
  EXPECT_FALSE(e.ready());

  f.bus.emitSync(model::ItemRepoFieldChanged{fieldChange("item1", "", "value")});
  f.bus.emitSync("renderer:loadingDone");
  f.settle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(loaderReady);  // the old engine did not answer the renderer
  EXPECT_FALSE(e.ready());

  // A second shutdown is harmless.
  f.loop.runTask(e.shutdown());
}

TEST(EngineShutdown, SecondEngineReplacesTheFirstWithAWarning) {
  q::testing::LogCapture log;
  OfflineEngine a;
  OfflineEngine b;
  EXPECT_EQ(Engine::instance(), b.engine.get());
  EXPECT_TRUE(log.contains("There is already a global engine set, so we're apparently creating multiple engines!"));
}

TEST(EngineEvents, RendererLoadingTogglesReadiness) {
  OfflineEngine f;
  Engine& e = *f.engine;
  int loaderReady = 0;
  f.bus.on(EngineLoaderReady::name, [&](const EventArgs&) { ++loaderReady; });
  f.bus.emitSync("renderer:loadingStart");
  EXPECT_FALSE(e.ready());
  Pending<void> waited;
  spawn(f.loop.executor(), e.waitUntilReady(), [waited](std::exception_ptr) mutable { waited.resolve(); });
  f.settle();
  EXPECT_FALSE(waited.settled());
  f.bus.emitSync("renderer:loadingDone");
  f.settle();
  EXPECT_TRUE(e.ready());
  EXPECT_EQ(loaderReady, 1);
  EXPECT_TRUE(waited.settled());

  // Finished content stops the automatic recentring for good.
  EXPECT_TRUE(e.autoUpdateCameraOnContentUpdate());
  f.bus.emitSync("loadingManager:finishedForUse");
  EXPECT_FALSE(e.autoUpdateCameraOnContentUpdate());
}

}  // namespace
}  // namespace q::engine
