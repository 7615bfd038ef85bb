#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/event_bus.hpp"

using namespace q;

class EventBusTest : public ::testing::Test {
 protected:
  EventLoop loop;
  EventBus bus{loop.executor()};
  std::vector<std::string> calls;
  int ownerA = 0, ownerB = 0;
};

TEST_F(EventBusTest, CallsCatchAllThenPersistentThenOnceInOrder) {
  bus.once("e", [&](const EventArgs&) { calls.push_back("once"); });
  bus.on("e", [&](const EventArgs& a) { calls.push_back("p1:" + *eventArg<std::string>(a, 0)); });
  bus.catchAll([&](std::string_view ev, const EventArgs&) { calls.push_back("all:" + std::string(ev)); });
  bus.on("e", [&](const EventArgs&) { calls.push_back("p2"); });
  EXPECT_EQ(bus.listenerCount("e"), 3);
  bus.emitSync("e", std::string("x"));
  bus.emitSync("e", std::string("y"));
  EXPECT_EQ(calls, (std::vector<std::string>{"all:e", "p1:x", "p2", "once", "all:e", "p1:y", "p2"}));
  EXPECT_EQ(bus.listenerCount("e"), 2);
}

TEST_F(EventBusTest, ThrowingListenersAreLoggedAndSkipped) {
  std::vector<std::string> logged;
  int sink = log::addSink([&](log::Level, std::string_view m) { logged.emplace_back(m); });
  log::setStderrEnabled(false);
  bus.once("e", [&](const EventArgs&) -> void { throw std::runtime_error("once broke"); });
  bus.on("e", [&](const EventArgs&) -> void { throw std::runtime_error("broke"); });
  bus.on("e", [&](const EventArgs&) { calls.push_back("after"); });
  EXPECT_NO_THROW(bus.emitSync("e"));
  log::removeSink(sink);
  log::setStderrEnabled(true);
  EXPECT_EQ(calls, std::vector<std::string>{"after"});
  // The throwing once-listener is gone all the same.
  EXPECT_EQ(bus.listenerCount("e"), 2);
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(EventBusTest, OffNeedsTheSameOwner) {
  auto id = bus.on("e", [&](const EventArgs&) { calls.push_back("a"); }, &ownerA);
  bus.once("e", [&](const EventArgs&) { calls.push_back("b"); }, &ownerA);
  bus.on("e", [&](const EventArgs&) { calls.push_back("c"); }, &ownerB);
  EXPECT_EQ(bus.off("e", id, &ownerB), 0);
  EXPECT_EQ(bus.off("e", id, &ownerA), 1);
  EXPECT_EQ(bus.offByOwner("e", &ownerA), 1);
  EXPECT_EQ(bus.offByOwner("missing", &ownerA), 0);
  bus.emitSync("e");
  EXPECT_EQ(calls, std::vector<std::string>{"c"});
}

TEST_F(EventBusTest, ChangesDuringAnEmissionApplyToTheNextOne) {
  ListenerId second = 0;
  bus.on("e", [&](const EventArgs&) {
    calls.push_back("first");
    bus.off("e", second);
    bus.on("e", [&](const EventArgs&) { calls.push_back("added"); });
    bus.once("e", [&](const EventArgs&) { calls.push_back("added-once"); });
  });
  second = bus.on("e", [&](const EventArgs&) { calls.push_back("second"); });
  bus.emitSync("e");
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  calls.clear();
  bus.clear();
  bus.on("e", [&](const EventArgs&) { calls.push_back("x"); });
  bus.emitSync("e");
  EXPECT_EQ(calls, std::vector<std::string>{"x"});
}

TEST_F(EventBusTest, EmitWaitsForAsynchronousListeners) {
  EXPECT_FALSE(bus.emitSync("nobody").has_value());
  EXPECT_TRUE(bus.emit("nobody").fulfilled());

  Pending<void> slow;
  bus.on("e", [&](const EventArgs&) -> ListenerResult { return slow; });
  bus.on("e", [&](const EventArgs&) { calls.push_back("sync"); });
  auto done = bus.emit("e");
  loop.poll();
  EXPECT_FALSE(done.settled());
  slow.resolve();
  loop.poll();
  EXPECT_TRUE(done.fulfilled());

  Pending<void> failing;
  bus.on("f", [&](const EventArgs&) -> ListenerResult { return failing; });
  auto f = bus.emit("f");
  failing.reject(std::make_exception_ptr(std::runtime_error("no")));
  loop.poll();
  EXPECT_TRUE(f.failed());
}

TEST_F(EventBusTest, DebugModeCapturesEverythingButLog) {
  bus.setDebugMode(true);
  bus.on("e", [](const EventArgs&) {});
  bus.on("log", [](const EventArgs&) {});
  bus.emitSync("e");
  bus.emitSync("e");
  bus.emitSync("log");
  ASSERT_EQ(bus.captures().count("e"), 1u);
  EXPECT_EQ(bus.captures().at("e").count, 2);
  EXPECT_EQ(bus.captures().at("e").sentTo, 2);
  EXPECT_EQ(bus.captures().count("log"), 0u);
  log::setStderrEnabled(false);
  bus.setDebugMode(false);
  log::setStderrEnabled(true);
  EXPECT_TRUE(bus.captures().empty());
}

TEST_F(EventBusTest, OwnerRemovalAcrossEvents) {
  bus.on("a", [](const EventArgs&) {}, &ownerA);
  bus.on("b", [](const EventArgs&) {}, &ownerA);
  bus.catchAll([](std::string_view, const EventArgs&) {}, &ownerA);
  bus.on("b", [](const EventArgs&) {}, &ownerB);
  EXPECT_EQ(bus.offAllByOwner(&ownerA), 3);
  EXPECT_EQ(bus.listenerCount("b"), 1);
}
