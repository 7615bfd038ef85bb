// The request lines an ApiClient sends ("get /api/..."), collected through
// its profiler hook, so a test can tell a download from a cache hit.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/api_client.hpp"

namespace q::testing {

struct RequestLog : Profiler {
  std::vector<std::string> lines;
  struct Handle : ProfilerHandle {
    void done() override {}
  };
  std::unique_ptr<ProfilerHandle> start(const std::string&, const std::string& name) override {
    lines.push_back(name);
    return std::make_unique<Handle>();
  }
  // GET requests whose path contains the text.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind("get ", 0) == 0 && l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

}  // namespace q::testing
