/*
 * Exercises the event bus through its public calls: registration with on, once and catchAll,
 * removal by id or owner, synchronous and asynchronous emission, debug captures, and the typed
 * layer whose catalogue structs carry their event names. The fixture shares one event loop whose
 * executor drives the bus, a call log that listeners append to, and two ints whose addresses act
 * as owner tokens. Asynchronous tests run loop.poll() before checking whether emit's result has
 * settled. The last tests check the payload-to-JSON table built from the event catalogue and
 * NameTable lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "core/name_table.hpp"
#include "platform/client_events.hpp"
#include "platform/event_bus.hpp"

using namespace q;

class EventBusTest : public ::testing::Test {
 protected:
  EventLoop loop;
  EventBus bus{loop.executor()};
  std::vector<std::string> calls;
  // Only the addresses of these ints matter; their values are never read.
  int ownerA = 0, ownerB = 0;
};

TEST_F(EventBusTest, CallsCatchAllThenPersistentThenOnceInOrder) {
  bus.once("e", [&](const EventArgs&) { calls.push_back("once"); });
  bus.on("e", [&](const EventArgs& a) { calls.push_back("p1:" + *eventArg<std::string>(a, 0)); });
  bus.catchAll([&](std::string_view ev, const EventArgs&) { calls.push_back("all:" + std::string(ev)); });
  bus.on("e", [&](const EventArgs&) { calls.push_back("p2"); });
  // The catch-all is not counted: two on-listeners plus one once-listener give 3.
  EXPECT_EQ(bus.listenerCount("e"), 3);
  bus.emitSync("e", std::string("x"));
  bus.emitSync("e", std::string("y"));
  // Each emission runs the catch-all first, then persistent listeners in registration order, then
  // once-listeners; the second emission has lost the once-listener, hence seven entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"all:e", "p1:x", "p2", "once", "all:e", "p1:y", "p2"}));
  EXPECT_EQ(bus.listenerCount("e"), 2);
}

TEST_F(EventBusTest, ThrowingListenersAreLoggedAndSkipped) {
  std::vector<std::string> logged;
  // The sink records one message per throwing listener, and stderr is muted meanwhile.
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
  // One entry for the throwing once-listener, one for the throwing persistent one.
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(EventBusTest, OffNeedsTheSameOwner) {
  auto id = bus.on("e", [&](const EventArgs&) { calls.push_back("a"); }, &ownerA);
  bus.once("e", [&](const EventArgs&) { calls.push_back("b"); }, &ownerA);
  bus.on("e", [&](const EventArgs&) { calls.push_back("c"); }, &ownerB);
  // The wrong owner removes nothing and returns 0.
  EXPECT_EQ(bus.off("e", id, &ownerB), 0);
  EXPECT_EQ(bus.off("e", id, &ownerA), 1);
  // Only the once-listener b is left for ownerA, because a is already gone; c belongs to ownerB.
  EXPECT_EQ(bus.offByOwner("e", &ownerA), 1);
  // An event with no listeners gives 0 rather than an error.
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
  // The removed listener is already skipped in the running emission, while the two listeners added
  // inside it do not run in it.
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  calls.clear();
  // clear drops first, added and added-once, so the next emission calls only x.
  bus.clear();
  bus.on("e", [&](const EventArgs&) { calls.push_back("x"); });
  bus.emitSync("e");
  EXPECT_EQ(calls, std::vector<std::string>{"x"});
}

TEST_F(EventBusTest, EmitWaitsForAsynchronousListeners) {
  EXPECT_FALSE(bus.emitSync("nobody").has_value());
  // With no listeners, emitSync returns an empty optional and emit a result that is already
  // fulfilled.
  EXPECT_TRUE(bus.emit("nobody").fulfilled());

  Pending<void> slow;
  bus.on("e", [&](const EventArgs&) -> ListenerResult { return slow; });
  bus.on("e", [&](const EventArgs&) { calls.push_back("sync"); });
  auto done = bus.emit("e");
  loop.poll();
  // The synchronous listener has run, but the combined result waits for slow.
  EXPECT_FALSE(done.settled());
  slow.resolve();
  loop.poll();
  EXPECT_TRUE(done.fulfilled());

  Pending<void> failing;
  bus.on("f", [&](const EventArgs&) -> ListenerResult { return failing; });
  auto f = bus.emit("f");
  failing.reject(std::make_exception_ptr(std::runtime_error("no")));
  loop.poll();
  // One rejected listener result makes the combined result fail.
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
  // Two emissions of e, each delivered to one listener, give count 2 and sentTo 2.
  EXPECT_EQ(bus.captures().at("e").count, 2);
  EXPECT_EQ(bus.captures().at("e").sentTo, 2);
  // Events named log are never captured.
  EXPECT_EQ(bus.captures().count("log"), 0u);
  log::setStderrEnabled(false);
  bus.setDebugMode(false);
  log::setStderrEnabled(true);
  // Turning debug mode off empties the captures.
  EXPECT_TRUE(bus.captures().empty());
}

TEST_F(EventBusTest, OwnerRemovalAcrossEvents) {
  bus.on("a", [](const EventArgs&) {}, &ownerA);
  bus.on("b", [](const EventArgs&) {}, &ownerA);
  bus.catchAll([](std::string_view, const EventArgs&) {}, &ownerA);
  bus.on("b", [](const EventArgs&) {}, &ownerB);
  // Three for ownerA: a, b and the catch-all; ownerB's listener on b stays, so b keeps one.
  EXPECT_EQ(bus.offAllByOwner(&ownerA), 3);
  EXPECT_EQ(bus.listenerCount("b"), 1);
}

// ---- typed events

// The catalogue struct carries the exact event name; listeners of another
// payload, and payload-less structs posing as events, do not compile.
static_assert(ClientProgress::name == "client:progress");
static_assert(FolderChanged::name == "folder:changed");
static_assert(LoginTwoFactorCode::name == "login.2facode");
// Catalogue structs satisfy TypedEvent; a plain string does not.
static_assert(TypedEvent<ClientProgress> && TypedEvent<ClientWebsocketOpen>);
static_assert(!TypedEvent<std::string>);
// Listens tests whether bus.on<E>(fn) is well-formed, so the negative asserts below check
// rejection without breaking the build.
template <class E, class F>
concept Listens = requires(EventBus& bus, F fn) { bus.on<E>(fn); };
static_assert(Listens<ClientProgress, void (*)(const ClientProgress&)>);
static_assert(!Listens<ClientProgress, void (*)(const ClientRedirect&)>);
static_assert(!Listens<ClientProgress, void (*)(const EventArgs&)>);

TEST_F(EventBusTest, TypedListenersGetTheStructAndCatchAllsTheName) {
  std::vector<ClientProgress> seen;
  std::vector<std::string> all;
  bus.catchAll([&](std::string_view ev, const EventArgs& a) {
    // typedPayload gives null when the arguments do not hold this struct, hence the check.
    const ClientProgress* p = typedPayload<ClientProgress>(a);
    all.push_back(std::string(ev) + (p ? ":" + p->type : ""));
  });
  auto id = bus.on<ClientProgress>([&](const ClientProgress& e) { seen.push_back(e); }, &ownerA);
  bus.once<ClientProgress>([&](const ClientProgress& e) { seen.push_back(e); });
  EXPECT_EQ(bus.listenerCount<ClientProgress>(), 2);
  EXPECT_EQ(bus.listenerCount("client:progress"), 2);  // one list per name, typed or not
  bus.emitSync(ClientProgress{"upload", 40});
  bus.emitSync(ClientProgress{"done", 100});
  // Two from the first emission (on and once) and one from the second.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "upload");
  EXPECT_EQ(seen[0].percent, 40);
  EXPECT_EQ(seen[2].type, "done");
  // The catch-all sees each emission once, under the event name, with the struct's type appended.
  EXPECT_EQ(all, (std::vector<std::string>{"client:progress:upload", "client:progress:done"}));
  EXPECT_EQ(bus.off<ClientProgress>(id, &ownerB), 0);
  EXPECT_EQ(bus.off<ClientProgress>(id, &ownerA), 1);
}

TEST_F(EventBusTest, TypedListenersAnswerPendingResults) {
  Pending<void> gate;
  bus.on<ClientWebsocketOpen>([&](const ClientWebsocketOpen&) -> ListenerResult { return gate; });
  Pending<void> all = bus.emit(ClientWebsocketOpen{});
  loop.poll();
  // A typed listener's Pending result holds back emit's combined result just like an untyped one.
  EXPECT_FALSE(all.settled());
  gate.resolve();
  loop.poll();
  EXPECT_TRUE(all.settled());
}

TEST_F(EventBusTest, AnEmissionWithoutThePayloadIsLoggedNotCrashed) {
  std::vector<std::string> logged;
  int sink = log::addSink([&](log::Level, std::string_view m) { logged.emplace_back(m); });
  log::setStderrEnabled(false);
  bus.on<ClientRedirect>([&](const ClientRedirect&) { calls.push_back("typed"); });
  bus.on("client:redirect", [&](const EventArgs&) { calls.push_back("plain"); });
  // Emitting by name with a string instead of a ClientRedirect makes the typed listener unable to
  // get its struct.
  bus.emitSync("client:redirect", std::string("https://elsewhere/"));
  log::removeSink(sink);
  log::setStderrEnabled(true);
  // The typed listener is skipped and logged; the plain listener still runs.
  EXPECT_EQ(calls, std::vector<std::string>{"plain"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("'client:redirect' was emitted without its payload"), std::string::npos);
}

TEST(TypedEventJson, PayloadsBecomeJsonThroughTheCatalogueTable) {
  // The table maps each event name of ApiClientEvents to a function turning EventArgs into Json.
  const auto table = payloadJsonTable(ApiClientEvents{});
  struct Case {
    EventArgs args;
    std::string_view name;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{std::any(ClientLongRunningOp{"op1", "Uploading", 30})}, ClientLongRunningOp::name,
       {{"id", "op1"}, {"name", "Uploading"}, {"percent", 30}}},
      {{std::any(ClientWebsocketClosed{})}, ClientWebsocketClosed::name, Json::object()},
      {{std::any(ClientRedirect{"https://elsewhere/"})}, ClientRedirect::name, {{"redirect", "https://elsewhere/"}}},
      // Arguments that are not the struct give null, not a crash.
      {{std::any(std::string("x"))}, ClientRedirect::name, Json()},
      {{}, ClientProgress::name, Json()},
  };
  for (const auto& c : cases) {
    const PayloadJsonFn* fn = table.find(c.name);
    ASSERT_NE(fn, nullptr) << c.name;
    // A wrong or missing argument yields null Json.
    EXPECT_EQ((*fn)(c.args), c.expected) << c.name;
  }
  EXPECT_EQ(table.find("client:elementUpdate"), nullptr);  // a bus event, not one of the ApiClient's
  const FolderChanged folders{{"f1", "f2"}};
  EXPECT_EQ(folders.toJson().dump(), R"({"folders":["f1","f2"]})");
}

TEST(NameTable, FindsByNameAndRefusesTwins) {
  const NameTable<int> table{{"b", 2}, {"a", 1}, {"c:d", 3}};
  EXPECT_EQ(*table.find("a"), 1);
  EXPECT_EQ(*table.find("c:d"), 3);
  // c is only a prefix of c:d; lookup needs the exact name.
  EXPECT_EQ(table.find("c"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  // b was listed first, yet iteration starts at a, so entries are ordered by name.
  EXPECT_EQ(table.begin()->first, "a");
  // A repeated name makes construction throw.
  EXPECT_THROW((NameTable<int>{{"x", 1}, {"y", 2}, {"x", 3}}), std::logic_error);
}
