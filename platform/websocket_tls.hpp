// The TLS stream of the update websocket. Its handshakes and its reads and
// writes are compiled in two files: Beast's operations over a TLS stream
// are heavy to instantiate, and one file with all of them took longer than
// any other file of the project.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket_connection.hpp"

namespace q::detail {

class TlsWebsocket final : public WebsocketConnection {
 public:
  explicit TlsWebsocket(Executor executor);

  Task<void> connect(std::string host, std::string port, std::string target) override;
  Task<std::string> read() override;
  Task<void> write(const std::string& text) override;
  void closeSocket() override;

 private:
  Executor executor_;
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
};

}  // namespace q::detail
