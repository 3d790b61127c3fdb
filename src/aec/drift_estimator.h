// The clock drift between the far end and the microphone: the slope of the
// echo's delay over time (a least-squares line through the delay
// estimator's sub-sample track, with exponential forgetting).
#pragma once

#include <cstddef>

namespace keltra::aec {

// A microphone whose clock runs fast by r (parts per million) hears the far
// end's echo later by r 1e-6 samples each sample: the delay track's slope
// in samples per sample, times 1e6, is the drift.
class drift_estimator {
 public:
  // The track's memory: long enough that sub-sample errors of the points
  // (a fraction of a decimated sample) average out to about a ppm.
  static constexpr double kMemorySeconds = 30.0;
  // A slope is reported once the points span this long and are this many:
  // an early estimate a few ppm off drags the filter along a path that
  // still moves, which costs more than waiting.
  static constexpr double kSpanSeconds = 10.0;
  static constexpr std::size_t kPoints = 32;
  // The largest drift reported (either way): well past any pair of audio
  // clocks, so that a wild fit (a jump taken as a slide) cannot run away.
  static constexpr double kLargestPpm = 2000.0;
  // A slope is taken once it is this many standard errors from zero.
  static constexpr double kSignificance = 10.0;

  explicit drift_estimator(double rate) noexcept : rate_(rate) {}

  // One point of the track: the delay in samples measured at sample `at`.
  void add(double at, double delay) noexcept;
  // Forgets the track (after a jump of the delay); the drift found so far
  // stays until a new track gives another.
  void restart() noexcept;
  // The drift in ppm (0 until a track has been long enough).
  double ppm() const noexcept { return ppm_; }
  // Whether the current track has given a drift of its own yet.
  bool ready() const noexcept { return ready_; }
  // The samples the current track spans.
  double span() const noexcept { return points_ > 0 ? (last_ - first_) * rate_ : 0.0; }
  void reset() noexcept;

 private:
  double w_ = 0.0, t_ = 0.0, d_ = 0.0, tt_ = 0.0, td_ = 0.0, dd_ = 0.0;
  double first_ = 0.0, last_ = 0.0, origin_d_ = 0.0;
  std::size_t points_ = 0;
  bool ready_ = false;
  double rate_;
  double ppm_ = 0.0;
};

}  // namespace keltra::aec
