// The local platform service: REST API under /api/ and the update websocket
// /api/ws, with accounts, items, folders and files kept under one data folder.
//
// Contract:
// - PlatformService owns its io_context and threads; start() binds and
//   returns once the port is open, stop() joins everything. It never touches
//   the caller's event loop, so the studio can run it in-process.
// - Everything it stores lives under ServiceConfig::dataDir: the SQLite
//   database (WAL), the content-addressed blob folder, the outbox of sign-in
//   mails and, on first start, the initial-password file.
// - The helpers below open the same data folder directly; they are safe to
//   call while a service runs on it (SQLite serialises the writers).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace q {
class WorkerPool;
}

namespace q::server {

// What GET /api/service/info answers, so a client can tell this service from
// any other program on the port.
inline constexpr const char* kServiceName = "quillora-platform";

// Thrown by start() when another program holds the address.
class AddressInUse : public std::runtime_error {
 public:
  AddressInUse(std::string host, std::uint16_t port)
      : std::runtime_error(host + ":" + std::to_string(port) + " is already in use by another program"),
        host_(std::move(host)),
        port_(port) {}
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_;
};

struct ServiceConfig {
  std::filesystem::path dataDir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8081;  // 0 = any free port; port() answers the bound one
  // The program's pool for file work, password hashing, copies and
  // previews; it must outlive the service. Without one the service starts
  // its own pool of workerThreads threads.
  WorkerPool* workers = nullptr;
  int workerThreads = 2;
  std::uint64_t maxUploadBytes = 2ull << 30;
  std::uint64_t maxJsonBytes = 256ull << 20;  // a big scene is tens of megabytes
  std::uint64_t defaultQuotaBytes = 10ull << 30;
  int tokenLifetimeDays = 30;
  // Creates an account named after the OS user when no account exists yet.
  bool createInitialUser = false;
  // Logs where the first account's password was written; a host that says
  // so itself turns this off.
  bool announceInitialUser = true;
  // Puts an example game and asset into every home folder made from now on,
  // so a new account sees what games and assets look like.
  bool seedExamples = false;
  // How often stored files that no item names any more are deleted (also
  // once at start); 0 turns the periodic run off.
  int blobCleanupMinutes = 60;
  // Lifetime of the links answered by item/requestsecuredownload.
  int secureDownloadMinutes = 60;
  // The game runtime the executable export puts into its zip; empty: the
  // quillora-player next to this program.
  std::filesystem::path playerPath;
  // Milliseconds since the epoch; tests replace it to move time forward.
  std::function<std::int64_t()> nowMs;
};

class PlatformService {
 public:
  explicit PlatformService(ServiceConfig config);
  ~PlatformService();
  PlatformService(const PlatformService&) = delete;
  PlatformService& operator=(const PlatformService&) = delete;

  // Opens the storage (running migrations), binds and starts serving.
  // Throws std::runtime_error when the data folder or the port is unusable.
  void start();
  std::uint16_t port() const;
  // Closes the listener and every connection and joins the threads.
  void stop();
  // Deletes stored files that no item or attachment names; answers how
  // many. Safe while requests run (files of uploads in flight are kept).
  std::size_t removeUnreferencedFiles();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct NewUser {
  std::string account;  // letters, digits and . _ @ - ; at most 64 characters
  std::string password;
  std::string name;     // defaults to the account
  bool admin = false;
  std::optional<std::uint64_t> quotaBytes;  // default: the service's quota
};

// Adds an account to the data folder; answers its id. Throws
// std::runtime_error for an invalid or taken account name.
std::string addUser(const std::filesystem::path& dataDir, const NewUser& user);

// Makes a group with its own root folder (its members may read and write
// there) unless it exists, and adds the accounts to it; answers its id.
std::string addGroup(const std::filesystem::path& dataDir, const std::string& name,
                     const std::vector<std::string>& accounts);

// Issues a long-lived API token (header x-api-token) for an account and
// answers it; only its hash is stored.
std::string createApiToken(const std::filesystem::path& dataDir, const std::string& account,
                           int lifetimeDays = 365);

// The code of the newest sign-in mail in DIR/outbox (for the account when
// given); nullopt when there is none.
std::optional<std::string> newestOutboxCode(const std::filesystem::path& dataDir,
                                            const std::string& account = {});

}  // namespace q::server
