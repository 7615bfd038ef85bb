// quillora-player: plays a game without the editor.
#include <iostream>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "runtime/options.hpp"
#include "runtime/player_run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  q::runtime::PlayerOptions options;
  std::string error;
  if (!q::runtime::parseOptions(args, options, error)) {
    std::cerr << "quillora-player: " << error << " (--help lists the options)" << std::endl;
    return 2;
  }
  if (options.help) {
    std::cout << q::runtime::usage();
    return 0;
  }
  if (options.version) {
    std::cout << "quillora-player " << q::kProductVersion << std::endl;
    return 0;
  }
  return q::runtime::runPlayer(options);
}
