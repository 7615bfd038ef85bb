// What the desktop program sets up around the app: the local platform
// service when nothing else answers, and the channel to an embedding
// program over stdin/stdout.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "host/options.hpp"

namespace q {

namespace server {
class PlatformService;
}

class EmbedChannel;

class HostSession {
 public:
  HostSession();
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
  // Stops delivering messages (before the loop and the app go away).
  void detach();

  bool serviceRunning() const { return static_cast<bool>(service_); }

 private:
  std::unique_ptr<server::PlatformService> service_;
  std::shared_ptr<EmbedChannel> embed_;
};

// True when something accepts TCP connections on the address.
bool portAnswers(const std::string& host, std::uint16_t port);

}  // namespace q
