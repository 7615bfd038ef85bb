// Player: starts, pauses, resumes and stops the game inside the editor (and
// in the player program). It snapshots the edited content before playing
// and rolls it back on stop, so nothing a running game changes survives.
#pragma once
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"

namespace q::engine {

enum class PauseKind { HUMAN, TAB, DEBUGGER };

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
  void resume(bool silent = false, PauseKind kind = PauseKind::HUMAN);
  // Each frame while playing and not paused.
  void updateTimes(std::optional<double> elapsedMs = {});
  Task<void> update();
  void render();
  void renderGui();
  // Hands an event to the scripts; false when not playing.
  bool pushEvent(const Json& event);

  bool playing() const { return playing_; }
  bool paused() const { return paused_; }
  double time() const { return time_; }
  double deltaTime() const { return deltaTime_; }
  double gameTime() const { return gameTime_; }
  double deltaGameTime() const { return deltaGameTime_; }
  void dispose();

 private:
  Engine& engine_;
  SceneGraphCollection& collection_;
  bool playing_ = false, paused_ = false;
  PauseKind pauseKind_ = PauseKind::HUMAN;
  double startTime_ = 0, pauseTime_ = 0, totalPauseTime_ = 0;
  double time_ = 0, deltaTime_ = 0, gameTime_ = 0, deltaGameTime_ = 0;
  std::deque<double> recentDeltas_;
  double duration_ = 0;
  bool loop_ = false;
};

}  // namespace q::engine
