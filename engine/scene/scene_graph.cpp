#include "engine/scene/scene_graph.hpp"

#include "core/ids.hpp"
#include "engine/render/scene.hpp"

namespace q::engine {

SceneGraph::SceneGraph(Engine& engine) : engine_(engine), id_(ids::newUuid()) {}
SceneGraph::~SceneGraph() = default;

SceneGraphCollection::SceneGraphCollection(Engine& engine)
    : engine_(engine), rootScene_(std::make_shared<render::Scene>()) {
  rootScene_->name = "RootScene";
}
SceneGraphCollection::~SceneGraphCollection() = default;

}  // namespace q::engine
