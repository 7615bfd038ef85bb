/*
 * Keeps one process-wide logger: an atomic level and a mutex-guarded list of sinks plus an stderr
 * switch. write() drops messages below the level before taking the lock. It then prints to stderr
 * if enabled and calls each sink in the order it was added, all under one lock so lines from
 * different threads never interleave.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace q::log {
namespace {

// Built on first use through state(), so logging from other static initializers finds it ready.
struct State {
  std::mutex mutex;
  std::vector<std::pair<int, Sink>> sinks;
  // Handles start at 1 and only grow, so a removed handle is never reused.
  int nextHandle = 1;
  bool stderrEnabled = true;
};

State& state() {
  static State s;
  return s;
}

// Atomic so level checks and setLevel need no lock.
std::atomic<int> gLevel{static_cast<int>(Level::Info)};

}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "info";
}

int addSink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  int handle = s.nextHandle++;
  s.sinks.emplace_back(handle, std::move(sink));
  return handle;
}

void removeSink(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // An unknown handle removes nothing.
  std::erase_if(s.sinks, [&](const auto& p) { return p.first == handle; });
}

void setStderrEnabled(bool enabled) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.stderrEnabled = enabled;
}

void setLevel(Level level) { gLevel = static_cast<int>(level); }
Level level() { return static_cast<Level>(gLevel.load()); }
bool enabled(Level l) { return static_cast<int>(l) >= gLevel.load(); }

void write(Level l, std::string_view message) {
  if (!enabled(l)) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.stderrEnabled) {
    // The level name is padded to five characters so that messages line up.
    std::fprintf(stderr, "%-5s %.*s\n", levelName(l), static_cast<int>(message.size()), message.data());
  }
  for (auto& [handle, sink] : s.sinks) sink(l, message);
}

Level parseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "warn" || name == "warning") return Level::Warn;
  if (name == "error") return Level::Error;
  // Matching is case-sensitive, so "DEBUG" gives Info.
  return Level::Info;
}

}  // namespace q::log
