// The application store: the front end's single state container. It owns
// the one ApiClient, the session (token, user record, active client, home
// folder), the chosen platform environment with a remembered token each,
// the user settings and the last job notice. While a user is signed in it
// also owns the one client session (caches, item repository, copier; see
// platform/session), which the engine borrows. Views read its state and change
// it through its mutations (plain methods) and actions (coroutines).
//
// Everything runs on the loop thread. Actions that await the platform may
// interleave; the last answer wins.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_events.hpp"
#include "app/notifications.hpp"
#include "app/settings.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"

namespace q {

class RuntimeConfig;
namespace session {
class ClientSession;
}

struct JobNotice {
  std::optional<std::string> state;  // "Running", "Failed", "Done"
  double progress = 0;
  std::optional<TimerId> timeout;  // the pending reset of state
};

// Jail mode: the studio's asset tree is rooted at the open item's folder
// with the mounted folders besides it.
struct JailState {
  bool active = false;
  std::vector<std::string> mountedFolders;
};

// Where messages to and from an embedding program go. Without a parent the
// window is its own parent: what it posts to the parent comes back to it.
struct EmbedOptions {
  // Writes one outgoing message record; empty: the window is its own parent.
  std::function<void(const Json& message)> toParent;
};

struct AppStoreOptions {
  // Settings database "tessel" and the caches live here.
  std::filesystem::path dataDir;
  ApiClientOptions api;
  // A fixed API address (for example a service on another port); applied
  // after every environment switch.
  std::string apiUrl;
  // Desktop mode (the desktop host is present).
  bool desktopMode = false;
  EmbedOptions embed;
};

enum class MessageSource { Parent, Self, Other };

class AppStore {
 public:
  AppStore(Executor executor, Clock& clock, EventBus& bus, Notifications& notices, AppStoreOptions options);
  ~AppStore();
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  ApiClient& apiClient() { return *api_; }
  UserSettings& settings() { return *settings_; }
  // The signed-in user's client session; null while nobody is signed in.
  // It is made when a token is installed, opened after every environment
  // switch, and dropped when the token goes; logout empties it first and
  // removes its files after.
  session::ClientSession* session() { return session_.get(); }
  EventBus& eventBus() { return bus_; }
  const AppStoreOptions& options() const { return options_; }

  // ---- state
  bool authenticated() const { return authenticated_; }
  const std::string& token() const { return token_; }
  const std::optional<std::string>& injectedToken() const { return injectedToken_; }
  const Json& me() const { return me_; }
  const Json& homefolder() const { return homefolder_; }
  const std::string& activeEnvironment() const { return activeEnvironment_; }
  const Json& environmentSettings() const { return settings_->environmentSettings(); }
  // The last storage error of a setting write ("" when none).
  const std::string& error() const;
  const std::string& message() const { return message_; }
  const std::vector<std::string>& listenedFolders() const { return listenedFolders_; }
  const Json& clients() const { return clients_; }
  const std::optional<std::string>& activeClient() const { return activeClient_; }
  const std::string& activeClientName() const { return activeClientName_; }
  bool activeClientPublicDownloadAllowed() const { return activeClientPublicDownloadAllowed_; }
  bool activeClientBrandingAllowed() const { return activeClientBrandingAllowed_; }
  bool activeClientAttributeTemplatesAllowed() const { return activeClientAttributeTemplatesAllowed_; }
  int activeClientConversationMode() const { return activeClientConversationMode_; }
  bool activeClientUserStorageQuotaEnabled() const { return quota_[0]; }
  bool activeClientGroupStorageQuotaEnabled() const { return quota_[1]; }
  bool activeClientUserTrafficQuotaEnabled() const { return quota_[2]; }
  bool activeClientGroupTrafficQuotaEnabled() const { return quota_[3]; }
  bool darkMode() const { return darkMode_; }
  const std::string& codeEditorTheme() const { return codeEditorTheme_; }
  const JobNotice& job() const { return job_; }
  bool websocketWasDisconnected() const { return websocketWasDisconnected_; }
  const JailState& jail() const { return jail_; }
  JailState& jail() { return jail_; }
  bool jailActive() const { return jail_.active; }
  const std::string& apiUrl() const { return apiUrl_; }
  // Whether the environment has platform hosts (configured ones for "prod"
  // and "dev"); false for an unknown id.
  bool environmentHasHosts(const std::string& id) const;
  // Where earlier versions kept the dashboard's card previews (now in the
  // session's attachment cache); logout still removes what is left there.
  std::filesystem::path previewCacheDir() const;
  // DATA_DIR/environments.json, where the hosts are configured.
  std::filesystem::path environmentsFile() const;
  const std::optional<std::string>& parentOrigin() const { return parentOrigin_; }

  // ---- mutations
  void setCodeEditorTheme(std::string name);
  void setInjectedToken(std::string token);
  void setAuthenticated(bool authenticated, std::optional<std::string> token);
  void setActiveClient(std::optional<std::string> clientId);
  void setActiveClientName(std::string name);
  void setDarkMode(bool on);
  void setMe(Json me) { me_ = std::move(me); }
  void setHomeFolder(Json folder) { homefolder_ = std::move(folder); }
  void setError(std::string text) { notices_.negative(std::move(text)); }
  void setMessage(std::string text) { notices_.info(std::move(text)); }
  void setListenedFolders(std::vector<std::string> folders);
  void setApiUrl(std::string url) { apiUrl_ = std::move(url); }

  // ---- actions
  // Subscribes to the client's and the bus's events; run once (the
  // constructor does).
  void initApiClient();
  Task<void> setup(const RuntimeConfig& config);
  Task<void> loadSettings();
  Task<void> setEnvironment(std::string id, bool clear = false, bool force = false);
  Task<void> setJailMode(bool on);
  void initModuleCommunication();
  void sendListenedFolders();
  Task<void> updateMyAccount();
  Task<void> updateClients();
  // Signs out, forgets every stored setting and token, and calls the
  // navigator with the route "/login".
  Task<void> logout();
  // Where logout navigates; the App sets it to its router.
  void setNavigator(std::function<void(const std::string&)> fn) { navigate_ = std::move(fn); }

  // ---- messages with an embedding program
  // One incoming record {type, data}. Only the parent's messages count
  // (the window itself is the parent when nothing embeds it).
  void receiveMessage(const Json& message, MessageSource source);
  // One incoming line of text (the embedded channel); bad lines are logged.
  void receiveMessageLine(const std::string& line);
  // Posts to the parent (to any origin for "ready").
  void postToParent(const Json& message, bool anyOrigin = false);
  bool embedded() const { return static_cast<bool>(options_.embed.toParent); }

 private:
  static Task<void> updateMyAccountImpl(AppStore* self, std::shared_ptr<bool> alive);
  static Task<void> updateClientsImpl(AppStore* self, std::shared_ptr<bool> alive);
  static Task<void> fetchHomeFolder(AppStore* self, std::shared_ptr<bool> alive);
  static Task<void> setEnvironmentImpl(AppStore* self, std::string id, bool clear, bool force);
  static Task<void> logoutCleanup(AppStore* self);
  void postToSelf(Json message, MessageSource source);
  static Task<void> logged(Task<void> task, std::string what);
  void dispatch(Task<void> task, std::string what);
  void onElementUpdate(const Json& msg);
  void resetJobLater();
  void applyApiUrl();
  void applyClient(const Json& client);
  void startSession();
  static Task<void> openSession(AppStore* self, std::shared_ptr<bool> alive, session::ClientSession* session);
  void endSession();

  Executor executor_;
  Clock& clock_;
  EventBus& bus_;
  Notifications& notices_;
  AppStoreOptions options_;
  std::unique_ptr<UserSettings> settings_;
  std::unique_ptr<ApiClient> api_;
  std::filesystem::path cacheDir_;
  int storageSizeMib_ = 10240;
  std::unique_ptr<session::ClientSession> session_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::string activeEnvironment_ = "prod";
  std::optional<std::string> injectedToken_;
  bool authenticated_ = false;
  std::string token_;
  Json me_ = nullptr;
  Json homefolder_ = nullptr;
  std::string message_;
  std::vector<std::string> listenedFolders_;
  Json clients_ = Json::array();
  std::optional<std::string> activeClient_;
  std::string activeClientName_;
  bool activeClientPublicDownloadAllowed_ = false, activeClientBrandingAllowed_ = false,
       activeClientAttributeTemplatesAllowed_ = false;
  int activeClientConversationMode_ = 0;
  bool quota_[4] = {false, false, false, false};
  bool darkMode_ = false;
  std::string codeEditorTheme_ = "twilight";
  JobNotice job_;
  bool websocketWasDisconnected_ = false;
  JailState jail_;
  std::string apiUrl_;
  std::optional<std::string> parentOrigin_;
  bool communicationReady_ = false;
  std::function<void(const std::string&)> navigate_;
  std::uint64_t accountRequest_ = 0;
};

}  // namespace q
