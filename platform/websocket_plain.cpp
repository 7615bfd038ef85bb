#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/websocket_io.hpp"

namespace q::detail {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

class PlainWebsocket final : public WebsocketConnection {
 public:
  explicit PlainWebsocket(Executor executor) : executor_(executor), ws_(executor) {}

  Task<void> connect(std::string host, std::string port, std::string target) override {
    tcp::resolver resolver(executor_);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string hostHeader = host + ":" + port;
    co_await ws_.async_handshake(hostHeader, target, asio::use_awaitable);
  }

  Task<std::string> read() override { return readText(ws_); }

  Task<void> write(const std::string& text) override { return writeText(ws_, text); }

  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  Executor executor_;
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace

std::unique_ptr<WebsocketConnection> makePlainWebsocket(Executor executor) {
  return std::make_unique<PlainWebsocket>(executor);
}

}  // namespace q::detail
