/*
 * Turns quillora-studio's arguments into HostOptions, stopping at the first unknown or bad
 * argument with a message in ParsedOptions::error. It also supplies the usage text and the default
 * data folder. Options that take a value read it from the next argument, and a repeated option
 * overwrites its earlier value.
 */
#include "host/options.hpp"

#include <charconv>
#include <cstdlib>

namespace q {

ParsedOptions parseHostOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  auto& o = p.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value by advancing i past it. When none is left, it records
    // the error, and every caller then returns at once.
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        p.error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--local-port") {
      auto v = value("--local-port");
      if (!v) return p;
      long n = 0;
      // from_chars must consume the whole text: "80x" stops short and is rejected. "-5" parses but
      // fails the range check, as does "70000".
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || ptr != v->data() + v->size() || n < 1 || n > 65535) {
        p.error = "--local-port needs a port number from 1 to 65535, not '" + *v + "'";
        return p;
      }
      // The range check above keeps this cast exact.
      o.localPort = static_cast<std::uint16_t>(n);
    } else if (a == "--offscreen") {
      o.offscreen = true;
    } else if (a == "--embedded") {
      o.embedded = true;
    } else if (a == "--script") {
      auto v = value("--script");
      if (!v) return p;
      o.script = *v;
    } else if (a == "--no-local-service") {
      o.localService = false;
    } else if (a == "--frames") {
      auto v = value("--frames");
      if (!v) return p;
      long n = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // The only upper bound is long's range; a longer number sets ec to result_out_of_range.
      if (ec != std::errc() || ptr != v->data() + v->size() || n < 1) {
        p.error = "--frames needs a whole number of at least 1, not '" + *v + "'";
        return p;
      }
      o.frames = n;
    } else if (a == "--screenshot") {
      auto v = value("--screenshot");
      if (!v) return p;
      o.screenshot = *v;
    } else if (a == "--route") {
      auto v = value("--route");
      if (!v) return p;
      // The empty check comes first so that indexing [0] never reads past an empty value.
      if (v->empty() || (*v)[0] != '/') {
        p.error = "--route needs a path that starts with '/', such as /login";
        return p;
      }
      o.route = *v;
    } else if (a == "--data-dir") {
      auto v = value("--data-dir");
      if (!v) return p;
      o.dataDir = *v;
    } else if (a == "--api-url") {
      auto v = value("--api-url");
      if (!v) return p;
      if (v->rfind("http://", 0) != 0 && v->rfind("https://", 0) != 0) {
        p.error = "--api-url needs an http:// or https:// address";
        return p;
      }
      o.apiUrl = *v;
    } else {
      p.error = "unknown option '" + a + "'";
      return p;
    }
  }
  // A screenshot without --frames runs one frame, so the shot is written and the process exits.
  // With "--frames 5 --screenshot a.png", the 5 is kept.
  if (!o.screenshot.empty() && !o.frames) o.frames = 1;
  return p;
}

// defaultDataDir is evaluated on each call, so the text shows the folder the current environment
// gives.
std::string hostUsage() {
  return "Usage: quillora-studio [options]\n"
         "\n"
         "The Quillora Studio game editor. Unless --api-url is given, it uses the local\n"
         "platform service on 127.0.0.1:8081 and starts that service itself, with its\n"
         "data in DATA_DIR/platform, when no Quillora platform service answers there.\n"
         "\n"
         "  --data-dir DIR       where settings, caches and the local service's data live\n"
         "                       (default: " + defaultDataDir().string() + ")\n"
         "  --api-url URL        address of the platform service (default: the environment's;\n"
         "                       out of the box the local service, http://127.0.0.1:8081)\n"
         "  --local-port PORT    port of the local platform service (default 8081)\n"
         "  --no-local-service   never start the local platform service in-process\n"
         "  --route PATH         start on this route (/, /login, /<item id>; default /)\n"
         "  --offscreen          render without a display (SDL offscreen driver, Mesa llvmpipe)\n"
         "  --frames N           run N frames, then exit\n"
         "  --screenshot PATH    after the last frame, write the window as PNG\n"
         "  --embedded           exchange messages with the parent process on stdin/stdout\n"
         "  --script FILE        drive the window with a UI script (smoke tests)\n"
         "  --version            print the version and exit\n"
         "  --help               show this text\n";
}

std::filesystem::path defaultDataDir() {
  // An empty variable counts as unset. When neither variable is set, the folder falls back to one
  // under the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "quillora-studio";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local/share/quillora-studio";
  }
  return std::filesystem::current_path() / ".quillora-studio";
}

}  // namespace q
