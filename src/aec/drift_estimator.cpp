#include "aec/drift_estimator.h"

#include <algorithm>
#include <cmath>

namespace keltra::aec {

void drift_estimator::add(double at, double delay) noexcept {
  const double seconds = at / rate_;
  if (points_ == 0) {
    first_ = seconds;
    origin_d_ = delay;
  }
  // Weights forget by e over kMemorySeconds: older points count less.
  if (points_ > 0) {
    const double keep = std::exp(-(seconds - last_) / kMemorySeconds);
    w_ *= keep;
    t_ *= keep;
    d_ *= keep;
    tt_ *= keep;
    td_ *= keep;
    dd_ *= keep;
  }
  last_ = seconds;
  const double t = seconds - first_, d = delay - origin_d_;  // centred, for conditioning
  w_ += 1.0;
  t_ += t;
  d_ += d;
  tt_ += t * t;
  td_ += t * d;
  dd_ += d * d;
  ++points_;
  const double den = w_ * tt_ - t_ * t_;
  if (points_ < kPoints || seconds - first_ < kSpanSeconds || !(den > 0.0)) return;
  // The slope in samples per second; over the rate, samples per sample.
  const double slope = (w_ * td_ - t_ * d_) / den;
  // Taken only when it stands out of the track's scatter (its t statistic):
  // a track that flips between two arrivals has no drift to tell.
  const double intercept = (d_ - slope * t_) / w_;
  const double scatter = std::max(0.0, dd_ - intercept * d_ - slope * td_) / std::max(w_ - 2.0, 1.0);
  const double spread = tt_ - t_ * t_ / w_;
  if (!(spread > 0.0) || slope * slope * spread < kSignificance * kSignificance * scatter) return;
  ppm_ = std::clamp(1e6 * slope / rate_, -kLargestPpm, kLargestPpm);
  ready_ = true;
}

void drift_estimator::restart() noexcept {
  w_ = t_ = d_ = tt_ = td_ = dd_ = 0.0;
  points_ = 0;
  ready_ = false;
}

void drift_estimator::reset() noexcept {
  restart();
  ppm_ = 0.0;
}

}  // namespace keltra::aec
