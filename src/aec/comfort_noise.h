// Comfort noise: the near end's noise, estimated per frequency bin, and
// noise of that level and spectrum to fill in what the suppressor removes,
// so that suppressed frames are not dead silence.
#pragma once

#include "common/aligned.h"
#include "fft/fft.h"

#include <cstddef>
#include <cstdint>

namespace keltra::aec {

// The noise estimate is a gated recursive average (in the manner of
// minimum-controlled recursive averaging, I. Cohen, IEEE TSAP 2002): each
// bin's power is averaged over the frames that look like noise, those below
// kGate times the estimate, and the estimate creeps up by kRiseDbPerSecond
// through frames that do not (speech, echo), so that it follows a noise
// that grows. The average of the gated frames lies below the noise's mean
// by a fixed factor, taken back by kBias.
class comfort_noise {
 public:
  // The averaging per frame: about 10 frames (160 ms at 16 kHz).
  static constexpr double kSmoothing = 0.9;
  // A frame up to three times the estimate is noise (exponentially
  // distributed noise power exceeds three times its mean 5% of the time).
  static constexpr double kGate = 3.0;
  // How fast the estimate follows a noise that has grown.
  static constexpr double kRiseDbPerSecond = 1.5;
  // The noise's mean over the gated average (the unit test checks the
  // level it gives).
  static constexpr double kBias = 1.45;

  // bins spectra of frames `hop` samples apart at `rate` Hz. false without memory.
  bool allocate(std::size_t bins, std::size_t hop, double rate) noexcept;

  // One frame's power spectrum |E[m]|^2 (any scale: the estimate has it);
  // bins whose echo[m] is not 0 hold echo and leave their estimate as it is
  // (it would learn the echo's level instead of the noise's).
  void update(const float *power, const unsigned char *echo) noexcept;

  // The noise power estimate of bin m, on update's scale.
  double noise(std::size_t m) const noexcept { return kBias * average_[m]; }

  // Adds to spectrum[m] noise of random phase and power share[m] * noise(m) *
  // scale (scale: the transform's ratio of a random spectrum's power to the
  // power a windowed frame of the same noise has).
  void fill(const float *share, double scale, complex_float *spectrum) noexcept;

  void reset() noexcept;

 private:
  double gaussian() noexcept;

  std::size_t bins_ = 0;
  double rise_ = 1.0;
  aligned_array<double> average_;
  std::uint64_t rng_ = 0;
};

}  // namespace keltra::aec
