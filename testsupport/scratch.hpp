// Files of a test: a scratch folder per test, removed afterwards, and the
// output folder for what a test leaves for people to look at (screenshots).
// Both live under Q_TEST_OUTPUT_DIR (CTest sets it) or the system's temp
// folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace q::testing {

// Q_TEST_OUTPUT_DIR/<area>, created.
std::filesystem::path outputDir(std::string_view area);

// A fresh folder named after the running test (and a random suffix, so
// repeated and parallel runs never share one), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view area = "scratch", std::string_view tag = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view text);

}  // namespace q::testing
