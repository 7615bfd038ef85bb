/*
 * Runs the platform service around an Api and an HttpServer held in Impl, and offers helpers that
 * open a data folder through their own Api without serving. start() first test-binds the address.
 * It then prepares storage, the optional first account and examples, and removes unreferenced
 * files. Only then does it start the server and resume jobs. stop() tears the server down before
 * the Api it was built on, and newestOutboxCode reads sign-in mails straight from the data folder.
 */
#include "server/platform_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/log.hpp"
#include "server/api.hpp"
#include "server/http_server.hpp"

namespace q::server {

namespace fs = std::filesystem;

namespace {

// Binds a throw-away socket to the address, so a taken port is found before
// anything is written to the data folder (the first account, its password).
void checkAddressFree(const std::string& host, std::uint16_t port) {
  // Port 0 asks for any free port, so there is nothing to test.
  if (port == 0) return;
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // The host must be a numeric IPv4 or IPv6 address; host names are refused.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("invalid host address: " + host);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;  // the real bind reports it
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // errno is saved before close(), which may overwrite it.
  const int err = errno;
  ::close(fd);
  // A taken port gets its own exception type so callers can tell it from other bind failures.
  if (rc != 0 && err == EADDRINUSE) throw AddressInUse(host, port);
  if (rc != 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(err));
}

}  // namespace

struct PlatformService::Impl {
  ServiceConfig config;
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> server;
};

PlatformService::PlatformService(ServiceConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

PlatformService::~PlatformService() { stop(); }

void PlatformService::start() {
  auto& i = *impl_;
  // A second start() while serving does nothing.
  if (i.server) return;
  if (i.config.dataDir.empty()) throw std::runtime_error("no data folder given");
  checkAddressFree(i.config.host, i.config.port);
  fs::create_directories(i.config.dataDir);
  i.api = std::make_unique<Api>(i.config);
  if (i.config.createInitialUser) {
    auto file = i.api->createInitialUserIfNone();
    if (!file.empty() && i.config.announceInitialUser) log::info("[PLATFORM] created the first account; its password is in " + file.string());
  }
  if (i.config.seedExamples) i.api->seedStarterGames();
  if (auto removed = i.api->removeUnreferencedFiles()) {
    log::info("[PLATFORM] removed " + std::to_string(removed) + " stored files no item names");
  }
  // The server is built on the Api and started before resumeJobs(), and the log reads port()
  // afterwards so that port 0 shows the port actually bound.
  i.server = std::make_unique<HttpServer>(*i.api, i.config);
  i.server->start();
  i.api->resumeJobs();
  log::info("[PLATFORM] quillora-platform listening on http://" + i.config.host + ":" + std::to_string(port()) +
            " (data: " + i.config.dataDir.string() + ")");
}

std::uint16_t PlatformService::port() const { return impl_->server ? impl_->server->port() : 0; }

void PlatformService::stop() {
  auto& i = *impl_;
  if (!i.server) return;
  // The server stops and is destroyed before the Api it was built on.
  i.server->stop();
  i.server.reset();
  i.api.reset();
}

std::size_t PlatformService::removeUnreferencedFiles() {
  // Before start() or after stop() there is no Api, and 0 is answered.
  return impl_->api ? impl_->api->removeUnreferencedFiles() : 0;
}

std::string addUser(const fs::path& dataDir, const NewUser& user) {
  // Each helper builds a config with only dataDir set, so all other settings keep their defaults.
  ServiceConfig config;
  config.dataDir = dataDir;
  fs::create_directories(dataDir);
  Api api(config, false);
  return api.addUser(user);
}

std::string addGroup(const fs::path& dataDir, const std::string& name, const std::vector<std::string>& accounts) {
  ServiceConfig config;
  config.dataDir = dataDir;
  fs::create_directories(dataDir);
  Api api(config, false);
  return api.addGroup(name, accounts);
}

std::string createApiToken(const fs::path& dataDir, const std::string& account, int lifetimeDays) {
  ServiceConfig config;
  config.dataDir = dataDir;
  // Unlike the other helpers, this one does not create the data folder.
  Api api(config, false);
  return api.createApiToken(account, lifetimeDays);
}

std::optional<std::string> newestOutboxCode(const fs::path& dataDir, const std::string& account) {
  std::error_code ec;
  std::vector<fs::path> mails;
  // With an error code, a missing outbox folder yields no entries and so nullopt.
  for (auto& entry : fs::directory_iterator(dataDir / "outbox", ec)) {
    auto name = entry.path().filename().string();
    // The size check comes first so compare never starts before the beginning of the name; with
    // account bob, a name must end in -bob.txt.
    if (!account.empty() && name.size() < account.size() + 5) continue;
    if (!account.empty() && name.compare(name.size() - account.size() - 5, account.size() + 5, "-" + account + ".txt") != 0) continue;
    mails.push_back(entry.path());
  }
  if (mails.empty()) return std::nullopt;
  // Names begin with the time in milliseconds, all of the same width.
  auto newest = *std::max_element(mails.begin(), mails.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::ifstream in(newest);
  std::string line;
  while (std::getline(in, line)) {
    // The first line starting with "Code: " gives the answer, without that prefix.
    if (line.rfind("Code: ", 0) == 0) return line.substr(6);
  }
  return std::nullopt;
}

}  // namespace q::server
