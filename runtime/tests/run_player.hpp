// Runs the real quillora-player with a hard time limit (a hang fails the
// test instead of stalling it) and collects its exit code and output.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace q::runtime {

struct RunResult {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline RunResult runPlayer(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  const char* bin = std::getenv("Q_BIN_DIR");
  std::string cmd = "timeout 120 " + quote(std::string(bin ? bin : "bin") + "/quillora-player");
  for (const auto& a : args) cmd += " " + quote(a);
  const auto out = dir / "out.txt", err = dir / "err.txt";
  cmd += " >" + quote(out.string()) + " 2>" + quote(err.string());
  int status = std::system(cmd.c_str());
  RunResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace q::runtime
