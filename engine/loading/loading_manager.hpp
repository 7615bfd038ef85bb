// LoadingManager: creates the item instances the engine shows and runs,
// shares them by reference id (a scene node, another instance, "ROOT"),
// tracks download and import progress, decides when the content is ready
// for use and finished for use (debounced `loadingManager:readyForUse` /
// `loadingManager:finishedForUse`), raises levels of detail under the GPU
// memory budget (50 ms step) and frees instances nobody used for the grace
// period (1 s clean-up, 10 s grace). Timers run on the engine's Clock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "engine/loading/item_instance.hpp"

namespace q::engine {

enum class LoadingState { NONE = 0, CREATED = 1, LOADING = 2, LOADED = 3, IMPORTING = 4, DONE = 5 };
const char* loadingStateName(LoadingState state);

struct LoadingEntry {
  std::string id;
  std::string url, objectUrl;
  model::PreparedItem* item = nullptr;
  std::shared_ptr<ItemInstance> itemInstance;
  std::map<std::string, std::shared_ptr<ItemInstance>> itemPrivateInstances;
  double progressPercent = 0, bytesTotal = 0, bytesLoaded = 0;
  LoadingState state = LoadingState::NONE;
  double gpuRamUsage = 0, projectedGpuRamUsage = 0;
  bool readyForUse = false, readyForLodIncrease = false;
  std::set<std::string> references;
  std::optional<double> unusedSince;
  double startedLoading = 0, finishedLoading = 0, loadingTimeMs = 0;
  double startedImporting = 0, finishedImporting = 0, importTimeMs = 0;
};

class LoadingManager {
 public:
  LoadingManager(Engine& engine, bool debugMode, double gpuRamQuotaMiB);
  ~LoadingManager();
  LoadingManager(const LoadingManager&) = delete;
  LoadingManager& operator=(const LoadingManager&) = delete;

  // The instance for `item` (a shared one unless options.recreate). `type` is
  // a type name of the table ("Image", "Mesh", "Scene", ...) or several
  // candidates separated by "|" ("Image|Composition"). Throws the texts of
  // the table for broken items and unknown types.
  Task<std::shared_ptr<ItemInstance>> load(std::string referenceId, model::PreparedItem* item, std::string type,
                                           InstanceOptions options = {}, Json fieldValues = nullptr);
  Task<std::shared_ptr<ItemInstance>> loadById(std::string referenceId, std::string itemId,
                                               InstanceOptions options = {});
  Task<std::shared_ptr<ItemInstance>> create(std::string referenceId, std::string typeName, Json fieldValues);
  std::shared_ptr<ItemInstance> get(const std::string& itemId, const std::string& referenceId);
  ItemInstance* getWeakItemInstance(const std::string& itemId) const;
  ItemInstance* getItemInstance(const std::string& itemId, const std::string& type) const;
  std::vector<ItemInstance*> getAllItemInstances() const;
  std::vector<ItemInstance*> getItemInstancesOfType(const std::string& type) const;
  bool isItemLoaded(const std::string& id) const;
  void unload(const std::string& referenceId, ItemInstance* instance);
  std::vector<model::PreparedItem*> getItems() const;
  std::vector<model::PreparedItem*> getItemsOfType(const std::string& type) const;
  static const char* getStateString(LoadingState state) { return loadingStateName(state); }

  // The typed forms of `load`.
  Task<std::shared_ptr<ItemInstance>> loadImage(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadMesh(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadMaterial(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadScene(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadPrefab(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadProject(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadScript(std::string ref, model::PreparedItem* item, InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadSceneOrPrefab(std::string ref, model::PreparedItem* item,
                                                        InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadImageOrComposition(std::string ref, model::PreparedItem* item,
                                                             InstanceOptions o = {});
  Task<std::shared_ptr<ItemInstance>> loadImageCompositionOrVideo(std::string ref, model::PreparedItem* item,
                                                                  InstanceOptions o = {});
  // Any other type name of the table.
  Task<std::shared_ptr<ItemInstance>> loadTyped(std::string ref, model::PreparedItem* item, std::string type,
                                                InstanceOptions o = {});

  // Registers an item (no-op when known); throws "LoadingManager: Cannot add item without an Id!".
  LoadingEntry* addItem(model::PreparedItem* item);

  // Registers the whole dependency tree of the root and starts the loops.
  void initFromItem(model::PreparedItem* root);
  // The instance the engine's readiness is measured on.
  ItemInstance* rootInstance() const { return root_; }
  void setRootInstance(ItemInstance* instance) { root_ = instance; }

  void setProgress(const std::string& id, LoadingState state, double percent = 0);
  void setUrl(const std::string& id, std::string url);
  void setObjectUrl(const std::string& id, std::string objectUrl);
  std::string getIdByUrl(const std::string& url) const;
  std::string getIdByObjectUrl(const std::string& objectUrl) const;
  void setObjectReady(const std::string& id);
  void updateInfo(const std::string& id);
  double getProgressPercent() const;
  std::pair<double, double> getProgressBytes() const;  // {total, loaded}
  int getItemCountToLoad() const;

  double getGpuRamQuota() const { return gpuRamQuota_; }
  void setGpuRamQuota(double bytes) { gpuRamQuota_ = bytes; }
  double getGpuRamQuotaLeft() const;
  double getTotalGpuRamUsage() const;
  double getTotalFilesize() const;

  bool isAllReadyForUse() const { return allReady_; }
  bool isAllFinishedForUse() const { return allFinished_; }
  std::optional<double> getSecondsToReady() const { return secondsToReady_; }
  std::optional<double> getSecondsToFinished() const { return secondsToFinished_; }

  Task<void> play();
  Task<void> stop();
  void setDeletionGracePeriod(double ms);
  void reset();
  void discard(const std::string& id);
  void removeItem(const std::string& id);
  std::vector<std::string> report() const;  // the lines `done` prints
  void done();
  void dispose();

  // Resolves when the item's instance reaches Finished.
  Pending<void> waitForFinished(const std::string& itemId);

  const std::vector<std::shared_ptr<LoadingEntry>>& entries() const { return list_; }
  LoadingEntry* entry(const std::string& id) const;
  // One step of each background loop (the timers call them; tests may too).
  void lodStep();
  void cleanupStep();
  void checkReadiness();
  bool loopsRunning() const { return lodTimer_ != 0; }

 private:
  static Task<void> runLoad(LoadingManager* self, std::shared_ptr<ItemInstance> instance, InstanceOptions options);
  static Task<std::shared_ptr<ItemInstance>> doLoad(LoadingManager* self, std::string referenceId,
                                                    model::PreparedItem* item, std::string type,
                                                    InstanceOptions options, Json fieldValues);
  void registerTree(model::PreparedItem* item, std::set<std::string>& seen);
  void registerFields(model::FieldGroup& group, std::set<std::string>& seen, int depth);
  void scheduleReadinessCheck();
  void onStateChanged(ItemInstance* instance);
  void startLoops();
  void stopLoops();
  std::vector<ItemInstance*> instancesOf(const LoadingEntry& e) const;
  double usageOf(const LoadingEntry& e) const;
  void refreshEntry(LoadingEntry& e);
  void updated();

  Engine& engine_;
  bool debugMode_ = false;
  double gpuRamQuota_ = 0;
  double deletionGracePeriodMs_ = 10000;
  ItemInstance* root_ = nullptr;
  std::vector<std::shared_ptr<LoadingEntry>> list_;
  std::map<std::string, std::shared_ptr<LoadingEntry>, std::less<>> byId_;
  bool allReady_ = false, allFinished_ = false;
  std::optional<double> secondsToReady_, secondsToFinished_;
  double startTime_ = 0;
  TimerId lodTimer_ = 0, cleanupTimer_ = 0, readinessTimer_ = 0;
  std::map<std::string, std::vector<Pending<void>>, std::less<>> finishedWaiters_;
  std::map<std::string, std::string, std::less<>> typeById_;
  bool disposed_ = false;
};

}  // namespace q::engine
