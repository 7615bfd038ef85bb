// quillora-studio: the desktop editor.
#include <cstdio>
#include <exception>

#include "core/version.hpp"
#include "host/options.hpp"
#include "host/studio_window.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = q::parseHostOptions(args);
  // Unusable arguments print the error followed by the usage text to stderr, then exit 2 before
  // any window starts.
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "quillora-studio: %s\n\n%s", parsed.error.c_str(), q::hostUsage().c_str());
    return 2;
  }
  // --version is checked first, so it wins when --help is also given.
  if (parsed.options.version) {
    std::printf("quillora-studio %s\n", q::kProductVersion);
    return 0;
  }
  if (parsed.options.help) {
    std::fputs(q::hostUsage().c_str(), stdout);
    return 0;
  }
  // The window's own return value becomes the exit code. An exception escaping it is reported and
  // turned into exit code 1.
  try {
    return q::runStudioWindow(parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillora-studio: %s\n", e.what());
    return 1;
  }
}
