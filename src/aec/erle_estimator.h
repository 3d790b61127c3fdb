// The running estimate of the echo the linear filter removes (keltra_aec_erle).
#pragma once

#include <cstddef>

namespace keltra::aec {

// ERLE = 10 log10(D / E), D and E the microphone's and the linear filter's
// error power summed over the latest window of blocks that hold echo:
// blocks whose echo estimate has at least kActiveShare of its recent peak
// power (a peak decaying by e over kPeakWindows windows) and whose
// microphone has at least kActiveShare of the echo estimate's. The window is a
// boxcar, so a block leaves the sums entirely once it is a window old: an
// exponential smoothing of the powers would keep the unconverged start's
// error, which dwarfs a converged filter's, for many time constants.
// 0 dB until such a block is seen.
class erle_estimator {
 public:
  // The window's length in blocks (blocks_per_second * seconds); it is
  // kept as kSegments segments, and moves a segment at a time.
  explicit erle_estimator(double window_blocks) noexcept;

  // One block of count samples: microphone d, error e, echo estimate y.
  void update(const float *d, const float *e, const float *y, std::size_t count) noexcept;

  double erle_db() const noexcept;
  void reset() noexcept;

  static constexpr std::size_t kSegments = 16;

 private:
  // A block whose echo estimate is 20 dB below its recent peak holds too
  // little echo to say what was removed (pauses, the room's tail).
  static constexpr double kActiveShare = 0.01;
  // The peak's memory in windows.
  static constexpr double kPeakWindows = 4.0;

  std::size_t per_segment_;
  double peak_decay_;
  double peak_ = 0.0;
  // Completed segments (a ring, oldest at head_) and the one filling.
  double seg_d_[kSegments] = {}, seg_e_[kSegments] = {};
  std::size_t head_ = 0, complete_ = 0;
  double cur_d_ = 0.0, cur_e_ = 0.0;
  std::size_t cur_blocks_ = 0;
};

}  // namespace keltra::aec
