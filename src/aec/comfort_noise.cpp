#include "aec/comfort_noise.h"

#include <algorithm>
#include <cmath>

namespace keltra::aec {

namespace {

// The generator's start: any odd constant; the same after every reset, so
// that a stream gives the same output each time it is run.
constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;

}  // namespace

bool comfort_noise::allocate(std::size_t bins, std::size_t hop, double rate) noexcept {
  bins_ = bins;
  rise_ = std::pow(10.0, kRiseDbPerSecond / 10.0 * static_cast<double>(hop) / rate);
  if (!average_.allocate(bins)) return false;
  reset();
  return true;
}

void comfort_noise::reset() noexcept {
  average_.zero();
  rng_ = kSeed;
}

void comfort_noise::update(const float *power, const unsigned char *echo) noexcept {
  for (std::size_t m = 0; m < bins_; ++m) {
    if (echo[m] != 0) continue;
    const double p = power[m];
    double &a = average_[m];
    if (!(a > 0.0)) {
      a = p;  // the first frame with energy
    } else if (p < kGate * a) {
      a = kSmoothing * a + (1.0 - kSmoothing) * p;
    } else {
      a *= rise_;
    }
  }
}

// The sum of four uniform numbers of a 64-bit xorshift generator, centred
// and scaled to unit variance (Irwin-Hall: within a few percent of a normal
// distribution out to two deviations, with no transcendental functions);
// portable, so the output is the same on every platform.
double comfort_noise::gaussian() noexcept {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    sum += static_cast<double>(rng_ >> 11) * (1.0 / 9007199254740992.0);
  }
  return (sum - 2.0) * std::sqrt(3.0);
}

void comfort_noise::fill(const float *share, double scale, complex_float *spectrum) noexcept {
  for (std::size_t m = 0; m < bins_; ++m) {
    const double p = std::max(0.0, static_cast<double>(share[m])) * noise(m) * scale;
    const double sd = std::sqrt(0.5 * p);  // half the power in each of re, im
    const double re = sd * gaussian(), im = sd * gaussian();
    spectrum[m] += complex_float(static_cast<float>(re), static_cast<float>(im));
  }
}

}  // namespace keltra::aec
