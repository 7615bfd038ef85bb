#include "testsupport/local_service.hpp"

#include <stdexcept>

#include "server/platform_service.hpp"

namespace q::testing {

LocalService::LocalService(LocalServiceOptions options) : dir_(options.area) {
  server::ServiceConfig cfg;
  cfg.dataDir = dir_.path();
  cfg.port = options.port;
  cfg.seedExamples = options.seedExamples;
  if (options.configure) options.configure(cfg);
  service_ = std::make_unique<server::PlatformService>(cfg);
  service_->start();
  if (options.addAccount) server::addUser(dir_.path(), {kAccount, kPassword, "Alice", false, std::nullopt});
}

LocalService::~LocalService() { stop(); }

void LocalService::stop() {
  if (service_) service_->stop();
}

std::uint16_t LocalService::port() const { return service_->port(); }

std::string LocalService::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::optional<std::string> LocalService::mailedCode(const std::string& account) const {
  return server::newestOutboxCode(dir_.path(), account);
}

std::string LocalService::signIn(EventLoop& loop, ApiClient& api, const std::string& account,
                                 const std::string& password) const {
  loop.runTask(api.login2FA(account, password));
  auto code = mailedCode(account);
  if (!code) throw std::runtime_error("no sign-in code was mailed to " + account);
  return loop.runTask(api.confirm2FA(account, *code));
}

ServiceClient::ServiceClient(LocalService& s) : service(s) {
  ApiClientOptions o;
  o.environment = "local";
  api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
  api->setApiBaseUrl(service.url());
  token = service.signIn(loop, *api);
  api->setAccessToken(token);
}

ServiceClient::~ServiceClient() { api.reset(); }

}  // namespace q::testing
