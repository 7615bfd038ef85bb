/*
 * Keeps a fixed-size ring of frame times and a snapshot of the latest frame. Each call to record
 * writes one sample into the ring, overwriting the oldest sample once the ring is full. It also
 * refreshes current_, so current(), the getters and rows all read the same frame. The average,
 * maximum and FPS are taken over whatever samples the ring holds.
 */
#include "engine/render/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q::render {

// A history size of 0 is raised to 1, so the modulo in record never divides by zero.
StatsOverlay::StatsOverlay(size_t historySize) : capacity_(std::max<size_t>(historySize, 1)) {
  ring_.reserve(capacity_);
}

void StatsOverlay::record(const RenderInfo& info, double frameMs) {
  // NaN, infinite, zero and negative times are stored as 0. They still take a slot and pull the
  // average down.
  float ms = std::isfinite(frameMs) && frameMs > 0 ? float(frameMs) : 0.0f;
  if (ring_.size() < capacity_) ring_.push_back(ms);
  else ring_[next_] = ms;
  // Once the ring is full, next_ points at the oldest sample. For example, with capacity 3, after
  // four records ring_ is [t3, t1, t2] and next_ is 1.
  next_ = (next_ + 1) % capacity_;
  // Copies only the RenderInfo base part; the timing fields are set just below.
  static_cast<RenderInfo&>(current_) = info;
  current_.frameMs = ms;
  current_.renderMs = float(info.cpuMs);
  float avg = averageFrameMs();
  // An average of 16.67 ms gives 60 fps. An empty or all-zero history gives 0 instead of dividing
  // by zero.
  current_.fps = avg > 0 ? 1000.0f / avg : 0.0f;
}

std::vector<float> StatsOverlay::frameMsHistory() const {
  if (ring_.size() < capacity_) return ring_;
  // When the ring is full, it is rotated so the slot at next_ (the oldest) comes first. For
  // example, [t3, t1, t2] with next_ 1 becomes [t1, t2, t3].
  std::vector<float> out(ring_.begin() + long(next_), ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + long(next_));
  return out;
}

float StatsOverlay::averageFrameMs() const {
  if (ring_.empty()) return 0;
  double sum = 0;
  for (float v : ring_) sum += v;
  return float(sum / ring_.size());
}

float StatsOverlay::maxFrameMs() const {
  // Starts at 0, so an empty history reports 0.
  float m = 0;
  for (float v : ring_) m = std::max(m, v);
  return m;
}

std::vector<std::pair<std::string, std::string>> StatsOverlay::rows() const {
  auto fmt = [](const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return std::string(buf);
  };
  const FrameStats& s = current_;
  return {
      {"FPS", fmt("%.1f", s.fps)},
      {"Frame ms", fmt("%.2f", s.frameMs)},
      {"Render ms", fmt("%.2f", s.renderMs)},
      {"Draw calls", std::to_string(s.drawCalls)},
      {"Triangles", std::to_string(s.triangles)},
      {"Points", std::to_string(s.points)},
      {"Lines", std::to_string(s.lines)},
      {"Programs", std::to_string(s.programs)},
      {"Geometries", std::to_string(s.geometries)},
      {"Textures", std::to_string(s.textures)},
      {"GPU memory MB", fmt("%.1f", double(s.gpuMemoryBytes) / (1024.0 * 1024.0))},
  };
}

}  // namespace q::render
