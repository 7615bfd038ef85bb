#include "platform/websocket_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "core/errors.hpp"
#include "platform/http_client.hpp"

namespace q {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WebsocketClient::Impl {
  asio::ssl::context tlsContext{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
};

WebsocketClient::WebsocketClient(Executor executor, std::string url)
    : executor_(executor), url_(std::move(url)), impl_(std::make_unique<Impl>()) {}

WebsocketClient::~WebsocketClient() = default;

void WebsocketClient::start() { q::spawn(executor_, run(shared_from_this())); }

namespace {

template <class Ws>
Task<void> readLoop(Ws& ws, std::shared_ptr<WebsocketClient> self) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string text = beast::buffers_to_string(buffer.data());
    if (self->onMessage) self->onMessage(text);
  }
}

}  // namespace

Task<void> WebsocketClient::run(std::shared_ptr<WebsocketClient> self) {
  std::string error;
  try {
    auto url = parseUrl(url_);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) throw RuntimeException("Invalid websocket URL: " + url_);
    tcp::resolver resolver(executor_);
    auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::use_awaitable);
    std::string host = url->host + ":" + url->port;
    if (url->scheme == "wss") {
      impl_->tlsContext.set_default_verify_paths();
      impl_->tlsContext.set_verify_mode(asio::ssl::verify_peer);
      impl_->tls = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(executor_, impl_->tlsContext);
      auto& ws = *impl_->tls;
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url->host.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      co_await ws.async_handshake(host, url->target, asio::use_awaitable);
    } else {
      impl_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(executor_);
      auto& ws = *impl_->plain;
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      co_await ws.async_handshake(host, url->target, asio::use_awaitable);
    }
    if (state_ == Closing || state_ == Closed) {
      finish();
      co_return;
    }
    state_ = Open;
    if (onOpen) onOpen();
    if (!outbox_.empty() && !writing_) q::spawn(executor_, writer(self));
    if (impl_->tls) {
      co_await readLoop(*impl_->tls, self);
    } else {
      co_await readLoop(*impl_->plain, self);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != websocket::error::closed && e.code() != asio::error::operation_aborted) error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty() && state_ != Closing && onError) onError(error);
  finish();
}

Task<void> WebsocketClient::writer(std::shared_ptr<WebsocketClient> self) {
  writing_ = true;
  try {
    while (!outbox_.empty() && state_ == Open) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      if (impl_->tls) {
        impl_->tls->text(true);
        co_await impl_->tls->async_write(asio::buffer(text), asio::use_awaitable);
      } else {
        impl_->plain->text(true);
        co_await impl_->plain->async_write(asio::buffer(text), asio::use_awaitable);
      }
    }
  } catch (const std::exception&) {
    // The read loop sees the broken connection and reports it.
  }
  writing_ = false;
}

void WebsocketClient::send(std::string text) {
  outbox_.push_back(std::move(text));
  if (state_ == Open && !writing_) q::spawn(executor_, writer(shared_from_this()));
}

void WebsocketClient::close() {
  if (state_ == Closed || state_ == Closing) return;
  state_ = Closing;
  beast::error_code ec;
  if (impl_->tls) {
    beast::get_lowest_layer(*impl_->tls).socket().close(ec);
  } else if (impl_->plain) {
    beast::get_lowest_layer(*impl_->plain).socket().close(ec);
  }
}

void WebsocketClient::finish() {
  state_ = Closed;
  if (closedNotified_) return;
  closedNotified_ = true;
  if (onClose) onClose();
}

}  // namespace q
