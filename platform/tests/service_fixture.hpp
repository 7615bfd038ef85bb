// Starts the real local platform service on a free loopback port with a
// fresh data folder, and an ApiClient pointed at it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"

namespace q::testing {

inline std::filesystem::path scratchDir(const std::string& name) {
  const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "platform" / (name + "-" + ids::randomHex(8));
  std::filesystem::create_directories(dir);
  return dir;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = scratchDir("service");
    server::ServiceConfig cfg;
    cfg.dataDir = dataDir;
    cfg.port = 0;
    cfg.defaultQuotaBytes = 4ull << 20;
    service = std::make_unique<server::PlatformService>(cfg);
    service->start();
    server::addUser(dataDir, {"alice", "correct horse", "Alice", false, std::nullopt});
    server::addUser(dataDir, {"bob", "battery staple", "Bob", false, std::nullopt});
    client = makeClient();
  }
  void TearDown() override {
    client.reset();
    service->stop();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  std::unique_ptr<ApiClient> makeClient() {
    ApiClientOptions o;
    o.environment = "local";
    auto c = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    c->setApiBaseUrl(baseUrl());
    c->setWsBaseUrl("ws://127.0.0.1:" + std::to_string(service->port()) + "/api/ws");
    return c;
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

  // Signs in through both steps, reading the code from the outbox.
  std::string signIn(ApiClient& c, const std::string& account, const std::string& password) {
    loop.runTask(c.login2FA(account, password));
    auto code = server::newestOutboxCode(dataDir, account);
    EXPECT_TRUE(code.has_value());
    std::string token = loop.runTask(c.confirm2FA(account, code.value_or("")));
    c.setAccessToken(token);
    return token;
  }

  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::filesystem::path dataDir;
  std::unique_ptr<server::PlatformService> service;
  std::unique_ptr<ApiClient> client;
};

}  // namespace q::testing
