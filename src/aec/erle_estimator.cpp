#include "aec/erle_estimator.h"

#include <algorithm>
#include <cmath>

namespace keltra::aec {

erle_estimator::erle_estimator(double smoothing_blocks) noexcept
    : alpha_(1.0 / std::max(1.0, smoothing_blocks)),
      peak_decay_(std::exp(-1.0 / (kPeakBlocks * std::max(1.0, smoothing_blocks)))) {}

void erle_estimator::update(const float *d, const float *e, const float *y,
                            std::size_t count) noexcept {
  double pd = 0.0, pe = 0.0, py = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    pd += static_cast<double>(d[i]) * d[i];
    pe += static_cast<double>(e[i]) * e[i];
    py += static_cast<double>(y[i]) * y[i];
  }
  peak_ = std::max(py, peak_ * peak_decay_);
  if (!(py > 0.0) || py < kActiveShare * peak_) return;
  if (!seen_) {
    d_ = pd;
    e_ = pe;
    seen_ = true;
    return;
  }
  d_ += alpha_ * (pd - d_);
  e_ += alpha_ * (pe - e_);
}

double erle_estimator::erle_db() const noexcept {
  if (!seen_ || !(d_ > 0.0)) return 0.0;
  return 10.0 * std::log10(d_ / std::max(e_, d_ * 1e-30));
}

void erle_estimator::reset() noexcept {
  d_ = e_ = peak_ = 0.0;
  seen_ = false;
}

}  // namespace keltra::aec
