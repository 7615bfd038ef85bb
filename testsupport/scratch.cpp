#include "testsupport/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/ids.hpp"

namespace fs = std::filesystem;

namespace q::testing {

fs::path outputDir(std::string_view area) {
  const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
  fs::path dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) / area;
  fs::create_directories(dir);
  return dir;
}

ScratchDir::ScratchDir(std::string_view area, std::string_view tag) {
  std::string name(tag);
  if (name.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  }
  // Parameterised tests have '/' in their names.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  path_ = outputDir(area) / (name + "-" + ids::randomHex(8));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace q::testing
