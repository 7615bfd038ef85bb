// An HTTP/1.1 client on the event loop (Boost.Beast), with TLS through
// OpenSSL (certificates verified against the system's store and the host
// name), keep-alive connections reused per host, upload and download
// progress and cancellation. Beast stays inside the http_*.cpp files
// (platform/http_connection.hpp is their shared inside).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/task.hpp"
#include "platform/cancel.hpp"

namespace q {

struct HttpRequest {
  std::string method = "GET";  // upper case
  std::string url;             // absolute: http(s)://host[:port]/path?query
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// (loaded, total); total is 0 when unknown.
using TransferProgress = std::function<void(std::uint64_t loaded, std::uint64_t total)>;

struct HttpOptions {
  TransferProgress uploadProgress;
  TransferProgress downloadProgress;
  CancelToken cancel;
  // Bodies larger than this fail the request rather than filling memory.
  std::uint64_t maxResponseBytes = 2ull << 30;
  // How long a request may go without progress (connecting, sending,
  // waiting for the answer, receiving); every piece sent or received
  // starts it again, so large transfers are not cut off.
  int timeoutMs = 120000;
};

// Thrown for transport failures (connection refused, TLS, timeout, malformed
// answer, cancellation); HTTP error statuses are answered, not thrown.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  explicit HttpClient(Executor executor);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<HttpResponse> request(HttpRequest request, HttpOptions options = {});
  // Drops idle keep-alive connections.
  void closeIdle();

  struct Impl;  // public so the file's free coroutines can name it

 private:
  std::shared_ptr<Impl> impl_;
};

struct ParsedUrl {
  std::string scheme;  // "http", "https", "ws", "wss"
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
// nullopt when the text is not an absolute http(s)/ws(s) URL.
std::optional<ParsedUrl> parseUrl(const std::string& url);

}  // namespace q
