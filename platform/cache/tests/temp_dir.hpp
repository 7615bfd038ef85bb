// A fresh scratch folder per test under Q_TEST_OUTPUT_DIR (or the system
// temp folder), removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace q::cache::test {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Takes the name "Suite.Test", with '/' from parameterised names turned into '_' so the name
    // stays one path segment.
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "cache";
    for (char& c : name)
      if (c == '/') c = '_';
    // The random suffix keeps reruns and parallel runs of one test apart. remove_all clears any
    // leftover with the same name.
    path_ = root / "cache" / (name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Uses the error_code overload so the destructor never throws when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The implicit conversion lets a TempDir be passed wherever the stores take a folder path.
  operator const std::filesystem::path&() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace q::cache::test
