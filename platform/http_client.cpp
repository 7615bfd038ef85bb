/*
 * Turns an HttpRequest into one HTTP/1.1 exchange over a pooled or a fresh connection. request
 * moves the request and options into a shared RequestState and starts the doRequest coroutine with
 * the shared Impl; doRequest checks URL, method and headers, builds the Beast request and calls
 * runOnce. runOnce takes an idle connection for the scheme-host-port key or connects anew, sends,
 * receives, and returns the connection to the pool only on keep-alive without cancellation.
 * Failures surface as HttpError, and a request is retried once only when a reused connection
 * failed before a byte left.
 */
#include "platform/http_client.hpp"

#include <algorithm>

#include "core/buffer_pool.hpp"
#include "platform/http_connection.hpp"

namespace q {

using detail::BeastRequest;
using detail::Connection;
namespace http = boost::beast::http;

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  ParsedUrl p;
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  p.scheme = url.substr(0, sep);
  // Only the scheme is lowercased; the host keeps its case.
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "ws" && p.scheme != "wss") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // A query right after the authority needs the leading slash a request target must have.
  if (!p.target.empty() && p.target[0] == '?') p.target = "/" + p.target;
  if (auto hash = p.target.find('#'); hash != std::string::npos) p.target.resize(hash);
  if (p.target.empty()) p.target = "/";
  if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials in URLs
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      p.port = authority.substr(close + 2);
    }
  } else {
    // The last colon splits host from port: "h:8080" gives h and 8080, and "h:" gives an empty
    // port that gets the default below.
    auto colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  if (p.port.empty()) p.port = (p.scheme == "https" || p.scheme == "wss") ? "443" : "80";
  if (!std::all_of(p.port.begin(), p.port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  for (char c : p.target) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;  // no header injection
  }
  return p;
}

namespace {

// *unsent tells, after a failure, that the request provably never reached
// the server: the first write on a plain connection failed, and a failed
// send(2) writes nothing. (Through TLS a failed write may have sent part of
// a record, so it never counts as unsent.)
Task<HttpResponse> runOnce(HttpClient::Impl* impl, const ParsedUrl* url, const std::string* keyp,
                           http::request<http::string_body>* req, const HttpOptions* opts, bool* reused,
                           bool* unsent) {
  const std::string& key = *keyp;
  const auto timeout = std::chrono::milliseconds(opts->timeoutMs);
  // *reused comes in as "try the pool" and leaves telling whether a pooled connection was taken;
  // doRequest passes false on the retry to force a fresh connect.
  std::unique_ptr<Connection> conn = *reused ? impl->takeIdle(key) : nullptr;
  *reused = conn != nullptr;
  if (!conn) conn = co_await detail::connect(impl, url, keyp, timeout);
  // This deadline covers the exchange until send and receive renew it on each piece of progress.
  conn->lowest().expires_after(timeout);
  Connection* raw = conn.get();
  // Cancelling closes the socket, so the pending Beast operation fails and this coroutine ends by
  // exception. The handler is removed on both paths while conn still exists.
  int cancelId = opts->cancel.onCancel([raw] { raw->close(); });
  bool keepAlive = false;
  std::uint64_t sent = 0;
  HttpResponse res;
  try {
    if (conn->tls) {
      co_await detail::sendTls(*conn, *req, *opts, &sent);
      res = co_await detail::receiveTls(*conn, *opts, &keepAlive);
    } else {
      co_await detail::sendPlain(*conn, *req, *opts, &sent);
      res = co_await detail::receivePlain(*conn, *opts, &keepAlive);
    }
  } catch (...) {
    opts->cancel.remove(cancelId);
    *unsent = sent == 0 && !conn->tls;
    throw;
  }
  opts->cancel.remove(cancelId);
  // Otherwise conn is destroyed here. Lifting the deadline lets a returned connection wait in the
  // pool without expiring.
  if (keepAlive && !opts->cancel.cancelled()) {
    conn->lowest().expires_never();
    impl->giveBack(std::move(conn));
  }
  co_return res;
}

}  // namespace

// doRequest takes its own shared_ptr to Impl, so the pool outlives the client while a request
// runs.
HttpClient::HttpClient(Executor executor) : impl_(std::make_shared<Impl>(executor)) {}
HttpClient::~HttpClient() { closeIdle(); }

void HttpClient::closeIdle() {
  for (auto& [key, q] : impl_->idle) {
    for (auto& c : q) c->close();
  }
  impl_->idle.clear();
}

namespace {

// Owns request and options for the coroutine's whole life; runOnce works on raw pointers into it,
// valid because doRequest holds the shared_ptr.
struct RequestState {
  HttpRequest request;
  HttpOptions options;
};

Task<HttpResponse> doRequest(std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<RequestState> state) {
  HttpRequest& request = state->request;
  HttpOptions& options = state->options;
  auto url = parseUrl(request.url);
  // parseUrl also accepts ws and wss; they are refused here.
  if (!url || (url->scheme != "http" && url->scheme != "https")) throw HttpError("Invalid URL: " + request.url);
  if (options.cancel.cancelled()) throw HttpError("Request cancelled");
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) throw HttpError("Unknown HTTP method: " + request.method);

  http::request<http::string_body> req{verb, url->target, 11};
  const bool defaultPort = (url->scheme == "http" && url->port == "80") || (url->scheme == "https" && url->port == "443");
  std::string hostHeader = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  req.set(http::field::host, defaultPort ? hostHeader : hostHeader + ":" + url->port);
  req.set(http::field::user_agent, "QuilloraStudio/26.5.5");
  req.keep_alive(true);
  for (const auto& [name, value] : request.headers) {
    // Name and value are checked together, so CR or LF in either rejects the header before it
    // could start a new header line.
    for (char c : name + value) {
      if (c == '\r' || c == '\n') throw HttpError("Invalid header " + name);
    }
    req.set(name, value);
  }
  req.body() = std::move(request.body);
  req.prepare_payload();
  // A large body's pages are kept for the next one.
  struct RecycleBody {
    http::request<http::string_body>& req;
    // Runs on every exit of the coroutine, including throws and the co_return paths.
    ~RecycleBody() { recycleLargeBuffer(std::move(req.body())); }
  };
  RecycleBody recycle{req};

  // The scheme is part of the key, so http and https to the same host and port never share a
  // pooled connection.
  const std::string key = url->scheme + "://" + url->host + ":" + url->port;
  // A request goes out at most once. The one exception: the server closed a
  // pooled connection between the look in takeIdle and the first write, and
  // that write failed with nothing sent; then a fresh connection gets it.
  bool reused = true;
  bool unsent = false;
  std::exception_ptr failure;
  try {
    co_return co_await runOnce(impl.get(), &*url, &key, &req, &options, &reused, &unsent);
  } catch (...) {
    failure = std::current_exception();
  }
  // Once cancelled, any failure reports as cancellation.
  if (options.cancel.cancelled()) throw HttpError("Request cancelled");
  // reused becomes false, so the second attempt always connects anew and cannot itself be retried.
  if (reused && unsent) {
    reused = false;
    try {
      co_return co_await runOnce(impl.get(), &*url, &key, &req, &options, &reused, &unsent);
    } catch (...) {
      failure = std::current_exception();
    }
    if (options.cancel.cancelled()) throw HttpError("Request cancelled");
  }
  // HttpError passes unchanged; other std::exception types, such as Boost system errors, become
  // HttpError with their text.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(e.what());
  }
}

}  // namespace

Task<HttpResponse> HttpClient::request(HttpRequest request, HttpOptions options) {
  auto state = std::make_shared<RequestState>(RequestState{std::move(request), std::move(options)});
  return doRequest(impl_, state);
}

}  // namespace q
