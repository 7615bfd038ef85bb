// Player: starts, pauses, resumes and stops the game inside the editor (and
// in the player program). Nothing a running game changes survives the stop:
// while playing, every change the ItemRepo records goes to the player's own
// list (not the editor's undo history) and is undone, newest first, when
// the game stops; node state the ItemRepo does not hold is rolled back from
// the nodes' snapshots.
//
// States: stopped -> playing <-> paused -> stopped. `play` while playing
// and `stop` while stopped do nothing. Everything runs on the loop thread.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"
#include "engine/player/player_events.hpp"
#include "engine/player/render_options.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::engine {

struct PlayOptions {
  bool singleFrame = false;
  std::function<Task<void>()> afterFrame;
  bool keepRenderOptions = false;
  int physicsFramesToWait = 0;
  double startOffsetSeconds = 0;
  bool debugger = false;  // started by `debugger:play`
};

class Player {
 public:
  Player(Engine& engine, SceneGraphCollection& collection);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  Task<bool> play(PlayOptions options = {});
  Task<void> stop();
  void pause(bool silent = false, PauseKind kind = PauseKind::HUMAN);
  // A TAB resume does not end a HUMAN pause.
  void resume(bool silent = false, PauseKind kind = PauseKind::HUMAN);
  // Each frame while playing and not paused; stops the game at the end of
  // a `Duration` without `Loop`.
  Task<void> updateTimes(std::optional<double> elapsedMs = {});
  Task<void> update();
  void render();
  void renderGui();
  bool needToRenderGui() const;
  // Hands an event to the scripts; false when not playing.
  bool pushEvent(const Json& event);
  void seek(double ms);

  bool isPlaying() const { return playing_; }
  bool isPaused() const { return paused_; }
  bool playing() const { return playing_; }
  bool paused() const { return paused_; }
  PauseKind pauseType() const { return pauseKind_; }
  double time() const { return time_; }
  double deltaTime() const { return deltaTime_; }
  double gameTime() const { return gameTime_; }
  double getGameTime() const { return gameTime_; }
  double getTime() const { return time_; }
  double deltaGameTime() const { return deltaGameTime_; }
  double deltaGameTimeSmooth() const;
  double getTotalDuration() const { return duration_; }  // seconds; 0: endless
  bool isLooping() const { return loop_; }
  bool debuggerEnabled() const { return debuggerEnabled_; }
  UpdateData updateData() const;
  // Changes recorded since play started (what stop will undo).
  std::size_t recordedChanges() const;
  void dispose();

 private:
  class Recorder;
  double now() const;
  // The times for an elapsed play time; false when a Duration without Loop ran out.
  bool computeTimes(std::optional<double> elapsedMs);
  void readDurationAndLoop();
  std::optional<double> projectAspect() const;
  void beginRecording();
  void rollback();
  void subscribe();

  Engine& engine_;
  SceneGraphCollection& collection_;
  bool playing_ = false, paused_ = false;
  bool stopping_ = false;
  PauseKind pauseKind_ = PauseKind::NONE;
  double startTime_ = 0, pauseStartTime_ = 0, pauseTotalTime_ = 0;
  double time_ = 0, deltaTime_ = 0, gameTime_ = 0, deltaGameTime_ = 0;
  std::deque<double> recentDeltas_;
  double duration_ = 0;  // seconds
  bool loop_ = false;
  bool debuggerEnabled_ = false;
  std::optional<RenderOptions> savedRenderOptions_;
  bool noScriptHostLogged_ = false;
  bool scriptsStarted_ = false;
  // rollback
  std::unique_ptr<Recorder> recorder_;
  model::UndoSink* editorSink_ = nullptr;
  bool editorRecording_ = true;
  std::map<std::string, NodeSnapshot> nodeSnapshots_;  // scene graph id -> its root's snapshot
};

}  // namespace q::engine
