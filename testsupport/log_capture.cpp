#include "testsupport/log_capture.hpp"

#include "core/log.hpp"

namespace q::testing {

LogCapture::LogCapture(bool quiet) : quiet_(quiet) {
  if (quiet_) log::setStderrEnabled(false);
  handle_ = log::addSink([this](log::Level, std::string_view m) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(m);
  });
}

LogCapture::~LogCapture() {
  log::removeSink(handle_);
  if (quiet_) log::setStderrEnabled(true);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::has(std::string_view line) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

std::size_t LogCapture::count(std::string_view part) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace q::testing
