// The running estimate of the echo the linear filter removes (keltra_aec_erle).
#pragma once

#include <cstddef>

namespace keltra::aec {

// ERLE = 10 log10(D / E), D and E the microphone's and the linear filter's
// error power, each smoothed over the blocks that hold echo: blocks whose
// echo estimate has at least kActiveShare of its recent peak power (a peak
// decaying by e over kPeakBlocks blocks). 0 dB until such a block is seen.
class erle_estimator {
 public:
  // Time constant of the smoothing in blocks: blocks_per_second * seconds.
  explicit erle_estimator(double smoothing_blocks) noexcept;

  // One block of count samples: microphone d, error e, echo estimate y.
  void update(const float *d, const float *e, const float *y, std::size_t count) noexcept;

  double erle_db() const noexcept;
  void reset() noexcept;

 private:
  // A block whose echo estimate is 20 dB below its recent peak holds too
  // little echo to say what was removed (pauses, the room's tail).
  static constexpr double kActiveShare = 0.01;
  // The peak's memory: a few seconds of blocks, as the smoothing.
  static constexpr double kPeakBlocks = 4.0;

  double alpha_;
  double peak_decay_;
  double d_ = 0.0, e_ = 0.0, peak_ = 0.0;
  bool seen_ = false;
};

}  // namespace keltra::aec
