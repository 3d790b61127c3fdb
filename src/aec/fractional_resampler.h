// Reads a signal at fractional positions: windowed-sinc interpolation from
// a table of filter phases, for the far end resampled onto the
// microphone's clock.
#pragma once

#include "common/aligned.h"

#include <cstddef>
#include <cstdint>

namespace keltra::aec {

// x(t - lag) for a fractional lag, from kTaps samples around it:
//
//   x(t - lag) = sum_{j=-kHalf+1}^{kHalf} x[t - n + j] h(j - f),  lag = n + f,
//
// h the sinc windowed by a Kaiser window (beta kBeta) over kHalf samples
// either side, its phase the nearest of a table of kPhases. The lag must be
// at least kHalf (the newest sample used is t - lag + kHalf).
class fractional_resampler {
 public:
  // Half the filter: 16 taps either side keep the interpolation error near
  // -60 dB up to 0.4 of the rate with the window below.
  static constexpr std::size_t kHalf = 16;
  static constexpr std::size_t kTaps = 2 * kHalf;
  // Phases in the table: the nearest is at most 1/4096 of a sample away,
  // an error below -60 dB up to 0.4 of the rate.
  static constexpr std::size_t kPhases = 2048;
  // Kaiser window's beta: side lobes near -60 dB.
  static constexpr double kBeta = 6.0;

  // false without memory.
  bool allocate() noexcept;

  // out[k] = x(first + k - (lag + k * slope)) for k < count, x held in a
  // ring of ring_mask + 1 samples (a power of two) where x[t] is at
  // ring[t & ring_mask].
  void read(const float *ring, std::size_t ring_mask, std::uint64_t first, double lag, double slope,
            float *out, std::size_t count) const noexcept;

 private:
  aligned_array<float> table_;  // (kPhases + 1) rows of kTaps
};

}  // namespace keltra::aec
