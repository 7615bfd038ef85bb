#include "runtime/options.hpp"

#include <charconv>

namespace q::runtime {

namespace {

template <class T>
bool number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::string usage() {
  return "usage: quillora-player --api-url URL (--token TOKEN | --api-token TOKEN) ITEM_ID [options]\n"
         "       quillora-player PACKAGE_FILE [options]\n"
         "\n"
         "Runs a Project, Scene or Prefab item of a platform service, or a package file.\n"
         "\n"
         "  --api-url URL        platform service address (http://127.0.0.1:8081)\n"
         "  --token TOKEN        access token of a signed-in user\n"
         "  --api-token TOKEN    API token\n"
         "  --offscreen          render without a display\n"
         "  --frames N           play N frames, then exit 0\n"
         "  --screenshot PATH    write the last frame as PNG (with --frames)\n"
         "  --width W, --height H  window size (default 1280 x 720)\n"
         "  --log-level LEVEL    debug, info, warn or error (default info)\n"
         "  --timeout SECONDS    limit for signing in and loading (default 60)\n"
         "  --data-dir DIR       where caches and script storage live\n"
         "  --run-lua FILE       run a Lua file in the engine's Lua state; a file that\n"
         "                       returns a class is played on a node for --frames N (1)\n"
         "  --version            print the version\n"
         "  --help               this text\n"
         "\n"
         "Script output goes to stdout, the log to stderr.\n";
}

bool parseOptions(const std::vector<std::string>& args, PlayerOptions& o, std::string& error) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--offscreen") {
      o.offscreen = true;
    } else if (a == "--api-url") {
      if (!value(o.apiUrl)) return false;
    } else if (a == "--token") {
      if (!value(o.accessToken)) return false;
    } else if (a == "--api-token") {
      if (!value(o.apiToken)) return false;
    } else if (a == "--screenshot") {
      if (!value(v)) return false;
      o.screenshot = v;
    } else if (a == "--run-lua") {
      if (!value(v)) return false;
      o.runLua = v;
    } else if (a == "--data-dir") {
      if (!value(v)) return false;
      o.dataDir = v;
    } else if (a == "--log-level") {
      if (!value(o.logLevel)) return false;
      if (o.logLevel != "debug" && o.logLevel != "info" && o.logLevel != "warn" && o.logLevel != "error") {
        error = "--log-level must be debug, info, warn or error, not " + o.logLevel;
        return false;
      }
    } else if (a == "--frames") {
      long n = 0;
      if (!value(v)) return false;
      if (!number(v, n) || n < 1) {
        error = "--frames needs a positive number, not " + v;
        return false;
      }
      o.frames = n;
    } else if (a == "--width" || a == "--height") {
      int n = 0;
      if (!value(v)) return false;
      if (!number(v, n) || n < 1 || n > 16384) {
        error = a + " needs a number from 1 to 16384, not " + v;
        return false;
      }
      (a == "--width" ? o.width : o.height) = n;
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      double t = 0;
      if (!number(v, t) || !(t > 0)) {
        error = "--timeout needs a positive number of seconds, not " + v;
        return false;
      }
      o.timeoutSeconds = t;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (o.help || o.version) return true;
  if (!o.runLua.empty()) {
    if (!positional.empty() || !o.apiUrl.empty()) {
      error = "--run-lua runs a file without a game: give no item, package or --api-url";
      return false;
    }
    return true;
  }
  if (positional.size() != 1) {
    error = positional.empty() ? "an item id or a package file is needed" : "only one item id or package file is taken";
    return false;
  }
  if (!o.screenshot.empty() && !o.frames) {
    error = "--screenshot needs --frames";
    return false;
  }
  if (!o.accessToken.empty() && !o.apiToken.empty()) {
    error = "give either --token or --api-token, not both";
    return false;
  }
  if (o.apiUrl.empty()) {
    if (!o.accessToken.empty() || !o.apiToken.empty()) {
      error = "--token and --api-token need --api-url";
      return false;
    }
    o.package = positional[0];
  } else {
    if (o.accessToken.empty() && o.apiToken.empty()) {
      error = "--api-url needs --token or --api-token";
      return false;
    }
    o.itemId = positional[0];
  }
  return true;
}

}  // namespace q::runtime
