/*
 * Runs the application store: it owns the user settings, the API client and the client session,
 * and keeps the signed-in account, the active client and environment, job progress and jail mode
 * in step with them. The constructor builds settings first, then the API client, then subscribes
 * to its events; setup() must run next, loading stored settings before it picks and switches to an
 * environment. Token changes all go through setAuthenticated, which saves the token, starts or
 * ends the session and refreshes the account. Async work is spawned through dispatch, and the
 * shared alive_ flag lets late coroutines, posts and timers skip a destroyed store. Messages to
 * and from an embedding parent travel as JSON records with a type and data.
 */
#include "app/store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/config.hpp"
#include "app/notifications.hpp"
#include "core/asio.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/session/client_session.hpp"

namespace q {

// Ids come from a counter that only grows, so a dismissed id is never handed out again.
void Notifications::push(std::string kind, std::string text) {
  items_.push_back(Notice{next_++, std::move(kind), std::move(text)});
}

// Removes every notice with that id; an unknown id leaves the list as it is.
void Notifications::dismiss(std::uint64_t id) {
  std::erase_if(items_, [&](const Notice& n) { return n.id == id; });
}

namespace {

// Overwrites the account's permissions, groups and admin flag with those of one membership; a
// membership without permissions or groups gives empty arrays.
void copyMembership(Json& me, const Json& m) {
  me["permissions"] = m.value("permissions", Json::array());
  me["groups"] = m.value("groups", Json::array());
  me["admin"] = jsonBool(m, "admin");
}

}  // namespace

// Environments file hosts are merged with try_emplace, so an id the program already configured
// keeps the program's hosts.
AppStore::AppStore(Executor executor, Clock& clock, EventBus& bus, Notifications& notices, AppStoreOptions options)
    : executor_(executor), clock_(clock), bus_(bus), notices_(notices), options_(std::move(options)) {
  settings_ = std::make_unique<UserSettings>(options_.dataDir);
  ApiClientOptions apiOptions = options_.api;
  // Hosts given by the program win over the file's; a bad file or entry is
  // reported and left as it is.
  if (!options_.dataDir.empty()) {
    EnvironmentsFile file = readEnvironmentsFile(environmentsFile());
    for (auto& [id, hosts] : file.hosts) apiOptions.hosts.try_emplace(id, hosts);
    for (const auto& e : file.errors) {
      log::error("[STORE] " + e);
      notices_.negative(e);
    }
  }
  // With no cache folder given but a data folder, caches default to "<dataDir>/cache"; cacheDir_
  // keeps the final choice for sessions and logout.
  if (apiOptions.cacheDir.empty() && !options_.dataDir.empty()) apiOptions.cacheDir = options_.dataDir / "cache";
  api_ = std::make_unique<ApiClient>(executor_, clock_, bus_, apiOptions);
  cacheDir_ = apiOptions.cacheDir;
  storageSizeMib_ = apiOptions.storageSizeMib;
  // The hook runs inside ApiClient::logout, so a failure in logoutCleanup surfaces as the
  // exception AppStore::logout catches.
  api_->setLogoutHook([this] { return logoutCleanup(this); });
  apiUrl_ = options_.apiUrl;
  // Must follow the API client's creation, since it sets that client's base URLs.
  applyApiUrl();
  initApiClient();
}

// Marking the flag false first lets coroutines still holding a copy of alive_ skip their work; the
// pending job timer and every subscription owned by this store are removed as well.
AppStore::~AppStore() {
  *alive_ = false;
  session_.reset();
  if (job_.timeout) clock_.clearTimeout(*job_.timeout);
  bus_.offAllByOwner(this);
  if (api_) api_->events().offAllByOwner(this);
}

// Errors are those recorded by the settings object, including failed token or setting writes.
const std::string& AppStore::error() const { return settings_->error(); }

// An empty path means no data folder; callers check for it before touching the disk.
std::filesystem::path AppStore::previewCacheDir() const {
  return options_.dataDir.empty() ? std::filesystem::path() : options_.dataDir / "cache" / "previews";
}

std::filesystem::path AppStore::environmentsFile() const {
  return options_.dataDir.empty() ? std::filesystem::path() : options_.dataDir / kEnvironmentsFileName;
}

// getEnvironmentById throws for an unknown id, which counts here as having no hosts.
bool AppStore::environmentHasHosts(const std::string& id) const {
  try {
    return !api_->getEnvironmentById(id).hosts.apiHost.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// ---- internal helpers

// Runs inside ApiClient::logout: caches first, then the database with every
// stored setting and remembered token.
Task<void> AppStore::logoutCleanup(AppStore* self) {
  // Order: session caches first, then the preview folder, then the database; a preview removal
  // failure is only logged, while deleteDatabase may throw and abort the logout.
  if (self->session_) self->session_->clear();
  if (auto previews = self->previewCacheDir(); !previews.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(previews, ec);
    if (ec) log::error("Logout: the card previews in " + previews.string() + " could not be removed: " + ec.message());
  }
  self->settings_->deleteDatabase();
  co_return;
}

// The session is built once; without persistent storage its cache folder is empty. Opening is
// dispatched on every call, including when the session already existed.
void AppStore::startSession() {
  if (!session_) {
    session::SessionOptions o;
    o.cacheDir = options_.api.usePersistentStorage ? cacheDir_ : std::filesystem::path();
    o.storageSizeMib = storageSizeMib_;
    session_ = std::make_unique<session::ClientSession>(*api_, o);
  }
  dispatch(openSession(this, alive_, session_.get()), "Opening the caches failed");
}

// Takes the session pointer so that a session replaced or ended before this runs is not opened.
Task<void> AppStore::openSession(AppStore* self, std::shared_ptr<bool> alive, session::ClientSession* session) {
  // Runs later: the store or that session may be gone by then.
  if (!*alive || self->session_.get() != session) co_return;
  co_await session->open();
}

void AppStore::endSession() { session_.reset(); }

// The message is delivered on a later turn of the executor, and dropped if the store's flag has
// expired by then.
void AppStore::postToSelf(Json message, MessageSource source) {
  std::weak_ptr<bool> alive = alive_;
  asio::post(executor_, [this, message = std::move(message), source, alive] {
    if (!alive.expired()) receiveMessage(message, source);
  });
}

// Wraps a task so its failure is logged under the given label instead of escaping the spawned
// coroutine.
Task<void> AppStore::logged(Task<void> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (...) {
    log::error(what + ": " + describeException(std::current_exception()));
  }
}

void AppStore::dispatch(Task<void> task, std::string what) { q::spawn(executor_, logged(std::move(task), std::move(what))); }

void AppStore::applyApiUrl() {
  if (apiUrl_.empty()) return;
  api_->setApiBaseUrl(apiUrl_);
  std::string ws = apiUrl_;
  if (ws.rfind("https://", 0) == 0) {
    ws = "wss://" + ws.substr(8);
  } else if (ws.rfind("http://", 0) == 0) {
    ws = "ws://" + ws.substr(7);
  }
  while (!ws.empty() && ws.back() == '/') ws.pop_back();
  api_->setWsBaseUrl(ws + "/api/ws");
}

// ---- mutations

void AppStore::setCodeEditorTheme(std::string name) {
  codeEditorTheme_ = std::move(name);
  // The field is set before the synchronous emit so listeners read the new theme.
  bus_.emitSync(CodeEditorThemeChanged{codeEditorTheme_});
}

void AppStore::setInjectedToken(std::string token) {
  // Remembered so that later environment switches re-apply this token instead of a stored one.
  injectedToken_ = token;
  setAuthenticated(true, std::move(token));
}

// An empty token is treated as none. A failed token save is only logged. Authenticated with a
// token starts a session if none exists; unauthenticated or tokenless ends it; an existing session
// with a token is kept.
void AppStore::setAuthenticated(bool authenticated, std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  authenticated_ = authenticated;
  token_ = token.value_or("");
  api_->setAccessToken(token);
  if (!settings_->saveToken(token)) log::warn("[STORE] " + settings_->error());
  if (authenticated_ && token && !session_) {
    startSession();
  } else if (!authenticated_ || !token) {
    endSession();
  }
  // Runs whenever authenticated; with no token the account update just clears me_.
  if (authenticated_) dispatch(updateMyAccount(), "Updating my account failed");
}

void AppStore::setActiveClient(std::optional<std::string> clientId) {
  // Setting the same client again does nothing, so no save and no account refresh.
  if (clientId == activeClient_) return;
  activeClient_ = clientId;
  api_->setRequestClientId(clientId);
  settings_->saveActiveClient(clientId);
  dispatch(updateMyAccount(), "Updating my account failed");
}

void AppStore::setActiveClientName(std::string name) {
  activeClientName_ = std::move(name);
  bus_.emitSync(ActiveClientNameUpdate{activeClientName_});
}

void AppStore::setDarkMode(bool on) {
  // Same value returns early, so listeners only hear real changes.
  if (on == darkMode_) return;
  darkMode_ = on;
  settings_->saveDarkMode(on);
  bus_.emitSync(DarkModeUpdate{on});
}

void AppStore::setListenedFolders(std::vector<std::string> folders) {
  listenedFolders_ = std::move(folders);
  // Sent at once over the websocket; it is sent again each time the websocket authenticates.
  sendListenedFolders();
}

// ---- subscriptions

void AppStore::initApiClient() {
  // Every handler is registered with this store as owner, which is what lets the destructor remove
  // them all.
  EventBus& client = api_->events();
  client.on<ClientUnauthorized>([](const ClientUnauthorized&) { log::warn("Unauthorized request made!"); }, this);
  client.on<ClientWebsocketOpen>(
      [this](const ClientWebsocketOpen&) {
        // The reopened message shows only after a close was seen, not on the first open.
        if (websocketWasDisconnected_) setMessage("Update websocket is open again");
        websocketWasDisconnected_ = false;
      },
      this);
  client.on<ClientWebsocketClosed>(
      [this](const ClientWebsocketClosed&) {
        setMessage("Update websocket is closed");
        websocketWasDisconnected_ = true;
      },
      this);
  client.on<ClientWebsocketAuthenticated>([this](const ClientWebsocketAuthenticated&) { sendListenedFolders(); }, this);
  bus_.on<ClientElementUpdate>([this](const ClientElementUpdate& e) { onElementUpdate(e.message); }, this);
}

// Only "User" and "Job" records matter. For job updates, state 1 stores progress (0 when missing)
// and cancels a pending reset; states 2 and 3 set progress to 100 with "Failed" or "Done" and
// schedule a reset; other states are ignored.
void AppStore::onElementUpdate(const Json& msg) {
  if (!msg.is_object()) return;
  const std::string type = jsonString(msg, "type");
  if (type == "User") {
    dispatch(updateMyAccount(), "Updating my account failed");
    return;
  }
  if (type != "Job") return;
  const std::string operation = jsonString(msg, "operation");
  if (operation == "insert") {
    // Set directly rather than through setMessage.
    message_ = "Job created";
    return;
  }
  if (operation != "update") return;
  auto jobIt = msg.find("job");
  if (jobIt == msg.end() || !jobIt->is_object()) return;
  const Json& jobRecord = *jobIt;
  auto stateIt = jobRecord.find("state");
  if (stateIt == jobRecord.end() || !stateIt->is_number()) return;
  switch (stateIt->get<int>()) {
    case 1: {
      auto p = jobRecord.find("progress");
      job_.progress = p != jobRecord.end() && p->is_number() ? p->get<double>() : 0.0;
      job_.state = "Running";
      if (job_.timeout) {
        clock_.clearTimeout(*job_.timeout);
        job_.timeout.reset();
      }
      break;
    }
    case 2:
      job_.progress = 100;
      job_.state = "Failed";
      resetJobLater();
      break;
    case 3:
      job_.progress = 100;
      job_.state = "Done";
      resetJobLater();
      break;
    default:
      break;
  }
}

// Any earlier reset timer is cancelled, so only the latest finished job clears the state. The
// reset clears the state only; progress keeps its last value.
void AppStore::resetJobLater() {
  if (job_.timeout) clock_.clearTimeout(*job_.timeout);
  std::weak_ptr<bool> alive = alive_;
  job_.timeout = clock_.setTimeout(5000, [this, alive] {
    if (alive.expired()) return;
    job_.state.reset();
    job_.timeout.reset();
  });
}

// ---- setup and settings

Task<void> AppStore::setup(const RuntimeConfig& config) {
  log::info("[STORE] Setup start");
  co_await loadSettings();
  std::string env;
  if (options_.desktopMode) {
    env = settings_->activeEnvironment();
    // Without configured hosts the platform environments cannot answer;
    // the desktop program then uses the service on this machine.
    if (!environmentHasHosts(env)) {
      log::info("[STORE] Environment " + env + " has no hosts (see " + environmentsFile().string() +
                "); using local");
      env = "local";
    }
  } else {
    env = config.environment();
  }
  initModuleCommunication();
  co_await setEnvironment(env, false, true);
  if (options_.desktopMode || config.jailMode()) {
    co_await setJailMode(true);
    // Posted to the page's own window: it counts only when nothing embeds us.
    postToSelf(Json{{"type", "jailMode"}, {"data", true}}, MessageSource::Self);
  }
  // Setup finishes only after every SettingsLoaded listener has completed.
  Pending<void> listeners = bus_.emit(SettingsLoaded{});
  co_await listeners.wait();
  log::info("[STORE] Setup end");
}

// Each step may throw; the catch only logs, so setup carries on with whatever was read before the
// failure and the defaults for the rest. The token is read without marking the store
// authenticated; that happens in the environment switch.
Task<void> AppStore::loadSettings() {
  log::info("Loading settings...");
  try {
    if (auto token = settings_->loadToken()) token_ = *token;
    darkMode_ = settings_->loadDarkMode();
    bus_.emitSync(DarkModeUpdate{darkMode_});
    if (!settings_->loadUserSettings()) throw std::runtime_error(settings_->error());
    activeEnvironment_ = settings_->activeEnvironment();
    activeClient_ = settings_->loadActiveClient();
    if (activeClient_) api_->setRequestClientId(activeClient_);
    log::info("Settings loaded.");
  } catch (const std::exception& e) {
    log::error(std::string("Loading settings failed: ") + e.what());
  }
  co_return;
}

Task<void> AppStore::setEnvironment(std::string id, bool clear, bool force) {
  return setEnvironmentImpl(this, std::move(id), clear, force);
}

// Returns early on the same id unless forced. getEnvironmentById throws on an unknown id before
// any state changes.
Task<void> AppStore::setEnvironmentImpl(AppStore* self, std::string id, bool clear, bool force) {
  if (id == self->activeEnvironment_ && !force) co_return;
  // Validate first so an unknown id changes nothing.
  self->api_->getEnvironmentById(id);
  UserSettings& settings = *self->settings_;
  // The current token is filed under the environment being left, so switching A to B and back to A
  // restores A's token.
  if (!self->token_.empty()) {
    settings.setEnvironmentToken(self->activeEnvironment_, self->token_);
    settings.saveEnvironmentSettings();
  }
  self->activeEnvironment_ = id;
  settings.setActiveEnvironment(id);
  settings.saveActiveEnvironment();
  if (clear) {
    if (self->session_) self->session_->clear();
    self->activeClient_.reset();
    self->api_->setRequestClientId(std::nullopt);
  }
  // applyApiUrl runs after the switch so a configured apiUrl_ overrides the new environment's
  // URLs.
  self->api_->switchEnvironment(id);
  self->applyApiUrl();
  if (self->session_)
    self->dispatch(openSession(self, self->alive_, self->session_.get()), "Opening the caches failed");
  // An injected token wins over stored ones; with neither, the store becomes unauthenticated and
  // the session ends.
  if (self->injectedToken_) {
    log::info("[STORE] Setting injected token.");
    self->setAuthenticated(true, *self->injectedToken_);
  } else {
    log::info("[STORE] Setting stored token.");
    auto stored = settings.environmentToken(id);
    if (stored) {
      self->setAuthenticated(true, *stored);
    } else {
      self->setAuthenticated(false, std::nullopt);
    }
  }
}

Task<void> AppStore::setJailMode(bool on) {
  jail_.active = on;
  bus_.emitSync(JailModeChanged{on});
  co_return;
}

void AppStore::sendListenedFolders() {
  Json msg = {{"type", "switchFolders"}, {"folders", listenedFolders_}};
  // The client is sent as null when none is active.
  msg["client"] = activeClient_ ? Json(*activeClient_) : Json(nullptr);
  api_->websocketSend(msg.dump());
}

// ---- account

Task<void> AppStore::updateMyAccount() { return updateMyAccountImpl(this, alive_); }

// Each call takes a new request number; once the fetch returns, only the latest request applies
// its answer.
Task<void> AppStore::updateMyAccountImpl(AppStore* self, std::shared_ptr<bool> alive) {
  if (!self->authenticated_ || self->token_.empty()) {
    self->me_ = nullptr;
    co_return;
  }
  const std::uint64_t request = ++self->accountRequest_;
  Json me;
  try {
    me = co_await self->api_->me(false);
  } catch (...) {
    if (*alive) log::error("Updating my account failed: " + describeException(std::current_exception()));
    co_return;
  }
  // A newer update started meanwhile: its answer wins.
  if (!*alive || request != self->accountRequest_) co_return;
  log::info("Updating my account");
  if (!me.is_object()) {
    log::error("Updating my account failed: the user record is not an object");
    co_return;
  }
  const Json memberships = me.value("memberships", Json::array());
  // With an active client, its membership supplies permissions; a superadmin without one gets
  // admin with empty lists. Without an active client, the primary membership is used and its
  // client becomes active.
  if (self->activeClient_) {
    bool found = false;
    for (const auto& m : memberships) {
      if (m.is_object() && jsonString(m, "client") == *self->activeClient_) {
        copyMembership(me, m);
        found = true;
        break;
      }
    }
    if (!found && jsonBool(me, "superadmin")) {
      me["permissions"] = Json::array();
      me["groups"] = Json::array();
      me["admin"] = true;
    }
  } else {
    for (const auto& m : memberships) {
      if (m.is_object() && jsonBool(m, "primary")) {
        copyMembership(me, m);
        std::string client = jsonString(m, "client");
        if (!client.empty()) {
          self->activeClient_ = client;
          self->api_->setRequestClientId(client);
        }
        break;
      }
    }
  }
  // The first account loaded never counts as a client change, because me_ was null.
  const bool clientChanged = !self->me_.is_null() && jsonString(self->me_, "client") != jsonString(me, "client");
  self->me_ = me;
  if (self->session_) self->session_->setUser(me);
  self->bus_.emitSync(PermissionsUpdate{});
  if (clientChanged) self->bus_.emitSync(ClientUpdate{});
  // The home folder loads on its own, while the client list is awaited here.
  self->dispatch(fetchHomeFolder(self, alive), "Fetching the home folder failed");
  co_await updateClientsImpl(self, alive);
}

Task<void> AppStore::fetchHomeFolder(AppStore* self, std::shared_ptr<bool> alive) {
  Json folder = co_await self->api_->getHomeFolder();
  if (!*alive) co_return;
  self->homefolder_ = folder;
  self->bus_.emitSync(HomefolderUpdate{folder});
}

Task<void> AppStore::updateClients() { return updateClientsImpl(this, alive_); }

// Each quota_ entry is true when either its switch or its default quota reads as true through
// jsonBool; conversationMode falls back to 0 when missing or not a number.
void AppStore::applyClient(const Json& client) {
  activeClientName_ = jsonString(client, "name");
  activeClientPublicDownloadAllowed_ = jsonBool(client, "publicDownloadAllowed");
  activeClientAttributeTemplatesAllowed_ = jsonBool(client, "attributeTemplatesAllowed");
  activeClientBrandingAllowed_ = jsonBool(client, "brandingAllowed");
  auto mode = client.find("conversationMode");
  activeClientConversationMode_ = mode != client.end() && mode->is_number() ? mode->get<int>() : 0;
  // Client lists carry the switches; a full client record carries the
  // default quotas in GB, where non-zero means enabled.
  static const char* kSwitches[4][2] = {
      {"userStorageQuotaEnabled", "defaultUserStorageQuotaGb"},
      {"groupStorageQuotaEnabled", "defaultGroupStorageQuotaGb"},
      {"userTrafficQuotaEnabled", "defaultUserTrafficQuotaGb"},
      {"groupTrafficQuotaEnabled", "defaultGroupTrafficQuotaGb"},
  };
  for (int i = 0; i < 4; ++i) quota_[i] = jsonBool(client, kSwitches[i][0]) || jsonBool(client, kSwitches[i][1]);
}

// Clients are kept sorted by name, stable for equal names. If the active client is not in the list
// it is fetched alone; the name event is emitted even when that record is not an object, carrying
// the previous name.
Task<void> AppStore::updateClientsImpl(AppStore* self, std::shared_ptr<bool> alive) {
  try {
    Json list = co_await self->api_->myClients();
    if (!*alive) co_return;
    if (!list.is_array()) list = Json::array();
    std::stable_sort(list.begin(), list.end(),
                     [](const Json& a, const Json& b) { return jsonString(a, "name") < jsonString(b, "name"); });
    self->clients_ = list;
    if (!self->activeClient_) co_return;
    for (const auto& c : list) {
      if (c.is_object() && jsonString(c, "_id") == *self->activeClient_) {
        self->applyClient(c);
        self->bus_.emitSync(ActiveClientNameUpdate{self->activeClientName_});
        co_return;
      }
    }
    std::string id = *self->activeClient_;
    Json client = co_await self->api_->getClient(id);
    if (!*alive) co_return;
    if (client.is_object()) self->applyClient(client);
    self->bus_.emitSync(ActiveClientNameUpdate{self->activeClientName_});
  } catch (...) {
    if (*alive) log::error("Updating the clients failed: " + describeException(std::current_exception()));
  }
}

// On failure the store stays signed in and only records the error.
Task<void> AppStore::logout() {
  std::string failure;
  try {
    co_await api_->logout();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The settings database is still there (its tokens made unreadable):
    // the session goes on and the user is told.
    log::error("Logout: " + failure);
    setError(failure);
    co_return;
  }
  // Memory only: the database was already deleted by the logout hook, so the remembered
  // environment tokens go too.
  settings_->setEnvironmentSettings(Json::object());
  me_ = nullptr;
  homefolder_ = nullptr;
  // This saves a null token, and that write recreates the database.
  setAuthenticated(false, std::nullopt);
  // The session is gone with the token: its files can go too.
  cache::ClientCaches::removeFiles(cacheDir_);
  if (navigate_) navigate_("/login");
}

// ---- messages

void AppStore::initModuleCommunication() {
  // The flag keeps a second call from registering the forwarders twice.
  if (communicationReady_) return;
  communicationReady_ = true;
  bus_.on<CloseRequest>(
      [this](const CloseRequest&) { postToParent(Json{{"type", CloseRequest::name}, {"data", nullptr}}); }, this);
  bus_.on<RouterPush>(
      [this](const RouterPush& e) { postToParent(Json{{"type", RouterPush::name}, {"data", e.route}}); }, this);
  bus_.on<RouterGoBackOrPush>(
      [this](const RouterGoBackOrPush& e) {
        postToParent(Json{{"type", RouterGoBackOrPush::name}, {"data", e.route}});
      },
      this);
  // Sent to any origin, because the parent's origin is unknown until it answers.
  postToParent(Json{{"type", "ready"}, {"data", nullptr}}, true);
}

// Without a known origin, messages are dropped unless anyOrigin is set. An embed callback takes
// precedence; otherwise the message is posted back to this store as if from the parent.
void AppStore::postToParent(const Json& message, bool anyOrigin) {
  if (!anyOrigin && !parentOrigin_) {
    log::warn("Message " + jsonString(message, "type") + " dropped: the parent's origin is not known yet");
    return;
  }
  if (options_.embed.toParent) {
    options_.embed.toParent(message);
    return;
  }
  // Not embedded: the window is its own parent.
  postToSelf(message, MessageSource::Parent);
}

// Lines that fail to parse or are not objects are logged and ignored; the log shows the parse
// error when there is one, else the line.
void AppStore::receiveMessageLine(const std::string& line) {
  std::string error;
  auto msg = parseJson(line, &error);
  if (!msg || !msg->is_object()) {
    log::warn("[MSG] Ignoring a message that is not a JSON record: " + (error.empty() ? line : error));
    return;
  }
  receiveMessage(*msg, MessageSource::Parent);
}

// Accepts parent messages, and messages from itself only when not embedded. Unknown types are
// ignored.
void AppStore::receiveMessage(const Json& message, MessageSource source) {
  const bool fromParent = source == MessageSource::Parent || (source == MessageSource::Self && !embedded());
  if (!fromParent || !message.is_object()) return;
  const std::string type = jsonString(message, "type");
  const Json data = message.value("data", Json(nullptr));
  if (type == "parentOrigin") {
    // A non-text origin is kept as its JSON dump.
    std::string origin = data.is_string() ? data.get<std::string>() : data.dump();
    log::info("[MSG] Setting parent origin to " + origin);
    parentOrigin_ = origin;
  } else if (type == "jailMode") {
    const bool on = data.is_boolean() ? data.get<bool>() : false;
    log::info(std::string("[MSG] Setting jail mode: ") + (on ? "true" : "false"));
    dispatch(setJailMode(on), "Setting jail mode failed");
  } else if (type == "jailMountFolders") {
    log::info("[MSG] Setting jail mount folders " + data.dump());
    std::vector<std::string> folders;
    if (data.is_array()) {
      for (const auto& f : data) {
        if (f.is_string()) folders.push_back(f.get<std::string>());
      }
    }
    jail_.mountedFolders = folders;
    bus_.emitSync(JailMountFolders{folders});
  } else if (type == "helpUrl") {
    std::string url = data.is_string() ? data.get<std::string>() : std::string();
    log::info("[MSG] Setting help URL to: " + url);
    bus_.emitSync(HelpUrl{url});
  } else if (type == "accessToken") {
    if (!data.is_string() || data.get<std::string>().empty()) {
      log::warn("[MSG] Ignoring an access token that is not a text");
      return;
    }
    log::info("[MSG] Access token set.");
    setInjectedToken(data.get<std::string>());
  } else if (type == "environment") {
    // Data is either an id string or an object with id, clear and force; an empty id is ignored.
    log::info("[MSG] Switching Environment to: " + (data.is_string() ? data.get<std::string>() : data.dump()));
    std::string id;
    bool clear = false, force = false;
    if (data.is_string()) {
      id = data.get<std::string>();
    } else if (data.is_object()) {
      id = jsonString(data, "id");
      clear = jsonBool(data, "clear");
      force = jsonBool(data, "force");
    }
    if (id.empty()) {
      log::warn("[MSG] Ignoring an environment message without an id");
      return;
    }
    dispatch(setEnvironment(id, clear, force), "Switching the environment failed");
  } else if (type == "testMode") {
    log::info("[MSG] Switching to Test mode.");
    // Marks the first-start tutorial as played, so it is not shown.
    settings_->setFirstStartTutorialPlayed(true);
  }
}

}  // namespace q
