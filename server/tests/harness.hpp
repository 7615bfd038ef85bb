// Test harness: the real service on a free loopback port (testsupport's
// LocalService) with a clock the test moves, and a small keep-alive HTTP
// client speaking to it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "server/crypto.hpp"
#include "server/platform_service.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace qt {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using q::Json;

// A response as the client read it: the status, each header under its lower-case name, and the raw
// body; the helpers below parse the body again on every call.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // A body that does not parse as JSON yields a null Json here instead of an error, so callers
  // testing data() on a bad reply see null rather than a throw from parsing.
  Json json() const {
    auto j = q::parseJson(body);
    return j ? *j : Json();
  }
  // The "data" member of the JSON body, or null when it is absent; most tests read ids, counts and
  // records from here.
  Json data() const { return json().value("data", Json()); }
  // The "error" member of the body, or an empty string when it is absent; tests compare it exactly
  // or by prefix.
  std::string error() const { return json().value("error", std::string()); }
  // The lookup is exact, so callers must pass the lower-case name the headers map is keyed by.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Verbs the tests use; mapped to Beast's in harness.cpp so that only that
// file compiles the HTTP library.
namespace http {
// delete_ takes an underscore because delete is a C++ keyword.
enum class verb { get, post, put, delete_, patch };
}

// Each Client owns its Impl, so copying is deleted; a Client made with no token sends requests
// without one, which the tests use as the anonymous caller.
class Client {
 public:
  explicit Client(std::uint16_t port, std::string token = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply send(http::verb method, const std::string& target, const std::string& body = {},
             std::vector<std::pair<std::string, std::string>> headers = {});

  // Each helper prefixes "/api/"; get sends no body, while post, put and del send the Json as its
  // dumped text.
  Reply get(const std::string& path) { return send(http::verb::get, "/api/" + path); }
  Reply post(const std::string& path, const Json& body) { return send(http::verb::post, "/api/" + path, body.dump()); }
  Reply put(const std::string& path, const Json& body) { return send(http::verb::put, "/api/" + path, body.dump()); }
  Reply del(const std::string& path, const Json& body) { return send(http::verb::delete_, "/api/" + path, body.dump()); }

  // multipart/form-data with one part `file`.
  Reply upload(const std::string& path, const std::string& fileName, const std::string& content,
               const std::string& contentType = "application/octet-stream",
               std::vector<std::pair<std::string, std::string>> headers = {});

  // The port given at construction, kept apart from the Impl.
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;

 public:
  // Public so a test can swap the token a client sends on later requests.
  std::string token;
};

// A running service with a clock the test can move forward.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs inside options.configure after nowMs is set, so an override sees the test clock and may
  // still replace it or set other fields before the service starts.
  virtual void configure(q::server::ServiceConfig&) {}

  void SetUp() override {
    q::server::crypto::useMinimalPasswordCost(true);
    q::testing::LocalServiceOptions options;
    options.area = "server";
    options.addAccount = false;
    options.configure = [this](q::server::ServiceConfig& config) {
      // Wall-clock milliseconds plus offsetMs, read on every call, so adding to offsetMs moves the
      // service's time forward with no restart.
      config.nowMs = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offsetMs.load();
      };
      configure(config);
    };
    // The service starts here with the options above; service and dir are only valid after this
    // line.
    local = std::make_unique<q::testing::LocalService>(options);
    service = &local->service();
    dir = local->dataDir();
  }

  // Destroying the LocalService stops the service before the next test's SetUp.
  void TearDown() override { local.reset(); }

  // The password is always "pw-" plus the account name, which signIn relies on.
  std::string addUser(const std::string& account, bool admin = false, std::optional<std::uint64_t> quota = {}) {
    return q::server::addUser(dir, {account, "pw-" + account, "", admin, quota});
  }

  // Signs in through the outbox and answers the access token.
  std::string signIn(const std::string& account) {
    // A separate token-less client does the two-step sign-in so the caller's own clients are left
    // as they were.
    Client c(port());
    auto first = c.post("auth/login2fa", {{"account", account}, {"password", "pw-" + account}});
    EXPECT_EQ(first.status, 200) << first.body;
    // The second step needs the newest code the service put in the account's outbox under the data
    // directory.
    auto code = q::server::newestOutboxCode(dir, account);
    EXPECT_TRUE(code.has_value());
    auto second = c.post("auth/confirm2fa", {{"account", account}, {"code", code.value_or("")}});
    EXPECT_EQ(second.status, 200) << second.body;
    // EXPECT rather than ASSERT: a failed sign-in yields an empty token and the test goes on as
    // anonymous, with the earlier failures reported.
    return second.data().is_string() ? second.data().get<std::string>() : std::string();
  }

  // A signed-in user with a client and the home folder id.
  struct Account {
    std::string id;
    std::unique_ptr<Client> client;
    std::string home;
  };
  Account account(const std::string& name, bool admin = false, std::optional<std::uint64_t> quota = {}) {
    Account a;
    a.id = addUser(name, admin, quota);
    // The client carries the token from signIn, so every request it sends is made as this user.
    a.client = std::make_unique<Client>(port(), signIn(name));
    // Empty when the home folder reply has no "_id".
    a.home = a.client->get("auth/homefolder").data().value("_id", "");
    return a;
  }

  // Read from service on every call, so after a test points service at a restarted instance new
  // clients reach that one.
  std::uint16_t port() const { return service->port(); }

  q::testing::LogCapture logs;
  fs::path dir;
  // Atomic because nowMs reads it from the service's threads while the test body writes it.
  std::atomic<std::int64_t> offsetMs{0};
  std::unique_ptr<q::testing::LocalService> local;
  q::server::PlatformService* service = nullptr;
};

// Answers the new folder's id, or an empty string when the reply data is not a string.
inline std::string newFolder(Client& c, const std::string& parent, const std::string& name) {
  auto r = c.post("folder", {{"name", name}, {"parent", parent}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.data().is_string() ? r.data().get<std::string>() : "";
}

inline std::string newItem(Client& c, const std::string& folder, const std::string& name, const std::string& type,
                           Json extra = Json::object()) {
  Json body = {{"name", name}, {"type", type}, {"folder", folder}};
  // update merges extra last, so keys in extra override name, type or folder.
  body.update(extra);
  auto r = c.post("item", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.data().is_string() ? r.data().get<std::string>() : "";
}

}  // namespace qt
