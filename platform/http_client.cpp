#include "platform/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include "core/asio.hpp"
#include "core/buffer_pool.hpp"

namespace q {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  ParsedUrl p;
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  p.scheme = url.substr(0, sep);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "ws" && p.scheme != "wss") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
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

struct Connection {
  std::string key;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void close() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

}  // namespace

struct HttpClient::Impl {
  Executor executor;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
  static constexpr std::size_t kMaxIdlePerHost = 8;

  explicit Impl(Executor ex) : executor(ex) {
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
  }

  // An idle connection is only still usable when the server has neither
  // closed it nor sent anything on it. Looking before writing is what lets
  // a pooled connection be used without ever sending a request twice.
  static bool stillIdle(Connection& c) {
    auto& socket = c.lowest().socket();
    if (!socket.is_open()) return false;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto c = std::move(it->second.front());
      it->second.pop_front();
      if (stillIdle(*c)) return c;
      c->close();
    }
    return nullptr;
  }

  void giveBack(std::unique_ptr<Connection> c) {
    auto& q = idle[c->key];
    if (q.size() >= kMaxIdlePerHost) return;
    q.push_back(std::move(c));
  }
};

namespace {

Task<std::unique_ptr<Connection>> connect(HttpClient::Impl* impl, const ParsedUrl* urlp, const std::string* keyp,
                                          std::chrono::milliseconds timeout) {
  const ParsedUrl& url = *urlp;
  const std::string& key = *keyp;
  auto c = std::make_unique<Connection>();
  c->key = key;
  tcp::resolver resolver(impl->executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  if (url.scheme == "https" || url.scheme == "wss") {
    c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(impl->executor, impl->tls);
    if (!SSL_set_tlsext_host_name(c->tls->native_handle(), url.host.c_str())) {
      throw HttpError("TLS: cannot set the server name " + url.host);
    }
    c->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    beast::get_lowest_layer(*c->tls).expires_after(timeout);
    co_await beast::get_lowest_layer(*c->tls).async_connect(endpoints, asio::use_awaitable);
    co_await c->tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  } else {
    c->plain = std::make_unique<beast::tcp_stream>(impl->executor);
    c->plain->expires_after(timeout);
    co_await c->plain->async_connect(endpoints, asio::use_awaitable);
  }
  co_return c;
}

template <class Stream>
Task<HttpResponse> exchange(Stream& stream, Connection& conn, http::request<http::string_body>& req,
                            const HttpOptions& opts, bool* keepAlive, std::uint64_t* sent) {
  // Upload with progress: the serializer writes piece by piece.
  http::request_serializer<http::string_body> sr(req);
  const std::uint64_t total = req.body().size();
  std::uint64_t headerBytes = 0;
  bool headerDone = false;
  std::uint64_t written = 0;
  // The time limit runs from the last progress, so a large transfer that
  // keeps moving is never cut off.
  const auto limit = std::chrono::milliseconds(opts.timeoutMs);
  while (!sr.is_done()) {
    std::size_t n = co_await http::async_write_some(stream, sr, asio::use_awaitable);
    conn.lowest().expires_after(limit);
    written += n;
    *sent = written;
    if (!headerDone && sr.is_header_done()) {
      headerDone = true;
      headerBytes = written;
    }
    if (opts.uploadProgress && total > 0 && headerDone) {
      opts.uploadProgress(std::min<std::uint64_t>(written - std::min(written, headerBytes), total), total);
    }
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(opts.maxResponseBytes);
  co_await http::async_read_header(stream, conn.buffer, parser, asio::use_awaitable);
  const std::uint64_t expected = parser.content_length() ? *parser.content_length() : 0;
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, conn.buffer, parser, asio::use_awaitable);
    conn.lowest().expires_after(limit);
    if (opts.downloadProgress) opts.downloadProgress(parser.get().body().size(), expected);
  }
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  *keepAlive = res.keep_alive();
  co_return out;
}

// *unsent tells, after a failure, that the request provably never reached
// the server: the first write on a plain connection failed, and a failed
// send(2) writes nothing. (Through TLS a failed write may have sent part of
// a record, so it never counts as unsent.)
Task<HttpResponse> runOnce(HttpClient::Impl* impl, const ParsedUrl* url, const std::string* keyp,
                           http::request<http::string_body>* req, const HttpOptions* opts, bool* reused,
                           bool* unsent) {
  const std::string& key = *keyp;
  const auto timeout = std::chrono::milliseconds(opts->timeoutMs);
  std::unique_ptr<Connection> conn = *reused ? impl->takeIdle(key) : nullptr;
  *reused = conn != nullptr;
  if (!conn) conn = co_await connect(impl, url, keyp, timeout);
  conn->lowest().expires_after(timeout);
  Connection* raw = conn.get();
  int cancelId = opts->cancel.onCancel([raw] { raw->close(); });
  bool keepAlive = false;
  std::uint64_t sent = 0;
  HttpResponse res;
  try {
    if (conn->tls) {
      res = co_await exchange(*conn->tls, *conn, *req, *opts, &keepAlive, &sent);
    } else {
      res = co_await exchange(*conn->plain, *conn, *req, *opts, &keepAlive, &sent);
    }
  } catch (...) {
    opts->cancel.remove(cancelId);
    *unsent = sent == 0 && !conn->tls;
    throw;
  }
  opts->cancel.remove(cancelId);
  if (keepAlive && !opts->cancel.cancelled()) {
    conn->lowest().expires_never();
    impl->giveBack(std::move(conn));
  }
  co_return res;
}

}  // namespace

HttpClient::HttpClient(Executor executor) : impl_(std::make_shared<Impl>(executor)) {}
HttpClient::~HttpClient() { closeIdle(); }

void HttpClient::closeIdle() {
  for (auto& [key, q] : impl_->idle) {
    for (auto& c : q) c->close();
  }
  impl_->idle.clear();
}

namespace {

struct RequestState {
  HttpRequest request;
  HttpOptions options;
};

Task<HttpResponse> doRequest(std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<RequestState> state) {
  HttpRequest& request = state->request;
  HttpOptions& options = state->options;
  auto url = parseUrl(request.url);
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
    ~RecycleBody() { recycleLargeBuffer(std::move(req.body())); }
  };
  RecycleBody recycle{req};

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
  if (options.cancel.cancelled()) throw HttpError("Request cancelled");
  if (reused && unsent) {
    reused = false;
    try {
      co_return co_await runOnce(impl.get(), &*url, &key, &req, &options, &reused, &unsent);
    } catch (...) {
      failure = std::current_exception();
    }
    if (options.cancel.cancelled()) throw HttpError("Request cancelled");
  }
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
