// Engine: the one object through which the studio and the player drive the
// 3D runtime. It owns the frame renderer, the loading manager, the scene
// graph collections, the player and the subsystem handles; it borrows the
// client session (ItemRepo, ItemCache, undo manager, EventBus). It turns
// ItemRepo change events into updates of live nodes and listeners, loads an
// item of any kind for viewing or playing, and shuts all of it down in a
// fixed order. `Engine::instance()` is the engine created last.
//
// Everything runs on the loop thread; decoding runs on the worker pool and
// comes back to the loop. The engine never needs a GL context until its
// renderer is attached to one (tests of loading and scene graphs run
// without GL).
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/math.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "engine/subsystems.hpp"
#include "engine/undo/undo_manager.hpp"

namespace q {
class EventBus;
class WorkerPool;
class ApiClient;
namespace session { class ClientSession; }
namespace model { class ItemRepo; class UndoSink; struct PreparedItem; }
namespace cache { class ItemCache; }
namespace loaders { class LoaderPool; }
namespace render { class Renderer; class Object3D; class Camera; class PerspectiveCamera; class Texture; enum class ShadowMapType; }
}  // namespace q

namespace q::engine {

class LoadingManager;
class ItemInstance;
class SceneGraphCollection;
class SceneGraph;
class SgItem;
class Player;
class Renderer;
class Profiler;
class Variables;
class Controllers;
class SceneBuilder;
class ScriptStorage;
class ProjectInstance;
namespace undo { class EditOperations; }

enum class WaitMode { None = 0, Ready = 1, Finished = 2, Custom = 3 };
enum class CustomFieldChangeKind { Add = 0, Delete = 1, Change = 2 };
enum class LodMode { LowestThenHighest = 0, OnlyLowestLod = 1, OnlyHighestLod = 2, StartLowAndIncrement = 3 };

// What the engine borrows. All must outlive the engine.
struct EngineDeps {
  Executor executor;
  Clock& clock;
  session::ClientSession& session;  // ApiClient, ItemRepo, caches, EventBus
  WorkerPool& workers;              // decoding (the loaders' LoaderPool runs on it)
  std::filesystem::path dataDir;    // script storage lives under it
};

struct EngineOptions {
  bool editorMode = false;
  double gpuRamQuota = 512;  // MiB
  LodMode defaultLodMode = LodMode::OnlyHighestLod;
  bool noAutoSetCamera = false;
  bool playWhenReady = false;
  bool playWhenFinished = false;
  bool debugMode = false;
  bool antialias = false;
  bool apiProfilerEnabled = false;
  bool preventWheelEventDefault = true;
  std::string physicsDebugMode = "Off";
  std::optional<math::Vec3> background;  // overrides every scene background while shown
  std::function<void(const std::string& name, const Json& data)> onExternalEvent;
};

struct LoadItemOptions {
  std::function<void(const Json&)> progressCallback;  // {phase, percent, bytesTotal, bytesLoaded}
  bool skipLoadingIntoItemRepo = false;
  bool withCollaboration = false;
  WaitMode waitMode = WaitMode::None;
  std::optional<double> timeout;  // ms
};

// (field, value, type, oldValue): a value change of a field of an item or element.
using UpdateListener =
    std::function<void(const std::string& field, const Json& value, const std::string& type, const Json& oldValue)>;
// (field, kind, value, type, oldValue)
using CustomFieldListener = std::function<void(const std::string& field, CustomFieldChangeKind kind, const Json& value,
                                               const std::string& type, const Json& oldValue)>;

struct IdealCameraSettings {
  math::Vec3 position;
  math::Quat rotation;
  math::Vec3 center;
  double distance = 0;
};

class Engine {
 public:
  Engine(EngineDeps deps, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine created last (null after its shutdown).
  static Engine* instance();

  // Starts the six subsystems together; never fails; a second call does nothing.
  Task<void> init();
  Task<void> shutdown();
  bool initialized() const { return initialized_; }

  Task<void> loadItem(std::string itemId, LoadItemOptions options = {});
  Task<void> loadPackage(std::string url, std::function<void(const Json&)> progress = {});
  Task<void> runPackage(std::string url, std::function<void(const Json&)> progress = {});

  // Readiness waits (timeouts in ms; none: wait for the event).
  Task<void> readyForUse(std::optional<double> timeoutMs = {});
  Task<void> finishedForUse(std::optional<double> timeoutMs = {});
  Task<void> wait(WaitMode mode, std::optional<double> timeoutMs = {});
  Task<void> waitUntilReady();

  Task<void> saveChanges();

  // ---- listeners (keys are fresh GUID strings)
  std::string addUpdateListener(const std::string& id, UpdateListener fn);
  void removeUpdateListener(const std::string& key);
  std::string addCustomFieldListener(const std::string& id, CustomFieldListener fn);
  void removeCustomFieldListener(const std::string& key);
  // Calls the listeners of `id` (used by the event routing and by tests).
  void callUpdateListeners(const std::string& id, const std::string& field, const Json& value,
                           const std::string& type, const Json& oldValue);

  // ---- scripts registered by item instances
  void addScript(const std::string& itemId, ItemInstance* script);
  void removeScript(const std::string& itemId, ItemInstance* script);
  std::vector<ItemInstance*> getScripts() const;
  ItemInstance* getScript(const std::string& itemId) const;

  // ---- queries on the active collection
  SgItem* getObjectByTag(const std::string& tag);
  SgItem* getCameraByTag(const std::string& tag);
  SgItem* getFirstCamera();

  // ---- camera placement
  math::Box3 getSceneBoundingBox();
  math::Vec3 getSceneCenter();
  IdealCameraSettings getIdealCameraSettings(SgItem* item = nullptr, double distanceScale = 1);
  double getIdealCameraDistance(const math::Box3& box, double scale = 1);
  void setupStandardView();
  void centerStandardView();
  void focusOnItem(SgItem* item);
  void ensureLight();
  void setShadowType(const std::string& name);
  // 0.3 x scale x |s / sin(fov / 2)| for the box's largest extent s (below
  // 0.01, or an infinite or empty box: 1).
  static double idealCameraDistance(const math::Box3& box, double fovDegrees, double scale = 1);
  // The distance along (1, 1, 1) from `center` that keeps the camera out of
  // `box`: the ideal distance of the standard view (scale 0.5) puts it
  // inside cube-like content, where it shows nothing useful.
  static double distanceOutsideBox(const math::Box3& box, math::Vec3 center, double distance);
  static double easeInOutQuad(double t);
  static render::ShadowMapType shadowTypeFor(const std::string& name);
  render::ShadowMapType shadowType() const { return shadowType_; }
  // The renderer's free editor camera (null until `setupStandardView`).
  std::shared_ptr<render::Camera> editorCamera() const;

  std::string getDownloadUrl(const std::string& itemId);
  Json generateMeshProps();
  void initStorage(const std::string& databaseName);
  void startRendering(bool singleFrame = false);
  void stopRendering();
  int getReadyState(bool children = true);
  void emitExternalEvent(const std::string& name, const Json& data);
  void enableUserWidgets(bool flag);
  Json getInfo();
  Json getPackageVersionInfo() const;
  void deleteSceneGraphItem(SgItem* node);
  SceneGraph* createSceneGraph(ItemInstance* item);
  void addSceneGraph(SceneGraph* graph);
  void setActiveSceneGraphCollection(SceneGraphCollection* collection);
  void setReactiveCallback(std::function<void(void*)> fn) { reactive_ = std::move(fn); }

  // ---- subsystems registered from above (null: absent)
  void setScriptHost(std::unique_ptr<ScriptHost> host);
  void setPhysics(std::unique_ptr<PhysicsWorld> physics);
  void setAudio(std::unique_ptr<AudioMixer> audio);
  void setGui(std::unique_ptr<GameGui> gui);
  void setNavigation(std::unique_ptr<NavigationModule> nav);
  NavigationModule* navigation() const { return navigation_.get(); }

  // ---- built-in resources (from the program's asset table)
  void loadBuiltInFont(const std::string& name);  // logs "Failed to load font {name}: " on failure
  const std::string* builtInFont(const std::string& name) const;
  void makeUvTestTexture();
  // The UV test texture, once the renderer's start-up task made it.
  std::shared_ptr<render::Texture> uvTestTexture() const { return uvTestTexture_; }
  void guiStarted();
  // The editor camera's target and its running focus animation.
  const math::Vec3& editorTarget() const { return editorTarget_; }
  bool focusAnimating() const { return focusTimer_ != 0; }

  // ---- accessors
  const EngineOptions& options() const { return options_; }
  bool editorMode() const { return editorMode_; }
  LodMode defaultLodMode() const { return defaultLodMode_; }
  Executor executor() const { return deps_.executor; }
  Clock& clock() const { return deps_.clock; }
  WorkerPool& workers() const { return deps_.workers; }
  session::ClientSession& session() const { return deps_.session; }
  ApiClient& apiClient() const;
  EventBus& eventBus() const { return *eventBus_; }
  model::ItemRepo& itemRepo() const { return *itemRepo_; }
  cache::ItemCache& cache() const { return *cache_; }
  // The editor's undo history (the ItemRepo's, made by the engine when the
  // repo has none) and the edit operations that record into it.
  undo::UndoManager* undoManager() const { return undoManager_; }
  undo::EditOperations& editOperations() const { return *editOperations_; }
  loaders::LoaderPool& loaderPool() const { return *loaderPool_; }
  Profiler& profiler() const { return *profiler_; }
  Renderer& renderer() const { return *renderer_; }
  LoadingManager& loadingManager() const { return *loadingManager_; }
  SceneBuilder& builder() const { return *builder_; }
  Player& player() const { return *player_; }
  Variables& variables() const { return *variables_; }
  Controllers& controllers() const { return *controllers_; }
  ScriptStorage* storage() const { return storage_.get(); }
  ScriptHost* scriptEngine() const { return scriptEngine_.get(); }
  PhysicsWorld* physics() const { return physics_.get(); }
  AudioMixer* audio() const { return audio_.get(); }
  GameGui* imgui() const { return imgui_.get(); }
  ProjectInstance* project() const { return project_; }
  void setProject(ProjectInstance* project) { project_ = project; }
  SceneGraphCollection& mainSceneGraphCollection() const { return *mainSceneGraphCollection_; }
  SceneGraphCollection& activeSceneGraphCollection() const { return *activeSceneGraphCollection_; }
  // Cameras of active `Camera` nodes in creation order.
  std::vector<SgItem*>& cameras() { return cameras_; }
  bool ready() const { return ready_; }
  std::weak_ptr<int> lifetime() const { return lifetime_; }
  bool autoUpdateCameraOnContentUpdate() const { return autoUpdateCameraOnContentUpdate_; }
  void makeReactive(void* object) const {
    if (reactive_ && object) reactive_(object);
  }

 public:
  struct ApiProfilerLink;

 private:
  std::shared_ptr<ApiProfilerLink> apiProfilerLink_;
  struct ListenerEntry {
    std::string id;
    UpdateListener fn;
  };
  struct CustomListenerEntry {
    std::string id;
    CustomFieldListener fn;
  };
  void subscribe();
  void subscribeSceneHandlers();
  void subscribeTransformWriteBack();
  void unsubscribe();
  void startPlaying();
  Task<void> buildSceneGraph(ItemInstance* sceneItem);
  WaitMode projectWaitMode(ItemInstance* project) const;
  std::shared_ptr<ItemInstance> rootInstance_;
  std::string packageRootId_;
  static Engine* current_;
  bool shutDown_ = false;
  std::map<std::string, std::string> builtInFonts_;
  std::shared_ptr<render::Texture> uvTestTexture_;
  math::Vec3 editorTarget_;
  render::ShadowMapType shadowType_{2};
  TimerId focusTimer_ = 0;

  EngineDeps deps_;
  // Declaration order is the construction order.
  std::unique_ptr<Profiler> profiler_;
  EventBus* eventBus_ = nullptr;
  EngineOptions options_;
  bool initialized_ = false;
  bool editorMode_ = false;
  LodMode defaultLodMode_ = LodMode::OnlyHighestLod;
  bool autoUpdateCameraOnContentUpdate_ = true;
  ProjectInstance* project_ = nullptr;
  model::ItemRepo* itemRepo_ = nullptr;
  cache::ItemCache* cache_ = nullptr;
  std::unique_ptr<undo::UndoManager> ownUndoManager_;
  undo::UndoManager* undoManager_ = nullptr;
  std::unique_ptr<undo::EditOperations> editOperations_;
  std::unique_ptr<loaders::LoaderPool> loaderPool_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<LoadingManager> loadingManager_;
  std::unique_ptr<SceneGraphCollection> mainSceneGraphCollection_;
  SceneGraphCollection* activeSceneGraphCollection_ = nullptr;
  std::unique_ptr<SceneBuilder> builder_;
  std::unique_ptr<AudioMixer> audio_;
  std::unique_ptr<Player> player_;
  std::unique_ptr<Variables> variables_;
  std::unique_ptr<PhysicsWorld> physics_;
  std::unique_ptr<GameGui> imgui_;
  std::unique_ptr<Controllers> controllers_;
  std::unique_ptr<ScriptHost> scriptEngine_;
  std::unique_ptr<NavigationModule> navigation_;
  std::unique_ptr<ScriptStorage> storage_;
  std::map<std::string, std::vector<ItemInstance*>, std::less<>> scripts_;
  std::vector<SgItem*> cameras_;
  std::unordered_map<std::string, ListenerEntry> updateListeners_;
  std::unordered_map<std::string, std::vector<std::string>> updateListenersById_;
  std::unordered_map<std::string, CustomListenerEntry> customFieldListeners_;
  std::unordered_map<std::string, std::vector<std::string>> customFieldListenersById_;
  bool ready_ = true;
  std::function<void(void*)> reactive_;
  std::vector<std::pair<std::string, std::uint64_t>> subscriptions_;  // (event, listener id)
  // Expires when the engine starts going: callbacks of downloads and timers
  // that may outlive it check it before they touch the engine.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace q::engine
