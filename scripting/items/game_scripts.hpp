// GameScripts: the script items of a game in the Lua host and their
// instances on the scene nodes while the game plays.
//
// Script items: each Script item instance the engine loaded is wrapped in
// the template (script_template.hpp), its imports are loaded in advance, its
// public properties are read by a scratch run and become the fields of the
// script records that carry it (ItemRepo), and it is registered with the
// host; at every play start it is prepared again from its latest code.
//
// Instances: at play start one ScriptRunner per script record of every node
// (the script entries, keyed by the record's id), `_init` of each once all
// exist; entries follow records and nodes added, removed or relinked while
// playing; runners follow their node's `Active`; at stop every runner is
// destroyed. Everything runs on the engine's loop thread.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/items/script_runner.hpp"
#include "scripting/items/script_template.hpp"

namespace q::model {
struct ScriptInstance;
struct Block;
}  // namespace q::model

namespace q::engine {
class Engine;
class SgItem;
class ItemInstance;
}  // namespace q::engine

namespace q::scripting {

// Emitted when a script entry is added (at play start or while playing).
struct PlayerScriptEntryAdded {
  static constexpr std::string_view name = "player:scriptEntryAdded";
  std::string id, name_, scriptId, nodeId, itemId;
  Json toJson() const {
    return {{"id", id}, {"name", name_}, {"scriptId", scriptId}, {"nodeId", nodeId}, {"item", itemId}};
  }
};

// One running script: the script record's id, its node and its runner.
struct ScriptEntry {
  std::string id;    // the script record's id
  std::string name;  // the script item's name
  std::string itemId;
  std::string code;
  std::unique_ptr<ScriptRunner> runner;
  engine::SgItem* parentItem = nullptr;
  std::shared_ptr<bool> nodeLife;  // false once the node is gone
  bool initialized = false;
  std::string scriptId;  // the instance id
  model::ScriptInstance* meta = nullptr;
  std::uint64_t order = 0;  // creation order
};

class GameScripts : public ScriptItems {
 public:
  explicit GameScripts(ScriptEngine& scriptEngine);
  ~GameScripts() override;

  // ---- ScriptItems (the player's start and stop through the host)
  bool startScripts(const std::vector<engine::SgItem*>& nodes, std::string& error) override;
  void stopScripts() override;
  void pauseScripts() override;
  void resumeScripts() override;
  Json activeScripts() override;
  bool wantsGui() const override;
  void afterReset() override;

  // ---- script items
  // Waits for the host, loads the imports, reads the public properties and
  // registers the prepared code; false when it was refused (logged).
  Task<bool> createScript(std::string itemId);
  // Prepares again from the current code with what imports are loaded.
  bool updateScript(const std::string& itemId);
  void deleteScript(const std::string& itemId);
  bool isRegistered(const std::string& itemId) const { return registered_.count(itemId) > 0; }
  // The public properties of the code (sorted by order); [] when none.
  Json getPublicProperties(const std::string& code, const std::string& name, const std::string& itemId);
  // The last public properties read for a script item.
  Json publicProperties(const std::string& itemId) const;
  // Loads the imports of code (and theirs) once per importer and path.
  Task<void> loadImports(std::string code, std::string importerItemId);
  // Every registration and import load started so far has ended.
  Task<void> whenIdle();

  // ---- instances
  std::string createInstance(ScriptRunner& runner);  // throws
  void deleteInstance(const std::string& instanceId);
  ScriptRunner* runnerOf(const std::string& instanceId) const;

  // ---- the script map while playing
  bool playing() const { return playing_; }
  const ScriptEntry* entry(const std::string& scriptRecordId) const;
  std::vector<const ScriptEntry*> entries() const;
  // While playing: a script record of a node starts (its `_init` at once
  // unless deferred); false when it could not.
  bool addScript(engine::SgItem& node, model::ScriptInstance& script, bool duringBuild = false);
  void removeScript(const std::string& scriptRecordId);
  void setScriptEnabled(const std::string& scriptRecordId, bool enabled);
  // `_init` of an entry that has not run it; clears the record's deferInitCall.
  void initializeScript(const std::string& scriptRecordId);

  ScriptEngine& scriptEngine() const { return se_; }
  engine::Engine& engine() const;

 private:
  struct ScriptSource {
    std::string id, name, code;
  };
  std::optional<ScriptSource> sourceOf(const std::string& itemId) const;
  std::vector<SetterField> settersOf(const Json& props) const;
  void applyFields(const std::string& itemId, const Json& props);
  bool prepareAndRegister(const ScriptSource& source, bool create);
  void refreshImportedCode(const std::string& key);
  void spawnMissingImports(const std::string& code, const std::string& importerId);
  static Task<void> loadImport(GameScripts* self, std::shared_ptr<bool> alive, std::string key,
                               std::string importerId, std::string path, Pending<void> done);
  static Task<void> registerScript(GameScripts* self, std::shared_ptr<bool> alive, std::string itemId);
  static Task<void> rescanScript(GameScripts* self, std::shared_ptr<bool> alive, std::string itemId,
                                 std::string code);
  static Task<void> initDeferred(GameScripts* self, std::shared_ptr<bool> alive);
  void scriptsChanged();
  bool usedByRecords(const std::string& itemId) const;
  void ensureRegistered(const std::string& itemId);
  void listen();
  void destroyEntry(ScriptEntry& entry);
  void removeEntriesOfBlock(const model::Block& block);
  void sceneActivated(const std::string& graphId);
  void sceneDeactivated(const std::string& graphId);
  void nodeActiveChanged(const std::string& blockId, bool active);

  ScriptEngine& se_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<std::string> registered_;
  std::set<std::string> registering_;
  std::map<std::string, Json> props_;  // item id -> public properties
  std::map<std::string, std::shared_ptr<engine::ItemInstance>> importInstances_;  // key -> loaded script
  std::vector<Pending<void>> inFlight_;
  std::unordered_map<std::string, ScriptRunner*> runners_;  // instance id -> runner

  bool playing_ = false;
  std::map<std::string, std::unique_ptr<ScriptEntry>> entries_;
  std::uint64_t nextOrder_ = 1;
  std::vector<std::string> deferred_;  // copied scripts waiting for their `_init`
  std::vector<std::pair<std::string, std::uint64_t>> subscriptions_;
};

}  // namespace q::scripting
