// A REST request reaches the server at most once: a request that fails
// after it was written on a pooled connection fails; only a pooled
// connection the server had already closed is passed over for a fresh one.
// The time limit counts from the last progress.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/asio.hpp"
#include "core/event_loop.hpp"
#include "testsupport/log_capture.hpp"
#include "platform/api_client.hpp"
#include "platform/http_client.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

using namespace q;

namespace {

// A keep-alive loopback server, one connection at a time, that treats each
// request by the next step of its plan (answer when the plan is empty).
class PooledServer {
 public:
  enum Step { Answer, AnswerThenClose, CloseUnanswered, AnswerSlowly };

  PooledServer() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PooledServer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    s.connect(acceptor_.local_endpoint(), ec);
    s.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void plan(std::initializer_list<Step> steps) {
    std::lock_guard l(m_);
    plan_.insert(plan_.end(), steps);
  }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  // Waits until the server has closed a connection of its own accord.
  void waitForClose() {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return closes_ > 0; });
  }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket s(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      std::string data;
      for (;;) {
        std::size_t headerEnd = asio::read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", ec);
        if (ec) break;
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < headerEnd) length = std::stoul(data.substr(at + 16));
        if (data.size() < headerEnd + length) {
          asio::read(s, asio::dynamic_buffer(data), asio::transfer_exactly(headerEnd + length - data.size()), ec);
          if (ec) break;
        }
        data.erase(0, headerEnd + length);
        ++requests_;
        Step step = Answer;
        {
          std::lock_guard l(m_);
          if (!plan_.empty()) {
            step = plan_.front();
            plan_.pop_front();
          }
        }
        if (step == AnswerSlowly) {
          // Six pieces 100 ms apart: longer in all than the client's limit.
          const std::string body = "abcdefghijkl";
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
          asio::write(s, asio::buffer(head), ec);
          for (std::size_t i = 0; i < body.size() && !ec; i += 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            asio::write(s, asio::buffer(body.substr(i, 2)), ec);
          }
        } else if (step != CloseUnanswered) {
          const std::string body = R"({"result":"success","data":)" + std::to_string(requests_.load()) + "}";
          std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
          asio::write(s, asio::buffer(raw), ec);
        }
        if (step != Answer && step != AnswerSlowly) {
          s.close(ec);
          std::lock_guard l(m_);
          ++closes_;
          cv_.notify_all();
          break;
        }
      }
    }
  }

  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Step> plan_;
  int closes_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0}, connections_{0};
};

class HttpRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiClientOptions o;
    o.environment = "local";
    client = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    client->setApiBaseUrl(server.url());
  }
  Json send(const std::string& method) {
    Json body = {{"name", "x"}};
    return loop.runTask(client->call(method, "/api/item", body), std::chrono::seconds(10));
  }

  q::testing::LogCapture quiet;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  PooledServer server;
  std::unique_ptr<ApiClient> client;
};

// The server reads the request on the reused connection and closes it
// unanswered: whatever the method, the request fails and is not sent again.
TEST_F(HttpRetry, ARequestLostAfterItWasWrittenFailsAndIsNotSentAgain) {
  int expected = 0;
  for (const char* method : {"post", "put", "delete", "get"}) {
    SCOPED_TRACE(method);
    server.plan({PooledServer::Answer, PooledServer::CloseUnanswered});
    EXPECT_EQ(send(method), expected + 1);
    EXPECT_THROW(send(method), std::exception);
    expected += 2;
    EXPECT_EQ(server.requests(), expected);
  }
}

// The server closed the pooled connection before the next request: that
// connection is passed over and the request goes out once, on a new one.
TEST_F(HttpRetry, APooledConnectionTheServerClosedIsNotUsed) {
  server.plan({PooledServer::AnswerThenClose});
  EXPECT_EQ(send("post"), 1);
  server.waitForClose();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(send("post"), 2);
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.connections(), 2);
}

// An answer that keeps coming for longer than the limit is read whole.
TEST_F(HttpRetry, ASlowButSteadyAnswerIsNotCutOff) {
  server.plan({PooledServer::AnswerSlowly});
  HttpClient http(loop.executor());
  HttpRequest request;
  request.url = server.url() + "/api/file";
  HttpOptions options;
  options.timeoutMs = 300;
  HttpResponse answer = loop.runTask(http.request(request, options), std::chrono::seconds(10));
  EXPECT_EQ(answer.body, "abcdefghijkl");
}

}  // namespace
