#include "server/update_socket.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_set>

#include "core/log.hpp"

namespace q::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kPingInterval = std::chrono::seconds(30);
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Shared& shared, tcp::socket socket) : shared_(shared), ws_(std::move(socket)), timer_(shared.ioc) {}

  void run(http::request<http::empty_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1 << 20);
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->shared_.hub.sessions.insert(self);
      self->read();
      self->schedulePing();
    });
  }

  void close() {
    beast::error_code ec;
    timer_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void deliver(const Notice& n) {
    if (!caller_) return;
    if (!subscriptions_.empty() && !subscriptions_.count(n.type)) return;
    if (n.type == "Job") {
      if (n.user != caller_->user.id) return;
      send(Json{{"type", n.type}, {"operation", n.operation}, {"id", n.id}, {"folder", n.folder}, {"job", n.job}}.dump());
      return;
    }
    if (n.type == "User") {
      if (n.id != caller_->user.id) return;
      send(Json{{"type", n.type}, {"operation", n.operation}, {"id", n.id}, {"folder", n.folder}}.dump());
      return;
    }
    bool listening = folders_.count(n.folder) || (n.type == "Folder" && folders_.count(n.id));
    if (!listening) return;
    if (!accessAllowed(&*caller_, n.acl, "read") && n.visibility < 2) return;
    send(Json{{"type", n.type}, {"operation", n.operation}, {"id", n.id}, {"folder", n.folder}}.dump());
  }

 private:
  void read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->timer_.cancel();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->onMessage(text);
      self->read();
    });
  }

  void onMessage(const std::string& text) {
    auto msg = parseJson(text);
    if (!msg || !msg->is_object()) {
      log::debug("[PLATFORM] websocket: ignored a message that is not a JSON record");
      return;
    }
    std::string type = jsonString(*msg, "type");
    if (type == "auth") {
      caller_ = shared_.api.callerForToken(jsonString(*msg, "token"));
      // "item", "folder", "user", ... choose the notice types; none: all.
      subscriptions_.clear();
      if (auto subs = msg->find("subscriptions"); subs != msg->end() && subs->is_array()) {
        for (auto& t : *subs) {
          if (!t.is_string() || t.get<std::string>().empty() || t.get<std::string>().size() > 32) continue;
          std::string name = t;
          name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
          subscriptions_.insert(name);
        }
      }
      if (caller_) {
        send(R"({"type":"authenticated"})");
      } else {
        send(errorBody("Not signed in, or the session has expired"));
      }
    } else if (type == "switchFolders") {
      folders_.clear();
      auto list = msg->find("folders");
      if (list != msg->end() && list->is_array()) {
        for (auto& f : *list) {
          if (f.is_string() && folders_.size() < 10000) folders_.insert(f.get<std::string>());
        }
      }
    }
    // "ping" answers need nothing; other types are ignored.
  }

  void schedulePing() {
    auto self = shared_from_this();
    timer_.expires_after(kPingInterval);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;
      self->send(R"({"type":"ping"})");
      self->schedulePing();
    });
  }

  void send(std::string text) {
    if (queue_.size() > 1000) return;  // a client that stopped reading loses notices, not memory
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

  void write() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  Shared& shared_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::deque<std::string> queue_;
  std::optional<Caller> caller_;
  std::unordered_set<std::string> folders_;
  std::unordered_set<std::string> subscriptions_;
};

void Hub::broadcast(const std::vector<Notice>& notices) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto s = it->lock();
    if (!s) {
      it = sessions.erase(it);
      continue;
    }
    for (auto& n : notices) s->deliver(n);
    ++it;
  }
}

void Hub::closeAll() {
  for (auto& w : sessions) {
    if (auto s = w.lock()) s->close();
  }
}

void acceptUpdateSocket(Shared& shared, tcp::socket socket, http::request<http::empty_body> request) {
  auto ws = std::make_shared<WsSession>(shared, std::move(socket));
  ws->run(std::move(request));
}

}  // namespace q::server::detail
