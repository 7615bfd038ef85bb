// Project items: the game. Its layer names (always 30), aspect ratio,
// execution wait mode and gravity, and three linked lists loaded side by
// side: `Scenes` (Load, Active, Primary, Transform per entry), `VariableSets`
// (registered under the entry's Name) and `CanvasFonts`.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/loading/instances/linked_list.hpp"
#include "engine/loading/item_instance.hpp"

namespace q::engine {

class SceneInstance;
class VariableSetInstance;
class SceneGraph;

class ProjectInstance : public ItemInstance {
 public:
  static constexpr int kLayerCount = 30;

  ProjectInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~ProjectInstance() override;
  std::string getType() const override { return "Project"; }
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  Task<void> play() override;
  Task<void> stop() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;
  bool isReadyForUse() const override;

  // Exactly 30 names (the field is cut or padded and written back on load).
  std::vector<std::string> layerNames() const;
  // None for "Not defined".
  std::optional<double> getAspectRatio() const;
  WaitMode getExecutionWaitMode() const;
  math::Vec3 gravity() const { return getFieldValueVec3("Gravity", {0, -9.81f, 0}); }
  void setGravity(math::Vec3 g);

  struct SceneEntry {
    std::string blockId;
    SceneInstance* scene = nullptr;
    bool load = false, active = false, primary = false;
  };
  std::vector<SceneEntry> scenes() const;
  SceneInstance* primaryScene() const;
  // Registered variable sets by name.
  const std::map<std::string, VariableSetInstance*>& variableSets() const { return variableSets_; }

 private:
  void applyLayerNames();
  void sceneEntryChanged(LinkedListEntry& e, const std::string& field);
  void variableSetsChanged();
  void keepOnePrimary(const std::string& changedBlockId);
  Json entryValue(const LinkedListEntry& e, const std::string& field, const Json& def) const;
  void setEntryValue(LinkedListEntry& e, const std::string& field, Json value);

  std::unique_ptr<LinkedList> scenes_, variableSetList_, fonts_;
  std::map<std::string, VariableSetInstance*> variableSets_;
  void activate(LinkedListEntry& e, SceneInstance& scene);
  static Task<void> buildGraph(std::shared_ptr<bool> alive, ProjectInstance* self, SceneGraph* graph,
                               ItemInstance* scene, std::string blockId);
  void deactivate(const std::string& blockId);
  std::map<std::string, SceneGraph*> activeScenes_;  // block id -> its graph in the main collection
  std::map<std::string, std::uint64_t> setListeners_;  // variable set instance id -> handler
  std::string primaryBlock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::engine
