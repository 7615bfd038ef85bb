// The engine's small parts: camera distance, variables, the frame profiler,
// script storage and the controller table.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/controllers.hpp"
#include "engine/engine_events.hpp"
#include "engine/profiler.hpp"
#include "engine/render/scene.hpp"
#include "engine/storage.hpp"
#include "engine/tests/engine_fixture.hpp"
#include "engine/variables.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

using testing::OfflineEngine;

math::Box3 box(math::Vec3 min, math::Vec3 max) {
  math::Box3 b;
  b.expand(min);
  b.expand(max);
  return b;
}

TEST(IdealCameraDistance, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    math::Box3 box;
    double fov, scale, expected;
  };
  const double k50 = 0.3 / std::sin(50 * M_PI / 360);
  const Case cases[] = {
      {"unit cube, 50 degrees", box({0, 0, 0}, {1, 1, 1}), 50, 1, k50},
      {"largest extent counts", box({0, 0, 0}, {4, 1, 2}), 50, 1, 4 * k50},
      {"scale multiplies", box({0, 0, 0}, {4, 1, 2}), 50, 0.5, 2 * k50},
      {"90 degrees", box({-1, -1, -1}, {1, 1, 1}), 90, 1, 0.3 * 2 / std::sin(M_PI / 4)},
      {"tiny box counts as 1", box({0, 0, 0}, {0.001f, 0.001f, 0.001f}), 50, 1, k50},
      {"empty box counts as 1", math::Box3{}, 50, 1, k50},
      {"infinite box counts as 1", box({-finf, 0, 0}, {finf, 1, 1}), 50, 1, k50},
  };
  (void)inf;
  for (const auto& c : cases)
    EXPECT_NEAR(Engine::idealCameraDistance(c.box, c.fov, c.scale), c.expected, 1e-6) << c.what;
}

TEST(IdealCameraDistance, StandardViewStaysOutsideTheContent) {
  struct Case {
    const char* what;
    math::Box3 box;
    double distance, expected;
  };
  const Case cases[] = {
      {"inside a cube: pushed out", box({-1, -1, -1}, {1, 1, 1}), 0.7, 1.5},
      {"already outside: unchanged", box({-1, -1, -1}, {1, 1, 1}), 2, 2},
      {"flat ground: above it already", box({-10, -0.5f, -10}, {10, 0.5f, 10}), 6, 6},
      {"empty box: unchanged", math::Box3{}, 0.3, 0.3},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(Engine::distanceOutsideBox(c.box, c.box.empty() ? math::Vec3{} : c.box.center(), c.distance),
                c.expected, 1e-6)
        << c.what;
}

TEST(IdealCameraDistance, EaseInOutQuadratic) {
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(0), 0);
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(0.25), 0.125);
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(0.5), 0.5);
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(0.75), 0.875);
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(1), 1);
  EXPECT_DOUBLE_EQ(Engine::easeInOutQuad(2), 1);
}

TEST(ShadowTypes, NamesSelectKinds) {
  EXPECT_EQ(Engine::shadowTypeFor("Basic Shadow Map"), render::ShadowMapType::Basic);
  EXPECT_EQ(Engine::shadowTypeFor("VSM Shadow Map"), render::ShadowMapType::Vsm);
  EXPECT_EQ(Engine::shadowTypeFor("PCF Soft Shadow Map"), render::ShadowMapType::Pcf);
  EXPECT_EQ(Engine::shadowTypeFor("anything"), render::ShadowMapType::Pcf);
}

TEST(Variables, CoercionTable) {
  struct Case {
    const char* type;
    Json in, out;
  };
  const Case cases[] = {
      {"Integer", "42", 42},        {"Integer", " 12.7abc", 12}, {"Integer", "abc", 0},
      {"Integer", 3.9, 3},          {"Integer", -3.9, -3},       {"Integer", nullptr, 0},
      {"Integer", true, 0},         {"Float", "2.5e1x", 25.0},   {"Float", "-.5", -0.5},
      {"Float", "nope", 0.0},       {"Float", 7, 7.0},           {"Float", "0x10", 0.0},
      {"String", nullptr, ""},      {"String", 5, "5"},          {"String", 2.5, "2.5"},
      {"String", false, "false"},   {"String", "hi", "hi"},      {"Boolean", "", false},
      {"Boolean", "0", true},       {"Boolean", 0, false},       {"Boolean", 2, true},
      {"Boolean", nullptr, false},  {"Boolean", Json::array(), true},
  };
  for (const auto& c : cases) {
    Json got = Variables::coerce(c.type, c.in);
    EXPECT_EQ(got, c.out) << c.type << " of " << c.in.dump();
    EXPECT_EQ(got.type(), c.out.type()) << c.type << " of " << c.in.dump();
  }
}

TEST(Variables, WritesAreAnnouncedAndErrorsLogged) {
  q::testing::LogCapture log;
  OfflineEngine f;
  Variables& vars = f.engine->variables();
  std::vector<std::string> added;
  std::vector<Json> updated;
  int cleared = 0;
  f.bus.on<VariablesAdded>([&](const VariablesAdded& e) { added.push_back(e.key); });
  f.bus.on<VariablesUpdated>([&](const VariablesUpdated& e) { updated.push_back(e.toJson()); });
  f.bus.on<VariablesCleared>([&](const VariablesCleared&) { ++cleared; });

  vars.registerSet("game", {{"score", "Integer", 10}, {"name", "String", "Bee"}, {"on", "Boolean", false}});
  f.settle();
  EXPECT_EQ(added, (std::vector<std::string>{"game#score", "game#name", "game#on"}));  // the set's order

  Json seen;
  vars.watch("game#score", [&](const Json& v) { seen = v; });
  EXPECT_TRUE(vars.set("game#score", "17.9"));
  EXPECT_EQ(vars.get("game#score"), 17);
  EXPECT_EQ(seen, 17);
  EXPECT_TRUE(vars.add("game#score", 3));
  EXPECT_EQ(vars.get("game#score"), 20);
  EXPECT_FALSE(vars.add("game#name", 1));
  EXPECT_TRUE(log.contains("Variable game#name cannot be added to. It has type String"));
  EXPECT_TRUE(vars.reset("game#score"));
  EXPECT_EQ(vars.get("game#score"), 10);
  EXPECT_FALSE(vars.set("game#missing", 1));
  EXPECT_TRUE(log.contains("Variable not found: game#missing"));
  f.settle();
  ASSERT_EQ(updated.size(), 3u);
  EXPECT_EQ(updated[0], (Json{{"key", "game#score"}, {"set", "game"}, {"name", "score"}, {"value", 17}}));

  vars.renameSet("nope", "other");
  EXPECT_TRUE(log.contains("Variable set not found to rename"));
  vars.renameSet("game", "level");
  EXPECT_EQ(vars.get("level#score"), 10);
  EXPECT_EQ(vars.find("game#score"), nullptr);

  // Stop drops the watchers and restores the initial values.
  vars.set("level#score", 99);
  vars.stop();
  f.settle();
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(vars.get("level#score"), 10);
  seen = nullptr;
  vars.set("level#score", 5);
  EXPECT_TRUE(seen.is_null());
}

TEST(Profiler, TreeWarningAndUpdate) {
  q::testing::LogCapture log;
  OfflineEngine f;
  Profiler& p = f.engine->profiler();
  p.setPerformanceWarnings(true);
  Json update;
  f.bus.on<ProfilerUpdate>([&](const ProfilerUpdate& e) { update = e.toJson(); });

  // Without a recording tasks do nothing.
  EXPECT_FALSE(p.start("Renderer", "idle").active());

  p.startRecord();
  ProfilerTask render = p.start("Renderer", "renderScene");
  f.clock.advance(5);
  ProfilerTask shadows = p.start("Renderer", "shadows");
  f.clock.advance(20);
  // The parent closes first: the unfinished child is closed with it.
  render.done();
  EXPECT_TRUE(log.contains("Profiler task is marked as done, but one of its child's is not!"));
  shadows.done();  // already closed: nothing happens
  ProfilerTask scripts = p.start("Scripting", "update");
  f.clock.advance(2);
  scripts.done();
  p.logCall("api/getItem", [&] { f.clock.advance(1); });
  p.logCall("api/getItem", [&] { f.clock.advance(2); });
  p.endRecord();
  f.settle();

  EXPECT_TRUE(log.contains(
      "Profiler performance warning! Task took 30ms! Path:  -> Main/Total (30ms) -> Renderer/renderScene (25ms)"))
      << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(update.is_object());
  const Json& root = update["recording"];
  EXPECT_EQ(root["subsystem"], "Main");
  EXPECT_EQ(root["taskname"], "Total");
  EXPECT_EQ(root["duration"], 30.0);
  ASSERT_EQ(root["childTasks"].size(), 2u);
  EXPECT_EQ(root["childTasks"][0]["childTasks"][0]["taskname"], "shadows");
  EXPECT_EQ(root["childTasks"][0]["childTasks"][0]["duration"], 20.0);
  EXPECT_EQ(update["calls"], (Json::array({Json{{"name", "api/getItem"}, {"duration", 3.0}, {"count", 2}}})));

  // A quick frame warns nothing; a disabled profiler records no tasks.
  log.clear();
  p.startRecord();
  f.clock.advance(3);
  p.endRecord();
  EXPECT_FALSE(log.contains("Profiler performance warning!"));
  p.setEnabled(false);
  p.startRecord();
  EXPECT_FALSE(p.start("Renderer", "x").active());
  p.endRecord();
}

TEST(ScriptStorage, KeepsValuesPerDatabaseInOneFile) {
  OfflineEngine f;
  const auto file = f.dir.path() / "script-storage.sqlite";
  {
    ScriptStorage a(file, "game-a");
    ScriptStorage evil(file, "../../etc/passwd");
    a.set("best", Json{{"score", 12}});
    evil.set("best", 1);
    EXPECT_EQ(a.get("best"), (Json{{"score", 12}}));
    EXPECT_FALSE(a.get("missing"));
    EXPECT_TRUE(evil.remove("best"));
    EXPECT_FALSE(evil.remove("best"));
  }
  ScriptStorage again(file, "game-a");
  EXPECT_EQ(again.keys(), std::vector<std::string>{"best"});
  again.clear();
  EXPECT_TRUE(again.keys().empty());
  // Only the one file exists: the database name never became a path.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path()))
    if (entry.path().filename().string().rfind("script-storage.sqlite", 0) != 0) ++files;
  EXPECT_EQ(files, 0);

  f.engine->initStorage("game-b");
  ASSERT_NE(f.engine->storage(), nullptr);
  f.engine->storage()->set("k", "v");
  ScriptStorage* first = f.engine->storage();
  f.engine->initStorage("game-b");
  EXPECT_EQ(f.engine->storage(), first);  // same name: kept
  f.engine->initStorage("game-c");
  EXPECT_FALSE(f.engine->storage()->get("k"));
}

TEST(Controllers, TableFollowsConnections) {
  OfflineEngine f;
  Controllers& c = f.engine->controllers();
  std::vector<std::string> events;
  f.bus.on<ControllerConnected>([&](const ControllerConnected& e) { events.push_back("+" + e.id); });
  f.bus.on<ControllerDisconnected>([&](const ControllerDisconnected& e) { events.push_back("-" + e.id); });

  ControllerSnapshot pad;
  pad.index = 3;
  pad.id = "Pad";
  pad.mapping = "standard";
  c.connected(pad);
  c.update(3, {0.5, -1}, {ControllerButton{true, true, 1}}, 42);
  c.update(7, {1}, {}, 43);  // unknown: ignored
  ASSERT_EQ(c.snapshots().size(), 1u);
  const Json j = c.snapshots().at(3).toJson();
  EXPECT_EQ(j["axes"], (Json::array({0.5, -1.0})));
  EXPECT_EQ(j["buttons"][0]["pressed"], true);
  EXPECT_EQ(j["timestamp"], 42.0);
  EXPECT_EQ(j["connected"], true);
  c.disconnected(7);
  c.disconnected(3);
  f.settle();
  EXPECT_TRUE(c.snapshots().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"+Pad", "-Pad"}));
}

}  // namespace
}  // namespace q::engine
