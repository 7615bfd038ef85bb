// ItemInstance: the live form of one stored item (a texture, a mesh, a
// material, a scene, a script, a project ...). It owns the decoded content,
// reports its readiness state, follows the item's field changes (through
// the engine's update listeners) and may raise its level of detail. The
// loading manager creates instances, shares them by reference id and frees
// the unused ones; each item type has its own subclass (loading/instances/).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/math.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "engine/engine.hpp"

namespace q::model {
struct PreparedItem;
struct FieldInstance;
struct CustomField;
struct FieldGroup;
}  // namespace q::model
namespace q::render {
class Object3D;
}

namespace q::engine {

enum class ReadyState { Error = -2, Destroyed = -1, None = 0, Instantiated = 1, Created = 2, Alive = 3, Finished = 4 };
// "Error", "Alive", ...; "<unknown(7)>" for other values.
std::string readyStateName(ReadyState state);
// The aggregate of an own state and the minimum state of the children.
ReadyState combineReadyStates(ReadyState own, ReadyState childrenMin);

struct LodLevel {
  std::string type;  // "item" or "attachment"
  int index = -1;    // -1: the item's own file
  std::string hash;
};

struct InstanceOptions {
  bool recreate = false;  // a private instance
  bool waitUntilFinished = false;
  std::optional<LodMode> lodMode;
  bool renderToTexture = false;
  bool isEnvironmentMap = false;
  std::optional<bool> flipY;
  bool addToEngine = false;
};

class ItemInstance {
 public:
  // Throws "Item is null or incomplete!" and the like for a broken record.
  ItemInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  virtual ~ItemInstance();
  ItemInstance(const ItemInstance&) = delete;
  ItemInstance& operator=(const ItemInstance&) = delete;

  virtual std::string getType() const { return "Item"; }
  // The renderer object it shows, if any.
  virtual std::shared_ptr<render::Object3D> getObject() const { return nullptr; }
  std::string getName() const;
  std::string getId() const;  // "<unknownId>" without item
  model::PreparedItem* getItem() const { return item_; }
  const std::string& instanceId() const { return instanceId_; }
  Engine& engine() const { return engine_; }

  virtual Task<void> create(InstanceOptions options);
  virtual Task<void> load(InstanceOptions options);
  virtual void destroy();
  virtual Task<void> play() { co_return; }
  virtual Task<void> stop() { co_return; }
  virtual void beforeRender() {}
  virtual void updateEvent(const std::string& field, const Json& value, const std::string& type,
                           const Json& oldValue) {}
  virtual void customFieldEvent(const std::string& field, CustomFieldChangeKind kind, const Json& value,
                                const std::string& type, const Json& oldValue) {}

  virtual bool isReadyForUse() const { return true; }
  // Bytes of GPU memory at a level (none: the current one). Throws
  // "Invalid LOD Level: {e}. Object has {n} LOD Levels" outside the list.
  virtual double getGpuMemUsage(std::optional<int> lodLevel = {}) const { return 0; }
  virtual double getNextLodLevelGpuMemUsage() const { return getGpuMemUsage(); }
  virtual Task<void> increaseLodLevel();
  bool hasMoreLodLevels() const { return activeLodLevel_ + 1 < static_cast<int>(lodLevels_.size()); }
  const std::vector<LodLevel>& lodLevels() const { return lodLevels_; }
  int activeLodLevel() const { return activeLodLevel_; }
  LodMode lodMode() const { return lodMode_; }
  void markFinished();

  ReadyState state() const { return state_; }
  // Every assignment emits `item:stateChanged`.
  void setState(ReadyState state);
  // The instances (or not yet loaded dependencies) this one waits for.
  struct Dependency {
    ItemInstance* instance = nullptr;  // null: a dependency not loaded yet (counts None)
  };
  virtual std::vector<Dependency> dependencies() const { return {}; }
  // Own state combined with the dependencies' (recursively).
  ReadyState aggregateState() const;
  // One line per instance of the tree ("name TYPE: OWN: ACU:"), indented by depth.
  void debugTree(std::vector<std::string>& lines, int depth = 0) const;

  bool isDirty() const;
  void setDirty(bool dirty);
  virtual bool isFileContentModified() const { return false; }
  virtual Task<void> saveFileContent() { co_return; }
  virtual std::optional<math::Box3> getBoundingBox() const { return std::nullopt; }

  // ---- fields and links of the item
  model::FieldInstance* getField(const std::string& name) const;
  Json getFieldValue(const std::string& name, const Json& def = nullptr) const;
  math::Vec3 getFieldValueVec3(const std::string& name, math::Vec3 def = {}) const;
  void setFieldValue(const std::string& name, Json value);  // through the ItemRepo
  model::CustomField* getCustomField(const std::string& name) const;
  Json getCustomFieldValue(const std::string& name, const Json& def = nullptr) const;
  model::PreparedItem* getLinkItem(const std::string& usage) const;
  std::string getLinkItemId(const std::string& usage) const;
  void setLinkItem(const std::string& usage, model::PreparedItem* item);
  // Applies field values to fields, else to links of that usage ("Link or field not found: {name}").
  void setFieldAndLinkValues(const Json& values);

  model::FieldInstance* getLink(const std::string& usage) const;
  // Writes the field's default value when the field has none yet (no change record).
  void setFieldValueDefault(const std::string& name, const Json& value);
  // Fallbacks of fields the item lacks; the base has none.
  virtual void setFieldInstanceDefaults() {}
  // {_id, name, type} of the item.
  Json getItemInfo() const;
  // The item's stored record value of `properties.{name}` (null when absent).
  Json getPropValue(const std::string& name) const;
  double filesize() const;
  // A stored 0-255 sRGB colour record as a linear colour.
  static math::Vec3 toColorObjRgb(const Json& color, math::Vec3 fallback = {1, 1, 1});

  // ---- content
  // Fetches the item's file (or a level-of-detail attachment) through the
  // session's caches, reporting progress to the loading manager.
  Task<std::string> fetchFile(std::optional<int> lodIndex = {});
  // The MIME type the last fetchFile answered (the stored file's).
  const std::string& fetchedMimeType() const { return fetchedMime_; }
  // Re-reads the level-of-detail sources from the item's record.
  void readLodLevels();
  bool destroyed() const { return state_ == ReadyState::Destroyed; }
  // The engine is going away under this instance (loads may still be in
  // flight on the loop): it becomes Destroyed without telling anyone and
  // never calls the engine again.
  void abandon();
  bool abandoned() const { return abandoned_; }
  // The engine went while this instance lived on (in a load still running).
  bool engineGone() const { return engineLifetime_.expired(); }
 protected:
  // Frees what needs the engine to go (called while it still exists).
  virtual void releaseForAbandon() {}

 public:
  // Tells the manager the content is usable (it may then raise the detail).
  void reportObjectReady();
  void emitContentUpdated();
  void emitReferencesUpdated();

  // ---- the instance's own events (`item:objectUpdated`, `item:contentUpdated`, ...)
  std::uint64_t on(const std::string& event, std::function<void(ItemInstance&)> fn);
  void off(std::uint64_t id);
  void emit(const std::string& event);

 protected:
  void listenFieldUpdates();  // registers the engine update listeners for the item id
  Engine& engine_;
  model::PreparedItem* item_ = nullptr;
  std::string instanceId_;
  std::vector<LodLevel> lodLevels_;
  int activeLodLevel_ = 0;
  LodMode lodMode_ = LodMode::OnlyHighestLod;
  ReadyState state_ = ReadyState::None;
  std::vector<std::string> updateListenerKeys_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(ItemInstance&)>>> handlers_;
  std::uint64_t nextHandler_ = 1;
  std::string fetchedMime_;
  std::string customListenerKey_;
  bool abandoned_ = false;
  std::weak_ptr<int> engineLifetime_;
  void unlistenFieldUpdates();
};

// The item type a type name of the table stands for, and back.
// typeNameForItemType("HDR Image") == "Image"; "" when none.
std::string typeNameForItemType(const std::string& itemType);
// Makes the instance of a type name; throws "Item type not known: {name}".
std::shared_ptr<ItemInstance> makeItemInstance(const std::string& typeName, Engine& engine,
                                               model::PreparedItem* item, LodMode lodMode);

}  // namespace q::engine
