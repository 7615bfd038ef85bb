// Input on the render view: while playing, events inside the letter-boxed
// rectangle go to the scripts (positions relative to it); while editing, a
// click (press and release within 0.01 of the view) picks.
#include <cmath>

#include "core/log.hpp"
#include "engine/engine_events.hpp"
#include "engine/player/player.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/raycast.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

// Pressed-button bits 0, 1, 2 are DOM buttons 0, 2, 1.
constexpr int kBitToButton[3] = {0, 2, 1};

}  // namespace

Json OutputOptionsChanged::toJson() const {
  Json list = Json::array();
  // The list is a JSON array of {type, name, id}, where type is the mode's integer value, in the
  // order of the options.
  for (const auto& o : options) list.push_back({{"type", static_cast<int>(o.mode)}, {"name", o.name}, {"id", o.id}});
  return list;
}

const char* pauseKindName(PauseKind kind) {
  switch (kind) {
    case PauseKind::NONE: return "NONE";
    case PauseKind::HUMAN: return "HUMAN";
    case PauseKind::TAB: return "TAB";
    case PauseKind::DEBUGGER: return "DEBUGGER";
  }
  // Any value outside the four named kinds is reported as "NONE".
  return "NONE";
}

void Renderer::handleInput(const InputEvent& event) {
  // Script input comes first, then the tools. Pointer events that the gizmo did not consume also
  // go to picking, and this happens while playing too.
  if (engine_.player().isPlaying()) handlePlayInput(event);
  const bool used = toolInput(event);
  if (event.isPointer() && !used) handleEditorInput(event);
}

void Renderer::handlePlayInput(const InputEvent& e) {
  Player& player = engine_.player();
  if (e.isKey()) {
    // Only repeated keydown events are dropped; a repeated keyup still reaches the scripts.
    if (e.type == "keydown" && e.repeat) return;
    player.pushEvent(e.toScriptEvent());
    return;
  }
  // Positions in drawing pixels against the letter-boxed rectangle, whose
  // y counts from the bottom; scripts get window points from its top-left.
  const Viewport rect = calculateMainCanvasRect();
  const double ratio = pixelRatio_;
  const double left = rect.x / ratio;
  const double top = (drawHeight() - rect.y - rect.height) / ratio;
  const double w = rect.width / ratio, h = rect.height / ratio;
  // The test is half-open, so a point exactly on the right or bottom edge counts as outside.
  auto inside = [&](double x, double y) { return x >= left && x < left + w && y >= top && y < top + h; };
  if (e.isTouch()) {
    // A touch event is dropped whole if any one of its changed touches lies outside the view.
    for (const auto& t : e.changedTouches)
      if (!inside(t.x, t.y)) return;
    player.pushEvent(e.toScriptEvent(left, top));
    return;
  }
  // Wheel events pass wherever the pointer is; every other pointer event must lie inside the view.
  if (e.type != "wheel" && !inside(e.x, e.y)) return;
  if (e.type == "pointermove") {
    // Button changes seen only in a move become their own press and release events, sent before
    // the move. For example, with lastButtons_ 0 and buttons 2 (bit 1), a synthetic pointerdown
    // with button 2 is pushed.
    for (int bit = 0; bit < 3; ++bit) {
      const bool was = (lastButtons_ >> bit) & 1, now = (e.buttons >> bit) & 1;
      if (was == now) continue;
      InputEvent synthetic = e;
      synthetic.type = now ? "pointerdown" : "pointerup";
      synthetic.button = kBitToButton[bit];
      player.pushEvent(synthetic.toScriptEvent(left, top));
    }
    lastButtons_ = e.buttons;
  } else if (e.type == "pointerdown" || e.type == "pointerup") {
    // Presses and releases only update the mask, so the next move does not report the same change
    // a second time.
    lastButtons_ = e.buttons;
  } else if (e.type == "pointerclick") {
    // A click tries to lock the pointer, which happens only while automatic locking is on.
    lockPointer(false);
  }
  // The original event is always pushed, after any synthetic ones.
  player.pushEvent(e.toScriptEvent(left, top));
}

void Renderer::handleEditorInput(const InputEvent& e) {
  if (e.type != "pointerdown" && e.type != "pointerup") return;
  const Viewport rect = calculateMainCanvasRect();
  if (rect.width <= 0 || rect.height <= 0) return;
  const double ratio = pixelRatio_;
  const double left = rect.x / ratio, top = (drawHeight() - rect.y - rect.height) / ratio;
  // The position is normalized to 0..1 of the letter-boxed view, measured from its top-left
  // corner.
  const math::Vec2 normalized{static_cast<float>((e.x - left) / (rect.width / ratio)),
                              static_cast<float>((e.y - top) / (rect.height / ratio))};
  if (e.type == "pointerdown") {
    pressNormalized_ = normalized;
    return;
  }
  // A release without a stored press is ignored, and each press is used by at most one release.
  if (!pressNormalized_) return;
  const math::Vec2 press = *pressNormalized_;
  pressNormalized_.reset();
  // A movement of more than 0.01 of the view counts as a drag and picks nothing. On a view 800
  // points wide, that is about 8 points horizontally.
  if (std::hypot(normalized.x - press.x, normalized.y - press.y) > 0.01) return;
  // A release outside the view, or with no active camera, does not pick.
  if (normalized.x < 0 || normalized.x > 1 || normalized.y < 0 || normalized.y > 1 || !activeCamera_) return;
  const math::Vec2 ndc{normalized.x * 2 - 1, 1 - normalized.y * 2};
  // The scene part picks and selects from the node its picking rules chose.
  EngineRaycastResult result;
  // The scene graph's pick result is emitted synchronously, before the raw hits go to the player
  // as a "pick" event.
  result.node = engine_.mainSceneGraphCollection().pick(*activeCamera_, ndc);
  result.shiftKey = e.shiftKey;
  engine_.eventBus().emitSync(result);
  Json hits = Json::array();
  for (const auto& h : raycast(ndc, activeCamera_.get(), true)) {
    Json hit = Json::object();
    hit["distance"] = h.distance;
    hit["point"] = {{"x", h.point.x}, {"y", h.point.y}, {"z", h.point.z}};
    hit["faceIndex"] = h.faceIndex;
    // An id is added to a hit only when the object has a non-empty one.
    if (h.object && !h.object->userData.id.empty()) hit["id"] = h.object->userData.id;
    hits.push_back(std::move(hit));
  }
  Json pick = Json::object();
  pick["type"] = "pick";
  pick["intersections"] = std::move(hits);
  engine_.player().pushEvent(pick);
}

std::vector<render::Intersection> Renderer::raycast(math::Vec2 point, render::Camera* camera, bool normalized) {
  // A null camera means the active camera; with neither, the result is empty.
  if (!camera) camera = activeCamera_.get();
  if (!camera) return {};
  math::Vec2 ndc = point;
  if (!normalized) {
    const Viewport rect = calculateMainCanvasRect();
    if (rect.width <= 0 || rect.height <= 0) return {};
    const double ratio = pixelRatio_;
    const double left = rect.x / ratio, top = (drawHeight() - rect.y - rect.height) / ratio;
    // Window points become NDC the same way toolEvent does, with y flipped so that the top of the
    // view is +1.
    ndc = {static_cast<float>((point.x - left) / (rect.width / ratio) * 2 - 1),
           static_cast<float>(1 - (point.y - top) / (rect.height / ratio) * 2)};
  }
  // The camera's matrices are brought up to date first, so the ray starts from where the camera is
  // this frame.
  camera->updateWorldMatrix(true, false);
  camera->updateViewMatrix();
  render::Raycaster ray;
  ray.setFromCamera(ndc, *camera);
  auto root = engine_.mainSceneGraphCollection().rootScene();
  // The world matrices of the whole scene are updated so that the hits use current positions.
  root->updateMatrixWorld();
  auto hits = ray.intersectObject(*root);
  // Helper objects such as the grids, axes and gizmo are removed from the hits, so they are never
  // reported or picked.
  std::erase_if(hits, [](const render::Intersection& h) { return h.object && h.object->userData.helper; });
  return hits;
}

}  // namespace q::engine
