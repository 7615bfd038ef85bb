/*
 * Sends API requests to the selected environment's API host and keeps a websocket open for live
 * change messages. The public wrappers build a path and a body and pass them to execute, which
 * moves its arguments into a shared ExecCall so that the runExecute coroutine only holds
 * references into it. runExecute adds the token headers and tracks a LongRunning record and
 * progress. It then turns the status, content type and JSON result field into data, a binary
 * result or a thrown error. The tokens, the cached me record, the folder caches, the HTTP client
 * and the socket are shared by all calls. On close, the socket reconnects after growing delays,
 * which reset only once it has stayed open for a while.
 */
#include "platform/api_client.hpp"

#include <set>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/uri.hpp"
#include "platform/api_client_detail.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_client.hpp"

namespace q {

namespace {

// Thrown when a JSON answer is an object whose result is not "success" and which has no error text
// of its own.
const char* kUnknownJson = "API response seems to be json but does not contain result type!";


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
  // The random 24-hex-digit suffix makes it unlikely that the boundary appears inside the file
  // bytes or the field values.
  std::string boundary = "----QuilloraForm" + ids::randomHex(24);
  std::string body;
  // Plain fields come first, each as its own part, and the file part always comes last.
  for (const auto& [name, value] : form.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  std::string safeName;
  // Quote, CR, LF and backslash become '_' so the name cannot end the quoted header early or start
  // a new header line: a"b.txt is sent as a_b.txt.
  for (char c : form.fileName) safeName += (c == '"' || c == '\r' || c == '\n' || c == '\\') ? '_' : c;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + safeName +
          "\"\r\nContent-Type: " + form.mimeType + "\r\n\r\n";
  body += form.bytes;
  body += "\r\n--" + boundary + "--\r\n";
  // Returns the Content-Type header value, which carries the boundary, together with the body.
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace

namespace detail {

std::string encodeSegment(const std::string& s) { return encodeUriComponent(s); }

std::string seg(const std::string& s) { return "/" + encodeSegment(s); }

int percentOf(std::uint64_t loaded, std::uint64_t total) {
  // Rounds to the nearest whole percent and caps the result at 100: 512 of 2048 gives 25, and 3000
  // of 2048 gives 100. The caller must not pass a total of zero.
  return static_cast<int>(std::min<double>(100.0, std::round(100.0 * static_cast<double>(loaded) / total)));
}

}  // namespace detail

const ExecuteOptions& ExecuteOptions::none() {
  // A single default built on first use, so callers of the short overloads can pass a reference
  // that outlives the call.
  static const ExecuteOptions n;
  return n;
}

const FolderListingOptions& FolderListingOptions::none() {
  static const FolderListingOptions n;
  return n;
}

std::string AggregateFlags::query() const {
  // The set flags are joined with "&" in this fixed order. With withFieldInstances and noLinks set
  // the result is "withFieldInstances&noLinks", and with no flag set it is empty.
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
  // The string options are percent-encoded because they are user-chosen values placed into a query
  // string. The boolean ones are fixed words.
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

  // Registers itself by address in the client's set, so the record must stay where it is built;
  // runExecute keeps it in a unique_ptr. The shared 100 ms ticker is armed only if none is
  // running.
  LongRunning(ApiClient* c, std::string name) : client(c), start(c->clock_.nowMs()) {
    op.id = ids::newId();
    op.name = std::move(name);
    c->longRunning_.insert(this);
    if (!c->ticker_) c->ticker_ = c->clock_.setInterval(100, [c] { c->tickLongRunning(); });
  }
  ~LongRunning() { finish(); }
  void tick() {
    // Emits a report on every tick once more than 1000 ms have passed since construction. Earlier
    // ticks emit nothing.
    if (client->clock_.nowMs() - start > 1000) {
      reported = true;
      client->events_.emitSync(ClientLongRunningOp{op.id, op.name, op.percent});
    }
  }
  void finish() {
    // A null client means either that finish already ran or that the client's destructor detached
    // this record, so repeated or late calls do nothing.
    if (!client) return;
    client->longRunning_.erase(this);
    // The finished event is sent only when the run lasted past the same 1000 ms threshold, so
    // short requests produce no events at all.
    if (client->clock_.nowMs() - start > 1000) client->events_.emitSync(ClientLongRunningOpFinished{op.id});
    client = nullptr;
  }
};

void ApiClient::tickLongRunning() {
  // The first tick that finds no request in flight stops the interval. The next LongRunning to be
  // built arms a new one.
  if (longRunning_.empty()) {
    clock_.clearInterval(*ticker_);
    ticker_.reset();
    return;
  }
  // A listener may finish a request: walk a copy.
  for (LongRunning* op : std::vector<LongRunning*>(longRunning_.begin(), longRunning_.end())) {
    // The membership check skips records that an earlier listener in the same walk has already
    // finished and erased.
    if (longRunning_.count(op)) op->tick();
  }
}

ApiClient::ApiClient(Executor executor, Clock& clock, EventBus& bus, ApiClientOptions options)
    : executor_(executor), clock_(clock), bus_(bus), events_(executor), options_(options) {
  // The tokens are copied out of the options first, because recomputePublicApi and
  // switchEnvironment read these members rather than the options.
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
    // The callbacks are cleared before close so that the closing socket cannot call back into a
    // client that is being destroyed.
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
  // A local environment without a configured API host falls back to the default localhost ports.
  // Production and development use whatever was configured, which may be empty.
  if (local.apiHost.empty()) local = {"localhost:8081", "localhost:8090", "localhost:8200"};
  return {
      {"prod", "Production", true, hosts("prod")},
      {"dev", "Development", true, hosts("dev")},
      {"local", "Local", false, local},
  };
}

std::string ApiClient::detectEnvironment() const {
  const std::string& url = options_.pageUrl;
  // A page URL that contains "localhost" anywhere is treated as local before the dev host names
  // are checked.
  if (url.find("localhost") != std::string::npos) return "local";
  for (const auto& host : options_.devHostNames) {
    // Empty entries are skipped because find("") matches at position 0, so an empty name would
    // mark every URL as dev.
    if (!host.empty() && url.find(host) != std::string::npos) return "dev";
  }
  return "prod";
}

Environment ApiClient::getEnvironmentById(const std::string& id) const {
  // "auto" picks the environment from the page URL. Any other id must match one of the three fixed
  // ids, or the method throws.
  std::string resolved = id == "auto" ? detectEnvironment() : id;
  for (const auto& env : getEnvironments()) {
    if (env.id == resolved) return env;
  }
  throw InvalidArgumentException("Unknown environment: " + id);
}

void ApiClient::switchEnvironment(const std::string& id) {
  // This throws before any state changes, so an unknown id leaves the current environment, URLs
  // and socket as they were.
  env_ = getEnvironmentById(id);
  log::info("ApiClient switched to env: " + env_.name);
  deriveUrls();
  // A new HttpClient gives the new host a fresh transport. Requests already in flight keep their
  // own shared_ptr to the old one.
  http_ = std::make_shared<HttpClient>(executor_);
  // The old socket is forgotten, not closed.
  if (ws_) {
    ws_->onClose = nullptr;
    ws_->onOpen = nullptr;
    ws_->onMessage = nullptr;
    ws_->onError = nullptr;
  }
  ws_.reset();
  // The retry timers, failure count and outage flag are reset so the new environment starts with
  // no backoff. Folder listings and ACLs that belong to the old host are dropped.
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
  // The socket uses the same host as the API, with the fixed path /api/ws and ws or wss to match
  // the SSL setting.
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

// The public API is used when it is forced or when neither token is set. Setting either token
// switches to the authenticated API unless it is forced.
void ApiClient::recomputePublicApi() { usePublicApi_ = forcePublicApi_ || (!accessToken_ && !apiToken_); }

void ApiClient::setAccessToken(std::optional<std::string> token) {
  // An empty string counts as no token at all, so it is never sent as a header.
  if (token && token->empty()) token.reset();
  accessToken_ = std::move(token);
  recomputePublicApi();
  // A forced reconnect makes the new socket send an auth message with the new token when it opens.
  // Clearing the token does not close the socket.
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
  // This depends on me having been called first, because it reads only the cached record and
  // returns false until one exists.
  if (!cachedMe_ || !cachedMe_->is_object()) return false;
  auto it = cachedMe_->find("features");
  if (it == cachedMe_->end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& f) { return f.is_string() && f == name; });
}

void ApiClient::setApiBaseUrl(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  apiUrl_ = u;
  // The base URL changes without a change of environment, so the HTTP client and the folder caches
  // are replaced here as switchEnvironment does.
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
  // The path is split on every "/", so a leading slash gives an empty first part:
  // "/api/user/query" becomes "", "api", "user", "query".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Unknown methods such as patch, and paths with fewer than three parts such as "/api", fall back
  // to the lower-case method followed by the raw path.
  if (verb.empty() || parts.size() < 3) return m + " " + path;
  std::string resource = parts[2];
  std::string rest;
  // For get "/api/user/query" the resource is "user" and the rest is "query", so the name reads
  // "Fetching user data" with "[query]" after it.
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
  // The options are copied into the shared state, so the caller's options object need not outlive
  // the request.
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
  // call stays alive for the whole co_await, which keeps the references passed into runExecute
  // valid until it finishes.
  co_return co_await self->runExecute(call->method, call->path, call->body, call->options);
}

Task<ApiResult> ApiClient::runExecute(const std::string& method, const std::string& path, RequestBody& body,
                                      const ExecuteOptions& options) {
  HttpRequest req;
  req.method = upperMethod(method);
  req.url = apiUrl_ + path;

  // The body kind sets the Content-Type header. An empty RequestBody sends no body and no
  // Content-Type.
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
    // Caller headers are applied before the token and Accept headers, so those are always written
    // last and replace any caller value with the same name.
    for (const auto& [k, v] : options.headers) req.headers[k] = v;
  }
  if (accessToken_) req.headers["x-access-token"] = *accessToken_;
  if (apiToken_) req.headers["x-api-token"] = *apiToken_;
  if (requestClientId_) req.headers["x-request-client"] = *requestClientId_;
  req.headers["Accept"] = "application/json, */*";

  std::unique_ptr<ProfilerHandle> measurement;
  if (profiler_) measurement = profiler_->start("ApiClient", lowerMethod(method) + " " + path);
  // The record lives until op.reset below. The progress lambda reaches it through opRaw and
  // updates the percent that tick reports.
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
  // This is a shared_ptr copy, so the flag outlives the client and can be read after the await
  // even if the client was destroyed meanwhile.
  auto alive = alive_;
  try {
    auto http = http_;
    res = co_await http->request(std::move(req), std::move(httpOptions));
  } catch (...) {
    // A transport failure is kept and rethrown only after the profiler, long-running and
    // done-progress bookkeeping below has run.
    transportError = std::current_exception();
  }
  // The bookkeeping below uses client members, so it must not run once the destructor has cleared
  // the flag.
  if (!*alive) throw RuntimeException("ApiClient was destroyed while a request was under way");
  if (measurement) measurement->done();
  op.reset();
  events_.emitSync(ClientProgress{"done", 100});

  if (transportError) {
    std::string text = describeException(transportError);
    throw ApiError("", text.empty() ? "Network Error" : text);
  }

  const std::string contentType = res.header("content-type");
  // This is a prefix test, so "application/json; charset=utf-8" also counts as JSON.
  const bool isJson = contentType.rfind("application/json", 0) == 0;
  // 401 and 413 are handled before the body is read, so any error text in those answers is
  // ignored.
  if (res.status == 401) {
    events_.emitSync(ClientUnauthorized{});
    throw AccessDeniedException("Access denied. Please login again.");
  }
  if (res.status == 413) throw QuotaExceededException();

  std::optional<Json> doc;
  if (isJson) doc = parseJson(res.body);

  if (res.status < 200 || res.status >= 300) {
    // A non-2xx answer uses the server's error string when the JSON carries one. Otherwise the
    // message names the status, for example "Request failed with status code 500".
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string()) {
      throw ApiError("", (*doc)["error"].get<std::string>());
    }
    throw ApiError("", "Request failed with status code " + std::to_string(res.status));
  }

  ApiResult result;
  if (isJson) {
    if (!doc || !doc->is_object()) throw ApiError("", "API response is not valid JSON");
    if (jsonString(*doc, "result") == "success") {
      // A missing data field gives null. next is read only when the caller asked for it, which is
      // why the emit below reads it only under the same flag.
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
    // A failed JSON answer may carry a redirect. The redirect event is emitted before the error is
    // thrown.
    if (doc->contains("redirect")) events_.emitSync(ClientRedirect{(*doc)["redirect"]});
    std::string error = jsonString(*doc, "error");
    throw ApiError("", error.empty() ? kUnknownJson : error);
  }
  // Any 2xx answer that is not JSON is taken as a file. The hash and item headers are empty when
  // the server does not send them.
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
  // path is only needed for this message. It is shared so the coroutine owns its own copy.
  if (r.binary) throw ApiError("", "Expected a JSON answer from " + *path);
  co_return std::move(r.data);
}
}  // namespace

Task<Json> ApiClient::call(std::string method, std::string path, RequestBody body, const ExecuteOptions& options) {
  // The path is copied before it is moved into execute, so the error message can still name it.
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

}  // namespace

namespace detail {

Task<BinaryResult> binaryCall(ApiClient* client, std::string method, std::string path, const ExecuteOptions& given) {
  ExecuteOptions options = given;
  // The caller's options are copied so that setting the binary flag does not change them.
  options.binary = true;
  auto p = std::make_shared<std::string>(path);
  return binaryOf(client->execute(std::move(method), std::move(path), RequestBody{}, options), p);
}

std::string withQuery(std::string path, const std::string& query) {
  // An empty query leaves the path unchanged. Otherwise ("/api/x", "resolve") gives
  // "/api/x?resolve".
  return query.empty() ? path : path + "?" + query;
}

}  // namespace detail

// ---- account

Task<Json> ApiClient::login2FA(std::string account, std::string password, std::optional<std::string> client) {
  Json body = {{"account", account}, {"password", password}};
  if (client) body["client"] = *client;
  Json r = co_await call(std::string("post"), std::string("/api/auth/login2fa"), body);
  // The answer is kept on the client and is also announced on the shared bus for listeners outside
  // this client.
  last2faCode_ = r;
  bus_.emitSync(LoginTwoFactorCode{r});
  co_return r;
}

Task<std::string> ApiClient::confirm2FA(std::string account, std::string code) {
  Json body = {{"account", account}, {"code", code}};
  Json r = co_await call(std::string("post"), std::string("/api/auth/confirm2fa"), body);
  // A successful confirmation must answer with the access token as a JSON string. Anything else
  // counts as a failed sign-in.
  if (!r.is_string()) throw ApiError("", "Sign-in did not answer an access token");
  co_return r.get<std::string>();
}

Task<Json> ApiClient::me(bool useCache) {
  // With useCache set, a cached record is returned without a request. Otherwise the answer
  // replaces the cache that isFeatureEnabled reads.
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
  // withNext keeps the server's next cursor. That is why this method returns the whole ApiResult
  // rather than only its data.
  o.withNext = true;
  return execute("post", "/api/user/query", RequestBody(body), o);
}

Task<Json> ApiClient::getUserPublicInfo(std::string user, std::string client, int size) {
  // Each value is percent-encoded as its own path segment, and the size is written in decimal: 32
  // becomes "/32".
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
    // The shared slot is resolved or rejected exactly once, so every caller waiting on this id
    // sees the same outcome.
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
  // The first non-empty key in this order decides both the id and whether it names a group. An
  // item with only createdBy resolves to a user.
  for (const char* key : {"quotaUser", "quotaGroup", "createdBy"}) {
    std::string v = jsonString(item, key);
    if (!v.empty()) {
      id = v;
      group = std::string(key) == "quotaGroup";
      break;
    }
  }
  // Items with no owner field get the "?" placeholder without any request.
  if (id.empty()) co_return unknown;
  auto& cache = group ? groupInfoCache_ : userInfoCache_;
  auto it = cache.find(id);
  if (it == cache.end()) {
    Pending<Json> slot;
    // The slot is cached before the fetch starts, so concurrent calls for the same id share one
    // request instead of starting duplicates.
    it = cache.emplace(id, slot).first;
    // A client without a request client id sends the literal segment "undefined".
    q::spawn(executor_, fetchPublicInfo(this, slot, group, id, requestClientId_.value_or("undefined")));
  }
  Pending<Json> pending = it->second;
  try {
    co_return co_await pending.wait();
  } catch (const std::exception& e) {
    log::warn("Could not resolve the owner " + id + ": " + e.what());
  }
  // A failed fetch is logged and answered with the placeholder. This method does not remove the
  // rejected slot, so later calls for the same id get the same failure without a new request.
  co_return unknown;
}

Task<void> ApiClient::initCaches() {
  // Both cache hooks are optional, and an unset hook makes the call a no-op.
  if (caches_.init) co_await caches_.init();
}

void ApiClient::clearCaches() {
  if (caches_.clear) caches_.clear();
}

Task<void> ApiClient::logout() {
  // Folder data is dropped before the hook runs. The cached me record is reset only after the hook
  // returns, so an exception from the hook skips that step.
  folderListings_.clear();
  folderAcls_.clear();
  if (logoutHook_) co_await logoutHook_();
  // A failed sign-out keeps the user signed in, with their record.
  cachedMe_.reset();
}

// ---- update websocket

double ApiClient::reconnectDelayMs(int failures) {
  if (failures <= 0) return 0;
  // Past six failures the delay is fixed at the cap, which also keeps the shift below from
  // growing.
  if (failures > 6) return 30000;
  // The delay doubles from 1000 ms: one failure gives 1000, three give 4000, five give 16000, and
  // six give 32000, which is capped to 30000.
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
    // With force set, the current socket is dropped and a new one is made. Without it, the
    // existing socket is kept.
    websocketDisconnect();
  }
  // A connection made now replaces one that was waiting to be made.
  if (wsRetryTimer_) clock_.clearTimeout(*wsRetryTimer_);
  wsRetryTimer_.reset();
  auto ws = std::make_shared<WebsocketClient>(executor_, wsUrl_);
  std::weak_ptr<bool> alive = alive_;
  WebsocketClient* raw = ws.get();
  ws->onOpen = [this, alive] {
    // Every callback checks the weak flag, because the socket can call back after the client is
    // gone.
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
    // The socket is cleared only if it is still the current one, so the late close of a replaced
    // socket cannot drop its successor.
    if (ws_.get() == raw) ws_.reset();
    onWsClosed();
  };
  ws_ = ws;
  ws->start();
}

void ApiClient::websocketDisconnect() {
  if (!ws_) return;
  // The member is emptied before close, so a close callback fired during close already finds no
  // current socket.
  auto ws = std::move(ws_);
  ws_.reset();
  ws->close();
}

void ApiClient::websocketSend(const std::string& text) {
  // Messages are not queued: without an open socket they are dropped with a warning.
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
  // Failures and the outage are cleared only after the socket has stayed open for kWsSteadyMs. A
  // socket that opens and drops quickly keeps raising the backoff.
  wsSteadyTimer_ = clock_.setTimeout(kWsSteadyMs, [this, alive] {
    if (alive.expired()) return;
    wsSteadyTimer_.reset();
    wsFailures_ = 0;
    wsOutage_ = false;
  });
  events_.emitSync(ClientWebsocketOpen{});
  if (accessToken_) {
    // With a token set, every open authenticates and subscribes to these change kinds. Without
    // one, the socket stays unauthenticated.
    Json auth = {{"type", "auth"},
                 {"subscriptions", {"item", "folder", "job", "user", "notification"}},
                 {"token", *accessToken_}};
    ws_->send(auth.dump());
  }
}

void ApiClient::onWsMessage(const std::string& text) {
  std::string error;
  auto msg = parseJson(text, &error);
  // Unparseable text, or JSON that is not an object, is logged and ignored, so a bad frame never
  // reaches listeners.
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
      // A server ping is answered with a ping and its time is recorded.
      if (ws_) ws_->send(Json{{"type", "ping"}}.dump());
      break;
    case Kind::authenticated: events_.emitSync(ClientWebsocketAuthenticated{}); break;
    // Change messages are forwarded whole on the shared bus rather than on the client's own event
    // emitter.
    case Kind::change: bus_.emitSync(ClientElementUpdate{std::move(*msg)}); break;
  }
}

void ApiClient::onWsClosed() {
  if (wsSteadyTimer_) clock_.clearTimeout(*wsSteadyTimer_);
  wsSteadyTimer_.reset();
  // Only the first close of an outage is announced. Later closes during reconnect attempts are
  // only logged at debug level.
  if (!wsOutage_) {
    wsOutage_ = true;
    events_.emitSync(ClientWebsocketClosed{});
  } else {
    log::debug("Websocket closed again; reconnection attempt " + std::to_string(wsFailures_));
  }
  // At most one retry is pending at a time, so a close that arrives while one waits schedules
  // nothing new.
  if (!options_.wsAutoReconnect || wsRetryTimer_) return;
  // The count is read before it is increased, so the first close reconnects at once (delay 0), the
  // second waits 1000 ms, and so on.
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
