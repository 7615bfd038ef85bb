// The editor tools without a GL context: gizmo drag math, camera controls,
// helpers following what they show, picking with the helper layer masked,
// the view helper's answers and the statistics history.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/render/controls.hpp"
#include "engine/render/gizmo.hpp"
#include "engine/render/helpers.hpp"
#include "engine/render/raycast.hpp"
#include "engine/render/stats.hpp"
#include "engine/render/view_helper.hpp"

namespace q::render {
namespace {

// Compares each component separately with the same tolerance, so a failure names the axis that is
// off; the default 1e-3 absorbs float error from matrix products and trigonometry.
void expectNear(Vec3 a, Vec3 b, float eps = 1e-3f) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// Refreshes the world matrix of the object and its parents (true) but not its children (false)
// before reading it; without this a position changed after the last update would read stale.
Vec3 worldPos(Object3D& o) {
  o.updateWorldMatrix(true, false);
  return o.worldPosition();
}

// Perspective camera with 45 degree fov, aspect 1, near 0.1 and far 500, placed at pos and aimed
// at target (the origin by default), with its world matrix refreshed so later projections use the
// new pose.
std::shared_ptr<PerspectiveCamera> cameraAt(Vec3 pos, Vec3 target = {}) {
  auto c = std::make_shared<PerspectiveCamera>(45, 1, 0.1f, 500);
  c->position = pos;
  c->lookAt(target);
  c->updateWorldMatrix(true, false);
  return c;
}

// The ray from the camera through a world point.
Ray rayTo(Camera& cam, Vec3 p) {
  // Projects p with projection times view to normalized device coordinates, then lets the
  // Raycaster build its ray from that x, y, so the ray runs from the camera through p; tests use
  // it to aim a pointer at an exact world point.
  cam.updateWorldMatrix(true, false);
  Vec3 ndc = (cam.projectionMatrix * cam.viewMatrix).transformPoint(p);
  Raycaster rc;
  rc.setFromCamera({ndc.x, ndc.y}, cam);
  return rc.ray;
}

// ---- grid scale ----

TEST(GridScale, RuleTable) {
  // Distances up to 10 give scale 1, just above 10 up to 100 give 10, just above 100 give 100, and
  // 5000 gives 1000; negative, NaN and infinite distances all fall back to 1.
  struct Case { float distance, scale; };
  Case cases[] = {{0, 1}, {5, 1}, {10, 1}, {10.5f, 10}, {100, 10}, {100.5f, 100}, {5000, 1000},
                  {-20, 1}, {NAN, 1}, {INFINITY, 1}};
  for (auto c : cases) EXPECT_FLOAT_EQ(gridScaleForDistance(c.distance), c.scale) << c.distance;

  // Camera at (0, 30, 40) looking at the origin: the distance is sqrt(900 + 1600) = 50.
  auto persp = cameraAt({0, 30, 40});
  EXPECT_FLOAT_EQ(gridDistanceOf(*persp), 50);
  // Left -40 to right 40 is 80 units wide; zoom 2 halves that to 40 visible, and half of it is the
  // expected 20.
  OrthographicCamera ortho(-40, 40, 10, -10);
  ortho.zoom = 2;
  EXPECT_FLOAT_EQ(gridDistanceOf(ortho), 20);  // half the visible width
}

// ---- transform gizmo ----

class GizmoTest : public ::testing::Test {
 protected:
  // The gizmo lives in the scene so its world matrix has a parent chain; the callbacks record
  // every dragging transition in order and the last list of changed objects, for the tests to
  // inspect after the calls.
  void SetUp() override {
    gizmo_ = std::make_shared<TransformGizmo>();
    scene_.add(gizmo_);
    gizmo_->onDraggingChanged = [this](bool d) { draggingLog_.push_back(d); };
    gizmo_->onChange = [this](const std::vector<Object3D*>& objs) { changed_ = objs; };
  }
  // A world point given in gizmo space (handles are 1 unit long there).
  Vec3 handlePoint(Vec3 local) {
    // Refreshes the gizmo's world matrix first, so a point like {0.7, 0, 0} lands 70% along the X
    // handle wherever update() has placed and sized the gizmo.
    gizmo_->updateWorldMatrix(true, false);
    return gizmo_->matrixWorld.transformPoint(local);
  }
  Scene scene_;
  std::shared_ptr<TransformGizmo> gizmo_;
  std::vector<bool> draggingLog_;
  std::vector<Object3D*> changed_;
};

TEST_F(GizmoTest, TranslateAlongXMovesEveryObjectByTheRayPlaneDelta) {
  auto cam = cameraAt({0, 5, 10});
  auto obj = std::make_shared<Group>();
  scene_.add(obj);
  // A second object under a turned and moved parent: the move is in world space.
  auto parent = std::make_shared<Group>();
  // Rotating the child's local (1, 0, 0) by 90 degrees about Z gives (0, 1, 0), plus the parent's
  // (1, 2, 3) puts the child at (1, 3, 3) in the world.
  parent->position = {1, 2, 3};
  parent->quaternion = Quat::fromAxisAngle({0, 0, 1}, kPi / 2);
  scene_.add(parent);
  auto child = std::make_shared<Group>();
  child->position = {1, 0, 0};
  parent->add(child);
  Vec3 childStart = worldPos(*child);

  // update() must follow attach so the gizmo is placed at the selection before handlePoint and
  // pointerDown use its matrix.
  gizmo_->attach({obj, child});
  gizmo_->update(*cam);
  Vec3 grab = handlePoint({0.7f, 0, 0});
  // pointerDown returns true only when the ray hits a handle, and a hit starts the drag and picks
  // the axis.
  ASSERT_TRUE(gizmo_->pointerDown(rayTo(*cam, grab), *cam));
  EXPECT_EQ(gizmo_->activeAxis(), GizmoAxis::X);
  EXPECT_TRUE(gizmo_->dragging());

  // A point of the drag plane (through the X axis, facing the camera) that
  // lies off the axis: only its X part moves the objects.
  Vec3 n = normalize(Vec3{0, 5, 10});
  // n points from the origin to the camera and is already perpendicular to X, so cross(n, X) lies
  // in the drag plane at right angles to the axis; the target sits 0.8 off the axis at x = 3.
  Vec3 target = Vec3{3, 0, 0} + normalize(cross(n, {1, 0, 0})) * 0.8f;
  EXPECT_TRUE(gizmo_->pointerMove(rayTo(*cam, target)));
  // The move equals the X distance from the grab point to the target; the child under the turned
  // parent moves by the same world delta, not along its parent's rotated X.
  float dx = 3 - grab.x;
  expectNear(worldPos(*obj), {dx, 0, 0});
  expectNear(worldPos(*child), childStart + Vec3{dx, 0, 0});
  // onChange reports both attached objects.
  ASSERT_EQ(changed_.size(), 2u);

  // The first pointerUp ends the drag and logs false after the earlier true; a second one has no
  // drag to end and returns false.
  EXPECT_TRUE(gizmo_->pointerUp());
  EXPECT_EQ(draggingLog_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(gizmo_->pointerUp());
}

// With both parent and child selected, only the parent is moved and the child rides along, so its
// local position stays (0, 1, 0) rather than being moved twice.
TEST_F(GizmoTest, ASelectedChildOfASelectedParentMovesOnce) {
  auto cam = cameraAt({0, 5, 10});
  auto parent = std::make_shared<Group>();
  auto child = std::make_shared<Group>();
  child->position = {0, 1, 0};
  parent->add(child);
  scene_.add(parent);
  gizmo_->attach({parent, child});
  gizmo_->update(*cam);
  Vec3 grab = handlePoint({0.7f, 0, 0});
  ASSERT_TRUE(gizmo_->pointerDown(rayTo(*cam, grab), *cam));
  gizmo_->pointerMove(rayTo(*cam, {2, 0, 0}));
  expectNear(worldPos(*parent), {2 - grab.x, 0, 0});
  expectNear(worldPos(*child), {2 - grab.x, 1, 0});
  expectNear(child->position, {0, 1, 0});
}

// Pivot starts at x = 0.25 with a step of 1, so the snapped result is a whole number.
TEST_F(GizmoTest, TranslateSnapsThePivotToTheStep) {
  auto cam = cameraAt({0, 5, 10});
  auto obj = std::make_shared<Group>();
  obj->position = {0.25f, 0, 0};
  scene_.add(obj);
  gizmo_->translationSnap = 1.0f;
  gizmo_->attach({obj});
  gizmo_->update(*cam);
  ASSERT_TRUE(gizmo_->pointerDown(rayTo(*cam, handlePoint({0.7f, 0, 0})), *cam));
  // Read after pointerDown from the same handle point, giving the grab X the drag is measured
  // from.
  float grabX = handlePoint({0.7f, 0, 0}).x;
  gizmo_->pointerMove(rayTo(*cam, {2.9f, 0, 0}));
  float unsnapped = 0.25f + (2.9f - grabX);
  // Guards the test itself: if the unsnapped value were already near an integer, the rounding
  // check below would prove nothing.
  ASSERT_GT(std::fabs(unsnapped - std::round(unsnapped)), 0.01f);
  expectNear(obj->position, {std::round(unsnapped), 0, 0});
}

// (3, 3, 0) in gizmo space is well beyond handles of unit length, so the press misses and no
// dragging transition is logged.
TEST_F(GizmoTest, PressOffTheHandlesStartsNoDrag) {
  auto cam = cameraAt({0, 5, 10});
  auto obj = std::make_shared<Group>();
  scene_.add(obj);
  gizmo_->attach({obj});
  gizmo_->update(*cam);
  EXPECT_FALSE(gizmo_->pointerDown(rayTo(*cam, handlePoint({3, 3, 0})), *cam));
  EXPECT_TRUE(draggingLog_.empty());
  gizmo_->detach();
  // After detach, update hides the gizmo and a press that would have hit the X handle returns
  // false.
  gizmo_->update(*cam);
  EXPECT_FALSE(gizmo_->visible);
  EXPECT_FALSE(gizmo_->pointerDown(rayTo(*cam, {0.5f, 0, 0}), *cam));
}

TEST_F(GizmoTest, RotateAboutYTurnsObjectsAboutThePivot) {
  auto cam = cameraAt({3, 8, 6});
  auto obj = std::make_shared<Group>();
  auto other = std::make_shared<Group>();
  other->position = {2, 0, 0};
  scene_.add(obj);
  scene_.add(other);
  gizmo_->setMode(GizmoMode::Rotate);
  gizmo_->attach({obj, other});
  gizmo_->update(*cam);
  // Both points lie on the unit ring in the gizmo's XZ plane, which is the Y rotation handle.
  float a0 = degToRad(45), a1 = degToRad(15);
  Vec3 from = handlePoint({std::cos(a0), 0, std::sin(a0)});
  Vec3 to = handlePoint({std::cos(a1), 0, std::sin(a1)});
  ASSERT_TRUE(gizmo_->pointerDown(rayTo(*cam, from), *cam));
  EXPECT_EQ(gizmo_->activeAxis(), GizmoAxis::Y);
  gizmo_->pointerMove(rayTo(*cam, to));
  // From 45 to 15 degrees in (x, z) is +30 degrees about +Y.
  Quat expected = Quat::fromAxisAngle({0, 1, 0}, degToRad(30));
  expectNear(obj->quaternion.rotate({1, 0, 0}), expected.rotate({1, 0, 0}));
  expectNear(obj->quaternion.rotate({0, 1, 0}), {0, 1, 0});
  // The second object at (2, 0, 0) swings about the origin by the same rotation instead of only
  // turning in place.
  expectNear(other->position, expected.rotate({2, 0, 0}));

  // Snapping to 45 degrees rounds the 30 degree drag (30/45 = 0.67, rounded to 1) up to 45, so X
  // turns to (cos 45, 0, -sin 45).
  gizmo_->rotationSnap = degToRad(45);
  gizmo_->pointerMove(rayTo(*cam, to));
  expectNear(obj->quaternion.rotate({1, 0, 0}), {std::cos(kPi / 4), 0, -std::sin(kPi / 4)});
  gizmo_->pointerUp();
}

TEST_F(GizmoTest, ScaleWorksAlongTheObjectsOwnAxis) {
  auto cam = cameraAt({4, 6, 8});
  auto obj = std::make_shared<Group>();
  // With local X along world -Z, the X handle points towards -Z, which the check on from.z
  // confirms.
  obj->quaternion = Quat::fromAxisAngle({0, 1, 0}, kPi / 2);  // local X is world -Z
  obj->scale = {1, 2, 1};
  scene_.add(obj);
  gizmo_->setMode(GizmoMode::Scale);
  gizmo_->attach({obj});
  gizmo_->update(*cam);
  Vec3 from = handlePoint({0.5f, 0, 0});
  Vec3 to = handlePoint({1.0f, 0, 0});
  EXPECT_LT(from.z, -0.1f);  // the handle follows the object's turn
  ASSERT_TRUE(gizmo_->pointerDown(rayTo(*cam, from), *cam));
  EXPECT_EQ(gizmo_->activeAxis(), GizmoAxis::X);
  // Dragging from 0.5 to 1.0 along the handle is a ratio of 2, so scale x goes from 1 to 2 while y
  // keeps its 2.
  gizmo_->pointerMove(rayTo(*cam, to));
  expectNear(obj->scale, {2, 2, 1});
  gizmo_->scaleSnap = 0.5f;
  // The ratio is taken against the drag start: 0.8 / 0.5 = 1.6 times the starting x of 1, which
  // the 0.5 step snaps to 1.5.
  gizmo_->pointerMove(rayTo(*cam, handlePoint({0.8f, 0, 0})));
  expectNear(obj->scale, {1.5f, 2, 1});
  gizmo_->pointerUp();
}

TEST_F(GizmoTest, ModeNamesRoundTrip) {
  for (GizmoMode m : {GizmoMode::Translate, GizmoMode::Rotate, GizmoMode::Scale})
    EXPECT_EQ(gizmoModeFromName(gizmoModeName(m)), m);
  // An unknown name yields an empty result, not a default mode.
  EXPECT_FALSE(gizmoModeFromName("shear"));
}

// ---- orbit and first-person controls ----

float angleBetween(Vec3 a, Vec3 b) { return std::acos(std::clamp(dot(normalize(a), normalize(b)), -1.0f, 1.0f)); }

// Damping is off, so a single update applies the whole drag at once.
TEST(OrbitControls, DragRotatesAboutTheTargetKeepingDistance) {
  auto cam = cameraAt({0, 0, 10});
  OrbitControls c(cam);
  c.enableDamping = false;
  c.target = {0, 0, 0};
  c.setViewSize({800, 600});
  Vec3 before = cam->position;
  EXPECT_TRUE(c.handle(InputEvent::pointer(InputEvent::Type::PointerDown, {400, 300}, {800, 600}, 0)));
  // A move of 100 pixels to the right with the left button (0) held orbits about the target.
  EXPECT_TRUE(c.handle(InputEvent::pointer(InputEvent::Type::PointerMove, {500, 300}, {800, 600})));
  EXPECT_TRUE(c.handle(InputEvent::pointer(InputEvent::Type::PointerUp, {500, 300}, {800, 600}, 0)));
  EXPECT_TRUE(c.update(1 / 60.0f));
  EXPECT_NEAR(c.distance(), 10, 1e-3);
  // 100 of 600 pixels is a sixth of a full turn.
  EXPECT_NEAR(angleBetween(before, cam->position), 2 * kPi / 6, 1e-3);
  // A purely horizontal drag turns about the vertical only, so the camera stays level at y = 0 and
  // still faces the target.
  EXPECT_NEAR(cam->position.y, 0, 1e-3);
  expectNear(cam->worldDirection(), normalize(c.target - cam->position));
  // With no input pending, update reports nothing changed.
  EXPECT_FALSE(c.update(1 / 60.0f));  // nothing pending
}

// Starting about 2.83 from the origin, 400 zoom-in wheel steps would overshoot; the distance stops
// at the 0.01 minimum and never drops below it.
TEST(OrbitControls, ZoomStopsAtTheMinimumDistance) {
  auto cam = cameraAt({0, 2, 2});
  OrbitControls c(cam);
  for (int i = 0; i < 400; ++i) {
    InputEvent wheel;
    wheel.type = InputEvent::Type::Wheel;
    wheel.wheelDeltaY = -100;
    ASSERT_TRUE(c.handle(wheel));
    c.update(1 / 60.0f);
  }
  EXPECT_NEAR(c.distance(), 0.01f, 1e-5);
  EXPECT_GE(c.distance(), 0.01f - 1e-6f);
}

// Damping is on by default: rotateLeft(1) is spread over frames, the first frame applying a tenth
// of it, and the loop runs until update returns false, capped at 1000 frames.
TEST(OrbitControls, DampingEasesTowardsTheFullTurn) {
  auto cam = cameraAt({0, 0, 10});
  OrbitControls c(cam);
  Vec3 start = cam->position;
  c.rotateLeft(1.0f);
  ASSERT_TRUE(c.update(1 / 60.0f));
  EXPECT_NEAR(angleBetween(start, cam->position), 0.1f, 1e-3);  // a tenth per frame at first
  int frames = 1;
  while (c.update(1 / 60.0f) && frames < 1000) ++frames;
  EXPECT_LT(frames, 1000) << "damping never came to rest";
  EXPECT_NEAR(angleBetween(start, cam->position), 1.0f, 1e-3);
  EXPECT_NEAR(c.distance(), 10, 1e-3);
}

// KeyW moves camera and target together by keySpeed along the view direction (-Z): the camera goes
// 10 to 9.8 and the target 0 to -0.2.
TEST(OrbitControls, KeysMoveCameraAndTargetAtTheKeySpeed) {
  auto cam = cameraAt({0, 0, 10});
  OrbitControls c(cam);
  c.enableDamping = false;
  EXPECT_FLOAT_EQ(c.keySpeed, 0.2f);
  auto key = [&](InputEvent::Type t, const char* code) { return c.handle(InputEvent::key(t, code)); };

  ASSERT_TRUE(key(InputEvent::Type::KeyDown, "KeyW"));
  EXPECT_TRUE(c.update(1 / 60.0f));
  expectNear(cam->position, {0, 0, 9.8f});
  expectNear(c.target, {0, 0, -0.2f});
  // Holding Shift multiplies the step by ten: 0.2 becomes 2, so 9.8 goes to 7.8.
  key(InputEvent::Type::KeyDown, "ShiftLeft");  // fast mode: ten times
  c.update(1 / 60.0f);
  expectNear(cam->position, {0, 0, 7.8f});
  key(InputEvent::Type::KeyUp, "ShiftLeft");
  key(InputEvent::Type::KeyUp, "KeyW");

  // Equal doubles the speed (0.2 to 0.4), each Minus halves it (0.4 to 0.1), and speedUp doubles
  // it again to 0.2.
  ASSERT_TRUE(key(InputEvent::Type::KeyDown, "Equal"));
  EXPECT_FLOAT_EQ(c.keySpeed, 0.4f);
  key(InputEvent::Type::KeyDown, "Minus");
  key(InputEvent::Type::KeyDown, "Minus");
  EXPECT_FLOAT_EQ(c.keySpeed, 0.1f);
  c.speedUp();
  EXPECT_FLOAT_EQ(c.keySpeed, 0.2f);

  key(InputEvent::Type::KeyDown, "KeyD");
  c.update(1 / 60.0f);
  // KeyD strafes along +X by 0.2 at the restored speed.
  expectNear(cam->position, {0.2f, 0, 7.8f});
  // Disabling drops held keys and ignores input.
  c.setEnabled(false);
  EXPECT_FALSE(key(InputEvent::Type::KeyDown, "KeyD"));
  c.setEnabled(true);
  // The held KeyD was dropped while disabled, so after re-enabling nothing moves; KeyZ is not a
  // bound key and returns false.
  EXPECT_FALSE(c.update(1 / 60.0f));
  EXPECT_FALSE(key(InputEvent::Type::KeyDown, "KeyZ"));
}

TEST(FirstPersonControls, DragTurnsAndKeysFly) {
  auto cam = cameraAt({0, 1, 0}, {0, 1, -1});
  FirstPersonControls c(cam);
  // Dragging with button 2 turns the view; 100 pixels at 0.005 rad each gives 0.5 rad.
  c.handle(InputEvent::pointer(InputEvent::Type::PointerDown, {100, 100}, {800, 600}, 2));
  c.handle(InputEvent::pointer(InputEvent::Type::PointerMove, {200, 100}, {800, 600}));
  c.handle(InputEvent::pointer(InputEvent::Type::PointerUp, {200, 100}, {800, 600}, 2));
  ASSERT_TRUE(c.update(1 / 60.0f));
  cam->updateWorldMatrix(true, false);
  Vec3 f = cam->worldDirection();
  EXPECT_NEAR(f.x, std::sin(0.5f), 1e-3);  // dragged right: turned right by 100 x 0.005 rad
  EXPECT_NEAR(f.y, 0, 1e-3);
  c.handle(InputEvent::key(InputEvent::Type::KeyDown, "KeyW"));
  c.update(1 / 60.0f);
  // Forward flight follows the turned view direction f at the default 0.2 step.
  expectNear(cam->position, Vec3{0, 1, 0} + f * 0.2f);
  // Looking straight up is clamped short of the pole.
  c.handle(InputEvent::key(InputEvent::Type::KeyUp, "KeyW"));
  // A 1000 pixel drag upward would pitch far past vertical; the pitch is clamped 0.01 rad short of
  // straight up.
  c.handle(InputEvent::pointer(InputEvent::Type::PointerDown, {0, 1000}, {800, 600}, 0));
  c.handle(InputEvent::pointer(InputEvent::Type::PointerMove, {0, 0}, {800, 600}));
  c.update(1 / 60.0f);
  cam->updateWorldMatrix(true, false);
  EXPECT_NEAR(cam->worldDirection().y, std::cos(0.01f), 1e-4);
}

// ---- helpers ----

TEST(Helpers, BoxHelperFollowsTheBoxAndLeavesHelpersOut) {
  Scene scene;
  auto container = std::make_shared<Group>();
  scene.add(container);
  // A unit box at (2, 0, 0) spans 1.5 to 2.5 in x and -0.5 to 0.5 in y and z.
  auto mesh = std::make_shared<Mesh>(makeBox(1, 1, 1), std::make_shared<Material>(MaterialType::Basic));
  mesh->position = {2, 0, 0};
  container->add(mesh);
  // Normals whiskers inside the container must not grow its box.
  container->add(std::make_shared<VertexNormalsHelper>(mesh, 1.5f, 0xff0000));
  auto box = std::make_shared<BoxHelper>(container);
  scene.add(box);
  expectNear(box->box().min, {1.5f, -0.5f, -0.5f});
  expectNear(box->box().max, {2.5f, 0.5f, 0.5f});
  // Each of the 12 box edges is a line segment with two vertices, 24 in all.
  EXPECT_EQ(box->geometry->vertexCount(), 24u);  // 12 edges

  container->position = {0, 3, 0};
  // The helper does not track its target automatically; update() must be called to recompute the
  // box.
  box->update();
  expectNear(box->box().min, {1.5f, 2.5f, -0.5f});
  // The drawn lines are at the box whatever parent the helper has.
  auto holder = std::make_shared<Group>();
  holder->position = {10, 10, 10};
  scene.add(holder);
  holder->add(box);
  box->update();
  scene.updateMatrixWorld();
  // The helper's own matrix cancels its parent's offset, so its line geometry taken through
  // matrixWorld still lands on the box.
  Box3 drawn = box->geometry->boundingBox.transformed(box->matrixWorld);
  expectNear(drawn.min, {1.5f, 2.5f, -0.5f});

  // With the mesh gone the container holds nothing measurable, so the helper hides itself.
  mesh->removeFromParent();
  box->update();
  EXPECT_FALSE(box->visible);
}

TEST(Helpers, NormalsAndTangentsHaveWorldLengthAtEveryVertex) {
  // A 2 by 2 plane scaled by 3; the lengths 1.5 and 3 are world lengths, not scaled by the mesh's
  // 3.
  auto mesh = std::make_shared<Mesh>(makePlane(2, 2), std::make_shared<Material>(MaterialType::Basic));
  mesh->scale = {3, 3, 3};
  mesh->position = {0, 1, 0};
  VertexNormalsHelper normals(mesh, 1.5f, 0xff0000);
  VertexTangentsHelper tangents(mesh, 3, 0x0000ff);
  EXPECT_EQ(normals.userData.kind, "VertexNormalsHelper");
  EXPECT_EQ(tangents.userData.kind, "VertexTangentsHelper");
  for (auto* h : {static_cast<VertexNormalsHelper*>(&normals), static_cast<VertexNormalsHelper*>(&tangents)}) {
    const auto& p = h->geometry->attr(Attrib::Position).data;
    // Each vertex gives one line, two endpoints of three floats each, hence six floats per vertex.
    ASSERT_EQ(p.size(), mesh->geometry->vertexCount() * 6);
    Vec3 a{p[0], p[1], p[2]}, b{p[3], p[4], p[5]};
    EXPECT_NEAR(distance(a, b), h->length, 1e-4);
  }
  const auto& n = normals.geometry->attr(Attrib::Position).data;
  expectNear(Vec3{n[3], n[4], n[5]} - Vec3{n[0], n[1], n[2]}, {0, 0, 1.5f});  // the plane faces +Z
  const auto& t = tangents.geometry->attr(Attrib::Position).data;
  expectNear(Vec3{t[3], t[4], t[5]} - Vec3{t[0], t[1], t[2]}, {3, 0, 0});  // u runs along +X
  // Tangents are worked out for the helper only; no tangent attribute is added to the mesh's
  // geometry.
  EXPECT_FALSE(mesh->geometry->has(Attrib::Tangent)) << "the mesh's geometry is left alone";
}

TEST(Helpers, CameraHelperCornersAndFollow) {
  // A fov of 90 and near 1 give a half height of tan 45 = 1 at the near plane, and aspect 2 a half
  // width of 2; the far plane at 10 multiplies both by ten.
  auto persp = std::make_shared<PerspectiveCamera>(90, 2, 1, 10);
  CameraHelper ph(persp);
  // Near corners come first, then far ones, each in the order bottom-left, bottom-right,
  // top-right, top-left, all on negative z.
  std::vector<Vec3> expected = {{-2, -1, -1},  {2, -1, -1},  {2, 1, -1},  {-2, 1, -1},
                                {-20, -10, -10}, {20, -10, -10}, {20, 10, -10}, {-20, 10, -10}};
  auto got = ph.corners();
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < 8; ++i) expectNear(got[i], expected[i], 1e-3f);

  auto ortho = std::make_shared<OrthographicCamera>(-2, 2, 1, -1, 0.5f, 5);
  CameraHelper oh(ortho);
  got = oh.corners();
  // Orthographic corners keep the box's x and y; only z changes between near (-0.5) and far (-5).
  expectNear(got[0], {-2, -1, -0.5f});
  expectNear(got[6], {2, 1, -5});

  persp->position = {0, 0, 5};
  // update() copies the camera's pose, and updateMatrixWorld is needed before matrixWorld shows
  // it.
  ph.update();
  ph.updateMatrixWorld();
  expectNear(ph.matrixWorld.transformPoint({0, 0, 0}), {0, 0, 5});
  EXPECT_EQ(ph.userData.kind, "CameraHelper");
  ph.pickProxy()->geometry->computeBounds();
  // The pick proxy is a small box 0.07 wide, for clicking the camera rather than its frustum
  // lines.
  EXPECT_NEAR(ph.pickProxy()->geometry->boundingBox.size().x, 0.07f, 1e-6);
}

TEST(Helpers, LightHelpersFollowTheirLight) {
  auto point = std::make_shared<PointLight>(Vec3{1, 0.5f, 0}, 1, 50);
  point->position = {3, 0, 0};
  auto helper = makeLightHelper(point);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->userData.kind, "PointLightHelper");
  EXPECT_EQ(helper->light(), point.get());
  helper->updateMatrixWorld();
  // The helper's size is 1% of the light's distance: 50 gives 0.5 and, after update, 100 gives 1.
  EXPECT_NEAR(helper->matrixWorld.maxScaleOnAxis(), 0.5f, 1e-5);  // 1 % of the distance
  point->position = {4, 1, 0};
  point->distance = 100;
  helper->update();
  helper->updateMatrixWorld();
  expectNear(helper->matrixWorld.translation(), {4, 1, 0});
  EXPECT_NEAR(helper->matrixWorld.maxScaleOnAxis(), 1, 1e-5);

  struct Case { std::shared_ptr<Light> light; const char* kind; };
  Case cases[] = {{std::make_shared<SpotLight>(), "SpotLightHelper"},
                  {std::make_shared<DirectionalLight>(), "DirectionalLightHelper"},
                  {std::make_shared<HemisphereLight>(), "HemisphereLightHelper"}};
  for (auto& c : cases) {
    c.light->position = {0, 5, 0};
    auto h = makeLightHelper(c.light);
    ASSERT_TRUE(h) << c.kind;
    EXPECT_EQ(h->userData.kind, c.kind);
    h->updateMatrixWorld();
    expectNear(h->matrixWorld.translation(), {0, 5, 0});
  }
  // An ambient light has no position to mark, so no helper is made.
  EXPECT_FALSE(makeLightHelper(std::make_shared<AmbientLight>()));
}

TEST(Helpers, LiveOnTheHelperLayerAndPickingWithoutItFindsOnlyProxies) {
  Scene scene;
  auto mat = std::make_shared<Material>(MaterialType::Basic);
  auto mesh = std::make_shared<Mesh>(makeBox(1, 1, 1), mat);
  scene.add(mesh);
  auto camObj = std::make_shared<PerspectiveCamera>(50, 1, 0.1f, 3);
  camObj->position = {0, 0, -3};
  auto light = std::make_shared<PointLight>(Vec3{1, 1, 1}, 1, 50);
  light->position = {0, 0, 2};
  std::vector<ObjectPtr> helpers = {std::make_shared<GridHelper>(10, 100, 0x606060, 0xa0a0a0),
                                    std::make_shared<AxesHelper>(100),
                                    std::make_shared<BoxHelper>(mesh),
                                    std::make_shared<VertexNormalsHelper>(mesh, 1.5f),
                                    std::make_shared<CameraHelper>(camObj),
                                    makeLightHelper(light),
                                    std::make_shared<TransformGizmo>()};
  static_cast<TransformGizmo&>(*helpers.back()).attach({mesh});
  // Every node of every helper carries the helper flag; pick proxies stay off the helper layer,
  // and every other node is on the helper layer alone (mask exactly that bit).
  for (auto& h : helpers) {
    scene.add(h);
    h->traverse([&](Object3D& o) {
      EXPECT_TRUE(o.userData.helper) << h->userData.kind;
      if (o.userData.kind == kPickProxyKind) EXPECT_FALSE(o.layers.isEnabled(kHelperLayer));
      else EXPECT_EQ(o.layers.mask, 1u << kHelperLayer) << o.userData.kind;
    });
    EXPECT_EQ(owningHelper(h.get()), h.get());
  }

  Raycaster rc;
  rc.ray = {{0, 0, 10}, {0, 0, -1}};  // along the axes' z line through the light, the box and the camera
  // With every layer enabled, the ray also hits helper lines, such as the axes' z line.
  rc.layers.enableAll();
  auto all = rc.intersectObject(scene);
  bool helperLineHit = false;
  for (auto& h : all) helperLineHit |= h.object->layers.isEnabled(kHelperLayer);
  EXPECT_TRUE(helperLineHit);

  // With the helper layer masked only the mesh and the pick proxies remain: the light's proxy at z
  // = 2, the box around z = 0 and the camera's box at z = -3, in ray order.
  rc.layers.disable(kHelperLayer);
  std::vector<Intersection> picked;
  for (auto& h : rc.intersectObject(scene))  // double-sided proxies are hit going in and out
    if (picked.empty() || picked.back().object != h.object) picked.push_back(h);
  ASSERT_EQ(picked.size(), 3u);
  // The light's proxy, then the box, then the camera's pick box.
  EXPECT_EQ(owningHelper(picked[0].object)->userData.kind, "PointLightHelper");
  EXPECT_EQ(static_cast<LightHelper*>(owningHelper(picked[0].object))->light(), light.get());
  EXPECT_EQ(picked[1].object, mesh.get());
  EXPECT_EQ(owningHelper(picked[2].object)->userData.kind, "CameraHelper");
  // A plain mesh belongs to no helper.
  EXPECT_EQ(owningHelper(picked[1].object), nullptr);
}

// ---- view helper ----

TEST(ViewHelper, ClickAnswersTheAxisUnderThePointer) {
  ViewHelper vh(128);
  PerspectiveCamera cam;  // looking down -Z: +X to the right, +Y up
  // For a 128 pixel helper the centre is 64 and each axis end sits 64 / 1.4, about 45.7 pixels,
  // from it; screen y grows downward, so +Y is at 64 - r.
  float r = 64 / 1.4f;
  struct Case { Vec2 pixel; const char* axis; Vec3 dir; };
  Case cases[] = {{{64 + r, 64}, "+X", {1, 0, 0}}, {{64 - r, 64}, "-X", {-1, 0, 0}},
                  {{64, 64 - r}, "+Y", {0, 1, 0}}, {{64, 64 + r}, "-Y", {0, -1, 0}},
                  {{64, 64}, "+Z", {0, 0, 1}}};  // +Z points at the viewer, in front of -Z
  for (auto& c : cases) {
    auto t = vh.click(c.pixel, cam);
    ASSERT_TRUE(t) << c.axis;
    EXPECT_EQ(t->axis, c.axis);
    expectNear(t->direction, c.dir);
    // The orientation turns the camera's forward -Z to -dir, looking back along the axis towards
    // the origin.
    expectNear(t->orientation.rotate({0, 0, -1}), -c.dir);
  }
  // A corner pixel and a pixel outside the widget hit no axis end and give an empty answer.
  EXPECT_FALSE(vh.click({5, 5}, cam));
  EXPECT_FALSE(vh.click({-5, 64}, cam));

  // Seen from +X the +X end faces the viewer.
  cam.quaternion = ViewHelper::orientationFor({1, 0, 0});
  auto t = vh.click({64, 64}, cam);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->axis, "+X");
  // From the top, the screen's top is -Z.
  Quat top = ViewHelper::orientationFor({0, 1, 0});
  // From the top the view looks down -Y and the screen's up is -Z.
  expectNear(top.rotate({0, 0, -1}), {0, -1, 0});
  expectNear(top.rotate({0, 1, 0}), {0, 0, -1});
}

// ---- statistics ----

TEST(StatsOverlay, KeepsARecentHistory) {
  // A history of two frames: after 10, 20 and 30 only 20 and 30 remain, averaging 25, so fps is
  // 1000 / 25 = 40.
  StatsOverlay s(2);
  RenderInfo info;
  info.drawCalls = 7;
  info.triangles = 12;
  info.cpuMs = 1.5;
  s.record(info, 10);
  s.record(info, 20);
  s.record(info, 30);
  EXPECT_EQ(s.frameMsHistory(), (std::vector<float>{20, 30}));
  EXPECT_FLOAT_EQ(s.averageFrameMs(), 25);
  EXPECT_FLOAT_EQ(s.maxFrameMs(), 30);
  EXPECT_FLOAT_EQ(s.current().fps, 40);
  EXPECT_FLOAT_EQ(s.current().renderMs, 1.5f);
  // A NaN frame time is stored as 0 and pushes out the oldest entry.
  s.record(info, NAN);
  EXPECT_EQ(s.frameMsHistory(), (std::vector<float>{30, 0}));
  bool found = false;
  for (auto& [label, value] : s.rows()) found |= label == "Draw calls" && value == "7";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace q::render
