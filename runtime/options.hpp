// The options of quillora-player.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace q::runtime {

struct PlayerOptions {
  std::string apiUrl;
  std::string accessToken, apiToken;
  std::string itemId;               // with --api-url
  std::filesystem::path package;    // without --api-url: a package file
  bool offscreen = false;
  std::optional<long> frames;
  std::filesystem::path screenshot;
  int width = 1280, height = 720;
  std::string logLevel = "info";
  double timeoutSeconds = 60;       // every wait of the start-up together
  std::filesystem::path dataDir;    // empty: $XDG_DATA_HOME/quillora-player
  std::filesystem::path runLua;     // a Lua file to run instead of a game
  bool help = false, version = false;
};

// Parses argv; false with a one-line reason in `error`.
bool parseOptions(const std::vector<std::string>& args, PlayerOptions& out, std::string& error);
std::string usage();

}  // namespace q::runtime
