// Test signals and double-precision references shared by the convolution
// engine tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace keltra_test {

// length samples uniform in [-0.5, 0.5), the same for the same seed.
inline std::vector<float> random_signal(std::size_t length, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(length);
  for (float &s : v) s = dist(engine);
  return v;
}

// y[t] = sum_k h[k] x[t - k], in double, zeros before the stream.
inline double direct_sum(const std::vector<float> &h, const std::vector<float> &x,
                         std::size_t t) {
  double sum = 0.0;
  const std::size_t taps = std::min(h.size(), t + 1);
  for (std::size_t k = 0; k < taps; ++k) sum += double{h[k]} * double{x[t - k]};
  return sum;
}

}  // namespace keltra_test
