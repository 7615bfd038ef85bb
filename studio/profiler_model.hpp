// The profiler panel's logic: throttling the frame recordings to the chosen
// refresh mode, and laying a recording out as nested bars.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::studio {

struct ProfilerMode {
  const char* label;
  int intervalMs;  // 0: off
};
// "Off", "1fps" (the default), "2fps", "4fps", "10fps".
const std::vector<ProfilerMode>& profilerModes();

struct ProfilerBar {
  int depth = 0;
  std::string label;   // "{subsystem}:{taskname} - {duration} ms"
  std::string subsystem;
  double widthPct = 0;   // of the parent's bar
  double marginPct = 0;  // the gap after the previous sibling, of the parent
  std::uint32_t rgb = 0x282828;
};

struct ProfilerCall {
  std::string name;
  double duration = 0;
  std::int64_t count = 0;
};

class ProfilerModel {
 public:
  void setMode(int mode);
  int mode() const { return mode_; }
  void setPaused(bool p) { paused_ = p; }
  bool paused() const { return paused_; }

  // A recording as `profiler:update` brings it; false when the mode or
  // pause throttled it away (nothing changes then).
  bool offer(const Json& recording, const Json& calls, double nowMs);

  const std::vector<ProfilerBar>& bars() const { return bars_; }
  const std::vector<ProfilerCall>& calls() const { return calls_; }
  const std::string& totalText() const { return total_; }  // root duration, one decimal

  static std::uint32_t subsystemColor(const std::string& subsystem);

 private:
  void layout(const Json& task, int depth, double parentDuration, double gap);

  int mode_ = 1;
  bool paused_ = false;
  double lastMs_ = -1e18;
  std::vector<ProfilerBar> bars_;
  std::vector<ProfilerCall> calls_;
  std::string total_;
};

}  // namespace q::studio
