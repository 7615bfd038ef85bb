/*
 * Turns editor input events into camera motion. The base class tracks held movement keys in move_,
 * indexed by MoveAction, and turns them into a world-space step. It also reports whether the pose
 * changed since the previous check. Orbit and first-person controls only store pending deltas in
 * handle(). update() applies those deltas to the camera, resets or decays them, refreshes the
 * world matrix and returns cameraChanged(). Hosts therefore feed events and then call update once
 * per frame.
 */
#include "engine/render/controls.hpp"

#include <algorithm>
#include <cmath>

namespace q::render {

namespace {

bool listed(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A NaN, infinite, zero or negative dt becomes 0, so the keyboard step is zero.
float safeDt(float dt) { return std::isfinite(dt) && dt > 0 ? dt : 0; }

// Residues below this are dropped so damping comes to rest.
constexpr float kRest = 1e-7f;
float rest(float v) { return std::fabs(v) < kRest ? 0 : v; }

}  // namespace

// ---- shared keyboard movement ----

CameraControls::CameraControls(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {
  lastPos_ = camera_->position;
  lastQuat_ = camera_->quaternion;
}

void CameraControls::setEnabled(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  if (!on) {
    // Key-ups are ignored while disabled, so keys held at that moment would otherwise stay down
    // after re-enabling.
    std::fill(std::begin(move_), std::end(move_), false);
    onDisabled();
  }
}

void CameraControls::setMove(MoveAction a, bool on) { move_[int(a)] = on && enabled_; }

bool CameraControls::handle(const InputEvent& e) {
  if (!enabled_) return false;
  if (e.type != InputEvent::Type::KeyDown && e.type != InputEvent::Type::KeyUp) return false;
  bool down = e.type == InputEvent::Type::KeyDown;
  // Speed keys are used on both key-down and key-up, but they act only on key-down, so one press
  // doubles or halves the speed once.
  if (listed(keys.speedUp, e.code)) {
    if (down) speedUp();
    return true;
  }
  if (listed(keys.speedDown, e.code)) {
    if (down) speedDown();
    return true;
  }
  // The order must match MoveAction, because i indexes move_. A code found in several lists sets
  // all of them.
  const std::vector<std::string>* lists[] = {&keys.forward, &keys.backward, &keys.left, &keys.right,
                                             &keys.up,      &keys.down,     &keys.fast};
  bool used = false;
  for (int i = 0; i < 7; ++i)
    if (listed(*lists[i], e.code)) {
      move_[i] = down;
      used = true;
    }
  return used;
}

Vec3 CameraControls::keyboardStep(float dt) const {
  auto on = [&](MoveAction a) { return move_[int(a)] ? 1.0f : 0.0f; };
  float fwd = on(MoveAction::Forward) - on(MoveAction::Backward);
  float side = on(MoveAction::Right) - on(MoveAction::Left);
  float vert = on(MoveAction::Up) - on(MoveAction::Down);
  if (fwd == 0 && side == 0 && vert == 0) return {};
  camera_->updateWorldMatrix(true, false);
  Vec3 forward = camera_->worldDirection();
  Vec3 right = normalize(camera_->matrixWorld.transformDirection({1, 0, 0}));
  // keySpeed is per 1/60 s. With keySpeed 0.2 and dt 1/30, the step is 0.4 units, or 4 with the
  // fast key held.
  float speed = keySpeed * (move_[int(MoveAction::Fast)] ? fastFactor : 1) * safeDt(dt) * 60;
  return (forward * fwd + right * side + Vec3{0, 1, 0} * vert) * speed;
}

bool CameraControls::cameraChanged() {
  Vec3 p = camera_->position;
  Quat q = camera_->quaternion;
  // Relative tolerance: recomputing the same pose from angles moves it by a few ulps.
  float tol = 1e-5f * std::max(1.0f, length(p));
  // The absolute dot product treats q and -q, which are the same rotation, as equal. For a small
  // angle a, 8(1-cos(a/2)) is about a squared, so turns above roughly 1e-3 rad count. A NaN
  // previous position always counts as moved.
  bool moved = !(lengthSq(p - lastPos_) <= tol * tol) || 8 * (1 - std::fabs(dot(q, lastQuat_))) > 1e-6f;
  lastPos_ = p;
  lastQuat_ = q;
  return moved;
}

// ---- orbit ----

OrbitControls::OrbitControls(std::shared_ptr<Camera> camera) : CameraControls(std::move(camera)) {}

void OrbitControls::onDisabled() { drag_ = Drag::None; }

float OrbitControls::distance() const { return q::math::distance(camera_->position, target); }

void OrbitControls::pan(float dx, float dy) {
  camera_->updateWorldMatrix(true, false);
  float h = std::max(viewSize_.y, 1.0f);
  Vec3 xAxis = camera_->matrixWorld.transformDirection({1, 0, 0});
  Vec3 yAxis = camera_->matrixWorld.transformDirection({0, 1, 0});
  float perPixel;
  if (camera_->type() == ObjectType::OrthographicCamera) {
    auto& o = static_cast<OrthographicCamera&>(*camera_);
    // World height shown, divided by the pixel height. For example, top-bottom 10, zoom 2 and 500
    // px give 0.01 units per pixel.
    perPixel = (o.top - o.bottom) / std::max(o.zoom, 1e-6f) / h;
  } else {
    auto& p = static_cast<PerspectiveCamera&>(*camera_);
    // The visible height at the target's distance, spread over the view.
    perPixel = 2 * distance() * std::tan(degToRad(p.fov) / 2) / h;
  }
  // The minus on dx moves the target left when dragging right, so the scene follows the pointer.
  panOffset_ += normalize(xAxis) * (-dx * perPixel * panSpeed) + normalize(yAxis) * (dy * perPixel * panSpeed);
}

bool OrbitControls::handle(const InputEvent& e) {
  if (!enabled_) return false;
  using T = InputEvent::Type;
  switch (e.type) {
    case T::PointerDown:
      lastPixel_ = e.pixel;
      if (e.button == 0) drag_ = (e.mods.ctrl || e.mods.meta || e.mods.shift) ? Drag::Pan : Drag::Rotate;
      else if (e.button == 1) drag_ = Drag::Dolly;
      else if (e.button == 2) drag_ = Drag::Pan;
      return drag_ != Drag::None;
    case T::PointerMove: {
      if (drag_ == Drag::None) return false;
      Vec2 d = e.pixel - lastPixel_;
      lastPixel_ = e.pixel;
      float h = std::max(viewSize_.y, 1.0f);
      if (drag_ == Drag::Rotate) {
        // A drag across the full view height turns by 2π times rotateSpeed.
        rotateLeft(2 * kPi * d.x / h * rotateSpeed);
        rotateUp(2 * kPi * d.y / h * rotateSpeed);
      } else if (drag_ == Drag::Dolly) {
        // Dragging up 5 px at zoomSpeed 1 gives a factor of 0.95 to the power 1, which moves
        // closer.
        if (d.y != 0) dolly(std::pow(0.95f, -d.y * zoomSpeed * 0.2f));
      } else {
        pan(d.x, d.y);
      }
      return true;
    }
    case T::PointerUp: {
      bool was = drag_ != Drag::None;
      drag_ = Drag::None;
      return was;
    }
    case T::Wheel:
      if (e.wheelDeltaY == 0) return false;
      // Scrolling with a negative delta multiplies by 0.95, which moves closer; a positive delta
      // multiplies by 1/0.95, which moves away.
      dolly(e.wheelDeltaY < 0 ? std::pow(0.95f, zoomSpeed) : 1 / std::pow(0.95f, zoomSpeed));
      return true;
    default: return CameraControls::handle(e);
  }
}

bool OrbitControls::update(float dt) {
  Camera& cam = *camera_;
  if (enabled_) {
    Vec3 step = keyboardStep(dt);
    cam.position += step;
    target += step;
  }
  Vec3 offset = cam.position - target;
  float r = length(offset);
  // A zero or NaN radius falls back to viewing from +z at minDistance.
  if (!(r > 1e-9f)) {
    offset = {0, 0, 1};
    r = std::max(minDistance, 1e-6f);
  }
  float theta = std::atan2(offset.x, offset.z);
  float phi = std::acos(std::clamp(offset.y / r, -1.0f, 1.0f));
  // With damping, only a fraction k of each pending delta is applied, and the rest decays below. A
  // 1 rad delta at k 0.1 applies 0.1, then 0.09, and so on.
  float k = enableDamping ? dampingFactor : 1;
  theta += thetaDelta_ * k;
  phi += phiDelta_ * k;
  constexpr float kPoleEps = 1e-6f;
  // The polar angle stays just off both poles, so the camera never sits on the vertical axis
  // through the target, where the azimuth is undefined.
  phi = std::clamp(phi, std::max(minPolarAngle, kPoleEps), std::min(maxPolarAngle, kPi - kPoleEps));
  if (cam.type() == ObjectType::OrthographicCamera) {
    if (scale_ != 1) {
      // Orthographic cameras zoom instead of moving, so dolly factors below 1 raise the zoom.
      cam.zoom = std::clamp(cam.zoom / scale_, minZoom, maxZoom);
      cam.updateProjectionMatrix();
    }
  } else {
    // The upper bound is raised to minDistance, so std::clamp still gets lo <= hi when maxDistance
    // is smaller.
    r = std::clamp(r * scale_, minDistance, std::max(minDistance, maxDistance));
  }
  target += panOffset_ * k;
  float sp = std::sin(phi);
  cam.position = target + Vec3{r * sp * std::sin(theta), r * std::cos(phi), r * sp * std::cos(theta)};
  cam.lookAt(target);
  if (enableDamping) {
    thetaDelta_ = rest(thetaDelta_ * (1 - dampingFactor));
    phiDelta_ = rest(phiDelta_ * (1 - dampingFactor));
    panOffset_ = panOffset_ * (1 - dampingFactor);
    if (lengthSq(panOffset_) < kRest * kRest) panOffset_ = {};
  } else {
    thetaDelta_ = phiDelta_ = 0;
    panOffset_ = {};
  }
  // Dolly is applied in full every frame and never damped.
  scale_ = 1;
  cam.updateWorldMatrix(true, false);  // callers raycast with it right away
  return cameraChanged();
}

// ---- first person ----

FirstPersonControls::FirstPersonControls(std::shared_ptr<Camera> camera) : CameraControls(std::move(camera)) {}

void FirstPersonControls::onDisabled() { looking_ = false; }

bool FirstPersonControls::handle(const InputEvent& e) {
  if (!enabled_) return false;
  using T = InputEvent::Type;
  switch (e.type) {
    case T::PointerDown:
      if (e.button != 0 && e.button != 2) return false;
      looking_ = true;
      lastPixel_ = e.pixel;
      return true;
    case T::PointerMove: {
      if (!looking_) return false;
      Vec2 d = e.pixel - lastPixel_;
      lastPixel_ = e.pixel;
      // The current forward vector is reread in update, so these are offsets from the present
      // orientation. Dragging right lowers the yaw.
      yawDelta_ -= d.x * lookSpeed;
      pitchDelta_ -= d.y * lookSpeed;
      return true;
    }
    case T::PointerUp: {
      bool was = looking_;
      looking_ = false;
      return was;
    }
    case T::Wheel:
      if (e.wheelDeltaY == 0) return false;
      // Scaling by keySpeed/0.2 makes one notch 0.5 units at the default speed and follows speedUp
      // and speedDown. The move does not depend on dt.
      forwardDelta_ += (e.wheelDeltaY < 0 ? 1 : -1) * wheelStep * keySpeed / 0.2f;
      return true;
    default: return CameraControls::handle(e);
  }
}

bool FirstPersonControls::update(float dt) {
  Camera& cam = *camera_;
  if (yawDelta_ != 0 || pitchDelta_ != 0) {
    Vec3 f = cam.quaternion.rotate({0, 0, -1});
    float yaw = std::atan2(-f.x, -f.z) + yawDelta_;
    float pitch = std::asin(std::clamp(f.y, -1.0f, 1.0f)) + pitchDelta_;
    pitch = std::clamp(pitch, -kPi / 2 + 0.01f, kPi / 2 - 0.01f);
    // The rotation is rebuilt as yaw about world up and then pitch, which drops any roll. Pitch
    // stays 0.01 rad short of straight up or down.
    cam.quaternion = (Quat::fromAxisAngle({0, 1, 0}, yaw) * Quat::fromAxisAngle({1, 0, 0}, pitch)).normalized();
    yawDelta_ = pitchDelta_ = 0;
  }
  if (enabled_) {
    Vec3 step = keyboardStep(dt);
    if (forwardDelta_ != 0) {
      cam.updateWorldMatrix(true, false);
      step += cam.worldDirection() * forwardDelta_;
    }
    cam.position += step;
  }
  // Cleared even while disabled, so wheel input never carries over.
  forwardDelta_ = 0;
  cam.updateWorldMatrix(true, false);  // callers raycast with it right away
  return cameraChanged();
}

}  // namespace q::render
