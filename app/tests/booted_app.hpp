// Test support: the real local platform service on a free loopback port
// with the account "alice", and an App booted against it in a fresh folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "server/platform_service.hpp"

namespace q::testing {

struct BootedApp {
  EventLoop loop;
  std::filesystem::path dir;
  std::unique_ptr<server::PlatformService> service;
  std::unique_ptr<App> app;

  // Starts the service and boots the app on startPath; check app->state().
  void start(const std::string& area, const std::string& startPath) {
    const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
    dir = std::filesystem::path(base ? base : "/tmp") / area / ("app-" + ids::randomHex(8));
    std::filesystem::create_directories(serviceDir());
    server::ServiceConfig cfg;
    cfg.dataDir = serviceDir();
    cfg.port = 0;
    service = std::make_unique<server::PlatformService>(cfg);
    service->start();
    server::addUser(cfg.dataDir, {"alice", "correct horse", "Alice", false, std::nullopt});

    AppOptions o;
    o.dataDir = dir / "app";
    o.startPath = startPath;
    o.api.environment = "local";
    o.apiUrl = "http://127.0.0.1:" + std::to_string(service->port());
    app = std::make_unique<App>(loop, o);
    loop.runTask(app->boot());
  }

  std::filesystem::path serviceDir() const { return dir / "service"; }

  void stop() {
    app.reset();
    if (service) service->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace q::testing
