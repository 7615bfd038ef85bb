// Data of the statistics overlay: the renderer's counters of the last frame
// plus frame times, kept over a short history, in a form a host can print
// and plot (ImGui::Text rows, ImGui::PlotLines over the history).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/render/renderer.hpp"

namespace q::render {

// The renderer's counters of the frame plus its times.
struct FrameStats : RenderInfo {
  float frameMs = 0;   // wall time from the previous frame to this one
  float renderMs = 0;  // CPU time inside Renderer::render
  float fps = 0;       // from the average frame time over the history
};

class StatsOverlay {
 public:
  explicit StatsOverlay(size_t historySize = 120);

  // Once per frame, after rendering: the renderer's info and the frame's
  // wall time. Non-finite or negative times count as 0.
  void record(const RenderInfo& info, double frameMs);

  const FrameStats& current() const { return current_; }
  // Frame times in milliseconds, oldest first (at most historySize).
  std::vector<float> frameMsHistory() const;
  float averageFrameMs() const;
  float maxFrameMs() const;
  // Label and value texts in display order ("FPS", "Frame ms", "Draw calls", ...).
  std::vector<std::pair<std::string, std::string>> rows() const;

  bool visible = true;

 private:
  size_t capacity_;
  std::vector<float> ring_;
  size_t next_ = 0;
  FrameStats current_;
};

}  // namespace q::render
