// The scene builder: generated content (previews of materials and meshes,
// lights and cameras the engine adds) in the edited graph of a collection.
#pragma once

namespace q::engine {

class Engine;
class SceneGraphCollection;

class SceneBuilder {
 public:
  SceneBuilder(Engine& engine, SceneGraphCollection& collection) : engine_(engine), collection_(collection) {}

 private:
  Engine& engine_;
  SceneGraphCollection& collection_;
};

}  // namespace q::engine
