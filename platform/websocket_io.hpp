// Reading and writing text messages on a Beast websocket stream, shared by
// the plain and the TLS connection (each file instantiates its own stream).
#pragma once
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "platform/websocket_connection.hpp"

namespace q::detail {

template <class Stream>
Task<std::string> readText(Stream& ws) {
  boost::beast::flat_buffer buffer;
  try {
    co_await ws.async_read(buffer, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::beast::websocket::error::closed || e.code() == asio::error::operation_aborted) {
      throw WebsocketClosed();
    }
    throw;
  }
  co_return boost::beast::buffers_to_string(buffer.data());
}

template <class Stream>
Task<void> writeText(Stream& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

}  // namespace q::detail
