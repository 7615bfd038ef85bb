// The `sceneobject` library: what scripts do to scene nodes (find, fields,
// transforms, tree changes, copies, snapshots, field animations). Field
// writes go through the node's setter, so the ItemRepo records them: the
// editor's undo while editing, the player's rollback list while playing.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/task.hpp"
#include "engine/scene/sg_item.hpp"
#include "scripting/host/runtime_library.hpp"
#include "scripting/libs/scene_support.hpp"

namespace q::model {
struct FieldInstance;
}

namespace q::scripting {

class SceneObjectLibrary : public scene::SceneLibrary {
 public:
  SceneObjectLibrary();
  ~SceneObjectLibrary() override;
  Functions functions() override;
  void dispose() override;

  // A field's value as scripts send it, checked and in its stored form
  // (links: the item's id); nullopt after a logged refusal. Items use it too.
  static std::optional<Json> fieldValueFromScript(CallContext& c, model::FieldInstance& f, const Json& value);
  // {value, type} of a field for scripts; a link answers its item's handle,
  // loading the item for the scripts first when it is not loaded (a promise).
  static LibAnswer fieldAnswer(CallContext& c, scene::SceneLibrary& lib, model::FieldInstance& f, bool wrap);

 private:
  LibAnswer findAll(CallContext& c, const char* key);
  LibAnswer findFirst(CallContext& c);
  LibAnswer create(CallContext& c);
  LibAnswer transformOp(CallContext& c, std::string_view op);
  LibAnswer animate(CallContext& c);
  LibAnswer deleteNode(CallContext& c);
  LibAnswer cloneNode(CallContext& c, bool fromThis);
  LibAnswer moveToParent(CallContext& c);
  void stepAnimation(int id);
  void cancelAnimation(int id);

  static Task<Json> createTask(SceneObjectLibrary* self, scene::Life life, std::string type, Json options,
                               std::string parentId);
  static Task<Json> copyTask(SceneObjectLibrary* self, scene::Life life, std::string nodeId, bool fromThis,
                             std::optional<math::Vec3> position, Json overrides, std::string parentId,
                             Json scriptProps = nullptr);

  struct Snapshot {
    std::string nodeId;
    engine::NodeSnapshot snapshot;
  };
  struct Animation {
    std::string nodeId, field, ease;
    double from = 0, to = 0, start = 0, duration = 1;
    bool integer = false;
    TimerId timer = 0;
  };
  std::map<std::int64_t, Snapshot> snapshots_;
  std::int64_t nextSnapshot_ = 1;
  std::map<int, Animation> animations_;  // by the runtime's animation id
  std::set<std::string> recreateOnPlay_;  // node ids; kept across resets
};

}  // namespace q::scripting
