// quillora-platform: the local platform service as a program.
//   quillora-platform --data DIR [--host 127.0.0.1] [--port 8081]   (--help lists every option)
//   quillora-platform --data DIR user add ACCOUNT [--name NAME] [--admin] [--quota-mb N]
//   quillora-platform --data DIR token add ACCOUNT
//   quillora-platform --data DIR group add NAME [ACCOUNT...]
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/version.hpp"
#include "core/worker_pool.hpp"
#include "server/platform_service.hpp"

namespace {

// Printed alone for --help, and after the reason for every command-line error.
const char* kHelp =
    "Usage: quillora-platform --data DIR [options]              serve the platform API\n"
    "       quillora-platform --data DIR user add ACCOUNT [--name NAME] [--admin] [--quota-mb N]\n"
    "                                                            add an account (password on stdin)\n"
    "       quillora-platform --data DIR token add ACCOUNT        print a new API token (x-api-token)\n"
    "       quillora-platform --data DIR group add NAME [ACCOUNT...]\n"
    "                                                            make a group, add accounts to it\n"
    "\n"
    "The local Quillora platform service: the REST API under /api/ and the update\n"
    "websocket /api/ws, with accounts, items and files kept under one data folder.\n"
    "\n"
    "Options:\n"
    "  --data DIR            data folder (database, stored files, outbox, initial password); required\n"
    "  --host ADDRESS        address to listen on (default 127.0.0.1; sign-in codes are logged only\n"
    "                        while it is a loopback address)\n"
    "  --port PORT           port to listen on (default 8081; 0 picks a free one)\n"
    "  --log-level LEVEL     debug, info, warn or error (default info)\n"
    "  --max-upload-mb N     largest accepted upload in MiB (default 2048)\n"
    "  --quota-mb N          storage quota of each account in MiB (default 10240); with user add,\n"
    "                        that account's quota\n"
    "  --token-days N        lifetime of sign-in tokens in days, 1 to 3650 (default 30)\n"
    "  --no-initial-user     do not create the first account on a fresh data folder (by default one\n"
    "                        named after your OS user is made, its password in DIR/initial-password)\n"
    "  --examples            put an example game and asset into every new home folder, and publish\n"
    "                        the starter games (Tower Blocks, Ball Game) for the Create Game presets\n"
    "  --player-path FILE    the quillora-player the executable export ships (default: the one next\n"
    "                        to this program)\n"
    "  --name NAME           with user add: the display name (default: the account)\n"
    "  --admin               with user add: make the account an administrator\n"
    "  --version             print the version and exit\n"
    "  --help                print this text and exit\n"
    "\n"
    "Sign-in codes are mailed as files into DIR/outbox (a line \"Code: <code>\").\n";

// Exit status 2 marks a bad command line; failures while running return 1.
int usage(const std::string& why) {
  std::cerr << "quillora-platform: " << why << "\n" << kHelp;
  return 2;
}

// Accepts only when the whole text was used. "12mb" stops after 2 of 4 characters and is refused.
// Empty or out-of-range text throws and is refused too.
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

// Options may come before, between or after the command words. Anything not starting with "--" is
// collected in rest and read as the command afterwards.
int main(int argc, char** argv) {
  using namespace q::server;
  ServiceConfig config;
  // On by default; --no-initial-user turns it off.
  config.createInitialUser = true;
  std::vector<std::string> rest;
  std::string name;
  bool admin = false;
  // Kept aside because its meaning depends on the command. With user add it is that account's
  // quota; when serving it is the default for every account.
  std::optional<unsigned long long> quotaMb;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value by advancing i, so the loop skips it. It does
    // so even when that argument starts with "--", so "--name --admin" names the account
    // "--admin".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const std::string needs = a + " needs a value";
    unsigned long long n = 0;
    if (a == "--data") {
      auto v = value();
      if (!v) return usage(needs);
      config.dataDir = *v;
    } else if (a == "--host") {
      auto v = value();
      if (!v) return usage(needs);
      config.host = *v;
    } else if (a == "--port") {
      auto v = value();
      // 0 is allowed and lets the system pick a free port.
      if (!v || !number(*v, n) || n > 65535) return usage("--port needs a number from 0 to 65535");
      config.port = static_cast<std::uint16_t>(n);
    } else if (a == "--log-level") {
      auto v = value();
      if (!v) return usage(needs);
      q::log::setLevel(q::log::parseLevel(*v));
    } else if (a == "--max-upload-mb") {
      auto v = value();
      if (!v || !number(*v, n)) return usage(a + " needs a whole number");
      // MiB to bytes: 2 becomes 2 << 20 = 2097152.
      config.maxUploadBytes = n << 20;
    } else if (a == "--quota-mb") {
      auto v = value();
      if (!v || !number(*v, n)) return usage(a + " needs a whole number");
      quotaMb = n;
    } else if (a == "--token-days") {
      auto v = value();
      if (!v || !number(*v, n) || n < 1 || n > 3650) return usage("--token-days needs a number from 1 to 3650");
      config.tokenLifetimeDays = static_cast<int>(n);
    } else if (a == "--player-path") {
      auto v = value();
      if (!v) return usage(needs);
      config.playerPath = *v;
    } else if (a == "--examples") {
      config.seedExamples = true;
    } else if (a == "--no-initial-user") {
      config.createInitialUser = false;
    } else if (a == "--name") {
      auto v = value();
      if (!v) return usage(needs);
      name = *v;
    } else if (a == "--admin") {
      admin = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--version") {
      std::cout << "quillora-platform " << q::kProductVersion << "\n";
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  // Checked after the loop: --help and --version have already returned, and every other path needs
  // the data folder.
  if (config.dataDir.empty()) return usage("--data DIR is required");

  try {
    // Exactly three words. "user add A B" matches no branch and is reported as an unknown command.
    if (rest.size() == 3 && rest[0] == "user" && rest[1] == "add") {
      std::string password;
      // The password is the first line of standard input; an empty input gives an empty password.
      std::getline(std::cin, password);
      // Drops a trailing carriage return left by input with CRLF line endings.
      if (!password.empty() && password.back() == '\r') password.pop_back();
      NewUser user{rest[2], password, name, admin, std::nullopt};
      if (quotaMb) user.quotaBytes = *quotaMb << 20;
      std::cout << addUser(config.dataDir, user) << "\n";
      return 0;
    }
    // Any number of accounts may follow the group name, including none.
    if (rest.size() >= 3 && rest[0] == "group" && rest[1] == "add") {
      std::cout << addGroup(config.dataDir, rest[2], std::vector<std::string>(rest.begin() + 3, rest.end())) << "\n";
      return 0;
    }
    if (rest.size() == 3 && rest[0] == "token" && rest[1] == "add") {
      std::cout << createApiToken(config.dataDir, rest[2]) << "\n";
      return 0;
    }
    // From here on the program serves; any leftover word is an error.
    if (!rest.empty()) return usage("unknown command '" + rest[0] + "'");
    // Only the serving path uses --quota-mb as the default quota for all accounts.
    if (quotaMb) config.defaultQuotaBytes = *quotaMb << 20;

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Done before the worker pool and service create threads, so every thread inherits the mask.
    // SIGINT and SIGTERM then reach only the sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared first, so it outlives the service that uses it.
    q::WorkerPool workers(q::WorkerPool::machineThreads());
    // The service borrows the pool through a plain pointer; the pool is not handed over to it.
    config.workers = &workers;
    PlatformService service(config);
    // Throws AddressInUse when the port is taken, which is caught below with a hint about --port.
    service.start();
    int sig = 0;
    // Blocks the main thread until SIGINT or SIGTERM arrives.
    sigwait(&signals, &sig);
    q::log::info("[PLATFORM] stopping");
    // Stopped explicitly while the worker pool still exists.
    service.stop();
    return 0;
  } catch (const AddressInUse& e) {
    std::cerr << "quillora-platform: " << e.what() << "; stop that program or choose another port with --port PORT\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quillora-platform: " << e.what() << "\n";
    return 1;
  }
}
