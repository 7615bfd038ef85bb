#include "platform/websocket_client.hpp"

#include <boost/system/system_error.hpp>

#include "core/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_connection.hpp"

namespace q {

struct WebsocketClient::Impl {
  std::unique_ptr<detail::WebsocketConnection> connection;
};

WebsocketClient::WebsocketClient(Executor executor, std::string url)
    : executor_(executor), url_(std::move(url)), impl_(std::make_unique<Impl>()) {}

WebsocketClient::~WebsocketClient() = default;

void WebsocketClient::start() { q::spawn(executor_, run(shared_from_this())); }

Task<void> WebsocketClient::run(std::shared_ptr<WebsocketClient> self) {
  std::string error;
  try {
    auto url = parseUrl(url_);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) throw RuntimeException("Invalid websocket URL: " + url_);
    if (url->scheme == "wss") {
      impl_->connection = detail::makeTlsWebsocket(executor_);
    } else {
      impl_->connection = detail::makePlainWebsocket(executor_);
    }
    detail::WebsocketConnection& connection = *impl_->connection;
    co_await connection.connect(url->host, url->port, url->target);
    if (state_ == Closing || state_ == Closed) {
      finish();
      co_return;
    }
    state_ = Open;
    if (onOpen) onOpen();
    if (!outbox_.empty() && !writing_) q::spawn(executor_, writer(self));
    for (;;) {
      std::string text = co_await connection.read();
      if (onMessage) onMessage(text);
    }
  } catch (const detail::WebsocketClosed&) {
    // A close is no error.
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::system::errc::operation_canceled) error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty() && state_ != Closing && onError) onError(error);
  finish();
}

Task<void> WebsocketClient::writer(std::shared_ptr<WebsocketClient> self) {
  writing_ = true;
  try {
    while (!outbox_.empty() && state_ == Open && impl_->connection) {
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      co_await impl_->connection->write(text);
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
  if (impl_->connection) impl_->connection->closeSocket();
}

void WebsocketClient::finish() {
  state_ = Closed;
  if (closedNotified_) return;
  closedNotified_ = true;
  if (onClose) onClose();
}

}  // namespace q
