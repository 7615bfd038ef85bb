#include "studio/profiler_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q::studio {
namespace {

double num(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  return j[key].get<double>();
}

std::string str(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

std::string fixed(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::trunc(v * scale + 1e-7) / scale);  // 20.06 is 20.0599... in binary
  return buf;
}

}  // namespace

const std::vector<ProfilerMode>& profilerModes() {
  static const std::vector<ProfilerMode> modes = {
      {"Off", 0}, {"1fps", 1000}, {"2fps", 500}, {"4fps", 250}, {"10fps", 100}};
  return modes;
}

void ProfilerModel::setMode(int mode) {
  mode_ = std::clamp(mode, 0, static_cast<int>(profilerModes().size()) - 1);
}

std::uint32_t ProfilerModel::subsystemColor(const std::string& s) {
  if (s == "composer") return 0x008080;
  if (s == "scripting") return 0x008000;
  if (s == "renderer") return 0x808000;
  if (s == "physics") return 0x004080;
  if (s == "particles") return 0x800080;
  return 0x282828;
}

bool ProfilerModel::offer(const Json& recording, const Json& calls, double nowMs) {
  const int interval = profilerModes()[static_cast<std::size_t>(mode_)].intervalMs;
  if (interval == 0 || paused_ || nowMs - lastMs_ < interval) return false;
  lastMs_ = nowMs;
  bars_.clear();
  calls_.clear();
  const double rootDuration = num(recording, "duration");
  total_ = fixed(rootDuration, 1);
  layout(recording, 0, rootDuration, 0);
  if (calls.is_array()) {
    for (const Json& c : calls) {
      calls_.push_back({str(c, "name"), num(c, "duration"), static_cast<std::int64_t>(num(c, "count"))});
    }
  }
  std::stable_sort(calls_.begin(), calls_.end(), [](const auto& a, const auto& b) { return a.duration > b.duration; });
  return true;
}

void ProfilerModel::layout(const Json& task, int depth, double parentDuration, double gap) {
  if (!task.is_object()) return;
  const double duration = num(task, "duration");
  // Bars that would round to nothing are left out with their children.
  if (std::trunc(duration * 100) == 0) return;
  ProfilerBar bar;
  bar.depth = depth;
  bar.subsystem = str(task, "subsystem");
  bar.label = bar.subsystem + ":" + str(task, "taskname") + " - " + fixed(duration, 2) + " ms";
  if (parentDuration > 0) {
    bar.widthPct = std::min(100.0, duration / parentDuration * 100);
    bar.marginPct = std::clamp(gap / parentDuration * 100, 0.0, 100.0);
  } else {
    bar.widthPct = 100;
  }
  bar.rgb = subsystemColor(bar.subsystem);
  bars_.push_back(std::move(bar));
  if (!task.contains("childTasks") || !task["childTasks"].is_array()) return;
  // Each child's gap runs from the previous sibling's end (the parent's
  // start for the first one).
  double prevEnd = num(task, "startTime");
  for (const Json& child : task["childTasks"]) {
    layout(child, depth + 1, duration, num(child, "startTime") - prevEnd);
    prevEnd = num(child, "endTime");
  }
}

}  // namespace q::studio
