// Shared helpers of the model tests: log capture and fixture loading.
#pragma once
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"

namespace q::model::testing {

// Collects warnings and errors while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink refers to this object, so lines are collected only while it lives; the destructor
    // removes the sink. Only Warn and higher levels are kept.
    handle_ = log::addSink([this](log::Level level, std::string_view m) {
      if (level >= log::Level::Warn) lines_.emplace_back(m);
    });
  }
  ~LogCapture() { log::removeSink(handle_); }
  // Looks for a substring in any one captured line, so a fragment of a message is enough.
  bool contains(std::string_view text) const {
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int handle_;
  std::vector<std::string> lines_;
};

inline Json loadFixture(const std::string& name) {
  // The fixture folder comes from Q_MODEL_FIXTURES when it is set, and otherwise from a path
  // relative to the working directory.
  const char* dir = std::getenv("Q_MODEL_FIXTURES");
  std::ifstream in(std::string(dir ? dir : "platform/model/tests/fixtures") + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parseJson(ss.str());
  // A text that does not parse yields an empty array instead of an error.
  return parsed ? *parsed : Json::array();
}

}  // namespace q::model::testing
