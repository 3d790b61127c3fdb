// The microphone's high-pass filter: removes DC and the rumble below speech
// before the echo canceller sees the microphone.
#pragma once

#include <cstddef>

namespace keltra::aec {

// A second-order Butterworth high-pass (bilinear transform, the corner
// pre-warped so that the gain there is exactly -3 dB), run in double
// precision in transposed direct form II.
class high_pass {
 public:
  // The corner: below the voice's fundamental, above mains hum's first
  // harmonic and the rumble of a handled device.
  static constexpr double kCornerHz = 80.0;

  // rate in Hz, above 2 * corner.
  explicit high_pass(double rate, double corner = kCornerHz) noexcept;

  // Filters count samples of x into y (y may be x).
  void process(const float *x, float *y, std::size_t count) noexcept;

  // The state back to zero (a silent past).
  void reset() noexcept { s1_ = s2_ = 0.0; }

 private:
  double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  double s1_ = 0.0, s2_ = 0.0;
};

}  // namespace keltra::aec
