// The rails of a clipping microphone (see rails.h).
#include "fdaf/rails.h"

#include <algorithm>
#include <cmath>

namespace keltra::fdaf {

namespace {

// Samples that must reach an extreme before it counts as a rail: a peak
// reached once is none, and natural signals seldom return to theirs exactly.
constexpr std::size_t kHits = 3;

}  // namespace

void rails::observe(const float *d, std::size_t count) noexcept {
  // Most blocks reach neither extreme: their largest and least samples
  // settle it (a NaN is neither; an infinity takes the sample pass, which
  // skips it).
  float top = -kNone, bottom = kNone;
  for (std::size_t i = 0; i < count; ++i) {
    top = std::max(top, d[i]);
    bottom = std::min(bottom, d[i]);
  }
  if (top >= high_ || bottom <= low_ || !std::isfinite(top) || !std::isfinite(bottom)) {
    for (std::size_t i = 0; i < count; ++i) {
      const float v = d[i];
      if (!std::isfinite(v)) continue;
      if (v > high_) {
        high_ = v;
        high_hits_ = 1;
        high_near_ = false;
      } else if (v == high_) {
        ++high_hits_;
      } else if (v > 0.5f * high_) {
        high_near_ = true;
      }
      if (v < low_) {
        low_ = v;
        low_hits_ = 1;
        low_near_ = false;
      } else if (v == low_) {
        ++low_hits_;
      } else if (v < 0.5f * low_) {
        low_near_ = true;
      }
    }
  } else {
    high_near_ = high_near_ || top > 0.5f * high_;
    low_near_ = low_near_ || bottom < 0.5f * low_;
  }
  high_now_ = high();
  low_now_ = low();
}

float rails::high() const noexcept {
  return high_hits_ >= kHits && high_near_ && high_ > 0.0f ? high_ : kNone;
}

float rails::low() const noexcept {
  return low_hits_ >= kHits && low_near_ && low_ < 0.0f ? low_ : -kNone;
}

}  // namespace keltra::fdaf
