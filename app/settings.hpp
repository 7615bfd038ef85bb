// User settings: the editor's preferences and per-game view state, kept in
// the local key-value database "tessel" (one SQLite file in the data
// folder), plus the session keys the application store persists there
// (`token`, `activeClient`, `darkMode`).
//
// Contract:
// - userSettingsTable() lists the 21 keys with their state field, default
//   and way of saving, in load order. A key that holds nothing, or holds a
//   value of the wrong kind, yields its default.
// - Access tokens (`token` and the `token` of every environment record) are
//   stored sealed by SecretBox; values stored in plain form are still read.
// - Writes never throw: a failed write leaves the value changed in memory
//   and its message in error(). A failed read during loadUserSettings()
//   stops the loading and is stored in error(); unread settings keep their
//   defaults.
// - Everything runs on the loop thread; each read or write is one small
//   SQLite statement.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::cache {
class KvStore;
class SecretBox;
}  // namespace q::cache

namespace q {

enum class SettingSaveKind {
  Immediate,      // written by the setting's setter
  PerItemAction,  // written by a save action that compares and logs
  PerItemMutation,  // changed in memory by a setter, written by a save call
  Environment,    // written by saveEnvironmentSettings / saveActiveEnvironment
};

struct SettingDef {
  const char* key;
  const char* field;
  const char* defaultJson;  // JSON text of the default; "null" for none
  SettingSaveKind kind;
};

// The user settings in load order, from `studioDockingState` to
// `activeEnvironment`.
std::span<const SettingDef> userSettingsTable();
const SettingDef* findSetting(std::string_view keyOrField);

class UserSettings {
 public:
  static constexpr const char* kDatabaseName = "tessel";

  explicit UserSettings(std::filesystem::path dataDir, std::string databaseName = kDatabaseName);
  ~UserSettings();
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;

  // ---- loading
  // Reads every key in table order; false (and error() set) on a failed read.
  bool loadUserSettings();
  // Every field back to its default (memory only).
  void resetToDefaults();

  const std::string& error() const { return error_; }
  void clearError() { error_.clear(); }

  // The value of a state field (or key) as JSON; null for unknown names.
  const Json& value(std::string_view field) const;

  // ---- immediate settings: the setter writes at once
  const Json& studioDockingState() const { return value("studioDockingState"); }  // null: none
  void setStudioDockingState(Json state);
  const Json& shortcuts() const { return value("shortcuts"); }
  void setShortcuts(Json list);
  bool useTransparentUi() const;
  void setUseTransparentUi(bool on);
  double dockTransparency() const;
  void setDockTransparency(double v);
  double dockTransparencyHover() const;
  void setDockTransparencyHover(double v);
  bool showStatsOnPlay() const;
  void setShowStatsOnPlay(bool on);
  bool fullscreenOnPlay() const;
  void setFullscreenOnPlay(bool on);
  bool clearLogOnPlay() const;
  void setClearLogOnPlay(bool on);
  int physicsDebugMode() const;
  void setPhysicsDebugMode(int mode);
  double masterVolume() const;
  void setMasterVolume(double v);
  bool muted() const;
  void setMuted(bool on);
  bool antialiasing() const;
  void setAntialiasing(bool on);
  bool apiProfilerEnabled() const;
  void setApiProfilerEnabled(bool on);
  bool keepCustomViewOnLinkJump() const;
  void setKeepCustomViewOnLinkJump(bool on);
  bool firstStartTutorialPlayed() const;
  void setFirstStartTutorialPlayed(bool on);

  // ---- per-item state
  const Json& lastEditorCameraTransforms() const { return value("lastEditorCameraTransforms"); }
  void setLastEditorCameraTransform(const std::string& itemId, Json transform);
  void saveLastEditorCameraTransform(const std::string& itemId, Json transform);

  const Json& editedItem() const { return editedItem_; }
  void setEditedItem(Json item);
  void clearEditedItems();
  const Json& lastEditedItemIds() const { return value("lastEditedItemIds"); }
  void setLastEditedItemId(const std::string& activeItemId);
  void saveLastEditedItem(const std::string& activeItemId);

  const Json& scenegraphUiStates() const { return value("scenegraphUiStates"); }
  void setScenegraphUiState(const std::string& itemId, Json state);
  void saveModifiedScenegraphUiStatesToStorage();

  const Json& snapValues() const { return value("snapValues"); }
  void setSnapValues(const std::string& itemId, Json values);
  void saveModifiedSnapValuesToStorage();

  // ---- environments (tokens inside are sealed when written)
  const Json& environmentSettings() const { return value("environmentSettings"); }
  void setEnvironmentSettings(Json settings);
  // Creates or updates the record {id, token} of an environment.
  void setEnvironmentToken(const std::string& environmentId, std::optional<std::string> token);
  // The remembered token of an environment, if any.
  std::optional<std::string> environmentToken(const std::string& environmentId) const;
  void saveEnvironmentSettings();
  const std::string& activeEnvironment() const;
  void setActiveEnvironment(std::string id);
  void saveActiveEnvironment();

  // ---- the store's session keys
  // Each load throws cache::KvError on a failed read (and records it).
  std::optional<std::string> loadToken();
  bool saveToken(const std::optional<std::string>& token);
  std::optional<std::string> loadActiveClient();
  bool saveActiveClient(const std::optional<std::string>& clientId);
  bool loadDarkMode();
  bool saveDarkMode(bool on);

  // ---- sign-out
  // Closes and deletes the database; throws cache::KvError with
  // "An error occured while deleting a IndexedDB database." or the
  // "Database deletion is blocked..." text, after making the stored tokens
  // unreadable. The next write creates it anew.
  void deleteDatabase();
  // What ApiClient::setLogoutHook takes; this object must outlive the hook.
  std::function<Task<void>()> logoutHook();

  cache::KvStore& store() { return *store_; }

 private:
  void setField(const SettingDef& def, Json v);
  bool write(std::string_view key, const Json& v);
  void saveComparing(const char* logPrefix, const char* key, const Json& v);
  Json sealedEnvironments(const Json& envs);
  Json openedEnvironments(const Json& stored);
  void forgetStoredTokens();

  std::unique_ptr<cache::KvStore> store_;
  std::unique_ptr<cache::SecretBox> secrets_;
  Json values_;  // field name -> value
  Json editedItem_ = nullptr;
  std::string error_;
};

}  // namespace q
