/*
 * Filters the microphone with a second-order high-pass: the constructor turns rate and corner into
 * biquad coefficients, and process keeps its two state values between calls, so successive blocks
 * filter as one stream.
 */
#include "aec/high_pass.h"

#include <cmath>

namespace keltra::aec {

high_pass::high_pass(double rate, double corner) noexcept {
  // Pre-warped corner: 80 Hz at 16 kHz gives k = tan(pi / 200), about 0.0157.
  const double k = std::tan(M_PI * corner / rate);
  const double q = std::sqrt(2.0);  // Butterworth: poles at 45 degrees
  const double norm = 1.0 / (1.0 + q * k + k * k);
  b0_ = norm;
  b1_ = -2.0 * norm;
  b2_ = norm;
  a1_ = 2.0 * (k * k - 1.0) * norm;
  a2_ = (1.0 - q * k + k * k) * norm;
}

void high_pass::process(const float *x, float *y, std::size_t count) noexcept {
  double s1 = s1_, s2 = s2_;
  for (std::size_t i = 0; i < count; ++i) {
    const double in = x[i];
    const double out = b0_ * in + s1;
    s1 = b1_ * in - a1_ * out + s2;
    s2 = b2_ * in - a2_ * out;
    y[i] = static_cast<float>(out);
  }
  // State stored back so the next block continues without a seam.
  s1_ = s1;
  s2_ = s2;
}

}  // namespace keltra::aec
