// What the engine reaches above or beside itself through small interfaces:
// the script host (scripting/), physics (engine/physics), audio
// (engine/audio), the in-game GUI and the navigation module. Those modules
// implement an interface and register it on the engine at start-up; the
// engine never includes their headers. Until one is registered, its start-up
// task logs that the subsystem is absent.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::engine {

class SgItem;

// Update data handed to scripts each played frame.
struct UpdateData {
  double time = 0, deltaTime = 0, gameTime = 0, deltaGameTime = 0, deltaGameTimeSmooth = 0;
  int width = 0, height = 0;
};

class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  virtual Task<void> init() = 0;  // the VM start-up
  virtual void reset() = 0;       // when play starts and stops
  virtual void tick(double deltaMs) = 0;
  virtual void updateActiveScripts() = 0;
  virtual void callUpdateHooks(const UpdateData& data) = 0;
  virtual void callRenderHooks() = 0;
  virtual void callRenderGuiHooks() = 0;
  virtual bool wantsGui() const { return false; }
  // A DOM-shaped input or game event ({type, ...}) for the scripts' listeners.
  virtual void pushEvent(const Json& event) = 0;
  // Script runners for the nodes' item scripts (created by the player).
  virtual bool startScripts(const std::vector<SgItem*>& nodes, std::string& error) = 0;
  virtual void stopScripts() = 0;
  virtual void pauseScripts() {}
  virtual void resumeScripts() {}
  virtual void destroy() = 0;
};

class PhysicsWorld {
 public:
  virtual ~PhysicsWorld() = default;
  virtual Task<void> init() = 0;  // starts the worker, waits for its ready message
  virtual void start(double gx, double gy, double gz) = 0;
  virtual void stop() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void applyResults() = 0;  // newest tick result onto the nodes, once a played frame
  virtual void setDebugMode(const std::string& mode) = 0;
  virtual void clearDebugDrawing() = 0;
  // Let physics run that many frames and resolve when it stopped.
  virtual Task<void> runFrames(int frames) = 0;
  virtual void updateNode(SgItem& node) = 0;  // a node's body from its fields
  virtual void removeNode(SgItem& node) = 0;
  virtual void destroy() = 0;
};

class AudioMixer {
 public:
  virtual ~AudioMixer() = default;
  virtual Task<void> init() = 0;
  virtual void setMuted(bool muted) = 0;
  virtual void destroy() = 0;
};

class GameGui {
 public:
  virtual ~GameGui() = default;
  virtual Task<void> init() = 0;
  virtual bool wantsMouse() const = 0;
  virtual bool wantsKeyboard() const = 0;
  virtual void beginFrame(int width, int height, double deltaSeconds) = 0;
  virtual void endFrame() = 0;  // draws
  virtual void shutdown() = 0;
};

class NavigationModule {
 public:
  virtual ~NavigationModule() = default;
  virtual Task<void> init() = 0;  // loads the module once per process
};

}  // namespace q::engine
