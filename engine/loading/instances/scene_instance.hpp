// Scene and Prefab items: a render::Scene named after the item (a prefab's
// is "Prefab: '{name}'"), its background, environment, clear colour and
// camera mode, the linked background image, background shader, environment
// map, composition and scripts, and the item's scene graph.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "engine/loading/item_instance.hpp"
#include "engine/render/environment.hpp"
#include "engine/render/scene.hpp"

namespace q::engine {

class SceneGraph;

enum class SceneCameraMode { Automatic, Main, Composer };
enum class BackgroundMode { None, Color, Image, EnvironmentMap, Shader };

class SceneInstance : public ItemInstance {
 public:
  SceneInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, bool prefab);
  ~SceneInstance() override;
  std::string getType() const override { return prefab_ ? "Prefab" : "Scene"; }
  std::shared_ptr<render::Object3D> getObject() const override { return scene_; }
  Task<void> create(InstanceOptions options) override;
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  Task<void> play() override;
  Task<void> stop() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;

  bool isPrefab() const { return prefab_; }
  std::shared_ptr<render::Scene> scene() const { return scene_; }
  BackgroundMode backgroundMode() const { return backgroundMode_; }
  SceneCameraMode cameraMode() const;
  // The ClearColor field as a linear colour.
  math::Vec3 clearColor() const { return clearColor_; }
  const std::string& shadowType() const { return shadowType_; }
  // The environment image to prefilter into scene().environment (needs GL:
  // the frame renderer does it and hands the result to setEnvironmentMap).
  ItemInstance* environmentImage() const { return environment_.get(); }
  // The linked environment texture when it has not been prefiltered yet
  // (or changed since), else null.
  render::TexturePtr pendingEnvironment() const;
  void setEnvironmentMap(const render::TexturePtr& source, std::shared_ptr<render::EnvironmentMap> env);
  ItemInstance* backgroundImage() const { return background_.get(); }
  ItemInstance* backgroundShader() const { return backgroundShader_.get(); }
  ItemInstance* composition() const { return composition_.get(); }
  const std::vector<std::shared_ptr<ItemInstance>>& scripts() const { return scripts_; }

  // The graph of the item's blocks. Owned here until a collection takes it.
  SceneGraph* sceneGraph() const { return graph_; }
  std::unique_ptr<SceneGraph> takeSceneGraph();

  // Applies the background fields and linked content to the scene object.
  void applyBackground();

 private:
  Task<void> loadLinks();
  Task<void> buildGraph();
  static Task<void> reloadLinks(std::shared_ptr<bool> alive, SceneInstance* self);
  Task<std::shared_ptr<ItemInstance>> loadLink(std::string usage, std::string type, InstanceOptions options);
  void readFields();
  void releaseForAbandon() override;

  bool prefab_ = false;
  bool addToEngine_ = false;
  std::shared_ptr<render::Scene> scene_;
  BackgroundMode backgroundMode_ = BackgroundMode::None;
  math::Vec3 clearColor_{0, 0, 0};
  std::string shadowType_;
  std::shared_ptr<ItemInstance> background_, backgroundShader_, environment_, composition_;
  // What was prefiltered, from which texture and its version.
  std::shared_ptr<render::EnvironmentMap> environmentMap_;
  render::TexturePtr environmentSource_;
  uint32_t environmentSourceVersion_ = 0;
  std::vector<std::shared_ptr<ItemInstance>> scripts_;
  std::unique_ptr<SceneGraph> ownedGraph_;
  SceneGraph* graph_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::engine
