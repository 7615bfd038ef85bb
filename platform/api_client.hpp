// ApiClient: the one object through which the program talks to the
// platform. It knows the environments and their addresses, holds the
// credentials, performs every REST request with one envelope, progress and
// error convention, reports long-running requests, feeds an optional
// profiler, signs in with two-factor confirmation, and runs the update
// websocket. Its own events ("client:...") go to events(); the process-wide
// EventBus is eventBus().
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/pending.hpp"
#include "platform/cancel.hpp"
#include "platform/client_events.hpp"
#include "platform/event_bus.hpp"

namespace q {

class HttpClient;
class WebsocketClient;
namespace cache {
class ItemCache;
class ThumbCache;
class FolderCache;
class AttachmentCache;
}  // namespace cache
namespace model {
class ItemRepo;
class ItemCopier;
}  // namespace model

struct EnvironmentHosts {
  std::string apiHost, viewerHost, collabHost;
};

struct Environment {
  std::string id;
  std::string name;
  bool ssl = false;
  EnvironmentHosts hosts;
};

struct ApiClientOptions {
  std::string environment = "auto";
  bool wsAutoReconnect = true;
  bool wsAutoConnect = false;
  bool forcePublicApi = false;
  bool debug = false;
  std::optional<std::string> accessToken;
  std::optional<std::string> apiToken;
  bool usePersistentStorage = true;
  int storageSizeMib = 10240;
  std::optional<std::string> requestClientId;
  bool withCollaboration = false;

  // Native additions. The hosts of "prod" and "dev" are configuration
  // (empty: that environment is not configured); "local" is this machine.
  std::map<std::string, EnvironmentHosts> hosts;
  // The address the program counts as its own page for "auto" detection.
  std::string pageUrl;
  // Host names that mark the development platform for detection.
  std::vector<std::string> devHostNames;
  // Where the file caches live; empty: no persistent caches.
  std::filesystem::path cacheDir;
};

// A multipart form with one part named "file" carrying the file name, plus
// plain fields.
struct FormData {
  std::string fileName;
  std::string mimeType = "application/octet-stream";
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A JSON body already written as text (a large record written straight
// from its source instead of being built as a Json first).
struct JsonText {
  std::string text;
};

using RequestBody = std::variant<std::monostate, Json, FormData, JsonText>;

struct BinaryResult {
  std::string blob;
  std::string hash;      // header sha256-hash
  std::string itemName;  // header tessel-itemname
  std::string itemType;  // header tessel-itemtype
  std::string mimeType;  // the content type
};

struct ApiResult {
  Json data;                            // the envelope's data (JSON answers)
  std::optional<Json> next;             // the envelope's next (paged answers)
  std::optional<BinaryResult> binary;  // set for file answers
};

struct ExecuteOptions {
  // The shared "no options" value that default arguments refer to: a
  // default argument that constructs a temporary is unsafe in GCC 12
  // coroutines (see docs/architecture.md).
  static const ExecuteOptions& none();
  std::map<std::string, std::string> headers;
  bool binary = false;  // responseType "arraybuffer"
  std::function<void(int percent, std::uint64_t loaded, std::uint64_t total)> progressCallback;
  CancelToken controller;
  std::string opName;
  bool withNext = false;
  std::string emitOnSuccess;
};

// The profiler contract: start(category, name) answers a handle with done().
class ProfilerHandle {
 public:
  virtual ~ProfilerHandle() = default;
  virtual void done() = 0;
};
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual std::unique_ptr<ProfilerHandle> start(const std::string& category, const std::string& name) = 0;
};

struct LongRunningOp {
  std::string id, name;
  int percent = 0;
};

// Item and folder listing options.
struct AggregateFlags {
  bool withFieldInstances = false, withAttachmentInfo = false, noAttributes = false, noUserAttributes = false,
       noFields = false, noThumbnails = false, noLinks = false;
  std::string query() const;  // "withAttachmentInfo&noFields"
};

struct FolderListingOptions {
  static const FolderListingOptions& none();
  bool resolveNames = false;
  std::string folderAsItemType, folderAsItemName, folderAsItemFlag;
  bool withStats = false;
  bool returnLatestPackage = false;
  std::string query() const;
};

class ApiClient {
 public:
  ApiClient(Executor executor, Clock& clock, EventBus& bus, ApiClientOptions options = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // ---- environments and credentials
  std::vector<Environment> getEnvironments() const;
  // Resolves "auto"; throws InvalidArgumentException "Unknown environment: {id}".
  Environment getEnvironmentById(const std::string& id) const;
  std::string detectEnvironment() const;
  void switchEnvironment(const std::string& id);
  const Environment& environment() const { return env_; }
  bool isOnLocalhost() const;
  bool isDevPlatform() const;
  bool isDevOrLocalhost() const { return isOnLocalhost() || isDevPlatform(); }

  void setAccessToken(std::optional<std::string> token);
  const std::optional<std::string>& getAccessToken() const { return accessToken_; }
  void setApiToken(std::optional<std::string> token);
  const std::optional<std::string>& getApiToken() const { return apiToken_; }
  void setForcePublicApi(bool flag);
  void setRequestClientId(std::optional<std::string> id) { requestClientId_ = std::move(id); }
  const std::optional<std::string>& getRequestClientId() const { return requestClientId_; }
  bool usePublicApi() const { return usePublicApi_; }
  bool isAuthenticated() const { return accessToken_.has_value() || apiToken_.has_value(); }
  bool isFeatureEnabled(const std::string& name) const;
  const std::optional<Json>& cachedMe() const { return cachedMe_; }

  void setApiBaseUrl(const std::string& url);
  void setWsBaseUrl(const std::string& url);
  const std::string& getApiBaseUrl() const { return apiUrl_; }
  const std::string& getWsBaseUrl() const { return wsUrl_; }
  const std::string& getViewerBaseUrl() const { return viewerUrl_; }
  const std::string& getCollabUrl() const { return collabUrl_; }

  void setProfiler(std::shared_ptr<Profiler> profiler) { profiler_ = std::move(profiler); }
  void setDebugMode(bool flag) { bus_.setDebugMode(flag); }

  EventBus& events() { return events_; }
  EventBus& eventBus() { return bus_; }
  EventBus& getEventBus() { return bus_; }
  Clock& clock() { return clock_; }
  Executor executor() const { return executor_; }
  const ApiClientOptions& options() const { return options_; }

  // ---- requests
  // method: "get", "post", "put", "delete"; path below apiUrl, "/api/...".
  Task<ApiResult> execute(std::string method, std::string path);
  Task<ApiResult> execute(std::string method, std::string path, RequestBody body,
                          const ExecuteOptions& options = ExecuteOptions::none());
  // The envelope's data (or a binary record as JSON-less result: use execute).
  Task<Json> call(std::string method, std::string path);
  Task<Json> call(std::string method, std::string path, RequestBody body,
                  const ExecuteOptions& options = ExecuteOptions::none());

  static std::string deriveOperationName(const std::string& method, const std::string& path);

  // ---- account
  Task<Json> login2FA(std::string account, std::string password, std::optional<std::string> client = {});
  Task<std::string> confirm2FA(std::string account, std::string code);
  Task<Json> me(bool useCache = false);
  Task<Json> getHomeFolder();
  // Account life cycle; the service mails the links these operations take.
  Task<Json> registerAccount(Json record);
  Task<Json> confirmEmail(std::string token);
  Task<Json> confirmEmailChange(std::string token);
  Task<Json> forgotPassword(std::string account, std::optional<std::string> client = {});
  Task<Json> setNewPassword(std::string token, std::string password);
  Task<Json> accountExists(Json record);
  Task<Json> deleteMyAccount(std::string password);
  // A token for the real-time collaboration service, and its check.
  Task<Json> getCollabToken();
  Task<Json> checkCollabToken(std::string token);
  Task<Json> myClients();
  Task<Json> getUser(std::string id);
  Task<Json> getUsersList();
  Task<ApiResult> queryUser(std::string searchQuery, std::optional<std::string> groupId,
                            std::optional<std::string> cursor);
  Task<Json> getUserPublicInfo(std::string user, std::string client, int size);
  Task<Json> getAvatar(int size, std::string user);
  Task<Json> getGroupFolder(std::string id);
  Task<Json> getGroupPublicInfo(std::string group, std::string client, int size);
  Task<Json> getClient(std::string id);
  Task<Json> postFeedback(std::string text);
  // The owner shown for an item; memoised per user/group id.
  Task<Json> resolveUserOrGroupInfoForItem(Json item);
  // Clears the caches and deletes the local settings database (via the hook).
  Task<void> logout();
  // What logout runs to delete the local key-value database "tessel".
  void setLogoutHook(std::function<Task<void>()> hook) { logoutHook_ = std::move(hook); }

  // ---- items
  Task<Json> getItem(std::string id, bool returnClonedFrom = false, bool withThumbnails = false);
  Task<Json> getItemPublic(std::string id, bool returnClonedFrom = false);
  Task<Json> getItemAggregated(std::string id, AggregateFlags flags = {});
  Task<Json> getItemPublicAggregated(std::string id, AggregateFlags flags = {});
  Task<Json> getItemAggregatedPOP(std::string id, AggregateFlags flags = {});
  Task<Json> getItemAggregatedRecursive(std::string id, AggregateFlags flags = {});
  Task<Json> getItemPublicRecursive(std::string id, bool withFeatures = false);
  Task<Json> getItemHash(std::string id);
  Task<Json> getItemHistory(std::string id);
  Task<Json> getItemAcl(std::string id);
  Task<Json> getItemsLinking(std::string id);
  // A download address of the item's file that needs no sign-in, for a while.
  Task<Json> requestSecureDownload(std::string id);
  Task<Json> setAttributes(std::string id, Json attributes);
  Task<Json> clearThumbnail(std::string id);
  Task<Json> resetThumbnail(std::string id);
  // Drop the preview and stop (clear) or allow again (reset) its generation;
  // the two requests run at once.
  Task<void> clearPreview(std::string id);
  Task<void> resetPreview(std::string id);
  // DELETE of every preview attachment of the item (one half of the above).
  Task<Json> dropPreviews(std::string id);
  Task<Json> setOmitLodGeneration(std::string id, bool flag);
  Task<Json> setOmitThumbnailGeneration(std::string id, bool flag);
  Task<Json> setOmitPreviewGeneration(std::string id, bool flag);
  Task<Json> getItemsInFolderList(std::optional<std::string> folder, bool noCache = false);
  Task<Json> createItem(Json record);
  Task<Json> updateItem(Json record);
  // The same with the record as JSON text.
  Task<Json> updateItemText(std::string record);
  Task<Json> renameItem(std::string id, std::string name);
  Task<Json> deleteItem(Json idOrIds);
  Task<Json> copyItems(std::vector<std::string> ids, std::string destFolder, bool deepCopy, bool overwrite);
  Task<Json> moveItems(Json record);
  Task<Json> queryItemsList(Json query);
  Task<Json> queryPublicItemsList(Json query);
  Task<Json> queryItemsListPOP(Json query);
  Task<BinaryResult> downloadItem(std::string id, const ExecuteOptions& options = ExecuteOptions::none());
  Task<BinaryResult> publicDownloadItem(std::string id, const ExecuteOptions& options = ExecuteOptions::none());
  std::string getDownloadUrl(const std::string& id) const;
  std::string getPublicDownloadUrl(const std::string& id) const;
  Task<BinaryResult> getThumbnail(std::string id, int size);
  Task<BinaryResult> getPublicThumbnail(std::string id, int size);
  Task<Json> uploadThumbnail(std::string id, int size, FormData file, const ExecuteOptions& options = ExecuteOptions::none());
  Task<Json> setVisibility(Json idOrIds, int visibility, bool recursive, bool inSubfolders);
  Task<Json> makeItemPublic(Json idOrIds, bool recursive, bool inSubfolders);
  Task<Json> makeItemPrivate(Json idOrIds, bool recursive, bool inSubfolders);
  Task<Json> getItemClient(std::string id);
  Task<Json> rewireItems(Json items);
  Task<Json> resolveRelativeItem(std::string id, std::string path);
  Task<Json> publicResolveRelativeItem(std::string id, std::string path);
  Task<Json> uploadAndCreate(std::string folder, FormData file, Json query,
                             const ExecuteOptions& options = ExecuteOptions::none());
  Task<Json> uploadAndCreate(std::string folder, FormData file);
  Task<Json> uploadItemFile(std::string itemId, FormData file, const ExecuteOptions& options = ExecuteOptions::none());
  // Attachments: queryParam nullopt is written "undefined"; index nullopt omits it.
  Task<BinaryResult> downloadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                        std::optional<int> index = 0, bool isPublic = false,
                                        const ExecuteOptions& options = ExecuteOptions::none());
  Task<Json> uploadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                              std::optional<int> index, FormData file, const ExecuteOptions& options = ExecuteOptions::none());
  Task<Json> deleteAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                              std::optional<int> index);
  // What deleteAttachment runs first, so a cached copy goes with it (the
  // attachment cache sets it).
  using AttachmentDropHook = std::function<void(const std::string& id, const std::string& name,
                                                const std::optional<std::string>& queryParam,
                                                const std::optional<int>& index)>;
  void setAttachmentDropHook(AttachmentDropHook hook) { attachmentDropHook_ = std::move(hook); }
  // The listings kept between runs (the client caches set it): item
  // listings are read through it unless asked not to, and what is fetched
  // is written to it, folder listings too (they tell whether a kept item
  // listing is still current).
  struct ListingStore {
    std::function<std::optional<Json>(const std::string& folder)> items;
    std::function<void(const std::string& folder, const Json& list)> putItems;
    std::function<void(const std::string& folder, const Json& listing)> putFolder;
    // A folder listing kept from an earlier run: used only after the
    // platform confirms it (a conditional request).
    std::function<std::optional<Json>(const std::string& folder)> folder;
  };
  void setListingStore(ListingStore store) { listingStore_ = std::move(store); }
  Task<BinaryResult> downloadPublicAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                              std::optional<int> index = 0,
                                              const ExecuteOptions& options = ExecuteOptions::none());
  // The public form when usePublicApi.
  Task<BinaryResult> downloadAttachmentPOP(std::string id, std::string name, std::optional<std::string> queryParam,
                                           std::optional<int> index = 0,
                                           const ExecuteOptions& options = ExecuteOptions::none());
  std::string getAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                       const std::optional<std::string>& queryParam,
                                       const std::optional<int>& index = 0) const;
  std::string getPublicAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                             const std::optional<std::string>& queryParam,
                                             const std::optional<int>& index = 0) const;
  // A plain download of an absolute address (attachments referenced by
  // address), without the envelope or the credentials. A failure because
  // the network changed under it is tried again at once, up to 3 times;
  // nothing else is retried. "blob:" addresses are read locally.
  Task<BinaryResult> downloadUrl(std::string url, const ExecuteOptions& options = ExecuteOptions::none());
  // Local "blob:" addresses for bytes this process holds.
  std::string createObjectUrl(std::string bytes, std::string mimeType);
  void revokeObjectUrl(const std::string& url);
  static std::string attachmentPath(const std::string& id, const std::string& name,
                                    const std::optional<std::string>& queryParam, const std::optional<int>& index,
                                    bool isPublic);

  // ---- folders
  Task<Json> getFolder(std::string id);
  Task<Json> getFullFolderTree(std::optional<std::string> id);
  Task<Json> getFoldersInFolderList(std::optional<std::string> id, const FolderListingOptions& options = FolderListingOptions::none());
  Task<Json> createFolder(Json record);
  Task<Json> updateFolder(Json record);
  Task<Json> renameFolder(std::string id, std::string name);
  Task<Json> deleteFolder(Json idOrIds);
  Task<Json> moveFolders(Json record);
  Task<Json> getFolderPath(std::optional<std::string> folder);
  Task<Json> getFolderAcl(std::string id);
  Task<Json> getFolderAclList(std::vector<std::string> ids);
  // Asks which of the folders changed since their cached listing.
  Task<Json> updateFolderCache(std::vector<std::string> ids);
  // The id of the folder at the path (from the root); null for "/".
  Task<Json> resolveFolderPath(std::string path);
  Task<Json> getFolderClient(std::string id);
  // Catalogue lists for the item dialogs.
  Task<Json> getCategories();
  Task<Json> getLicenses();
  Task<Json> getAttributeTemplates();
  Task<Json> getDataTypes();
  // Jobs: createJob answers the job id and emits job:created with it.
  Task<Json> createJob(Json record);
  Task<Json> getJobState(std::string id);
  Task<Json> getJob(std::string id);
  Task<Json> getMyJobs();
  Task<Json> getJobs();
  Task<Json> getJobsAggregated();
  Task<Json> getJobsTimeframe(std::string from, std::string to);
  Task<Json> getManualJobTypes();
  Task<Json> getManualJobTypesOnClient();
  Task<Json> getManualJobTypesOnClientForAll();
  Task<Json> getAllManualJobTypes();
  Task<Json> getAllManualJobTypesForClient(std::string client);
  Task<Json> getClientJobTypes();
  Task<Json> getItemTemplatesList();

  // ---- owned objects
  // The caches, the item repository and the copier live in libraries built
  // on this one, so their owners register them here; null until then.
  struct Caches {
    cache::ItemCache* items = nullptr;
    cache::ThumbCache* thumbs = nullptr;
    cache::FolderCache* folders = nullptr;
    cache::AttachmentCache* attachments = nullptr;
    std::function<Task<void>()> init;
    std::function<void()> clear;
  };
  void setCaches(Caches caches) { caches_ = std::move(caches); }
  cache::ItemCache* getItemCache() const { return caches_.items; }
  cache::ThumbCache* getThumbCache() const { return caches_.thumbs; }
  cache::FolderCache* getFolderCache() const { return caches_.folders; }
  cache::AttachmentCache* getAttachmentCache() const { return caches_.attachments; }
  // Opens the item, folder and thumbnail caches together; empties them.
  Task<void> initCaches();
  void clearCaches();
  void setItemRepo(model::ItemRepo* repo, model::ItemCopier* copier) {
    itemRepo_ = repo;
    itemCopier_ = copier;
  }
  model::ItemRepo* getItemRepo() const { return itemRepo_; }
  model::ItemCopier* getItemCopier() const { return itemCopier_; }

  // ---- update websocket
  void websocketConnect(bool force = false);
  void websocketDisconnect();
  void websocketSend(const std::string& text);
  bool websocketOpen() const;
  double wsLastPing() const { return wsLastPing_; }

 private:
  Task<Json> foldersInFolder(std::string id, std::shared_ptr<FolderListingOptions> options);
  struct LongRunning;
  static Task<ApiResult> executeImpl(ApiClient* self, std::shared_ptr<void> state);
  Task<ApiResult> runExecute(const std::string& method, const std::string& path, RequestBody& body,
                             const ExecuteOptions& options);
  void recomputePublicApi();
  void deriveUrls();
  void onWsOpen();
  void onWsMessage(const std::string& text);
  void onWsClosed();
  void forgetWsRetry();
  // How long the next automatic reconnection waits, by the number of closes
  // in a row: at once, then 1 s, doubling up to 30 s.
  static double reconnectDelayMs(int failures);
  static constexpr double kWsSteadyMs = 10000;  // open this long ends an outage

  Executor executor_;
  Clock& clock_;
  EventBus& bus_;
  EventBus events_;
  ApiClientOptions options_;
  Environment env_;
  std::string apiUrl_, wsUrl_, viewerUrl_, collabUrl_;
  std::shared_ptr<HttpClient> http_;
  std::optional<std::string> accessToken_, apiToken_, requestClientId_;
  bool forcePublicApi_ = false;
  bool usePublicApi_ = true;
  std::optional<Json> cachedMe_;
  Json last2faCode_;
  std::shared_ptr<Profiler> profiler_;
  std::function<Task<void>()> logoutHook_;
  AttachmentDropHook attachmentDropHook_;
  std::map<std::string, BinaryResult> objectUrls_;
  static Task<BinaryResult> runDownload(ApiClient* self, std::shared_ptr<void> state);
  ListingStore listingStore_;
  Caches caches_;
  model::ItemRepo* itemRepo_ = nullptr;
  model::ItemCopier* itemCopier_ = nullptr;
  std::map<std::string, Pending<Json>> userInfoCache_, groupInfoCache_;
  std::shared_ptr<WebsocketClient> ws_;
  double wsLastPing_ = 0;
  // Reconnection: the delay grows with every close that comes before the
  // connection has been open for a while; one outage is one notice.
  std::optional<TimerId> wsRetryTimer_, wsSteadyTimer_;
  int wsFailures_ = 0;
  bool wsOutage_ = false;
  // Folder listings cached in memory for 10 s, then revalidated.
  struct CachedListing {
    Json listing;
    double cachedAt;
  };
  std::map<std::string, CachedListing> folderListings_;
  std::map<std::string, CachedListing> folderAcls_;
  void tickLongRunning();
  std::set<LongRunning*> longRunning_;
  std::optional<TimerId> ticker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q
