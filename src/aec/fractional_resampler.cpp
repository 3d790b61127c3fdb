#include "aec/fractional_resampler.h"

#include <cmath>

namespace keltra::aec {

namespace {

// The zeroth-order modified Bessel function (its series), for the Kaiser window.
double bessel_i0(double x) noexcept {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60 && term > 1e-17 * sum; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

bool fractional_resampler::allocate() noexcept {
  if (!table_.allocate((kPhases + 1) * kTaps)) return false;
  const double half = static_cast<double>(kHalf);
  for (std::size_t p = 0; p <= kPhases; ++p) {
    const double f = static_cast<double>(p) / kPhases;
    double sum = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      // Tap i weighs x[t - n + j], j = i - kHalf + 1, at distance u = j - f.
      const double u = static_cast<double>(i) - half + 1.0 - f;
      const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      const double r = u / half;
      const double w = std::fabs(r) < 1.0 ? bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kBeta) : 0.0;
      table_[p * kTaps + i] = static_cast<float>(sinc * w);
      sum += sinc * w;
    }
    // Unit gain at DC for every phase.
    for (std::size_t i = 0; i < kTaps; ++i) table_[p * kTaps + i] = static_cast<float>(table_[p * kTaps + i] / sum);
  }
  return true;
}

void fractional_resampler::read(const float *ring, std::size_t ring_mask, std::uint64_t first,
                                double lag, double slope, float *out,
                                std::size_t count) const noexcept {
  for (std::size_t k = 0; k < count; ++k) {
    // t - l = m + g, m = t - n whole, 0 <= g < 1: x(m + g) = sum_j x[m + j] h(j - g),
    // h of the nearest phase in the table.
    const double l = lag + static_cast<double>(k) * slope;
    const double whole = std::floor(l);
    const double f = l - whole;
    auto n = static_cast<std::uint64_t>(whole);
    auto p = static_cast<std::size_t>(std::lround((1.0 - f) * static_cast<double>(kPhases)));
    if (p >= kPhases) {
      p -= kPhases;  // g = 0: the sample itself
    } else {
      n += 1;
    }
    const float *h = table_.data() + p * kTaps;
    const std::uint64_t m = first + k - n;
    float acc = 0.0f;
    for (std::size_t i = 0; i < kTaps; ++i) acc += h[i] * ring[(m + i + 1 - kHalf) & ring_mask];
    out[k] = acc;
  }
}

}  // namespace keltra::aec
