#include "platform/websocket_tls.hpp"

namespace q::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

Task<std::string> TlsWebsocket::read() {
  beast::flat_buffer buffer;
  try {
    co_await ws_.async_read(buffer, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::closed || e.code() == asio::error::operation_aborted) throw WebsocketClosed();
    throw;
  }
  co_return beast::buffers_to_string(buffer.data());
}

Task<void> TlsWebsocket::write(const std::string& text) {
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
}

}  // namespace q::detail
