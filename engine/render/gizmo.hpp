// The editor's transform gizmo: arrows, planes and a centre box to move,
// rings to rotate, boxed axes to scale the attached objects. It is itself a
// helper object tree (helper layer, drawn on top of the scene); handles are
// picked by casting the pointer ray at invisible pick shapes of the current
// mode. Several objects can be attached: a drag moves, turns or scales each
// of them by the same amount about the pivot.
//
// Per frame the host calls `update(camera)` (places the gizmo at the pivot
// and keeps it the same size on screen), and feeds pointer events through
// `handle` before its camera controls; `onDraggingChanged(true)` is the cue
// to disable those controls until the drag ends.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/render/input.hpp"
#include "engine/render/scene.hpp"

namespace q::render {

enum class GizmoMode { Translate, Rotate, Scale };
enum class GizmoSpace { World, Local };
// XY, YZ, XZ are plane handles; XYZ the centre (free move, uniform scale);
// E the view-facing rotation ring.
enum class GizmoAxis { None, X, Y, Z, XY, YZ, XZ, XYZ, E };
enum class GizmoPivot { First, Center };

const char* gizmoModeName(GizmoMode m);  // "translate", "rotate", "scale"
std::optional<GizmoMode> gizmoModeFromName(const std::string& name);

class TransformGizmo : public Group {
 public:
  TransformGizmo();

  void attach(std::vector<std::shared_ptr<Object3D>> objects);
  void detach() { attach({}); }
  // The attached objects that still exist.
  std::vector<Object3D*> objects() const;

  void setMode(GizmoMode m);
  GizmoMode mode() const { return mode_; }
  // Scaling always works along the objects' own axes.
  GizmoSpace space = GizmoSpace::World;
  GizmoPivot pivot = GizmoPivot::First;
  bool enabled = true;
  // Handle length as a share of the view height.
  float size = 1;
  // Snapping (world units, radians, scale steps); unset: continuous.
  std::optional<float> translationSnap, rotationSnap, scaleSnap;

  std::function<void(const std::vector<Object3D*>&)> onChange;
  std::function<void(bool)> onDraggingChanged;

  // Places, turns and sizes the gizmo for this camera; hides it when
  // nothing is attached.
  void update(Camera& camera);

  // Pointer input; true when the gizmo used the event (a press on a
  // handle, moves and the release of a drag).
  bool handle(const InputEvent& e, Camera& camera);
  // The same by world ray: press starts a drag on the handle under the ray.
  GizmoAxis pick(const Ray& ray);
  bool pointerDown(const Ray& ray, Camera& camera);
  bool pointerMove(const Ray& ray);
  bool pointerUp();

  bool dragging() const { return dragging_; }
  GizmoAxis activeAxis() const { return dragging_ ? axis_ : hover_; }

 private:
  struct Handle {
    GizmoAxis axis;
    Vec3 color;
    std::vector<MaterialPtr> materials;
  };
  struct Start {
    std::weak_ptr<Object3D> object;
    Vec3 worldPos, worldScale, localScale;
    Quat worldQuat;
  };
  void build();
  void addHandle(Object3D& group, GizmoAxis axis, Vec3 color, std::vector<ObjectPtr> visuals, ObjectPtr picker);
  void setHover(GizmoAxis a);
  Vec3 pivotPoint() const;
  Quat orientation() const;
  std::optional<Vec3> hitPlane(const Ray& ray) const;
  void apply(const Vec3& point);

  GizmoMode mode_ = GizmoMode::Translate;
  std::vector<std::weak_ptr<Object3D>> objects_;
  std::shared_ptr<Group> groups_[3];
  std::shared_ptr<Object3D> viewRing_, viewRingPicker_;
  std::vector<Handle> handles_;
  std::unordered_map<const Object3D*, GizmoAxis> pickers_;
  GizmoAxis hover_ = GizmoAxis::None, axis_ = GizmoAxis::None;
  bool dragging_ = false;
  Vec3 eyeDir_{0, 0, 1};  // from the pivot towards the camera, at the last update
  Vec3 camUp_{0, 1, 0};
  float worldScale_ = 1;  // handle length in world units, at the last update
  // Drag state.
  Vec3 pivot0_, axes0_[3], planeNormal_, point0_, camUp0_;
  float worldScale0_ = 1;
  std::vector<Start> starts_;
};

}  // namespace q::render
