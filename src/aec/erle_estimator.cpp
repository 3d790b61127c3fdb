#include "aec/erle_estimator.h"

#include <algorithm>
#include <cmath>

namespace keltra::aec {

erle_estimator::erle_estimator(double window_blocks) noexcept
    : per_segment_(static_cast<std::size_t>(
          std::max(1.0, std::round(window_blocks / static_cast<double>(kSegments))))),
      peak_decay_(std::exp(-1.0 / (kPeakWindows * std::max(1.0, window_blocks)))) {}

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
  // A microphone far below the echo estimate (muted, or silence padded
  // past its end while the far end's echo still sounds) holds no echo: its
  // error is the estimate itself, not what is left of an echo.
  if (pd < kActiveShare * py) return;
  cur_d_ += pd;
  cur_e_ += pe;
  if (++cur_blocks_ < per_segment_) return;
  // The segment is complete: it takes the oldest one's place.
  const std::size_t slot = (head_ + complete_) % kSegments;
  seg_d_[slot] = cur_d_;
  seg_e_[slot] = cur_e_;
  if (complete_ < kSegments)
    ++complete_;
  else
    head_ = (head_ + 1) % kSegments;
  cur_d_ = cur_e_ = 0.0;
  cur_blocks_ = 0;
}

double erle_estimator::erle_db() const noexcept {
  // Summed afresh: a running sum would carry the rounding of every
  // segment that has left the window.
  double d = cur_d_, e = cur_e_;
  for (std::size_t k = 0; k < complete_; ++k) {
    d += seg_d_[(head_ + k) % kSegments];
    e += seg_e_[(head_ + k) % kSegments];
  }
  if (!(d > 0.0)) return 0.0;
  return 10.0 * std::log10(d / std::max(e, d * 1e-30));
}

void erle_estimator::reset() noexcept {
  peak_ = cur_d_ = cur_e_ = 0.0;
  head_ = complete_ = cur_blocks_ = 0;
  for (std::size_t k = 0; k < kSegments; ++k) seg_d_[k] = seg_e_[k] = 0.0;
}

}  // namespace keltra::aec
