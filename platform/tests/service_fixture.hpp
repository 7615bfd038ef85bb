// The real local platform service (testsupport's LocalService, with "alice"
// and "bob" and a small quota) and an ApiClient pointed at it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"
#include "testsupport/local_service.hpp"

namespace q::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalServiceOptions options;
    options.area = "platform";
    options.configure = [](server::ServiceConfig& cfg) { cfg.defaultQuotaBytes = 4ull << 20; };
    local = std::make_unique<LocalService>(options);
    dataDir = local->dataDir();
    server::addUser(dataDir, {"bob", "battery staple", "Bob", false, std::nullopt});
    client = makeClient();
  }
  void TearDown() override {
    client.reset();
    local.reset();
  }

  std::unique_ptr<ApiClient> makeClient() {
    ApiClientOptions o;
    o.environment = "local";
    auto c = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    c->setApiBaseUrl(baseUrl());
    c->setWsBaseUrl("ws://127.0.0.1:" + std::to_string(local->port()) + "/api/ws");
    return c;
  }

  std::string baseUrl() const { return local->url(); }

  // Signs in through both steps, reading the code from the outbox.
  std::string signIn(ApiClient& c, const std::string& account, const std::string& password) {
    std::string token = local->signIn(loop, c, account, password);
    c.setAccessToken(token);
    return token;
  }

  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::unique_ptr<LocalService> local;
  std::filesystem::path dataDir;
  std::unique_ptr<ApiClient> client;
};

}  // namespace q::testing
