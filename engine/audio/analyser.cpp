#include "engine/audio/analyser.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace q::audio {

void Analyser::push(const float* samples, int count) {
  for (int i = 0; i < count; ++i) {
    ring_[head_] = samples[i];
    head_ = (head_ + 1) % kSize;
  }
}

namespace {
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * M_PI / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}
}  // namespace

std::array<std::uint8_t, Analyser::kBins> Analyser::bytes() {
  constexpr double kSmoothing = 0.8, kMinDb = -100, kMaxDb = -30;
  std::vector<std::complex<double>> data(kSize);
  for (int i = 0; i < kSize; ++i) {
    const double x = double(i) / kSize;
    const double window = 0.42 - 0.5 * std::cos(2 * M_PI * x) + 0.08 * std::cos(4 * M_PI * x);
    data[i] = ring_[(head_ + i) % kSize] * window;
  }
  fft(data);
  std::array<std::uint8_t, kBins> out{};
  for (int k = 0; k < kBins; ++k) {
    const double magnitude = std::abs(data[k]) / kSize;
    smoothed_[k] = kSmoothing * smoothed_[k] + (1 - kSmoothing) * magnitude;
    const double db = smoothed_[k] > 0 ? 20 * std::log10(smoothed_[k]) : -1e9;
    const double scaled = 255 * (db - kMinDb) / (kMaxDb - kMinDb);
    out[k] = std::uint8_t(std::clamp(scaled, 0.0, 255.0));
  }
  return out;
}

}  // namespace q::audio
