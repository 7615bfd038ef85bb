// quillora-platform: the local platform service as a program.
//   quillora-platform --data DIR [--host 127.0.0.1] [--port 8081]
//   quillora-platform --data DIR user add ACCOUNT [--name NAME] [--admin] [--quota-mb N]
//   quillora-platform --data DIR token add ACCOUNT
//   quillora-platform --data DIR group add NAME [ACCOUNT...]
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "server/platform_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: quillora-platform --data DIR [--host ADDRESS] [--port PORT] [--log-level LEVEL]\n"
               "                         [--max-upload-mb N] [--quota-mb N] [--token-days N] [--no-initial-user] [--examples]\n"
               "       quillora-platform --data DIR user add ACCOUNT [--name NAME] [--admin] [--quota-mb N]\n"
               "                         (reads the password from stdin)\n"
               "       quillora-platform --data DIR token add ACCOUNT\n"
               "       quillora-platform --data DIR group add NAME [ACCOUNT...]\n";
  return 2;
}

bool number(const std::string& text, unsigned long long& out) {
  try {
    std::size_t used = 0;
    out = std::stoull(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace q::server;
  ServiceConfig config;
  config.createInitialUser = true;
  std::vector<std::string> rest;
  std::string name;
  bool admin = false;
  std::optional<unsigned long long> quotaMb;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    unsigned long long n = 0;
    if (a == "--data") {
      auto v = value();
      if (!v) return usage();
      config.dataDir = *v;
    } else if (a == "--host") {
      auto v = value();
      if (!v) return usage();
      config.host = *v;
    } else if (a == "--port") {
      auto v = value();
      if (!v || !number(*v, n) || n > 65535) return usage();
      config.port = static_cast<std::uint16_t>(n);
    } else if (a == "--log-level") {
      auto v = value();
      if (!v) return usage();
      q::log::setLevel(q::log::parseLevel(*v));
    } else if (a == "--max-upload-mb") {
      auto v = value();
      if (!v || !number(*v, n)) return usage();
      config.maxUploadBytes = n << 20;
    } else if (a == "--quota-mb") {
      auto v = value();
      if (!v || !number(*v, n)) return usage();
      quotaMb = n;
    } else if (a == "--token-days") {
      auto v = value();
      if (!v || !number(*v, n) || n < 1 || n > 3650) return usage();
      config.tokenLifetimeDays = static_cast<int>(n);
    } else if (a == "--examples") {
      config.seedExamples = true;
    } else if (a == "--no-initial-user") {
      config.createInitialUser = false;
    } else if (a == "--name") {
      auto v = value();
      if (!v) return usage();
      name = *v;
    } else if (a == "--admin") {
      admin = true;
    } else if (a == "--help" || a == "-h") {
      return usage();
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "unknown option " << a << "\n";
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (config.dataDir.empty()) return usage();

  try {
    if (rest.size() == 3 && rest[0] == "user" && rest[1] == "add") {
      std::string password;
      std::getline(std::cin, password);
      if (!password.empty() && password.back() == '\r') password.pop_back();
      NewUser user{rest[2], password, name, admin, std::nullopt};
      if (quotaMb) user.quotaBytes = *quotaMb << 20;
      std::cout << addUser(config.dataDir, user) << "\n";
      return 0;
    }
    if (rest.size() >= 3 && rest[0] == "group" && rest[1] == "add") {
      std::cout << addGroup(config.dataDir, rest[2], std::vector<std::string>(rest.begin() + 3, rest.end())) << "\n";
      return 0;
    }
    if (rest.size() == 3 && rest[0] == "token" && rest[1] == "add") {
      std::cout << createApiToken(config.dataDir, rest[2]) << "\n";
      return 0;
    }
    if (!rest.empty()) return usage();
    if (quotaMb) config.defaultQuotaBytes = *quotaMb << 20;

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    PlatformService service(config);
    service.start();
    int sig = 0;
    sigwait(&signals, &sig);
    q::log::info("[PLATFORM] stopping");
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "quillora-platform: " << e.what() << "\n";
    return 1;
  }
}
