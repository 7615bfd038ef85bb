// The real local platform service for tests: a PlatformService on a free
// loopback port with its data in a scratch folder and the account "alice"
// made, and ServiceClient, a loop with an ApiClient signed in to it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "testsupport/scratch.hpp"

namespace q::server {
class PlatformService;
struct ServiceConfig;
}

namespace q::testing {

inline constexpr const char* kAccount = "alice";
inline constexpr const char* kPassword = "correct horse";

struct LocalServiceOptions {
  std::string area = "service";  // the scratch folder's area under the output folder
  std::uint16_t port = 0;        // 0: a free one
  bool seedExamples = false;
  bool addAccount = true;  // make kAccount with kPassword
  // Changes the settings before the service starts (its clock, quotas).
  std::function<void(server::ServiceConfig&)> configure;
};

class LocalService {
 public:
  explicit LocalService(LocalServiceOptions options = {});
  ~LocalService();  // stops the service, removes its folder
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  server::PlatformService& service() { return *service_; }
  std::uint16_t port() const;
  std::string url() const;  // http://127.0.0.1:<port>
  const std::filesystem::path& dataDir() const { return dir_.path(); }
  // The newest sign-in code mailed to the account.
  std::optional<std::string> mailedCode(const std::string& account = kAccount) const;
  // Signs the account in through the client (both steps) and answers the
  // token; the client does not install it.
  std::string signIn(EventLoop& loop, ApiClient& api, const std::string& account = kAccount,
                     const std::string& password = kPassword) const;
  void stop();

 private:
  ScratchDir dir_;
  std::unique_ptr<server::PlatformService> service_;
};

// A loop, a clock, a bus and an ApiClient signed in to the service as alice.
struct ServiceClient {
  explicit ServiceClient(LocalService& service);
  ~ServiceClient();

  LocalService& service;
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::string token;
};

}  // namespace q::testing
