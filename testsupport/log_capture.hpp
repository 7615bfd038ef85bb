// Keeps the log lines written while it lives (from any thread: the local
// service logs from its own), and keeps stderr quiet meanwhile unless asked.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace q::testing {

class LogCapture {
 public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool has(std::string_view line) const;          // a line exactly so
  bool contains(std::string_view part) const;     // a line holding part
  std::size_t count(std::string_view part) const; // lines holding part
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int handle_ = 0;
  bool quiet_;
};

}  // namespace q::testing
