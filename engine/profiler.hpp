// The frame profiler: one tree of timed tasks per frame while enabled,
// published as `profiler:update`. Times come from the engine's clock, so a
// test on a VirtualClock sees exact durations.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q::engine {

class Engine;
class Profiler;

struct ProfilerRecord {
  std::string subsystem, task;
  double startTime = 0, endTime = 0, duration = 0;
  bool done = false;
  ProfilerRecord* parent = nullptr;
  std::vector<std::unique_ptr<ProfilerRecord>> children;
  Json toJson() const;  // {subsystem, taskname, startTime, endTime, duration, childTasks}
};

// A handle on one open task; a default one (profiler off, no recording)
// does nothing.
class ProfilerTask {
 public:
  ProfilerTask() = default;
  void done();
  bool active() const { return record_ != nullptr; }

 private:
  friend class Profiler;
  ProfilerTask(Profiler* profiler, ProfilerRecord* record, unsigned generation)
      : profiler_(profiler), record_(record), generation_(generation) {}
  Profiler* profiler_ = nullptr;
  ProfilerRecord* record_ = nullptr;
  unsigned generation_ = 0;
};

class Profiler {
 public:
  static constexpr double kWarningLimitMs = 20;

  explicit Profiler(Engine& engine) : engine_(engine) {}
  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // "Profiler performance warning! ..." for frames over the limit (off by default).
  void setPerformanceWarnings(bool on) { warnings_ = on; }

  // Opens the root task "Main"/"Total" unless a recording is open.
  void startRecord();
  bool recording() const { return root_ != nullptr; }
  // A child of the innermost open task.
  ProfilerTask start(const std::string& subsystem, const std::string& task);
  // Closes the root; warns when asked; emits `profiler:update`; resets.
  void endRecord();

  template <class F>
  auto measure(const std::string& subsystem, const std::string& task, F&& fn) {
    ProfilerTask t = start(subsystem, task);
    struct Close {
      ProfilerTask& t;
      ~Close() { t.done(); }
    } close{t};
    return fn();
  }
  Task<void> measureAsync(std::string subsystem, std::string task, std::function<Task<void>()> fn);

  // Accumulates a named call ({name, duration, count}) for the next update.
  template <class F>
  auto logCall(const std::string& name, F&& fn) {
    double t0 = now();
    struct Close {
      Profiler& p;
      const std::string& name;
      double t0;
      ~Close() { p.addCall(name, p.now() - t0); }
    } close{*this, name, t0};
    return fn();
  }
  void addCall(const std::string& name, double durationMs);

  // The last finished recording (null before the first).
  const Json& lastRecording() const { return last_; }
  // The performance warning text of a finished tree; empty when under the limit.
  static std::string warningFor(const ProfilerRecord& root, double limitMs);

 private:
  friend class ProfilerTask;
  double now() const;
  void finish(ProfilerRecord* record);
  Engine& engine_;
  bool enabled_ = true;
  bool warnings_ = false;
  std::unique_ptr<ProfilerRecord> root_;
  ProfilerRecord* current_ = nullptr;
  unsigned generation_ = 1;
  struct Call {
    double duration = 0;
    int count = 0;
  };
  std::map<std::string, Call> calls_;
  Json last_;
};

}  // namespace q::engine
