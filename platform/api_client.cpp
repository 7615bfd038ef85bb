#include "platform/api_client.hpp"

#include <set>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/uri.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_client.hpp"

namespace q {

namespace {

const char* kUnknownJson = "API response seems to be json but does not contain result type!";

std::string encodeSegment(const std::string& s) { return encodeUriComponent(s); }

std::string seg(const std::string& s) { return "/" + encodeSegment(s); }

std::string lowerMethod(std::string m) {
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  return m;
}

std::string upperMethod(std::string m) {
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

// Multipart body with one part "file" carrying the file name.
std::pair<std::string, std::string> encodeForm(const FormData& form) {
  std::string boundary = "----QuilloraForm" + ids::randomHex(24);
  std::string body;
  for (const auto& [name, value] : form.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  std::string safeName;
  for (char c : form.fileName) safeName += (c == '"' || c == '\r' || c == '\n' || c == '\\') ? '_' : c;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + safeName +
          "\"\r\nContent-Type: " + form.mimeType + "\r\n\r\n";
  body += form.bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

int percentOf(std::uint64_t loaded, std::uint64_t total) {
  return static_cast<int>(std::min<double>(100.0, std::round(100.0 * static_cast<double>(loaded) / total)));
}

}  // namespace

const ExecuteOptions& ExecuteOptions::none() {
  static const ExecuteOptions n;
  return n;
}

const FolderListingOptions& FolderListingOptions::none() {
  static const FolderListingOptions n;
  return n;
}

std::string AggregateFlags::query() const {
  std::vector<std::string> parts;
  if (withFieldInstances) parts.push_back("withFieldInstances");
  if (withAttachmentInfo) parts.push_back("withAttachmentInfo");
  if (noAttributes) parts.push_back("noAttributes");
  if (noUserAttributes) parts.push_back("noUserAttributes");
  if (noFields) parts.push_back("noFields");
  if (noThumbnails) parts.push_back("noThumbnails");
  if (noLinks) parts.push_back("noLinks");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

std::string FolderListingOptions::query() const {
  std::vector<std::string> parts;
  if (resolveNames) parts.push_back("resolve");
  if (!folderAsItemType.empty()) parts.push_back("folderAsItemType=" + encodeSegment(folderAsItemType));
  if (!folderAsItemName.empty()) parts.push_back("folderAsItemName=" + encodeSegment(folderAsItemName));
  if (!folderAsItemFlag.empty()) parts.push_back("folderAsItemFlag=" + encodeSegment(folderAsItemFlag));
  if (withStats) parts.push_back("withStats=true");
  if (returnLatestPackage) parts.push_back("returnLatestPackage=true");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

// A request's long-running-operation record: reports itself once it has run
// for more than 1000 ms, then on every tick. One client-wide ticker (every
// 100 ms) serves all requests in flight; it is armed by the first and stops
// on the first tick with none left, so back-to-back requests arm no timers.
struct ApiClient::LongRunning {
  ApiClient* client;  // null once the client is gone
  LongRunningOp op;
  double start;
  bool reported = false;

  LongRunning(ApiClient* c, std::string name) : client(c), start(c->clock_.nowMs()) {
    op.id = ids::newId();
    op.name = std::move(name);
    c->longRunning_.insert(this);
    if (!c->ticker_) c->ticker_ = c->clock_.setInterval(100, [c] { c->tickLongRunning(); });
  }
  ~LongRunning() { finish(); }
  void tick() {
    if (client->clock_.nowMs() - start > 1000) {
      reported = true;
      client->events_.emitSync(ClientLongRunningOp{op.id, op.name, op.percent});
    }
  }
  void finish() {
    if (!client) return;
    client->longRunning_.erase(this);
    if (client->clock_.nowMs() - start > 1000) client->events_.emitSync(ClientLongRunningOpFinished{op.id});
    client = nullptr;
  }
};

void ApiClient::tickLongRunning() {
  if (longRunning_.empty()) {
    clock_.clearInterval(*ticker_);
    ticker_.reset();
    return;
  }
  // A listener may finish a request: walk a copy.
  for (LongRunning* op : std::vector<LongRunning*>(longRunning_.begin(), longRunning_.end())) {
    if (longRunning_.count(op)) op->tick();
  }
}

ApiClient::ApiClient(Executor executor, Clock& clock, EventBus& bus, ApiClientOptions options)
    : executor_(executor), clock_(clock), bus_(bus), events_(executor), options_(options) {
  accessToken_ = options_.accessToken;
  apiToken_ = options_.apiToken;
  requestClientId_ = options_.requestClientId;
  forcePublicApi_ = options_.forcePublicApi;
  recomputePublicApi();
  switchEnvironment(options_.environment);
  bus_.setDebugMode(options_.debug);
}

ApiClient::~ApiClient() {
  *alive_ = false;
  // Request frames may outlive the client in the loop.
  for (LongRunning* op : longRunning_) op->client = nullptr;
  longRunning_.clear();
  if (ticker_) clock_.clearInterval(*ticker_);
  forgetWsRetry();
  if (ws_) {
    ws_->onClose = nullptr;
    ws_->onOpen = nullptr;
    ws_->onMessage = nullptr;
    ws_->onError = nullptr;
    ws_->close();
  }
}

std::vector<Environment> ApiClient::getEnvironments() const {
  auto hosts = [&](const std::string& id) {
    auto it = options_.hosts.find(id);
    return it == options_.hosts.end() ? EnvironmentHosts{} : it->second;
  };
  EnvironmentHosts local = hosts("local");
  if (local.apiHost.empty()) local = {"localhost:8081", "localhost:8090", "localhost:8200"};
  return {
      {"prod", "Production", true, hosts("prod")},
      {"dev", "Development", true, hosts("dev")},
      {"local", "Local", false, local},
  };
}

std::string ApiClient::detectEnvironment() const {
  const std::string& url = options_.pageUrl;
  if (url.find("localhost") != std::string::npos) return "local";
  for (const auto& host : options_.devHostNames) {
    if (!host.empty() && url.find(host) != std::string::npos) return "dev";
  }
  return "prod";
}

Environment ApiClient::getEnvironmentById(const std::string& id) const {
  std::string resolved = id == "auto" ? detectEnvironment() : id;
  for (const auto& env : getEnvironments()) {
    if (env.id == resolved) return env;
  }
  throw InvalidArgumentException("Unknown environment: " + id);
}

void ApiClient::switchEnvironment(const std::string& id) {
  env_ = getEnvironmentById(id);
  log::info("ApiClient switched to env: " + env_.name);
  deriveUrls();
  http_ = std::make_shared<HttpClient>(executor_);
  // The old socket is forgotten, not closed.
  if (ws_) {
    ws_->onClose = nullptr;
    ws_->onOpen = nullptr;
    ws_->onMessage = nullptr;
    ws_->onError = nullptr;
  }
  ws_.reset();
  wsLastPing_ = 0;
  forgetWsRetry();
  wsFailures_ = 0;
  wsOutage_ = false;
  folderListings_.clear();
  folderAcls_.clear();
}

void ApiClient::deriveUrls() {
  const std::string scheme = env_.ssl ? "https" : "http";
  const std::string wsScheme = env_.ssl ? "wss" : "ws";
  apiUrl_ = scheme + "://" + env_.hosts.apiHost;
  wsUrl_ = wsScheme + "://" + env_.hosts.apiHost + "/api/ws";
  viewerUrl_ = scheme + "://" + env_.hosts.viewerHost;
  collabUrl_ = scheme + "://" + env_.hosts.collabHost;
}

bool ApiClient::isOnLocalhost() const { return options_.pageUrl.find("localhost") != std::string::npos; }

bool ApiClient::isDevPlatform() const {
  for (const auto& host : options_.devHostNames) {
    if (!host.empty() && options_.pageUrl.find(host) != std::string::npos) return true;
  }
  return false;
}

void ApiClient::recomputePublicApi() { usePublicApi_ = forcePublicApi_ || (!accessToken_ && !apiToken_); }

void ApiClient::setAccessToken(std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  accessToken_ = std::move(token);
  recomputePublicApi();
  if (accessToken_ && options_.wsAutoConnect) websocketConnect(true);
}

void ApiClient::setApiToken(std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  apiToken_ = std::move(token);
  recomputePublicApi();
}

void ApiClient::setForcePublicApi(bool flag) {
  forcePublicApi_ = flag;
  recomputePublicApi();
}

bool ApiClient::isFeatureEnabled(const std::string& name) const {
  if (!cachedMe_ || !cachedMe_->is_object()) return false;
  auto it = cachedMe_->find("features");
  if (it == cachedMe_->end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& f) { return f.is_string() && f == name; });
}

void ApiClient::setApiBaseUrl(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  apiUrl_ = u;
  http_ = std::make_shared<HttpClient>(executor_);
  folderListings_.clear();
  folderAcls_.clear();
}

void ApiClient::setWsBaseUrl(const std::string& url) {
  wsUrl_ = url;
  if (options_.wsAutoConnect && accessToken_) websocketConnect(true);
}

std::string ApiClient::deriveOperationName(const std::string& method, const std::string& path) {
  const std::string m = lowerMethod(method);
  std::string verb;
  if (m == "get") verb = "Fetching";
  else if (m == "post") verb = "Creating";
  else if (m == "put") verb = "Updating";
  else if (m == "delete") verb = "Deleting";
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (verb.empty() || parts.size() < 3) return m + " " + path;
  std::string resource = parts[2];
  std::string rest;
  for (std::size_t i = 3; i < parts.size(); ++i) rest += (i > 3 ? "/" : "") + parts[i];
  return verb + " " + resource + " data " + (rest.empty() ? "" : " [" + rest + "]");
}

namespace {
struct ExecCall {
  std::string method, path;
  RequestBody body;
  ExecuteOptions options;
};
}  // namespace

// The public entry points are plain functions that move their arguments
// into shared state; the coroutine takes only pointers. GCC 12 mishandles
// class-type coroutine parameters that come from temporaries inside another
// coroutine's co_await (double destruction).
Task<ApiResult> ApiClient::execute(std::string method, std::string path, RequestBody body,
                                   const ExecuteOptions& options) {
  auto call = std::make_shared<ExecCall>();
  call->method = std::move(method);
  call->path = std::move(path);
  call->body = std::move(body);
  call->options = options;
  return executeImpl(this, call);
}

Task<ApiResult> ApiClient::execute(std::string method, std::string path) {
  return execute(std::move(method), std::move(path), RequestBody{}, ExecuteOptions::none());
}

Task<ApiResult> ApiClient::executeImpl(ApiClient* self, std::shared_ptr<void> state) {
  auto call = std::static_pointer_cast<ExecCall>(state);
  co_return co_await self->runExecute(call->method, call->path, call->body, call->options);
}

Task<ApiResult> ApiClient::runExecute(const std::string& method, const std::string& path, RequestBody& body,
                                      const ExecuteOptions& options) {
  HttpRequest req;
  req.method = upperMethod(method);
  req.url = apiUrl_ + path;

  if (auto* json = std::get_if<Json>(&body)) {
    req.body = json->dump();
    req.headers["Content-Type"] = "application/json";
  } else if (auto* form = std::get_if<FormData>(&body)) {
    auto [type, encoded] = encodeForm(*form);
    req.headers["Content-Type"] = type;
    req.body = std::move(encoded);
  } else if (auto* text = std::get_if<JsonText>(&body)) {
    req.body = std::move(text->text);  // run once per call; a big body is not worth a copy
    req.headers["Content-Type"] = "application/json";
  }
  if (!options.headers.empty()) {
    for (const auto& [k, v] : options.headers) req.headers[k] = v;
  }
  if (accessToken_) req.headers["x-access-token"] = *accessToken_;
  if (apiToken_) req.headers["x-api-token"] = *apiToken_;
  if (requestClientId_) req.headers["x-request-client"] = *requestClientId_;
  req.headers["Accept"] = "application/json, */*";

  std::unique_ptr<ProfilerHandle> measurement;
  if (profiler_) measurement = profiler_->start("ApiClient", lowerMethod(method) + " " + path);
  auto op = std::make_unique<LongRunning>(this, options.opName.empty() ? deriveOperationName(method, path)
                                                                         : options.opName);
  LongRunning* opRaw = op.get();
  auto progress = [this, opRaw, cb = options.progressCallback](const char* type, std::uint64_t loaded,
                                                               std::uint64_t total) {
    if (total == 0) return;  // unknown size: nothing to report
    int percent = percentOf(loaded, total);
    opRaw->op.percent = percent;
    events_.emitSync(ClientProgress{type, percent});
    if (cb) cb(percent, loaded, total);
  };
  HttpOptions httpOptions;
  httpOptions.cancel = options.controller;
  httpOptions.uploadProgress = [progress](std::uint64_t l, std::uint64_t t) { progress("upload", l, t); };
  httpOptions.downloadProgress = [progress](std::uint64_t l, std::uint64_t t) { progress("download", l, t); };

  HttpResponse res;
  std::exception_ptr transportError;
  auto alive = alive_;
  try {
    auto http = http_;
    res = co_await http->request(std::move(req), std::move(httpOptions));
  } catch (...) {
    transportError = std::current_exception();
  }
  if (!*alive) throw RuntimeException("ApiClient was destroyed while a request was under way");
  if (measurement) measurement->done();
  op.reset();
  events_.emitSync(ClientProgress{"done", 100});

  if (transportError) {
    std::string text = describeException(transportError);
    throw ApiError("", text.empty() ? "Network Error" : text);
  }

  const std::string contentType = res.header("content-type");
  const bool isJson = contentType.rfind("application/json", 0) == 0;
  if (res.status == 401) {
    events_.emitSync(ClientUnauthorized{});
    throw AccessDeniedException("Access denied. Please login again.");
  }
  if (res.status == 413) throw QuotaExceededException();

  std::optional<Json> doc;
  if (isJson) doc = parseJson(res.body);

  if (res.status < 200 || res.status >= 300) {
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string()) {
      throw ApiError("", (*doc)["error"].get<std::string>());
    }
    throw ApiError("", "Request failed with status code " + std::to_string(res.status));
  }

  ApiResult result;
  if (isJson) {
    if (!doc || !doc->is_object()) throw ApiError("", "API response is not valid JSON");
    if (jsonString(*doc, "result") == "success") {
      result.data = doc->value("data", Json());
      if (options.withNext) result.next = doc->value("next", Json());
      if (!options.emitOnSuccess.empty()) {
        if (options.withNext) {
          emitAnswerEvent(bus_, options.emitOnSuccess, Json{{"data", result.data}, {"next", *result.next}});
        } else {
          emitAnswerEvent(bus_, options.emitOnSuccess, result.data);
        }
      }
      co_return result;
    }
    if (doc->contains("redirect")) events_.emitSync(ClientRedirect{(*doc)["redirect"]});
    std::string error = jsonString(*doc, "error");
    throw ApiError("", error.empty() ? kUnknownJson : error);
  }
  BinaryResult bin;
  bin.blob = std::move(res.body);
  bin.hash = res.header("sha256-hash");
  bin.itemName = res.header("tessel-itemname");
  bin.itemType = res.header("tessel-itemtype");
  bin.mimeType = contentType;
  result.binary = std::move(bin);
  if (!options.emitOnSuccess.empty()) emitAnswerEvent(bus_, options.emitOnSuccess, std::nullopt);
  co_return result;
}

namespace {
Task<Json> dataOf(Task<ApiResult> request, std::shared_ptr<std::string> path) {
  ApiResult r = co_await std::move(request);
  if (r.binary) throw ApiError("", "Expected a JSON answer from " + *path);
  co_return std::move(r.data);
}
}  // namespace

Task<Json> ApiClient::call(std::string method, std::string path, RequestBody body, const ExecuteOptions& options) {
  auto p = std::make_shared<std::string>(path);
  return dataOf(execute(std::move(method), std::move(path), std::move(body), options), p);
}

Task<Json> ApiClient::call(std::string method, std::string path) {
  return call(std::move(method), std::move(path), RequestBody{}, ExecuteOptions::none());
}

namespace {

Task<BinaryResult> binaryOf(Task<ApiResult> request, std::shared_ptr<std::string> path) {
  ApiResult r = co_await std::move(request);
  if (!r.binary) throw ApiError("", "Expected a file answer from " + *path);
  co_return std::move(*r.binary);
}

Task<BinaryResult> binaryCall(ApiClient* client, std::string method, std::string path, const ExecuteOptions& given) {
  ExecuteOptions options = given;
  options.binary = true;
  auto p = std::make_shared<std::string>(path);
  return binaryOf(client->execute(std::move(method), std::move(path), RequestBody{}, options), p);
}

std::string withQuery(std::string path, const std::string& query) {
  return query.empty() ? path : path + "?" + query;
}

}  // namespace

// ---- account

Task<Json> ApiClient::login2FA(std::string account, std::string password, std::optional<std::string> client) {
  Json body = {{"account", account}, {"password", password}};
  if (client) body["client"] = *client;
  Json r = co_await call(std::string("post"), std::string("/api/auth/login2fa"), body);
  last2faCode_ = r;
  bus_.emitSync(LoginTwoFactorCode{r});
  co_return r;
}

Task<std::string> ApiClient::confirm2FA(std::string account, std::string code) {
  Json body = {{"account", account}, {"code", code}};
  Json r = co_await call(std::string("post"), std::string("/api/auth/confirm2fa"), body);
  if (!r.is_string()) throw ApiError("", "Sign-in did not answer an access token");
  co_return r.get<std::string>();
}

Task<Json> ApiClient::me(bool useCache) {
  if (useCache && cachedMe_) co_return *cachedMe_;
  Json r = co_await call(std::string("get"), std::string("/api/auth/me"));
  cachedMe_ = r;
  co_return r;
}

Task<Json> ApiClient::getHomeFolder() { return call("get", "/api/auth/homefolder"); }
Task<Json> ApiClient::registerAccount(Json record) { return call("post", "/api/auth/register", std::move(record)); }
Task<Json> ApiClient::confirmEmail(std::string token) { return call("get", "/api/auth/confirmemail" + seg(token)); }
Task<Json> ApiClient::confirmEmailChange(std::string token) {
  return call("get", "/api/auth/confirmchangedemail" + seg(token));
}
Task<Json> ApiClient::forgotPassword(std::string account, std::optional<std::string> client) {
  Json body = {{"account", account}};
  if (client) body["client"] = *client;
  return call("post", "/api/auth/forgotpassword", std::move(body));
}
Task<Json> ApiClient::setNewPassword(std::string token, std::string password) {
  return call("post", "/api/auth/setnewpassword", Json{{"token", token}, {"password", password}});
}
Task<Json> ApiClient::accountExists(Json record) { return call("post", "/api/auth/accountExists", std::move(record)); }
Task<Json> ApiClient::deleteMyAccount(std::string password) {
  return call("post", "/api/auth/deletemyaccount", Json{{"password", password}});
}
Task<Json> ApiClient::getCollabToken() { return call("get", "/api/auth/collabtoken"); }
Task<Json> ApiClient::checkCollabToken(std::string token) {
  return call("post", "/api/auth/collabtoken", Json{{"token", token}});
}
Task<Json> ApiClient::myClients() { return call("get", "/api/auth/myclients"); }
Task<Json> ApiClient::getUser(std::string id) { return call("get", "/api/user" + seg(id)); }
Task<Json> ApiClient::getUsersList() { return call("get", "/api/user"); }

Task<ApiResult> ApiClient::queryUser(std::string searchQuery, std::optional<std::string> groupId,
                                     std::optional<std::string> cursor) {
  Json body = {{"searchQuery", searchQuery}};
  if (groupId) body["groupID"] = *groupId;
  if (cursor) body["cursor"] = *cursor;
  ExecuteOptions o;
  o.withNext = true;
  return execute("post", "/api/user/query", RequestBody(body), o);
}

Task<Json> ApiClient::getUserPublicInfo(std::string user, std::string client, int size) {
  return call("get", "/api/user/publicinfo" + seg(user) + seg(client) + seg(std::to_string(size)));
}
Task<Json> ApiClient::getAvatar(int size, std::string user) {
  return call("get", "/api/user/avatar" + seg(user) + seg(std::to_string(size)));
}
Task<Json> ApiClient::getGroupFolder(std::string id) { return call("get", "/api/group/folder" + seg(id)); }
Task<Json> ApiClient::getGroupPublicInfo(std::string group, std::string client, int size) {
  return call("get", "/api/group/publicinfo" + seg(group) + seg(client) + seg(std::to_string(size)));
}
Task<Json> ApiClient::getClient(std::string id) { return call("get", "/api/client" + seg(id)); }
Task<Json> ApiClient::postFeedback(std::string text) { return call("post", "/api/feedback", Json{{"text", text}}); }

namespace {

Task<void> fetchPublicInfo(ApiClient* client, Pending<Json> slot, bool group, std::string id, std::string clientId) {
  try {
    Json info;
    if (group) {
      info = co_await client->getGroupPublicInfo(id, clientId, 32);
    } else {
      info = co_await client->getUserPublicInfo(id, clientId, 32);
    }
    slot.resolve(std::move(info));
  } catch (...) {
    slot.reject(std::current_exception());
  }
}

}  // namespace

Task<Json> ApiClient::resolveUserOrGroupInfoForItem(Json item) {
  const Json unknown = {{"name", "?"}, {"initials", "?"}, {"avatar", nullptr}};
  std::string id;
  bool group = false;
  for (const char* key : {"quotaUser", "quotaGroup", "createdBy"}) {
    std::string v = jsonString(item, key);
    if (!v.empty()) {
      id = v;
      group = std::string(key) == "quotaGroup";
      break;
    }
  }
  if (id.empty()) co_return unknown;
  auto& cache = group ? groupInfoCache_ : userInfoCache_;
  auto it = cache.find(id);
  if (it == cache.end()) {
    Pending<Json> slot;
    it = cache.emplace(id, slot).first;
    q::spawn(executor_, fetchPublicInfo(this, slot, group, id, requestClientId_.value_or("undefined")));
  }
  Pending<Json> pending = it->second;
  try {
    co_return co_await pending.wait();
  } catch (const std::exception& e) {
    log::warn("Could not resolve the owner " + id + ": " + e.what());
  }
  co_return unknown;
}

Task<void> ApiClient::initCaches() {
  if (caches_.init) co_await caches_.init();
}

void ApiClient::clearCaches() {
  if (caches_.clear) caches_.clear();
}

Task<void> ApiClient::logout() {
  folderListings_.clear();
  folderAcls_.clear();
  if (logoutHook_) co_await logoutHook_();
  // A failed sign-out keeps the user signed in, with their record.
  cachedMe_.reset();
}

// ---- items

Task<Json> ApiClient::getItem(std::string id, bool returnClonedFrom, bool withThumbnails) {
  std::string q;
  if (returnClonedFrom) q += "returnClonedFrom=true";
  if (withThumbnails) q += std::string(q.empty() ? "" : "&") + "withThumbnails=true";
  return call("get", withQuery("/api/item" + seg(id), q));
}
Task<Json> ApiClient::getItemPublic(std::string id, bool returnClonedFrom) {
  return call("get", withQuery("/api/item/public" + seg(id), returnClonedFrom ? "returnClonedFrom=true" : ""));
}
Task<Json> ApiClient::getItemAggregated(std::string id, AggregateFlags flags) {
  return call("get", withQuery("/api/item/aggregate" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemPublicAggregated(std::string id, AggregateFlags flags) {
  return call("get", withQuery("/api/item/publicaggregate" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemAggregatedPOP(std::string id, AggregateFlags flags) {
  return usePublicApi_ ? getItemPublicAggregated(std::move(id), flags) : getItemAggregated(std::move(id), flags);
}
Task<Json> ApiClient::getItemAggregatedRecursive(std::string id, AggregateFlags flags) {
  flags.noLinks = false;
  return call("get", withQuery("/api/item/aggregaterecursive" + seg(id), flags.query()));
}
Task<Json> ApiClient::getItemPublicRecursive(std::string id, bool withFeatures) {
  return call("get", withQuery("/api/item/publicrecursive" + seg(id), withFeatures ? "withFeatures" : ""));
}
Task<Json> ApiClient::getItemHash(std::string id) { return call("get", "/api/item/hash" + seg(id)); }
Task<Json> ApiClient::getItemHistory(std::string id) { return call("get", "/api/item/history" + seg(id)); }
Task<Json> ApiClient::getItemAcl(std::string id) { return call("get", "/api/item/acl" + seg(id)); }
Task<Json> ApiClient::getItemsLinking(std::string id) { return call("get", "/api/item/linking" + seg(id)); }
Task<Json> ApiClient::requestSecureDownload(std::string id) {
  return call("get", "/api/item/requestsecuredownload" + seg(id));
}
Task<Json> ApiClient::setAttributes(std::string id, Json attributes) {
  return call("put", "/api/item/setAttributes", Json{{"id", id}, {"attributes", std::move(attributes)}});
}
Task<Json> ApiClient::clearThumbnail(std::string id) { return call("get", "/api/item/clearThumbnail" + seg(id)); }
Task<Json> ApiClient::resetThumbnail(std::string id) { return call("get", "/api/item/resetThumbnail" + seg(id)); }
Task<Json> ApiClient::setOmitLodGeneration(std::string id, bool flag) {
  return call("get", "/api/item/setOmitLodGeneration" + seg(id) + seg(flag ? "true" : "false"));
}
Task<Json> ApiClient::setOmitThumbnailGeneration(std::string id, bool flag) {
  return call("get", "/api/item/setOmitThumbnailGeneration" + seg(id) + seg(flag ? "true" : "false"));
}
Task<Json> ApiClient::setOmitPreviewGeneration(std::string id, bool flag) {
  return call("get", "/api/item/setOmitPreviewGeneration" + seg(id) + seg(flag ? "true" : "false"));
}

namespace {
Task<void> settleInto(Task<Json> request, Pending<void> done) {
  try {
    co_await std::move(request);
    done.resolve();
  } catch (...) {
    done.reject(std::current_exception());
  }
}

Task<void> previewRequests(ApiClient* self, std::string id, bool omit) {
  // The two requests go out together; the first failure is the answer.
  Pending<void> dropped, flagged;
  // Every preview of the item: the path names no query parameter.
  q::spawn(self->executor(), settleInto(self->dropPreviews(id), dropped));
  q::spawn(self->executor(), settleInto(self->setOmitPreviewGeneration(id, omit), flagged));
  std::vector<Pending<void>> both{dropped, flagged};
  co_await whenAll(self->executor(), both).wait();
}
}  // namespace

Task<Json> ApiClient::dropPreviews(std::string id) {
  if (attachmentDropHook_) attachmentDropHook_(id, "preview", std::nullopt, std::nullopt);
  return call("delete", "/api/item/attachment" + seg(id) + "/preview");
}
Task<void> ApiClient::clearPreview(std::string id) { return previewRequests(this, std::move(id), true); }
Task<void> ApiClient::resetPreview(std::string id) { return previewRequests(this, std::move(id), false); }
Task<Json> ApiClient::getItemsInFolderList(std::optional<std::string> folder, bool noCache) {
  std::string id = folder.value_or("0");
  if (!noCache && listingStore_.items) {
    if (auto kept = listingStore_.items(id)) co_return std::move(*kept);
  }
  std::string path = "/api/item/infolder" + seg(id);
  Task<Json> request = call("get", path);
  Json list = co_await std::move(request);
  if (listingStore_.putItems && list.is_array()) listingStore_.putItems(id, list);
  co_return list;
}
Task<Json> ApiClient::createItem(Json record) { return call("post", "/api/item", std::move(record)); }
Task<Json> ApiClient::updateItem(Json record) { return call("put", "/api/item", std::move(record)); }
Task<Json> ApiClient::updateItemText(std::string record) {
  return call("put", "/api/item", JsonText{std::move(record)});
}
Task<Json> ApiClient::renameItem(std::string id, std::string name) {
  return call("put", "/api/item", Json{{"_id", id}, {"name", name}});
}
Task<Json> ApiClient::deleteItem(Json idOrIds) { return call("delete", "/api/item", Json{{"id", idOrIds}}); }
Task<Json> ApiClient::copyItems(std::vector<std::string> ids, std::string destFolder, bool deepCopy, bool overwrite) {
  return call("post", "/api/item/copy",
              Json{{"sourceItemIds", ids}, {"destFolderId", destFolder}, {"deepCopy", deepCopy}, {"overwrite", overwrite}});
}
Task<Json> ApiClient::moveItems(Json record) { return call("post", "/api/item/move", std::move(record)); }
Task<Json> ApiClient::queryItemsList(Json query) { return call("post", "/api/item/query", std::move(query)); }
Task<Json> ApiClient::queryPublicItemsList(Json query) { return call("post", "/api/item/publicquery", std::move(query)); }
Task<Json> ApiClient::queryItemsListPOP(Json query) {
  return usePublicApi_ ? queryPublicItemsList(std::move(query)) : queryItemsList(std::move(query));
}
Task<BinaryResult> ApiClient::downloadItem(std::string id, const ExecuteOptions& given) {
  ExecuteOptions options = given;
  if (options.opName.empty()) options.opName = "Downloading item " + id;
  return binaryCall(this, "get", "/api/item/download" + seg(id), options);
}
Task<BinaryResult> ApiClient::publicDownloadItem(std::string id, const ExecuteOptions& options) {
  return binaryCall(this, "get", "/api/item/publicdownload" + seg(id), options);
}
std::string ApiClient::getDownloadUrl(const std::string& id) const { return apiUrl_ + "/api/item/download" + seg(id); }
std::string ApiClient::getPublicDownloadUrl(const std::string& id) const {
  return apiUrl_ + "/api/item/publicdownload" + seg(id);
}
Task<BinaryResult> ApiClient::getThumbnail(std::string id, int size) {
  return binaryCall(this, "get", "/api/item/thumbnail" + seg(id) + seg(std::to_string(size)), {});
}
Task<BinaryResult> ApiClient::getPublicThumbnail(std::string id, int size) {
  return binaryCall(this, "get", "/api/item/publicthumbnail" + seg(id) + seg(std::to_string(size)), {});
}
Task<Json> ApiClient::uploadThumbnail(std::string id, int size, FormData file, const ExecuteOptions& options) {
  return call("post", "/api/item/thumbnail" + seg(std::to_string(size)) + seg(id), std::move(file), options);
}
Task<Json> ApiClient::setVisibility(Json idOrIds, int visibility, bool recursive, bool inSubfolders) {
  return call("put", "/api/item/setvisibility",
              Json{{"id", idOrIds}, {"visibility", visibility}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::makeItemPublic(Json idOrIds, bool recursive, bool inSubfolders) {
  return call("put", "/api/item/makepublic", Json{{"id", idOrIds}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::makeItemPrivate(Json idOrIds, bool recursive, bool inSubfolders) {
  return call("put", "/api/item/makeprivate",
              Json{{"id", idOrIds}, {"recursive", recursive}, {"inSubfolders", inSubfolders}});
}
Task<Json> ApiClient::getItemClient(std::string id) { return call("get", "/api/item/getClient" + seg(id)); }
Task<Json> ApiClient::rewireItems(Json items) { return call("post", "/api/item/rewire", Json{{"items", items}}); }
Task<Json> ApiClient::resolveRelativeItem(std::string id, std::string path) {
  return call("post", "/api/item/resolve" + seg(id), Json{{"path", path}});
}
Task<Json> ApiClient::publicResolveRelativeItem(std::string id, std::string path) {
  return call("post", "/api/item/publicResolve" + seg(id), Json{{"path", path}});
}
Task<Json> ApiClient::uploadAndCreate(std::string folder, FormData file) {
  return uploadAndCreate(std::move(folder), std::move(file), Json::object(), ExecuteOptions::none());
}

Task<Json> ApiClient::uploadAndCreate(std::string folder, FormData file, Json query, const ExecuteOptions& options) {
  std::string q;
  if (query.is_object()) {
    for (auto it = query.begin(); it != query.end(); ++it) {
      std::string v = it->is_string() ? it->get<std::string>() : it->dump();
      q += (q.empty() ? "" : "&") + encodeSegment(it.key()) + "=" + encodeSegment(v);
    }
  }
  return call("post", withQuery("/api/item/uploadAndCreate" + seg(folder), q), std::move(file), options);
}
Task<Json> ApiClient::uploadItemFile(std::string itemId, FormData file, const ExecuteOptions& options) {
  return call("post", "/api/item/upload" + seg(itemId) + "?omitHandleDependencyChange=true&keepThumbnails=true",
              std::move(file), options);
}

namespace {
struct DownloadCall {
  std::string url;
  ExecuteOptions options;
};

// The native forms of the browser's "network changed" failure: the route
// or the interface went away under the request.
bool networkChanged(const std::string& text) {
  return text.find("net::ERR_NETWORK_CHANGED") != std::string::npos ||
         text.find("Network is unreachable") != std::string::npos || text.find("Network is down") != std::string::npos;
}
}  // namespace

std::string ApiClient::createObjectUrl(std::string bytes, std::string mimeType) {
  std::string url = "blob:quillora/" + ids::randomHex(24);
  BinaryResult r;
  r.blob = std::move(bytes);
  r.mimeType = std::move(mimeType);
  objectUrls_[url] = std::move(r);
  return url;
}

void ApiClient::revokeObjectUrl(const std::string& url) { objectUrls_.erase(url); }

Task<BinaryResult> ApiClient::downloadUrl(std::string url, const ExecuteOptions& options) {
  auto state = std::make_shared<DownloadCall>();
  state->url = std::move(url);
  state->options = options;
  return runDownload(this, state);
}

Task<BinaryResult> ApiClient::runDownload(ApiClient* self, std::shared_ptr<void> raw) {
  auto state = std::static_pointer_cast<DownloadCall>(raw);
  if (state->url.rfind("blob:", 0) == 0) {
    auto it = self->objectUrls_.find(state->url);
    if (it == self->objectUrls_.end()) throw RuntimeException("Unknown local address: " + state->url);
    co_return it->second;
  }
  auto progress = state->options.progressCallback;
  for (int attempt = 0;; ++attempt) {
    HttpRequest req;
    req.url = state->url;
    HttpOptions http;
    http.cancel = state->options.controller;
    if (progress) {
      http.downloadProgress = [progress](std::uint64_t loaded, std::uint64_t total) {
        if (total > 0) progress(percentOf(loaded, total), loaded, total);
      };
    }
    std::string failure;
    HttpResponse res;
    try {
      auto client = self->http_;
      res = co_await client->request(std::move(req), std::move(http));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) {
      if (res.status < 200 || res.status >= 300) {
        throw ApiError("", "Request failed with status code " + std::to_string(res.status));
      }
      BinaryResult out;
      out.blob = std::move(res.body);
      out.hash = res.header("sha256-hash");
      out.itemName = res.header("tessel-itemname");
      out.itemType = res.header("tessel-itemtype");
      out.mimeType = res.header("content-type");
      co_return out;
    }
    if (attempt >= 3 || !networkChanged(failure)) throw ApiError("", failure);
    log::warn("Download of " + state->url + " failed as the network changed; trying again");
  }
}

std::string ApiClient::attachmentPath(const std::string& id, const std::string& name,
                                      const std::optional<std::string>& queryParam, const std::optional<int>& index,
                                      bool isPublic) {
  std::string p = std::string("/api/item/") + (isPublic ? "public" : "") + "attachment" + seg(id) + seg(name) +
                  seg(queryParam.value_or("undefined"));
  if (index) p += seg(std::to_string(*index));
  return p;
}

Task<BinaryResult> ApiClient::downloadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                                 std::optional<int> index, bool isPublic, const ExecuteOptions& options) {
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, isPublic), options);
}
Task<BinaryResult> ApiClient::downloadPublicAttachment(std::string id, std::string name,
                                                       std::optional<std::string> queryParam, std::optional<int> index,
                                                       const ExecuteOptions& options) {
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, true), options);
}
Task<BinaryResult> ApiClient::downloadAttachmentPOP(std::string id, std::string name,
                                                    std::optional<std::string> queryParam, std::optional<int> index,
                                                    const ExecuteOptions& options) {
  return binaryCall(this, "get", attachmentPath(id, name, queryParam, index, usePublicApi_), options);
}
std::string ApiClient::getAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                                const std::optional<std::string>& queryParam,
                                                const std::optional<int>& index) const {
  return apiUrl_ + attachmentPath(id, name, queryParam, index, false);
}
std::string ApiClient::getPublicAttachmentDownloadUrl(const std::string& id, const std::string& name,
                                                      const std::optional<std::string>& queryParam,
                                                      const std::optional<int>& index) const {
  return apiUrl_ + attachmentPath(id, name, queryParam, index, true);
}
Task<Json> ApiClient::uploadAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                       std::optional<int> index, FormData file, const ExecuteOptions& options) {
  return call("post", attachmentPath(id, name, queryParam, index, false), std::move(file), options);
}
Task<Json> ApiClient::deleteAttachment(std::string id, std::string name, std::optional<std::string> queryParam,
                                       std::optional<int> index) {
  if (attachmentDropHook_) attachmentDropHook_(id, name, queryParam, index);
  return call("delete", attachmentPath(id, name, queryParam, index, false));
}

// ---- folders

Task<Json> ApiClient::getFolder(std::string id) { return call("get", "/api/folder" + seg(id)); }
Task<Json> ApiClient::getFullFolderTree(std::optional<std::string> id) {
  return call("get", "/api/folder/fulltree" + seg(id.value_or("0")));
}

Task<Json> ApiClient::getFoldersInFolderList(std::optional<std::string> idArg, const FolderListingOptions& given) {
  return foldersInFolder(idArg.value_or("0"), std::make_shared<FolderListingOptions>(given));
}

Task<Json> ApiClient::foldersInFolder(std::string id, std::shared_ptr<FolderListingOptions> optionsPtr) {
  const FolderListingOptions& options = *optionsPtr;
  const bool noOptions = !options.resolveNames && options.folderAsItemType.empty() && options.folderAsItemName.empty() &&
                         options.folderAsItemFlag.empty() && !options.withStats && !options.returnLatestPackage;
  const bool cacheable = options.resolveNames && options.folderAsItemType.empty();
  std::string query = options.query();
  auto cached = folderListings_.find(id);
  if (cacheable && id != "0" && cached == folderListings_.end() && listingStore_.folder) {
    // Kept from an earlier run: good for a conditional request only.
    if (auto kept = listingStore_.folder(id); kept && kept->is_object() && kept->contains("parent")) {
      kept->erase("cachedAt");
      cached = folderListings_.emplace(id, CachedListing{std::move(*kept), -1e300}).first;
    }
  }
  if (cacheable && id != "0" && cached != folderListings_.end()) {
    if (clock_.nowMs() - cached->second.cachedAt < 10000) co_return cached->second.listing;
    const Json& parent = cached->second.listing.value("parent", Json::object());
    std::string updatedAt = jsonString(parent, "updatedAt");
    if (!updatedAt.empty()) query += (query.empty() ? "" : "&") + std::string("lastUpdatedAt=") + encodeSegment(updatedAt);
  }
  Json listing = co_await call(std::string("get"), withQuery("/api/folder/infolder" + seg(id), query));
  cached = folderListings_.find(id);
  if (listing.is_object() && listing.value("notModified", false) && cached != folderListings_.end()) {
    cached->second.cachedAt = clock_.nowMs();
    co_return cached->second.listing;
  }
  if (noOptions || cacheable) {
    std::vector<std::string> ids;
    if (id != "0") ids.push_back(id);
    for (const auto& child : listing.value("children", Json::array())) {
      std::string cid = jsonString(child, "_id");
      if (!cid.empty()) ids.push_back(cid);
    }
    if (!ids.empty()) {
      try {
        Json acls = co_await getFolderAclList(ids);
        for (const auto& entry : acls.is_array() ? acls : Json::array()) {
          std::string fid = jsonString(entry, "id");
          if (!fid.empty()) folderAcls_[fid] = CachedListing{entry.value("acl", Json()), clock_.nowMs()};
        }
      } catch (const std::exception& e) {
        log::warn(std::string("Could not read folder access lists: ") + e.what());
      }
    }
    folderListings_[id] = CachedListing{listing, clock_.nowMs()};
    if (listingStore_.putFolder && id != "0") listingStore_.putFolder(id, listing);
  }
  co_return listing;
}

Task<Json> ApiClient::createFolder(Json record) {
  Json r = co_await call(std::string("post"), std::string("/api/folder"), record);
  folderListings_.erase(jsonString(record, "parent", "0"));
  co_return r;
}
Task<Json> ApiClient::updateFolder(Json record) { return call("put", "/api/folder", std::move(record)); }
Task<Json> ApiClient::renameFolder(std::string id, std::string name) {
  return call("put", "/api/folder", Json{{"_id", id}, {"name", name}});
}
Task<Json> ApiClient::deleteFolder(Json idOrIds) { return call("delete", "/api/folder", Json{{"id", idOrIds}}); }
Task<Json> ApiClient::moveFolders(Json record) { return call("post", "/api/folder/move", std::move(record)); }
Task<Json> ApiClient::getFolderPath(std::optional<std::string> folder) {
  if (!folder || folder->empty()) co_return Json{{"path", "/"}, {"elements", Json::array()}};
  co_return co_await call(std::string("get"), std::string("/api/folder/path") + seg(*folder));
}
Task<Json> ApiClient::getFolderAcl(std::string id) {
  if (auto it = folderAcls_.find(id); it != folderAcls_.end() && clock_.nowMs() - it->second.cachedAt < 10000) {
    co_return it->second.listing;
  }
  Json acl = co_await call(std::string("get"), std::string("/api/folder/acl") + seg(id));
  folderAcls_[id] = CachedListing{acl, clock_.nowMs()};
  co_return acl;
}
Task<Json> ApiClient::getFolderAclList(std::vector<std::string> ids) {
  return call("post", "/api/folder/aclquery", Json{{"ids", ids}});
}
Task<Json> ApiClient::updateFolderCache(std::vector<std::string> ids) {
  Json folders = Json::array();
  for (const auto& id : ids) {
    Json entry = {{"id", id}};
    if (auto it = folderListings_.find(id); it != folderListings_.end()) {
      std::string updatedAt = jsonString(it->second.listing.value("parent", Json::object()), "updatedAt");
      if (!updatedAt.empty()) entry["lastUpdatedAt"] = updatedAt;
    }
    folders.push_back(std::move(entry));
  }
  return call("post", "/api/folder/infolderquery", Json{{"folders", std::move(folders)}});
}
Task<Json> ApiClient::resolveFolderPath(std::string path) {
  auto first = path.find_first_not_of(" \t\r\n");
  auto last = path.find_last_not_of(" \t\r\n");
  std::string trimmed = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
  if (trimmed == "/") co_return Json(nullptr);
  Json body = {{"path", trimmed}};
  co_return co_await call(std::string("post"), std::string("/api/folder/resolve"), body);
}
Task<Json> ApiClient::getFolderClient(std::string id) { return call("get", "/api/folder/getClient" + seg(id)); }
Task<Json> ApiClient::getCategories() { return call("get", "/api/client/categories"); }
Task<Json> ApiClient::getLicenses() { return call("get", "/api/license"); }
Task<Json> ApiClient::getAttributeTemplates() { return call("get", "/api/attributetemplate"); }
Task<Json> ApiClient::createJob(Json record) {
  ExecuteOptions o;
  o.emitOnSuccess = JobCreated::name;
  return call("post", "/api/job", std::move(record), o);
}
Task<Json> ApiClient::getJobState(std::string id) { return call("get", "/api/job/state" + seg(id)); }
Task<Json> ApiClient::getDataTypes() { return call("get", "/api/datatype"); }
Task<Json> ApiClient::getItemTemplatesList() { return call("get", "/api/itemtemplate/list"); }

// ---- update websocket

double ApiClient::reconnectDelayMs(int failures) {
  if (failures <= 0) return 0;
  if (failures > 6) return 30000;
  return std::min(30000.0, 1000.0 * static_cast<double>(1 << (failures - 1)));
}

void ApiClient::forgetWsRetry() {
  if (wsRetryTimer_) clock_.clearTimeout(*wsRetryTimer_);
  if (wsSteadyTimer_) clock_.clearTimeout(*wsSteadyTimer_);
  wsRetryTimer_.reset();
  wsSteadyTimer_.reset();
}

void ApiClient::websocketConnect(bool force) {
  if (ws_) {
    if (!force) {
      log::warn("Websocket is already connected!");
      return;
    }
    websocketDisconnect();
  }
  // A connection made now replaces one that was waiting to be made.
  if (wsRetryTimer_) clock_.clearTimeout(*wsRetryTimer_);
  wsRetryTimer_.reset();
  auto ws = std::make_shared<WebsocketClient>(executor_, wsUrl_);
  std::weak_ptr<bool> alive = alive_;
  WebsocketClient* raw = ws.get();
  ws->onOpen = [this, alive] {
    if (!alive.expired()) onWsOpen();
  };
  ws->onMessage = [this, alive](const std::string& text) {
    if (!alive.expired()) onWsMessage(text);
  };
  ws->onError = [this, alive](const std::string& error) {
    if (alive.expired()) return;
    // Attempts to reconnect fail the same way again and again: reported
    // once per outage.
    if (wsOutage_) {
      log::debug("Websocket error " + error);
      return;
    }
    log::warn("Websocket error " + error);
    events_.emitSync(ClientWebsocketError{error});
  };
  ws->onClose = [this, alive, raw] {
    if (alive.expired()) return;
    if (ws_.get() == raw) ws_.reset();
    onWsClosed();
  };
  ws_ = ws;
  ws->start();
}

void ApiClient::websocketDisconnect() {
  if (!ws_) return;
  auto ws = std::move(ws_);
  ws_.reset();
  ws->close();
}

void ApiClient::websocketSend(const std::string& text) {
  if (!ws_) {
    log::warn("Websocket is not created");
    return;
  }
  if (ws_->state() != WebsocketClient::Open) {
    log::warn("Websocket is not in READY state. Currently in state " + std::to_string(ws_->state()));
    return;
  }
  ws_->send(text);
}

bool ApiClient::websocketOpen() const { return ws_ && ws_->state() == WebsocketClient::Open; }

void ApiClient::onWsOpen() {
  std::weak_ptr<bool> alive = alive_;
  if (wsSteadyTimer_) clock_.clearTimeout(*wsSteadyTimer_);
  wsSteadyTimer_ = clock_.setTimeout(kWsSteadyMs, [this, alive] {
    if (alive.expired()) return;
    wsSteadyTimer_.reset();
    wsFailures_ = 0;
    wsOutage_ = false;
  });
  events_.emitSync(ClientWebsocketOpen{});
  if (accessToken_) {
    Json auth = {{"type", "auth"},
                 {"subscriptions", {"item", "folder", "job", "user", "notification"}},
                 {"token", *accessToken_}};
    ws_->send(auth.dump());
  }
}

void ApiClient::onWsMessage(const std::string& text) {
  std::string error;
  auto msg = parseJson(text, &error);
  if (!msg || !msg->is_object()) {
    log::warn("Websocket error: " + (error.empty() ? std::string("not a message record") : error));
    return;
  }
  enum class Kind { ping, authenticated, change };
  static const NameTable<Kind> kinds{{"ping", Kind::ping},         {"authenticated", Kind::authenticated},
                                     {"Item", Kind::change},       {"Folder", Kind::change},
                                     {"Notification", Kind::change}, {"Job", Kind::change},
                                     {"User", Kind::change}};
  const Kind* kind = kinds.find(jsonString(*msg, "type"));
  if (!kind) {
    log::warn("Unknown websocket message: " + text);
    return;
  }
  switch (*kind) {
    case Kind::ping:
      wsLastPing_ = clock_.nowMs();
      if (ws_) ws_->send(Json{{"type", "ping"}}.dump());
      break;
    case Kind::authenticated: events_.emitSync(ClientWebsocketAuthenticated{}); break;
    case Kind::change: bus_.emitSync(ClientElementUpdate{std::move(*msg)}); break;
  }
}

void ApiClient::onWsClosed() {
  if (wsSteadyTimer_) clock_.clearTimeout(*wsSteadyTimer_);
  wsSteadyTimer_.reset();
  if (!wsOutage_) {
    wsOutage_ = true;
    events_.emitSync(ClientWebsocketClosed{});
  } else {
    log::debug("Websocket closed again; reconnection attempt " + std::to_string(wsFailures_));
  }
  if (!options_.wsAutoReconnect || wsRetryTimer_) return;
  double delay = reconnectDelayMs(wsFailures_++);
  if (delay <= 0) {
    websocketConnect(true);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  wsRetryTimer_ = clock_.setTimeout(delay, [this, alive] {
    if (alive.expired()) return;
    wsRetryTimer_.reset();
    websocketConnect(true);
  });
}

}  // namespace q
