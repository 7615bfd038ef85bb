// How the studio finds and keeps its local platform service: what answers on
// the port, another program holding it, and taking the service over when the
// program that ran it quits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "host/service_probe.hpp"
#include "host/session.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace fs = std::filesystem;

namespace q {
namespace {

using testing::ScratchDir;

// Some other program on a loopback port: it answers every connection with
// `reply` (nothing at all when empty) and keeps it open a while.
class ForeignServer {
 public:
  explicit ForeignServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        char buf[1024];
        ::recv(c, buf, sizeof buf, 0);
        if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::close(c);
      }
    });
  }
  ~ForeignServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t freePort() {
  ForeignServer probe("");
  return probe.port();
}

TEST(LocalService, WhatAnswersOnThePort) {
  testing::LogCapture logs;
  testing::LocalService service({"host"});
  ForeignServer notImplemented("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
  ForeignServer lookalike("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"result\":\"success\",\"data\":{\"x\":1}}    ");
  ForeignServer silent("");
  const std::uint16_t nothing = freePort();
  struct Case {
    const char* what;
    std::uint16_t port;
    PortHolder expected;
  } cases[] = {
      {"our service", service.port(), PortHolder::QuilloraService},
      {"nothing", nothing, PortHolder::Nothing},
      {"a 501 server", notImplemented.port(), PortHolder::OtherProgram},
      {"a JSON server", lookalike.port(), PortHolder::OtherProgram},
      {"a silent server", silent.port(), PortHolder::OtherProgram},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeLocalService("127.0.0.1", c.port, 300), c.expected) << c.what;
  }
}

TEST(LocalService, AnotherProgramOnThePortIsNamedWithTheWayOut) {
  ForeignServer other("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
  ScratchDir dir("host");
  HostOptions options;
  options.localPort = other.port();
  AppOptions appOptions;
  EventLoop loop;
  WorkerPool workers(2);
  HostSession session(workers);
  std::string error = session.prepare(options, dir, loop, appOptions);
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(other.port())), std::string::npos) << error;
  EXPECT_NE(error.find("--local-port"), std::string::npos) << error;
  EXPECT_FALSE(session.serviceRunning());
  EXPECT_FALSE(fs::exists(dir / "platform" / "platform.db"));
  session.detach();
}

// A second studio used the first one's service; when that one quits, the
// second starts the service itself on its own data folder.
TEST(LocalService, TheServiceIsTakenOverWhenItsRunnerQuits) {
  testing::LogCapture logs;
  ScratchDir second("host", "second");
  testing::LocalServiceOptions first;
  first.area = "host";
  first.port = freePort();
  const std::uint16_t port = first.port;
  auto running = std::make_unique<testing::LocalService>(first);

  HostOptions options;
  options.localPort = port;
  AppOptions appOptions;
  EventLoop loop;
  WorkerPool workers(2);
  HostSession session(workers);
  ASSERT_EQ(session.prepare(options, second, loop, appOptions), "");
  EXPECT_FALSE(session.serviceRunning());
  EXPECT_EQ(appOptions.apiUrl, "http://127.0.0.1:" + std::to_string(port));

  running.reset();  // the first studio quits
  for (int i = 0; i < 100 && !session.serviceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(session.serviceRunning());
  EXPECT_EQ(probeLocalService("127.0.0.1", port), PortHolder::QuilloraService);
  EXPECT_TRUE(fs::exists(second / "platform" / "platform.db"));
  session.detach();
}

}  // namespace
}  // namespace q
