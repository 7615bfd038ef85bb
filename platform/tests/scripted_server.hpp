// A loopback HTTP responder that answers each request with the next scripted
// raw response, for answers the real service never gives (garbage,
// truncation, odd envelopes). A response can be held until release().
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/asio.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace q::testing {

class ScriptedServer {
 public:
  ScriptedServer() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    // Releasing frees serve() if it waits on a held entry, so join() can return.
    release();
    // A blocking accept() does not notice close(); a connection wakes it.
    boost::system::error_code ec;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // With hold set, serve() waits after reading the matching request until release() is called.
  void push(std::string raw, bool hold = false) {
    std::lock_guard l(m_);
    script_.push_back({std::move(raw), hold});
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  int requests() const { return requests_; }
  std::string lastRequest() {
    std::lock_guard l(m_);
    return last_;
  }

  // Adds Connection: close, matching the server's shutdown after each answer.
  static std::string json(int status, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  struct Entry {
    std::string raw;
    bool hold;
  };
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket s(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      std::string data;
      // Only up to the end of the headers is awaited; any body bytes that arrive with them end up
      // in last_, and the rest is never read.
      asio::read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", ec);
      ++requests_;
      {
        std::lock_guard l(m_);
        last_ = data;
      }
      // An exhausted script answers 500 with an empty body.
      Entry e{"HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
      {
        std::unique_lock l(m_);
        if (!script_.empty()) {
          e = script_.front();
          script_.pop_front();
        }
        if (e.hold) {
          // Reset first, so a release() issued before this request arrived does not satisfy the
          // wait.
          released_ = false;
          // The wait gives up m_, so push, release and lastRequest can run meanwhile.
          cv_.wait(l, [&] { return released_; });
        }
      }
      asio::write(s, asio::buffer(e.raw), ec);
      // Each connection carries exactly one request and one answer.
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Entry> script_;
  bool released_ = false;
  std::string last_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

}  // namespace q::testing
