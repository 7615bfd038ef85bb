// What the desktop program sets up around the app: the local platform
// service when nothing else answers, and the channel to an embedding
// program over stdin/stdout.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "host/options.hpp"

namespace q {

namespace server {
class PlatformService;
}

class EmbedChannel;

class HostSession {
 public:
  // The service this session may start does its CPU work on `workers`,
  // which must outlive the session.
  explicit HostSession(WorkerPool& workers);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Fills the app options from the command line: the API address, the
  // embedding channel, and starts the local service when needed. Returns an
  // error text, empty when all is well.
  std::string prepare(const HostOptions& options, const std::filesystem::path& dataDir, EventLoop& loop,
                      AppOptions& appOptions);
  // Starts reading the parent's messages into the app's store.
  void attach(App& app);
  // Stops delivering messages and watching the service (before the loop
  // and the app go away).
  void detach();
  // Once the app has booted: where to sign in, unless a session was restored.
  void afterBoot(App& app);

  bool serviceRunning() const;

 private:
  // Starts the service in this process; an error text, empty on success.
  std::string startService();
  void watch();
  void notify(std::string text, bool error, bool takenOver);

  WorkerPool& workers_;
  std::filesystem::path serviceDir_;
  std::uint16_t port_ = 8081;
  mutable std::mutex mutex_;
  std::unique_ptr<server::PlatformService> service_;
  std::shared_ptr<EmbedChannel> embed_;
  // Delivers notices to the app on its loop; empty before attach().
  std::function<void(std::string, bool, bool)> notify_;
  std::thread watcher_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// The text a user sees when another program holds the local service's port.
std::string portHeldMessage(std::uint16_t port);

}  // namespace q
