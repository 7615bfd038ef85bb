// The user dashboard's logic: which workspace and view the file browser
// shows (from the route and the stored default group), the tabs of the
// user's workspaces, double clicks, the name rules and the folder dialogs
// with the clone job. The file browser's own state is FilebrowserStore
// (filebrowser_store.hpp). No drawing here; the view reads this state each
// frame.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;
class AppStore;
namespace cache {
class KvStore;
}
}  // namespace q

namespace q::dashboard {

struct DashboardContext {
  std::string type = "user";  // "user" or "group"
  std::optional<std::string> groupID;
  std::string view = "games";  // "games" or "assets"
  std::optional<std::string> folder;
  bool operator==(const DashboardContext&) const = default;
};

struct ContextEntry {
  std::string type;
  std::optional<std::string> groupID;
  std::string name;
  std::string avatarImage;  // URL or data URL; empty when none
};

using Query = std::map<std::string, std::string>;

// The context a route's query selects, given the stored default group.
DashboardContext contextFromQuery(const Query& query, const std::optional<std::string>& defaultGroup);
bool isDefaultContext(const DashboardContext& ctx, const std::optional<std::string>& defaultGroup);
// Route queries for a tab, a view switch and entering a folder.
Query queryForTab(Query query, const ContextEntry& tab);
Query queryForView(Query query, const std::string& view);
Query queryForFolder(Query query, const std::string& folderId);

// The default workspace, kept in local storage that signing out keeps.
class DefaultGroupStore {
 public:
  static constexpr const char* kKey = "dashboard-default-group";
  explicit DefaultGroupStore(std::filesystem::path dataDir);
  ~DefaultGroupStore();
  std::optional<std::string> get();
  // Marks a context as the default: the user's removes the key.
  void markDefault(const DashboardContext& ctx);

 private:
  std::unique_ptr<cache::KvStore> kv_;
};

// Our own double click: a second click on the same card within 300 ms.
class ClickTracker {
 public:
  explicit ClickTracker(Clock& clock) : clock_(clock) {}
  // True when this click opens instead of selecting.
  bool click(const std::string& cardId);

 private:
  Clock& clock_;
  std::map<std::string, double> last_;
};

// ---- names

struct NameRule {
  enum Kind { Required, MaxLength, MinLength, NotValue } kind;
  std::size_t n = 0;
  std::string value, message;
};
// Required and at most 30 characters.
std::vector<NameRule> nameRules();
// The first failing rule's message; nothing when the name passes.
std::optional<std::string> checkName(const std::string& name, const std::vector<NameRule>& rules);

// ---- formats
// "1.00 MB", "12.35 KB", "2.10 GB".
std::string formatSize(std::uint64_t bytes);
// "today", "yesterday", else a medium date ("Dec 15, 2026"), in local time.
std::string formatUpdateTime(const std::string& iso, double nowMs);
// Milliseconds since the epoch of an ISO-8601 UTC time; nothing when malformed.
std::optional<double> parseIsoTime(const std::string& iso);

// ---- folder dialogs

enum class DialogKind { None, CreateFolder, Rename, Duplicate, Delete };

struct FolderDialog {
  DialogKind kind = DialogKind::None;
  std::string folderId;  // the folder acted on, or the parent for a new one
  std::string type;      // "folder", "game" or "asset"
  std::string oldName;
  std::string name;
  bool busy = false;
  std::optional<double> progress;  // the clone job's bar, 0..1
  std::string error;

  bool open() const { return kind != DialogKind::None; }
  std::string title() const;
  // The failing name rule's message, if any (create folder has no rules).
  std::optional<std::string> nameError() const;
  bool canSubmit() const;
};

class FolderDialogs {
 public:
  FolderDialogs(ApiClient& api, Clock& clock, AppStore* store);

  FolderDialog dialog;
  void openCreateFolder(std::optional<std::string> parent);
  void openRename(std::string folderId, std::string type, std::string oldName);
  void openDuplicate(std::string folderId, std::string type, std::string oldName);
  void openDelete(std::string folderId, std::string type, std::string oldName);
  void close();

  // Runs the open dialog's action. true when it changed content (the caller
  // then updates the browser); failures stay in dialog.error.
  // `currentFolder` is the browser's folder (duplicate's destination).
  Task<bool> submit(std::optional<std::string> currentFolder);

  // How often the clone job is polled (tests shorten it).
  double pollMs = 500;

 private:
  static Task<bool> submitImpl(FolderDialogs* self, std::shared_ptr<std::optional<std::string>> current,
                               std::shared_ptr<bool> alive);
  static Task<void> runCloneJob(FolderDialogs* self, std::string destination);
  ApiClient& api_;
  Clock& clock_;
  AppStore* store_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- game creation

struct GamePreset {
  std::string id;      // "empty", "tower_blocks", "bee_game"
  std::string name;    // "Empty Game", ...
  std::string source;  // template or package id from the configuration; "" when not configured
};

class CreateGameDialog {
 public:
  enum class Step { Select, Name, Processing, Success, Error };

  // Template and package ids from the runtime configuration.
  CreateGameDialog(ApiClient& api, Clock& clock, std::string emptyTemplateId, std::string towerBlocksId,
                   std::string beeGameId);
  ~CreateGameDialog();

  void open(std::optional<std::string> folder);
  bool isOpen() const { return open_; }
  void close();

  Step step = Step::Select;
  std::vector<GamePreset> presets;
  std::string preset;  // the marked preset's id
  std::string name;
  std::string notUnique;  // shown at the name field
  std::string createdId, createdName;
  std::string error;  // the failure behind the Error step (logged)

  // A preset is usable when it needs nothing or its source is configured.
  bool presetUsable(const GamePreset& p) const;
  std::optional<std::string> nameError() const;
  // "Select": marked preset -> Name.
  void next();
  // "Create": runs the creation; true when a game was made.
  Task<bool> create();
  // Polling interval of the unpack job (tests shorten it).
  double pollMs = 1000;

 private:
  static Task<bool> createImpl(CreateGameDialog* self, std::shared_ptr<bool> alive);
  ApiClient& api_;
  Clock& clock_;
  bool open_ = false;
  std::optional<std::string> folder_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The tabs: the user first, then each group in the order of `me`.
Task<std::vector<ContextEntry>> loadContextList(ApiClient& api, std::optional<std::string> activeClient);

}  // namespace q::dashboard
