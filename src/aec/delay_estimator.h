// The bulk delay between the far end and its echo in the microphone: a
// generalised cross-correlation of the two on decimated signals, the
// cross-spectrum smoothed over about a second of far-end activity and
// weighted by the smoothed coherence transform (SCOT), whose peak is the
// echo's strongest arrival.
#pragma once

#include "common/aligned.h"
#include "fft/fft.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace keltra::aec {

// A fourth-order Butterworth low-pass (two biquads, bilinear transform) in
// double precision: the decimator's anti-aliasing filter.
class low_pass4 {
 public:
  low_pass4() = default;
  low_pass4(double rate, double corner) noexcept;
  double step(double x) noexcept;
  void reset() noexcept;

 private:
  double b_[2][3] = {}, a_[2][2] = {}, s_[2][2] = {};
};

class delay_estimator {
 public:
  // The decimated rate is rate / factor with factor = rate / kTargetRate
  // (integer part, at least 1): every rate 8 to 96 kHz lands on 4 to 4.4 kHz,
  // where speech's strongest band lies and 500 ms is about 2000 lags.
  static constexpr std::size_t kTargetRate = 4000;
  // The correlation window, in decimated samples: a quarter of a second.
  static constexpr std::size_t kWindow = 1024;
  // A new correlation every half window (128 ms at 4 kHz).
  static constexpr std::size_t kHop = kWindow / 2;
  // The cross-spectrum's memory in seconds of far-end activity: long enough
  // to average over a few words, short enough to follow a jump in a second.
  static constexpr double kMemorySeconds = 1.0;
  // A peak this many times the correlation's rms counts as an echo.
  static constexpr double kConfidence = 6.0;
  // Hops in a row that must agree before an estimate (the first, or a jump)
  // is taken.
  static constexpr int kAgree = 3;

  // Lags 0 .. max_lag full-rate samples are searched. nullptr without memory.
  static std::unique_ptr<delay_estimator> create(std::size_t rate, std::size_t max_lag) noexcept;

  // One stretch of count samples of both signals.
  void process(const float *far, const float *near, std::size_t count) noexcept;

  // The delay in full-rate samples (sub-sample, from a parabola through the
  // peak), NaN before one has been found.
  double delay() const noexcept { return delay_; }
  // The loudest arrival's delay as the latest estimate measured it (what
  // a drift slides; the onset above may move between arrivals).
  double loudest() const noexcept { return loudest_; }
  // Counts the estimates taken (each new measurement of the delay, jumps
  // included), so that a caller can tell a new one from an old one.
  std::uint64_t updates() const noexcept { return updates_; }
  // The full-rate sample count at which the latest estimate was measured.
  std::uint64_t measured_at() const noexcept { return measured_at_; }
  // Counts the jumps: the first estimate and every one that moved the delay
  // by more than kJumpLags decimated samples.
  std::uint64_t jumps() const noexcept { return jumps_; }

  std::size_t factor() const noexcept { return factor_; }
  void reset() noexcept;

 private:
  // A move of the peak by more than this many decimated lags (3 ms at
  // 4 kHz) is a jump, not a slide (estimate noise, an onset that moves
  // between a direct path and an early reflection, and clock drift slide).
  static constexpr double kJumpLags = 12.0;
  // An arrival this share of the peak (and itself a confident peak), up to
  // kOnsetLags decimated lags (8 ms at 4 kHz) before it, is the echo's
  // onset: early reflections can add up to more than the direct path, and
  // the coherence weighting shrinks the weaker arrival further (a direct
  // path 2/3 of its reflection comes out at 0.4 of it).
  static constexpr double kOnsetShare = 0.3;
  static constexpr std::size_t kOnsetLags = 32;

  delay_estimator() = default;
  void correlate() noexcept;
  bool accumulate() noexcept;
  double phase_lag(std::size_t best) const noexcept;
  double onset(std::size_t best, double peak, double rms) const noexcept;

  std::size_t factor_ = 1, lags_ = 0, fft_size_ = 0, bins_ = 0, ring_ = 0;
  std::size_t phase_ = 0;       // full-rate samples since the last decimated one
  std::size_t since_hop_ = 0;   // decimated samples since the last correlation
  std::uint64_t written_ = 0;   // decimated samples written
  std::uint64_t samples_ = 0;   // full-rate samples seen
  double lambda_ = 0.0;
  double far_peak_ = 0.0;       // the far window's recent peak energy
  std::size_t min_bin_ = 1, top_bin_ = 1;
  low_pass4 far_lp_, near_lp_;
  std::unique_ptr<real_fft> fft_;
  aligned_array<float> far_ring_, near_ring_, frame_;
  aligned_array<complex_float> far_spec_, near_spec_, weighted_;
  aligned_array<double> sxy_re_, sxy_im_, sxx_, syy_;
  double delay_ = 0.0, loudest_ = 0.0;
  double candidate_ = 0.0;
  int agree_ = 0;
  bool known_ = false;
  std::uint64_t updates_ = 0, jumps_ = 0, measured_at_ = 0;
};

}  // namespace keltra::aec
