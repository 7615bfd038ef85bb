/*
 * Opens a new connection for one ParsedUrl: resolves host and port on the client's executor, then
 * for https and wss builds a TLS stream over TCP, sets the server name and host-name verification,
 * connects and handshakes; other schemes get plain TCP. The deadline, set after resolving, covers
 * connecting and the handshake, and failures leave by exception.
 */
#include <openssl/ssl.h>

#include "platform/http_connection.hpp"

namespace q::detail {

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
    // The server name goes into the handshake so a server with several names can present the
    // matching certificate; the verify callback then checks that certificate against the same
    // host.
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

}  // namespace q::detail
