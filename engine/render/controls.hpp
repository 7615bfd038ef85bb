// Editor camera controls: orbit (rotate, pan and zoom about a target) and
// first-person (look around and fly). Both take the tools' own input events
// and move a render::Camera; `update(dt)` applies what was asked since the
// last call and says whether the camera moved (the frame loop redraws only
// then).
//
// Keyboard movement: the key lists below (DOM codes) or, for a host that has
// its own shortcut system, `setMove` / `speedUp` / `speedDown` called from
// its shortcuts. The key speed starts at 0.2 world units per 1/60 s;
// the fast key multiplies it by 10 while held.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/render/input.hpp"
#include "engine/render/scene.hpp"

namespace q::render {

enum class MoveAction { Forward, Backward, Left, Right, Up, Down, Fast };

struct KeyBindings {
  std::vector<std::string> forward{"KeyW", "ArrowUp"};
  std::vector<std::string> backward{"KeyS", "ArrowDown"};
  std::vector<std::string> left{"KeyA", "ArrowLeft"};
  std::vector<std::string> right{"KeyD", "ArrowRight"};
  std::vector<std::string> up{"KeyE"};
  std::vector<std::string> down{"KeyQ"};
  std::vector<std::string> fast{"ShiftLeft", "ShiftRight"};
  std::vector<std::string> speedUp{"Equal", "NumpadAdd"};
  std::vector<std::string> speedDown{"Minus", "NumpadSubtract"};
};

class CameraControls {
 public:
  explicit CameraControls(std::shared_ptr<Camera> camera);
  virtual ~CameraControls() = default;

  // While false, events are ignored and update() moves nothing (held keys
  // and drags are dropped).
  void setEnabled(bool on);
  bool enabled() const { return enabled_; }
  // The view's size in pixels (drag speeds are relative to its height).
  void setViewSize(Vec2 size) { viewSize_ = size; }

  // True when the event was used.
  virtual bool handle(const InputEvent& e);
  // Applies pending movement for a frame of `dt` seconds; true when the
  // camera's position or orientation changed.
  virtual bool update(float dt) = 0;

  KeyBindings keys;
  float keySpeed = 0.2f;
  float fastFactor = 10;
  void setMove(MoveAction a, bool on);
  void speedUp() { keySpeed = std::min(keySpeed * 2, 1e6f); }
  void speedDown() { keySpeed = std::max(keySpeed / 2, 1e-6f); }
  Camera& camera() const { return *camera_; }

 protected:
  // World-space step of the held movement keys for `dt` seconds (camera
  // axes: forward is where it looks).
  Vec3 keyboardStep(float dt) const;
  virtual void onDisabled() {}
  bool cameraChanged();  // compares with the pose at the last call

  std::shared_ptr<Camera> camera_;
  bool enabled_ = true;
  Vec2 viewSize_{800, 600};
  bool move_[7] = {};
  Vec3 lastPos_{NAN, NAN, NAN};
  Quat lastQuat_;
};

class OrbitControls : public CameraControls {
 public:
  explicit OrbitControls(std::shared_ptr<Camera> camera);

  Vec3 target{0, 0, 0};
  bool enableDamping = true;
  float dampingFactor = 0.1f;
  float minDistance = 0.01f;
  float maxDistance = INFINITY;
  float minZoom = 0.01f, maxZoom = 1e4f;  // orthographic cameras
  float rotateSpeed = 1, zoomSpeed = 1, panSpeed = 1;
  float minPolarAngle = 0, maxPolarAngle = kPi;

  bool handle(const InputEvent& e) override;
  bool update(float dt) override;

  // The same steps the pointer makes, for hosts and tests: angles in
  // radians (positive turns the camera left / up around the target).
  void rotateLeft(float angle) { thetaDelta_ -= angle; }
  void rotateUp(float angle) { phiDelta_ -= angle; }
  // factor < 1 moves closer.
  void dolly(float factor) { scale_ *= factor; }
  // Screen-space pan in pixels.
  void pan(float dx, float dy);
  float distance() const;

 private:
  void onDisabled() override;
  enum class Drag { None, Rotate, Dolly, Pan } drag_ = Drag::None;
  Vec2 lastPixel_;
  float thetaDelta_ = 0, phiDelta_ = 0, scale_ = 1;
  Vec3 panOffset_;
};

class FirstPersonControls : public CameraControls {
 public:
  explicit FirstPersonControls(std::shared_ptr<Camera> camera);

  float lookSpeed = 0.005f;  // radians per pixel dragged
  float wheelStep = 0.5f;    // world units per wheel notch, scaled like keys
  bool handle(const InputEvent& e) override;
  bool update(float dt) override;

 private:
  void onDisabled() override;
  bool looking_ = false;
  Vec2 lastPixel_;
  float yawDelta_ = 0, pitchDelta_ = 0, forwardDelta_ = 0;
};

}  // namespace q::render
