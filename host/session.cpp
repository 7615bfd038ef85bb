#include "host/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include "core/log.hpp"
#include "server/platform_service.hpp"

namespace q {

namespace {
constexpr std::uint16_t kLocalPort = 8081;
}

// Lines from the parent arrive on a reader thread and are handed to the
// loop; outgoing records are written one per line to stdout.
class EmbedChannel {
 public:
  void write(const Json& message) {
    std::lock_guard lock(outMutex_);
    std::string line = message.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void start(EventLoop& loop, AppStore& store) {
    {
      std::lock_guard lock(mutex_);
      deliver_ = [&loop, &store](std::string line) {
        loop.post([&store, line = std::move(line)] { store.receiveMessageLine(line); });
      };
    }
    if (started_) return;
    started_ = true;
    // The reader cannot be interrupted in a blocking read, so it owns a
    // reference to this channel and outlives the app quietly.
    std::thread([self = self_.lock()] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::lock_guard lock(self->mutex_);
        if (self->deliver_) self->deliver_(line);
      }
      log::info("[MSG] The parent closed its message channel");
    }).detach();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    deliver_ = nullptr;
  }

  std::weak_ptr<EmbedChannel> self_;

 private:
  std::mutex mutex_, outMutex_;
  std::function<void(std::string)> deliver_;
  bool started_ = false;
};

bool portAnswers(const std::string& host, std::uint16_t port) {
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  socket.connect(asio::ip::tcp::endpoint(address, port), ec);
  return !ec;
}

HostSession::HostSession() = default;

HostSession::~HostSession() {
  detach();
  if (service_) service_->stop();
}

std::string HostSession::prepare(const HostOptions& options, const std::filesystem::path& dataDir, EventLoop&,
                                 AppOptions& appOptions) {
  appOptions.apiUrl = options.apiUrl;
  if (options.embedded) {
    embed_ = std::make_shared<EmbedChannel>();
    embed_->self_ = embed_;
    std::weak_ptr<EmbedChannel> channel = embed_;
    appOptions.embed.toParent = [channel](const Json& message) {
      if (auto c = channel.lock()) c->write(message);
    };
    // stdout carries the messages; the log must stay off it.
    log::info("[MSG] Embedded: messages are read from stdin and written to stdout");
  }
  if (!options.apiUrl.empty() || !options.localService) return {};
  if (portAnswers("127.0.0.1", kLocalPort)) {
    log::info("A platform service already answers on 127.0.0.1:" + std::to_string(kLocalPort) + "; using it");
    return {};
  }
  server::ServiceConfig cfg;
  cfg.dataDir = dataDir / "platform";
  cfg.port = kLocalPort;
  cfg.createInitialUser = true;
  cfg.seedExamples = true;
  try {
    std::filesystem::create_directories(cfg.dataDir);
    service_ = std::make_unique<server::PlatformService>(cfg);
    service_->start();
  } catch (const std::exception& e) {
    service_.reset();
    return std::string("the local platform service could not start: ") + e.what();
  }
  std::fprintf(stderr, "Local platform service: http://127.0.0.1:%u (data in %s)\n", unsigned(kLocalPort),
               cfg.dataDir.c_str());
  auto passwordFile = cfg.dataDir / "initial-password";
  if (std::filesystem::exists(passwordFile)) {
    std::fprintf(stderr, "Sign in with the account and password in %s\n", passwordFile.c_str());
  }
  std::fprintf(stderr, "Sign-in codes are mailed to %s and shown in this log\n", (cfg.dataDir / "outbox").c_str());
  return {};
}

void HostSession::attach(App& app) {
  if (embed_) embed_->start(app.loop(), app.store());
}

void HostSession::detach() {
  if (embed_) embed_->stop();
}

}  // namespace q
