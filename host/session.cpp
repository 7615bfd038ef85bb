#include "host/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app_events.hpp"
#include "core/log.hpp"
#include "host/service_probe.hpp"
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

std::string portHeldMessage(std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  return where + " is held by another program, not a Quillora platform service. Stop that program, or give "
         "the local service another port with --local-port PORT (or use a service elsewhere with --api-url URL).";
}

HostSession::HostSession(WorkerPool& workers) : workers_(workers) {}

HostSession::~HostSession() {
  detach();
  std::unique_ptr<server::PlatformService> service;
  {
    std::lock_guard lock(mutex_);
    service = std::move(service_);
  }
  if (service) service->stop();
}

bool HostSession::serviceRunning() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(service_);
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
  port_ = options.localPort;
  serviceDir_ = dataDir / "platform";
  // The local environment's address is 127.0.0.1:8081; another port is
  // handed to the app as a fixed address.
  if (port_ != kLocalPort) appOptions.apiUrl = "http://127.0.0.1:" + std::to_string(port_);
  appOptions.localCodeHint = "The local platform service mails the code as a file into its outbox folder (" +
                             (serviceDir_ / "outbox").string() + " when this studio runs it) and shows it in its log.";
  switch (probeLocalService("127.0.0.1", port_)) {
    case PortHolder::OtherProgram:
      return portHeldMessage(port_);
    case PortHolder::QuilloraService:
      std::fprintf(stderr,
                   "Using the Quillora platform service that already answers on http://127.0.0.1:%u (another "
                   "studio or quillora-platform runs it; its data folder holds the password and sign-in codes)\n",
                   unsigned(port_));
      break;
    case PortHolder::Nothing:
      if (std::string error = startService(); !error.empty()) return error;
      break;
  }
  // Whoever runs the service may quit before this studio does.
  watcher_ = std::thread([this] { watch(); });
  return {};
}

std::string HostSession::startService() {
  server::ServiceConfig cfg;
  cfg.dataDir = serviceDir_;
  cfg.port = port_;
  cfg.workers = &workers_;
  cfg.createInitialUser = true;
  cfg.seedExamples = true;
  cfg.announceInitialUser = false;  // said once, after the boot
  auto service = std::make_unique<server::PlatformService>(cfg);
  try {
    std::filesystem::create_directories(cfg.dataDir);
    service->start();
  } catch (const server::AddressInUse&) {
    return portHeldMessage(port_);
  } catch (const std::exception& e) {
    return std::string("the local platform service could not start: ") + e.what();
  }
  {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  std::fprintf(stderr, "Local platform service: http://127.0.0.1:%u, data in %s\n", unsigned(port_),
               cfg.dataDir.c_str());
  return {};
}

void HostSession::watch() {
  bool told = false;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (stopping_ || service_) continue;
    lock.unlock();
    const PortHolder holder = probeLocalService("127.0.0.1", port_);
    std::string error;
    if (holder == PortHolder::Nothing) {
      log::warn("[HOST] The local platform service on 127.0.0.1:" + std::to_string(port_) +
                " stopped; starting it in this studio");
      error = startService();
      if (error.empty()) {
        if (auto passwordFile = serviceDir_ / "initial-password"; std::filesystem::exists(passwordFile)) {
          std::fprintf(stderr, "Sign in with the account and password in %s; sign-in codes arrive in %s and in this log\n",
                       passwordFile.c_str(), (serviceDir_ / "outbox").c_str());
        }
        notify("The local platform service stopped with the program that ran it. This studio runs it now (data in " +
                   serviceDir_.string() + ").",
               false, true);
        told = false;
      }
    } else if (holder == PortHolder::OtherProgram) {
      error = portHeldMessage(port_);
    } else {
      told = false;
    }
    if (!error.empty() && !told) {
      log::error("[HOST] " + error);
      notify(error, true, false);
      told = true;  // one notice per outage
    }
    lock.lock();
  }
}

void HostSession::notify(std::string text, bool error, bool takenOver) {
  std::function<void(std::string, bool, bool)> deliver;
  {
    std::lock_guard lock(mutex_);
    deliver = notify_;
  }
  if (deliver) deliver(std::move(text), error, takenOver);
}

void HostSession::afterBoot(App& app) {
  if (serviceDir_.empty() || app.store().authenticated()) return;
  auto passwordFile = serviceDir_ / "initial-password";
  if (serviceRunning() && std::filesystem::exists(passwordFile)) {
    std::fprintf(stderr, "Sign in with the account and password in %s; sign-in codes arrive in %s and in this log\n",
                 passwordFile.c_str(), (serviceDir_ / "outbox").c_str());
  }
}

void HostSession::attach(App& app) {
  if (embed_) embed_->start(app.loop(), app.store());
  EventLoop* loop = &app.loop();
  App* target = &app;
  std::lock_guard lock(mutex_);
  notify_ = [loop, target](std::string text, bool error, bool takenOver) {
    loop->post([target, text = std::move(text), error, takenOver] {
      if (error) {
        target->store().setError(text);
      } else {
        target->store().setMessage(text);
      }
      if (takenOver) target->eventBus().emitSync(LocalServiceTakenOver{});
    });
  };
}

void HostSession::detach() {
  if (embed_) embed_->stop();
  {
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace q
