// A websocket client for the update channel (text messages only). Events
// arrive as callbacks on the loop; writes are queued and sent in order.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/task.hpp"

namespace q {

class WebsocketClient : public std::enable_shared_from_this<WebsocketClient> {
 public:
  // The states of a browser socket, for the same log texts.
  enum State { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

  WebsocketClient(Executor executor, std::string url);
  ~WebsocketClient();

  std::function<void()> onOpen;
  std::function<void(const std::string&)> onMessage;
  std::function<void()> onClose;
  std::function<void(const std::string&)> onError;

  void start();
  void send(std::string text);
  void close();
  State state() const { return state_; }

 private:
  struct Impl;
  Task<void> run(std::shared_ptr<WebsocketClient> self);
  Task<void> writer(std::shared_ptr<WebsocketClient> self);
  void finish();

  Executor executor_;
  std::string url_;
  State state_ = Connecting;
  std::unique_ptr<Impl> impl_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closedNotified_ = false;
};

}  // namespace q
