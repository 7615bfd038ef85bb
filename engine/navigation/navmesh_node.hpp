// The `NavMesh` scene node: collects the triangles of its source nodes,
// builds the mesh on the engine's worker pool and offers the queries,
// crowd and obstacles of NavMesh to scripts.
#pragma once
#include "engine/navigation/navmesh.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::navigation {

class NavMeshNode : public engine::SgItem , public engine::ScriptMethods {
 public:
  using SgItem::SgItem;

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
  NavMesh nav_;
  bool building_ = false;
};

// Makes `NavMesh` blocks build NavMeshNode (replacing the placeholder).
void registerNavMeshNode();

}  // namespace q::navigation
