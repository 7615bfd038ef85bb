// Copies of renderer object trees for nodes that show an item's object
// (a Mesh node shows its own copy of the Mesh item's model): objects are
// new, geometries and materials are shared, skeletons are rebuilt over the
// copied bones.
#pragma once
#include <memory>
#include <unordered_map>

#include "engine/render/model_convert.hpp"

namespace q::engine {

using ObjectMap = std::unordered_map<const render::Object3D*, std::shared_ptr<render::Object3D>>;

// Null for a null source. `map` receives source -> copy for every object.
std::shared_ptr<render::Object3D> cloneObjectTree(const render::Object3D& source, ObjectMap* map = nullptr);

// A model instance over a copied tree (nodes, meshes and skeletons mapped),
// so the loaders' poses apply to the copy.
std::shared_ptr<render::ModelInstance> cloneModelInstance(const render::ModelInstance& source);

}  // namespace q::engine
