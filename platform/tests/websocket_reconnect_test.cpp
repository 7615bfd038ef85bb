// The update websocket against a service that closes every connection: it
// reconnects at once, then with a growing delay up to a cap, and tells its
// listeners about the outage once, not once per attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/asio.hpp"
#include "core/event_loop.hpp"
#include "testsupport/log_capture.hpp"
#include "platform/api_client.hpp"
#include <boost/asio/ip/tcp.hpp>

using namespace q;

namespace {

// Takes every connection and closes it at once, counting them.
class ClosingListener {
 public:
  ClosingListener() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        asio::ip::tcp::socket s(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        ++accepted_;
        s.close(ec);
      }
    });
  }
  ~ClosingListener() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/ws"; }
  int accepted() const { return accepted_; }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
};

TEST(WebsocketReconnect, ReconnectsWithAGrowingCappedDelayAndOneNoticePerOutage) {
  q::testing::LogCapture quiet;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ClosingListener service;
  ApiClientOptions o;
  o.environment = "local";
  ApiClient client(loop.executor(), clock, bus, o);
  client.setWsBaseUrl(service.wsUrl());
  int closed = 0, errors = 0;
  client.events().on<ClientWebsocketClosed>([&](const ClientWebsocketClosed&) { ++closed; });
  client.events().on<ClientWebsocketError>([&](const ClientWebsocketError&) { ++errors; });

  // Runs the loop until the next attempt waits on the clock (or 3 s pass).
  auto untilWaiting = [&] {
    for (int i = 0; i < 600 && clock.pendingTimers() == 0; ++i) loop.runFor(std::chrono::milliseconds(5));
    return clock.pendingTimers();
  };

  client.websocketConnect();
  // The first attempt and one at once after it; then the client waits.
  ASSERT_EQ(untilWaiting(), 1u);
  EXPECT_EQ(service.accepted(), 2);

  for (double delay : {1000.0, 2000.0, 4000.0, 8000.0, 16000.0, 30000.0, 30000.0}) {
    SCOPED_TRACE(delay);
    int before = service.accepted();
    clock.advance(delay - 1);
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(service.accepted(), before);
    clock.advance(1);
    ASSERT_EQ(untilWaiting(), 1u);
    EXPECT_EQ(service.accepted(), before + 1);
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(errors, 1);
}

}  // namespace
