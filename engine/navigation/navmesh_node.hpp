// The `NavMesh` scene node: collects the triangles of its source nodes,
// builds the mesh on the engine's worker pool and offers the queries,
// crowd and obstacles of NavMesh to scripts.
#pragma once
#include "core/clock.hpp"
#include "engine/navigation/navmesh.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::navigation {

class NavMeshNode : public engine::SgItem , public engine::ScriptMethods {
 public:
  using SgItem::SgItem;
  ~NavMeshNode() override;

  NavMesh& nav() { return nav_; }
  // Rebuilds from the sources; false (and a warning naming the node) when
  // there is nothing to build from or the build fails.
  Task<bool> regenerateNavMesh();
  std::vector<engine::SgItem*> sourceNodes();
  Geometry collectGeometry(const std::vector<engine::SgItem*>& sources);
  NavSettings settingsFromFields() const;

  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  Task<void> play() override;
  Task<void> stop() override;
  void update(double deltaMs) override;
  std::optional<Json> scriptCall(const std::string& method, const Json& args) override;

 private:
  void warn(const std::string& what) const;
  // AutoGenerate: every source's field changes and rebuilds schedule one
  // rebuild a second after the last of them, never while the game plays.
  void hookSources();
  void unhookSources();
  void scheduleRebuild();
  struct Hook {
    std::weak_ptr<bool> life;
    engine::SgItem* node;
    std::string listenerKey;
    std::uint64_t updatedId;
  };
  std::vector<Hook> hooks_;
  std::optional<TimerId> debounce_;
  NavMesh nav_;
  bool building_ = false;
};

// Makes `NavMesh` blocks build NavMeshNode (replacing the placeholder).
void registerNavMeshNode();

}  // namespace q::navigation
