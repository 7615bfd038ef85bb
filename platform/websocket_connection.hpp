// The stream under the update websocket, plain or TLS. Each kind lives in a
// file of its own so that only that file instantiates Beast's websocket
// operations for its stream type; the client itself stays cheap to compile.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>

#include "core/task.hpp"

namespace q::detail {

// The peer or this side closed the socket: no error to report.
struct WebsocketClosed : std::runtime_error {
  WebsocketClosed() : std::runtime_error("websocket closed") {}
};

class WebsocketConnection {
 public:
  virtual ~WebsocketConnection() = default;
  // Resolves, connects (30 s limit), handshakes (TLS first when secure).
  virtual Task<void> connect(std::string host, std::string port, std::string target) = 0;
  // One text message; throws WebsocketClosed once the socket is closed.
  virtual Task<std::string> read() = 0;
  virtual Task<void> write(const std::string& text) = 0;
  // Closes the socket under the stream; a pending read ends.
  virtual void closeSocket() = 0;
};

std::unique_ptr<WebsocketConnection> makePlainWebsocket(Executor executor);
std::unique_ptr<WebsocketConnection> makeTlsWebsocket(Executor executor);

}  // namespace q::detail
