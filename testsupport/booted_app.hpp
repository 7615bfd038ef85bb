// An App booted against the real local platform service, in a fresh
// folder. Header only: it needs app/, which only tests above app/ link.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::testing {

struct BootedApp {
  EventLoop loop;
  std::optional<LocalService> service;
  std::optional<ScratchDir> dir;
  std::unique_ptr<App> app;

  // Starts the service and boots the app on startPath; check app->state().
  void start(const std::string& area, const std::string& startPath) {
    LocalServiceOptions so;
    so.area = area;
    service.emplace(so);
    dir.emplace(area);
    AppOptions o;
    o.dataDir = dir->path() / "app";
    o.startPath = startPath;
    o.api.environment = "local";
    o.apiUrl = service->url();
    app = std::make_unique<App>(loop, o);
    loop.runTask(app->boot());
  }

  std::filesystem::path serviceDir() const { return service->dataDir(); }

  // Signs alice in through the app's client and installs the token.
  void signIn() {
    ApiClient& api = app->store().apiClient();
    app->store().setAuthenticated(true, service->signIn(loop, api));
  }

  void stop() {
    app.reset();
    service.reset();
    dir.reset();
  }
};

}  // namespace q::testing
