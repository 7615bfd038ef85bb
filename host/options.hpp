// Command-line options of quillora-studio.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace q {

struct HostOptions {
  bool offscreen = false;
  std::optional<long> frames;  // run this many frames, then exit 0
  std::filesystem::path screenshot;
  std::string route = "/";
  std::filesystem::path dataDir;
  std::string apiUrl;
  bool embedded = false;
  // Start the local platform service in-process when nothing answers on
  // its port and no --api-url is given.
  bool localService = true;
  // The loopback port of the local platform service.
  std::uint16_t localPort = 8081;
  bool version = false;
  // A UI script that drives the window (see ui/ui_script.hpp).
  std::filesystem::path script;
  bool help = false;
};

struct ParsedOptions {
  HostOptions options;
  std::string error;  // non-empty: the arguments are unusable
};

ParsedOptions parseHostOptions(const std::vector<std::string>& args);
std::string hostUsage();

// $XDG_DATA_HOME/quillora-studio, else ~/.local/share/quillora-studio.
std::filesystem::path defaultDataDir();

}  // namespace q
