/*
 * Draws a small orientation widget: six coloured axis ends (spheres, with stems on the positive
 * axes) in their own scene, seen by a fixed orthographic camera on +Z. follow turns the axes group
 * by the inverse of the main camera's rotation, so render and click both call it first. render
 * draws into a square viewport and puts back the renderer's viewport and settings afterwards.
 * click maps a widget pixel to a ray and answers the axis end it hits.
 */
#include "engine/render/view_helper.hpp"

#include "engine/render/raycast.hpp"

namespace q::render {

namespace {

const char* kAxisNames[6] = {"+X", "-X", "+Y", "-Y", "+Z", "-Z"};

// Index i picks component i/2 and the sign from its parity: i = 3 gives (0, -1, 0), the "-Y" of
// kAxisNames.
Vec3 axisDirection(int i) {
  Vec3 d;
  d[i / 2] = (i % 2) ? -1.0f : 1.0f;
  return d;
}

// Unlit, unfogged and not tone-mapped, so the widget keeps its exact colours; below full opacity
// it is drawn as transparent.
MaterialPtr flat(Vec3 color, float opacity = 1) {
  auto m = std::make_shared<Material>(MaterialType::Basic);
  m->color = color;
  m->opacity = opacity;
  m->transparent = opacity < 1;
  m->fog = false;
  m->toneMapped = false;
  return m;
}

}  // namespace

ViewHelper::ViewHelper(int size) : size_(std::max(size, 1)) {
  scene_ = std::make_shared<Scene>();
  axes_ = std::make_shared<Group>();
  scene_->add(axes_);
  const uint32_t colors[3] = {0xff3653, 0x8adb00, 0x2c8fff};
  for (int i = 0; i < 6; ++i) {
    int axis = i / 2;
    bool positive = i % 2 == 0;
    Vec3 c = colorFromHex(colors[axis]);
    Vec3 d = axisDirection(i);
    if (positive) {
      // A stem 0.8 long centred at 0.4 spans from the origin to 0.8, below the end sphere at 1,
      // turned from +Y onto the axis.
      auto stem = std::make_shared<Mesh>(makeCylinder(0.04f, 0.04f, 0.8f, 8), flat(c));
      stem->position = d * 0.4f;
      stem->quaternion = Quat::fromUnitVectors({0, 1, 0}, d);
      axes_->add(stem);
    }
    // Negative ends are smaller and half transparent.
    auto end = std::make_shared<Mesh>(makeSphere(positive ? 0.2f : 0.16f, 16, 8), flat(c, positive ? 1.0f : 0.5f));
    end->position = d;
    ends_[end.get()] = i;
    axes_->add(end);
  }
  // A half-extent of 1.4 leaves room for the spheres at distance 1 with radius up to 0.2.
  camera_ = std::make_shared<OrthographicCamera>(-1.4f, 1.4f, 1.4f, -1.4f, 0.1f, 10);
  camera_->position = {0, 0, 3};
  scene_->add(camera_);
}

void ViewHelper::follow(Camera& mainCamera) {
  mainCamera.updateWorldMatrix(true, false);
  Vec3 t, s;
  Quat q;
  mainCamera.matrixWorld.decompose(t, q, s);
  // The widget's camera stays put; the axes turn the other way.
  axes_->quaternion = q.conjugate();
  scene_->updateMatrixWorld();
}

void ViewHelper::render(Renderer& renderer, Camera& mainCamera, int x, int y) {
  follow(mainCamera);
  Renderer::Viewport saved = renderer.viewport();
  bool savedClear = renderer.autoClear, savedRecord = renderer.recordInfo;
  renderer.setViewport(x, y, size_, size_);
  renderer.clear(false, true);
  // autoClear off so the widget draws over the main image; recording off so it stays out of the
  // statistics.
  renderer.autoClear = false;
  renderer.recordInfo = false;
  renderer.render(*scene_, *camera_);
  renderer.autoClear = savedClear;
  renderer.recordInfo = savedRecord;
  renderer.setViewport(saved.x, saved.y, saved.width, saved.height);
}

std::optional<ViewTarget> ViewHelper::click(Vec2 pixel, Camera& mainCamera) {
  if (pixel.x < 0 || pixel.y < 0 || pixel.x > size_ || pixel.y > size_) return std::nullopt;
  follow(mainCamera);
  Raycaster rc;
  // Widget pixels to normalised device coordinates with y flipped: at size 128, pixel (96, 32)
  // gives (0.5, 0.5).
  rc.setFromCamera({pixel.x / size_ * 2 - 1, 1 - pixel.y / size_ * 2}, *camera_);
  for (const Intersection& hit : rc.intersectObject(*axes_)) {
    auto it = ends_.find(hit.object);
    if (it == ends_.end()) continue;
    Vec3 d = axisDirection(it->second);
    return ViewTarget{kAxisNames[it->second], d, orientationFor(d)};
  }
  return std::nullopt;
}

Quat ViewHelper::orientationFor(Vec3 direction) {
  Vec3 d = normalize(direction);
  Vec3 up{0, 1, 0};
  // Looking straight up or down, the default up would be parallel to the view, so a Z axis is used
  // instead.
  if (std::fabs(d.y) > 0.999f) up = d.y > 0 ? Vec3{0, 0, -1} : Vec3{0, 0, 1};
  return Mat4::quatFromRotation(Mat4::lookRotation(d, {0, 0, 0}, up));
}

}  // namespace q::render
