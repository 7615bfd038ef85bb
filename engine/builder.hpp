// The scene builder: generated content (previews of materials and meshes,
// lights and cameras the engine adds) in the edited graph of a collection.
// Without an edited graph it makes one, owned by a generated Scene item
// loaded under the reference "GENERATED".
#pragma once
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/task.hpp"

namespace q::model {
struct PreparedItem;
}

namespace q::engine {

class Engine;
class SceneGraphCollection;
class SceneGraph;
class SgItem;
class ItemInstance;

struct LightOptions {
  math::Vec3 position;
  double intensity = 10;
  bool castShadows = false;
  std::string type = "Point";
  int shadowSize = 256;
};

struct MeshOptions {
  model::PreparedItem* meshItem = nullptr;
  bool castShadow = false, receiveShadow = false;
};

struct SphereOptions {
  model::PreparedItem* materialItem = nullptr;
  int widthSegments = 32, heightSegments = 16;
  bool castShadow = false, receiveShadow = false;
};

struct BoxOptions {
  model::PreparedItem* materialItem = nullptr;
  bool castShadow = false, receiveShadow = false;
};

// A Transform field's value at a position.
Json transformAt(math::Vec3 position);

class SceneBuilder {
 public:
  SceneBuilder(Engine& engine, SceneGraphCollection& collection);
  ~SceneBuilder();

  // The graph generated content goes into (made when there is none).
  Task<SceneGraph*> graph();
  Task<SgItem*> addEntity(std::string type, Json fieldValues, SgItem* parent = nullptr);
  Task<SgItem*> addCamera(math::Vec3 position, SgItem* parent = nullptr, std::string mode = "Free");
  Task<SgItem*> addLightsource(LightOptions options);
  Task<SgItem*> addMesh(MeshOptions options);
  Task<SgItem*> addSphere(SphereOptions options);
  Task<SgItem*> addBox(BoxOptions options);
  // A vertical gradient (top colour to bottom colour, "#rrggbb") behind the generated scene.
  void setGradientBackground(const std::string& top, const std::string& bottom);
  // An image instance's texture as the primary scene's background.
  void setBackgroundFromInstance(ItemInstance* image);

 private:
  Engine& engine_;
  SceneGraphCollection& collection_;
  std::shared_ptr<ItemInstance> owner_;
};

}  // namespace q::engine
