// Frequency analysis of what is heard: a 512-point FFT over the newest
// samples, Blackman window, smoothed over time and mapped from -100..-30 dB
// onto bytes 0..255.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace q::audio {

class Analyser {
 public:
  static constexpr int kSize = 512;
  static constexpr int kBins = kSize / 2;

  // Mono samples in rendering order; only the newest kSize count.
  void push(const float* samples, int count);
  std::array<std::uint8_t, kBins> bytes();

 private:
  std::array<float, kSize> ring_{};
  int head_ = 0;
  std::array<double, kBins> smoothed_{};
};

}  // namespace q::audio
