// ItemRepo: loads items with everything they link to, prepares each into a
// tree of field instances, blocks, list entries, node graphs and script
// instances, reports every change of that tree (the EventBus events of
// item_repo_events.hpp with a ChangeRecord, dirty marks, undo steps), and
// writes dirty items back through an ItemSource.
//
// Changes go through the setters below (the tree is plain data). Every
// operation runs on the one event loop; loads and saves are coroutines.
// Concurrent loadItem calls for one id share one load.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/change_record.hpp"
#include "platform/model/content.hpp"
#include "platform/model/item_repo_events.hpp"
#include "platform/model/item_source.hpp"
#include "platform/model/stored_form.hpp"

namespace q::model {

struct LoadOptions {
  bool recursive = true;
  std::function<void(const Json&)> progressCallback;  // {phase, percent, bytesTotal, bytesLoaded}
  bool withCollaboration = false;
};

// Block properties that change through setBlockProperty.
enum class BlockProp { name, isSelected, isExpanded, subNodeId, posX, posY };
const char* blockPropName(BlockProp prop);

// The script, script field or custom field a list change is about.
struct SpliceSubject {
  ScriptInstance* script = nullptr;
  ScriptField* scriptField = nullptr;
  CustomField* customField = nullptr;
};

class ItemRepo {
 public:
  ItemRepo(ItemSource& source, EventBus& bus);
  ~ItemRepo();
  ItemRepo(const ItemRepo&) = delete;
  ItemRepo& operator=(const ItemRepo&) = delete;

  // ---- set-up
  void setUndoManager(UndoSink* undo) { undo_ = undo; }
  UndoSink* getUndoManager() const { return undo_; }
  // The signed-in user ({_id, groups, admin, superadmin}) for the read-only rule.
  void setUser(Json user) { user_ = std::move(user); }
  void setUsePublicApi(bool on) { usePublicApi_ = on; }
  bool usePublicApi() const { return usePublicApi_; }
  void setFeatureCheck(std::function<bool(std::string_view)> fn) { featureCheck_ = std::move(fn); }
  bool featureEnabled(std::string_view feature) const { return featureCheck_ && featureCheck_(feature); }
  // Package hooks (the jobs and packages module fills them): the items inside
  // a loaded "Package" item, and the items of a package file at a URL (the
  // first one is the package's root).
  using PackageContentLoader = std::function<Task<Json>(Json packageItem)>;
  using PackageFileLoader = std::function<Task<Json>(std::string url)>;
  void setPackageContentLoader(PackageContentLoader fn) { packageContentLoader_ = std::move(fn); }
  void setPackageFileLoader(PackageFileLoader fn) { packageFileLoader_ = std::move(fn); }

  // ---- loading
  Task<PreparedItem*> loadItem(std::string id, LoadOptions options = {});
  Task<PreparedItem*> loadItemByRelativePath(std::string baseId, std::string path, LoadOptions options = {});
  // Resolves once per base and path and remembers the answer (null: not found).
  Task<Json> resolveRelativePath(std::string path, std::string baseId = {});
  // A package file loaded as a read-only root.
  Task<PreparedItem*> loadPackage(std::string url);
  // Links and prepares raw aggregated items as loadItem does (also for
  // items that come from elsewhere, such as package contents). The records
  // are taken over: pass a moved list where the caller is done with it.
  std::vector<PreparedItem*> addRawItems(Json items, bool isPublic = false);

  // ---- queries
  PreparedItem* getLoadedItem(std::string_view id) const;
  PreparedItem* findLoadedItem(std::string_view id) const { return getLoadedItem(id); }
  std::vector<PreparedItem*> getLoadedItems() const;
  std::vector<PreparedItem*> getItemInstances(std::string_view id) const;
  bool isItemKnown(std::string_view id) const;
  void invalidateId(std::string_view id);
  PreparedItem* activeItem() const { return activeItem_; }
  const std::string& rootItemId() const { return rootItemId_; }
  bool isRootItem(const PreparedItem& item) const { return !rootItemId_.empty() && item.id == rootItemId_; }

  // ---- new content
  PreparedItem* createNewItemInstance(std::string_view id);
  PreparedItem* createItem(const std::string& type, Json attributes = Json::object());
  std::unique_ptr<Block> createNewBlock(std::shared_ptr<const TemplateEntry> templ, Block* parent, PreparedItem* item,
                                        Json subNodeId = nullptr);
  Block* addBlockToParent(std::unique_ptr<Block> block, Block& parent, std::optional<std::size_t> position = {});
  void removeBlock(Block& block);
  void moveBlock(Block& block, Block& newParent, std::size_t index);
  Block* findBlock(std::string_view id) const;
  std::unique_ptr<Block> createNewListEntry(std::shared_ptr<const TemplateEntry> templ, FieldInstance& list,
                                            PreparedItem* item);
  Block* addListEntry(FieldInstance& list, std::unique_ptr<Block> entry, std::optional<std::size_t> position = {});
  void removeListEntry(Block& entry);
  std::unique_ptr<Block> createNewGraphNode(std::shared_ptr<const TemplateEntry> templ, FieldInstance& graph, double x,
                                            double y, PreparedItem* item);
  Block* addNodeToGraph(FieldInstance& graph, std::unique_ptr<Block> node);
  void removeGraphNode(Block& node);
  Connection* addGraphLink(FieldInstance& graph, const std::string& srcNode, const Json& srcSlot,
                           const std::string& destNode, const Json& destSlot);
  bool removeGraphLink(FieldInstance& graph, const std::string& srcNode, const Json& srcSlot,
                       const std::string& destNode, const Json& destSlot);
  ScriptInstance* createNewScript(Block& block, std::optional<std::size_t> position, PreparedItem* scriptItem);
  void removeScript(ScriptInstance& script);
  // Copies the scripts of a tree onto a copy of it; script fields that named
  // blocks of the source tree name the blocks at the same place in the copy.
  // Each copy is announced (scriptAdded) with its fields already in place.
  void copyScripts(Block& from, Block& to, bool deferInit);
  void updateScriptFieldReferences(Block& from, Block& to);
  void updateScriptFieldReferencesFromMap(const std::map<std::string, std::string>& idMap, Block& block);
  // Script fields from a script's public properties and custom fields from a
  // shader's uniforms; every addition, property change and reordering is a
  // recorded change (events, dirty marks where stored, undo steps).
  void createFieldsFromDefinition(ScriptInstance& script, const Json& definitions);
  void createCustomFieldInstances(PreparedItem& item, const Json& definitions);

  // ---- changes (each records, dirties, emits and hands undo as applicable)
  void setFieldValue(FieldInstance& field, Json value);
  void setLinkValue(FieldInstance& field, PreparedItem* target);
  void setFieldOptions(FieldInstance& field, Json options);
  void setBlockProperty(Block& block, BlockProp prop, Json value);
  void setScriptItem(ScriptInstance& script, PreparedItem* scriptItem);
  void setScriptFieldValue(ScriptInstance& script, ScriptField& field, Json value);
  ScriptField* addScriptField(ScriptInstance& script, std::unique_ptr<ScriptField> field);
  void removeScriptField(ScriptInstance& script, ScriptField& field);
  // Any other property of a script or custom field by name ("type",
  // "datatype", "displayName", "info", "order", "inject", "minValue",
  // "maxValue"; custom: "linkableTypes"); "value" goes to the value setter.
  void setScriptFieldProperty(ScriptInstance& script, ScriptField& field, const std::string& prop, Json value);
  void moveScriptField(ScriptInstance& script, ScriptField& field, std::size_t index);
  void setCustomFieldValue(PreparedItem& item, CustomField& field, Json value);
  void setCustomFieldProperty(PreparedItem& item, CustomField& field, const std::string& prop, Json value);
  void moveCustomField(PreparedItem& item, CustomField& field, std::size_t index);
  CustomField* addCustomField(PreparedItem& item, std::unique_ptr<CustomField> field);
  void removeCustomField(PreparedItem& item, CustomField& field);
  void setConnectionValue(Connection& connection, const std::string& prop, Json value);

  // Undo recording (off while preparing and while undoing).
  void setUndoRecording(bool on) { undoRecording_ = on; }
  bool undoRecording() const { return undoRecording_; }
  void setDirtyMarkingSuppressed(bool on) { dirtySuppressed_ = on; }
  void markDirty(PreparedItem& item);
  // Capture mode: listener results of block-list events are gathered and
  // awaited together by endCapture.
  void beginCapture();
  Pending<void> endCapture();

  // ---- walks
  // Visits each item once from `start` (default: the active item), following
  // links and loading unloaded targets.
  Task<void> traverseItems(std::function<void(PreparedItem&)> callback, PreparedItem* start = nullptr);
  void traverseBlocks(const std::function<void(Block&)>& callback, std::vector<std::unique_ptr<Block>>& blocks);
  void traverseFieldInstances(const std::function<void(FieldInstance&)>& callback, FieldGroup& fields);

  Task<void> replaceLink(std::string oldId, std::string newId);
  Task<void> forceUpdateLink(std::string id);

  // ---- writing back
  // What a save sends; the attribute records are appended to `body` as text.
  SaveForm flattenToSave(PreparedItem& item, std::string& body);
  // New contents of the item's stored file, uploaded on the next save.
  void setFileContent(PreparedItem& item, std::string fileName, std::string bytes);
  // Takes the file fields (hash, name, sizes, type) of the record an upload
  // answered, so that file caches keyed by hash fetch the new file.
  void fileReplaced(PreparedItem& item, const Json& stored);
  Task<void> saveItem(PreparedItem& item);
  Task<void> save();
  bool existsUnsavedChanges() const;

  void clear();

  EventBus& bus() { return bus_; }

 private:
  struct Impl;
  struct SaveCounter {
    int done = 0;
  };
  static Task<PreparedItem*> loadShared(ItemRepo* self, std::string id, LoadOptions options, Pending<PreparedItem*> p);
  static Task<void> saveOne(ItemRepo* self, PreparedItem* item, Pending<void> done, std::shared_ptr<SaveCounter> counter,
                            int total);
  Task<PreparedItem*> doLoad(std::string id, LoadOptions options);
  void record(std::shared_ptr<ChangeRecord> rec, std::function<void()> undo, std::function<void()> redo,
              bool dirties);
  void emitFor(const ChangeRecord& rec, const ChangeRecordPtr& ptr);
  PreparedItem* prepareRaw(Json raw, bool isPublic);
  void resolveReadOnly(PreparedItem& item);
  std::shared_ptr<ChangeRecord> newRecord(ChangeType type, PreparedItem* item);
  void spliceAdd(ListKind kind, const void* list, PreparedItem* item, std::string elementId, std::int64_t position,
                 const std::string& addedId, Block* block, std::function<void()> undo, std::function<void()> redo,
                 bool dirties, SpliceSubject subject = {});
  void spliceRemove(ListKind kind, const void* list, PreparedItem* item, std::string elementId,
                    std::int64_t position, const std::string& removedId, Block* block, std::function<void()> undo,
                    std::function<void()> redo, bool dirties, SpliceSubject subject = {});
  void resetLinks(PreparedItem& item);
  ScriptInstance* insertScript(Block& block, std::unique_ptr<ScriptInstance> script,
                               std::optional<std::size_t> position);

  ItemSource& source_;
  EventBus& bus_;
  UndoSink* undo_ = nullptr;
  Json user_;
  bool usePublicApi_ = false;
  std::function<bool(std::string_view)> featureCheck_;
  PackageContentLoader packageContentLoader_;
  PackageFileLoader packageFileLoader_;

  std::map<std::string, std::unique_ptr<PreparedItem>, std::less<>> loadedItems_;
  std::map<std::string, std::vector<std::unique_ptr<PreparedItem>>, std::less<>> extraInstances_;
  std::map<std::string, Pending<PreparedItem*>, std::less<>> loadingItems_;
  std::map<std::string, Json, std::less<>> resolvedPaths_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pendingFiles_;
  PreparedItem* activeItem_ = nullptr;
  std::string rootItemId_;
  bool undoRecording_ = true;
  bool dirtySuppressed_ = false;
  std::optional<std::vector<Pending<void>>> capture_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::model
