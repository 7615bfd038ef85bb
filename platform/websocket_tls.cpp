#include <openssl/ssl.h>

#include "platform/websocket_tls.hpp"

namespace q::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One verifying client context for every secure socket of the process.
asio::ssl::context& clientContext() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

}  // namespace

TlsWebsocket::TlsWebsocket(Executor executor) : executor_(executor), ws_(executor, clientContext()) {}

Task<void> TlsWebsocket::connect(std::string host, std::string port, std::string target) {
  tcp::resolver resolver(executor_);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  // The certificate must be valid for the host asked for.
  SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
  ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
  co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  std::string hostHeader = host + ":" + port;
  co_await ws_.async_handshake(hostHeader, target, asio::use_awaitable);
}

void TlsWebsocket::closeSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

std::unique_ptr<WebsocketConnection> makeTlsWebsocket(Executor executor) {
  return std::make_unique<TlsWebsocket>(executor);
}

}  // namespace q::detail
