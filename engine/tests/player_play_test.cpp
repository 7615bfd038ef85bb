// Playing a game: its clock (Duration with and without Loop), the pause
// kinds, the rollback of everything the game changed, and the input that
// reaches the scripts.
#include <gtest/gtest.h>

#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/content.hpp"
#include "player_env.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

using testing::PlayerEnv;

// Declared ahead because the Block and FieldGroup overloads recurse into each other.
Json valuesOf(const model::FieldGroup& group);

// A block becomes its id, type, field values and child blocks, nested to any depth.
Json valuesOf(const model::Block& block) {
  Json children = Json::array();
  for (const auto& b : block.blocks) children.push_back(valuesOf(*b));
  return Json{{"id", block.id}, {"type", block.type}, {"fields", valuesOf(block.fields)}, {"blocks", children}};
}

// Each field is keyed by name and holds its value together with the blocks under it, so block
// trees inside fields are compared too.
Json valuesOf(const model::FieldGroup& group) {
  Json out = Json::object();
  for (const auto& f : group.fields) {
    Json blocks = Json::array();
    for (const auto& b : f.blocks) blocks.push_back(valuesOf(*b));
    out[f.name()] = Json{{"value", f.value}, {"blocks", blocks}};
  }
  return out;
}

// A full snapshot of an item, namely its fields plus each custom field value by name, for
// before/after comparisons.
Json valuesOf(const model::PreparedItem& item) {
  Json custom = Json::object();
  for (const auto& c : item.customFieldInstances) custom[c->name] = c->value;
  return Json{{"fields", valuesOf(item.fieldInstances)}, {"custom", custom}};
}

class PlayerPlay : public PlayerEnv {
 protected:
  // A project whose custom fields give the game's Duration and Loop.
  model::PreparedItem* project(double duration, bool loop) {
    // Creating and then loading the project makes it the repository's active item, which play()
    // then runs.
    model::PreparedItem* p = load(createItem("Game", "Project"));
    Json defs = Json::array();
    defs.push_back({{"name", "Duration"}, {"type", "float"}, {"defaultValue", duration}});
    defs.push_back({{"name", "Loop"}, {"type", "bool"}, {"defaultValue", loop}});
    repo().createCustomFieldInstances(*p, defs);
    // Each instance's value is also set directly to the requested Duration or Loop, next to its
    // defaultValue.
    for (auto& f : p->customFieldInstances) f->value = f->name == "Duration" ? Json(duration) : Json(loop);
    return p;
  }
  void startPlaying() {
    renderer().startRendering();
    // Rendering is started before play(), and play() returns true only when it actually starts.
    ASSERT_TRUE(run(player().play()));
  }
};

TEST_F(PlayerPlay, DurationWithoutLoopStopsTheGameByItself) {
  project(5, false);
  q::testing::LogCapture logs;
  startPlaying();
  EXPECT_TRUE(logs.has("Playback has started."));
  // The Duration of 5 counts as 5000 ms of game time: at 2000 + 2999 = 4999 the game still plays,
  // and 1 ms more reaches 5000 and stops it.
  frameAfter(2000);
  EXPECT_DOUBLE_EQ(player().getGameTime(), 2000);
  frameAfter(2999);
  EXPECT_TRUE(player().isPlaying());
  EXPECT_DOUBLE_EQ(player().getGameTime(), 4999);
  frameAfter(1);
  EXPECT_FALSE(player().isPlaying());
  EXPECT_TRUE(logs.has("Playback has stopped."));
}

TEST_F(PlayerPlay, DurationWithLoopWrapsTheGameTime) {
  project(5, true);
  startPlaying();
  frameAfter(4000);
  EXPECT_DOUBLE_EQ(player().getGameTime(), 4000);
  // 4000 + 2500 = 6500 ms, which wraps past the 5000 ms Duration to 1500 on both clocks.
  frameAfter(2500);
  EXPECT_TRUE(player().isPlaying());
  EXPECT_DOUBLE_EQ(player().getGameTime(), 1500);
  EXPECT_DOUBLE_EQ(player().getTime(), 1500);
}

TEST_F(PlayerPlay, ATabResumeKeepsAUsersPause) {
  struct Case {
    PauseKind pausedBy, resumedBy;
    bool stillPaused;
  };
  const Case cases[] = {
      {PauseKind::HUMAN, PauseKind::TAB, true},
      {PauseKind::HUMAN, PauseKind::HUMAN, false},
      {PauseKind::TAB, PauseKind::TAB, false},
      {PauseKind::TAB, PauseKind::HUMAN, false},
  };
  // A Duration of 0 does not end the game by time, as the later tests that play on for seconds
  // show.
  project(0, false);
  auto& bus = engine->eventBus();
  int paused = 0, resumed = 0;
  // The listeners are owned by the fixture and removed together by offAllByOwner at the end.
  bus.on<PlayerPaused>([&](const PlayerPaused&) { ++paused; }, this);
  bus.on<PlayerResumed>([&](const PlayerResumed&) { ++resumed; }, this);
  startPlaying();
  for (const auto& c : cases) {
    paused = resumed = 0;
    // Through the bus, as the studio's buttons and the page visibility do.
    bus.emitSync("player:pause", c.pausedBy);
    ASSERT_TRUE(player().isPaused());
    EXPECT_EQ(player().pauseType(), c.pausedBy);
    // A second pause (the tab hidden while the user paused) changes nothing.
    bus.emitSync("player:pause", PauseKind::TAB);
    EXPECT_EQ(player().pauseType(), c.pausedBy);
    bus.emitSync("player:resume", c.resumedBy);
    // Only a TAB resume of a HUMAN pause leaves the game paused; every other pairing resumes it.
    EXPECT_EQ(player().isPaused(), c.stillPaused) << pauseKindName(c.pausedBy) << " / " << pauseKindName(c.resumedBy);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, c.stillPaused ? 0 : 1);
    // Each case must begin unpaused, so a pause left in place is cleared here.
    if (player().isPaused()) player().resume();
  }
  bus.offAllByOwner(this);
}

TEST_F(PlayerPlay, PausedTimeDoesNotCountAsGameTime) {
  project(0, false);
  auto* scripts = installScriptHost();
  startPlaying();
  frameAfter(1000);
  player().pause();
  EXPECT_EQ(scripts->pauses, 1);
  const int updates = scripts->updates;
  frameAfter(2000);
  EXPECT_EQ(scripts->updates, updates);  // no game step while paused
  player().resume();
  EXPECT_EQ(scripts->resumes, 1);
  frameAfter(1000);
  // getTime counts all 4000 ms, while getGameTime leaves out the 2000 ms spent paused.
  EXPECT_DOUBLE_EQ(player().getTime(), 4000);
  EXPECT_DOUBLE_EQ(player().getGameTime(), 2000);
}

TEST_F(PlayerPlay, StopRestoresEveryFieldTheGameChanged) {
  model::PreparedItem* game = project(0, false);
  std::string sceneId = createItem("Level", "Scene");
  model::PreparedItem* scene = load(sceneId);
  // A new Scene item is expected to come with a Scenegraph field holding a root block.
  ASSERT_TRUE(scene && scene->field("Scenegraph") && !scene->field("Scenegraph")->blocks.empty());
  model::Block& root = *scene->field("Scenegraph")->blocks[0];
  auto templates = model::TemplateRegistry::global().getTemplates("Scene", "Scenegraph");
  ASSERT_GE(templates.size(), 2u);
  // This block exists before play, so removing it during play must be undone by the stop.
  repo().addBlockToParent(repo().createNewBlock(templates[0], &root, scene), root);
  model::Block& kept = *root.blocks.back();

  // Every value of the item: fields, the block trees with their fields, custom fields.
  auto stored = [](model::PreparedItem& item) { return valuesOf(item); };
  const Json gameBefore = stored(*game), sceneBefore = stored(*scene);
  const bool sceneDirty = scene->isDirty;

  startPlaying();
  // What a running game does through the ItemRepo.
  repo().setFieldValue(*game->field("AspectRatio"), "Custom");
  repo().setFieldValue(*game->field("AspectRatio"), "Widescreen (16:9)");
  repo().setFieldValue(*game->field("PhysicsEnabled"), true);
  for (auto& f : game->customFieldInstances)
    if (f->name == "Duration") repo().setCustomFieldValue(*game, *f, 99);
  if (auto* name = kept.fields.find("Name")) repo().setFieldValue(*name, "Renamed by the game");
  repo().addBlockToParent(repo().createNewBlock(templates[1], &root, scene), root);
  repo().removeBlock(kept);
  // The count covers at least the three field sets, the custom value, and the added and removed
  // blocks; the rename happens only if a Name field exists.
  EXPECT_GE(player().recordedChanges(), 5u);
  EXPECT_NE(stored(*game), gameBefore);

  q::testing::LogCapture logs;
  run(player().stop());
  // A failed rollback would log this prefix.
  EXPECT_FALSE(logs.contains("Could not rollback snapshot: "));
  EXPECT_EQ(stored(*game), gameBefore);
  EXPECT_EQ(stored(*scene), sceneBefore);
  EXPECT_EQ(scene->isDirty, sceneDirty);  // dirty marking was off while playing
  EXPECT_EQ(player().recordedChanges(), 0u);

  // Editing after the stop records into the editor's history again, not ours.
  EXPECT_EQ(repo().getUndoManager(), engine->undoManager());
  EXPECT_TRUE(repo().undoRecording());
}

TEST_F(PlayerPlay, OnlyInputInsideTheLetterBoxReachesTheScripts) {
  project(0, false);
  auto* scripts = installScriptHost();
  renderer().setSize(100, 100);
  // 100 / 2 = 50 rows, centred, give the band y 25 to 75.
  renderer().setTargetAspectRatio(2.0);  // 100 x 50, from y = 25 to 75 (top-left origin)
  startPlaying();
  scripts->events.clear();
  auto send = [&](Json record) { renderer().handleInput(*InputEvent::fromJson(record)); };
  send({{"type", "pointerdown"}, {"x", 50}, {"y", 10}, {"button", 0}, {"buttons", 1}});   // above: dropped
  send({{"type", "pointerdown"}, {"x", 50}, {"y", 90}, {"button", 0}, {"buttons", 1}});   // below: dropped
  EXPECT_TRUE(scripts->events.empty());
  send({{"type", "pointerup"}, {"x", 40}, {"y", 30}, {"button", 0}, {"buttons", 0}});
  ASSERT_EQ(scripts->events.size(), 1u);
  // The pointerup at y 30 reaches the scripts at y 30 - 25 = 5, relative to the letter box.
  EXPECT_EQ(scripts->events[0], (Json{{"type", "pointerup"}, {"x", 40}, {"y", 5}, {"button", 0}}));

  // A move with the right button newly held brings its synthetic press first.
  scripts->events.clear();
  // buttons is a bitmask: going from 0 to 2 means the right button was newly pressed, so a
  // pointerdown with button 2 comes first.
  send({{"type", "pointermove"}, {"x", 41}, {"y", 31}, {"movementX", 1}, {"movementY", 1}, {"buttons", 2}});
  ASSERT_EQ(scripts->types(), (std::vector<std::string>{"pointerdown", "pointermove"}));
  EXPECT_EQ(scripts->events[0]["button"], 2);
  send({{"type", "pointermove"}, {"x", 42}, {"y", 32}, {"buttons", 0}});
  EXPECT_EQ(scripts->types().back(), "pointermove");
  // Releasing all buttons brings a synthetic pointerup ahead of the move, giving down, move, up,
  // move.
  EXPECT_EQ(scripts->events[2]["type"], "pointerup");

  // Keys are not positional; auto-repeats are left out.
  scripts->events.clear();
  send({{"type", "keydown"}, {"key", "w"}, {"code", "KeyW"}});
  send({{"type", "keydown"}, {"key", "w"}, {"code", "KeyW"}, {"repeat", true}});
  send({{"type", "keyup"}, {"key", "w"}, {"code", "KeyW"}});
  EXPECT_EQ(scripts->types(), (std::vector<std::string>{"keydown", "keyup"}));

  run(player().stop());
  scripts->events.clear();
  send({{"type", "pointerdown"}, {"x", 40}, {"y", 30}, {"buttons", 1}});
  EXPECT_TRUE(scripts->events.empty());  // not playing
  // After the stop, input is dropped and pushEvent reports false.
  EXPECT_FALSE(player().pushEvent(Json{{"type", "custom"}}));
}

TEST_F(PlayerPlay, PlayTwiceAndStopWhileStoppedDoNothing) {
  project(0, false);
  auto* scripts = installScriptHost();
  int started = 0, stopped = 0;
  engine->eventBus().on<PlayerStarted>([&](const PlayerStarted&) { ++started; }, this);
  engine->eventBus().on<PlayerStopped>([&](const PlayerStopped&) { ++stopped; }, this);
  startPlaying();
  // A second play() returns false and raises no second start event and no second script start.
  EXPECT_FALSE(run(player().play()));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(scripts->starts, 1);
  // The game's view: no helpers, background on; the editor's comes back.
  EXPECT_FALSE(renderer().getRenderOptions().showGrid);
  EXPECT_TRUE(renderer().getRenderOptions().showBackground);
  run(player().stop());
  // Stopping while stopped emits nothing and does not call stopScripts again.
  run(player().stop());
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(scripts->stops, 1);
  EXPECT_TRUE(renderer().getRenderOptions().showGrid);
  engine->eventBus().offAllByOwner(this);
}

}  // namespace
}  // namespace q::engine
