// Inside the HTTP client: a pooled connection, the pool, and the steps of a
// request. Connecting and the exchange over each kind of stream are in files
// of their own so that Beast's operations for plain and TLS streams compile
// apart (and in parallel). Only platform/http_*.cpp include this.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include "core/asio.hpp"
#include "platform/http_client.hpp"

namespace q {

namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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

using BeastRequest = http::request<http::string_body>;

}  // namespace detail

struct HttpClient::Impl {
  using Connection = detail::Connection;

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

namespace detail {

// Resolves and connects, with the TLS handshake for https and wss.
Task<std::unique_ptr<Connection>> connect(HttpClient::Impl* impl, const ParsedUrl* url, const std::string* key,
                                          std::chrono::milliseconds timeout);

// Sends the request; *sent counts the bytes written so far.
Task<void> sendPlain(Connection& conn, BeastRequest& req, const HttpOptions& opts, std::uint64_t* sent);
Task<void> sendTls(Connection& conn, BeastRequest& req, const HttpOptions& opts, std::uint64_t* sent);
// Reads the answer; *keepAlive tells whether the connection may be reused.
Task<HttpResponse> receivePlain(Connection& conn, const HttpOptions& opts, bool* keepAlive);
Task<HttpResponse> receiveTls(Connection& conn, const HttpOptions& opts, bool* keepAlive);

}  // namespace detail

}  // namespace q
