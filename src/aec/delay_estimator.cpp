#include "aec/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace keltra::aec {

namespace {

// Butterworth biquad coefficients of a low-pass of quality q: b0 b1 b2, a1 a2.
void low_pass_biquad(double rate, double corner, double q, double *b, double *a) noexcept {
  const double k = std::tan(M_PI * corner / rate);
  const double norm = 1.0 / (1.0 + k / q + k * k);
  b[0] = k * k * norm;
  b[1] = 2.0 * b[0];
  b[2] = b[0];
  a[0] = 2.0 * (k * k - 1.0) * norm;
  a[1] = (1.0 - k / q + k * k) * norm;
}

// Far-end windows below this energy per sample (about -100 dBFS) are silence.
constexpr double kSilentPower = 1e-10;
// A far window 30 dB below its recent peak is a pause: the correlation learns
// nothing from it but the near end's noise.
constexpr double kActiveShare = 1e-3;
// Bins below this frequency hold hum and the high-pass's skirt, not echo.
constexpr double kLowestHz = 100.0;

}  // namespace

low_pass4::low_pass4(double rate, double corner) noexcept {
  // The poles of a fourth-order Butterworth filter: two pairs of these qualities.
  low_pass_biquad(rate, corner, 0.54119610, b_[0], a_[0]);
  low_pass_biquad(rate, corner, 1.30656296, b_[1], a_[1]);
}

double low_pass4::step(double x) noexcept {
  for (int j = 0; j < 2; ++j) {
    const double y = b_[j][0] * x + s_[j][0];
    s_[j][0] = b_[j][1] * x - a_[j][0] * y + s_[j][1];
    s_[j][1] = b_[j][2] * x - a_[j][1] * y;
    x = y;
  }
  return x;
}

void low_pass4::reset() noexcept {
  for (auto &s : s_) s[0] = s[1] = 0.0;
}

std::unique_ptr<delay_estimator> delay_estimator::create(std::size_t rate,
                                                         std::size_t max_lag) noexcept {
  std::unique_ptr<delay_estimator> d(new (std::nothrow) delay_estimator);
  if (!d) return nullptr;
  d->factor_ = std::max<std::size_t>(1, rate / kTargetRate);
  const double low_rate = static_cast<double>(rate) / static_cast<double>(d->factor_);
  d->lags_ = max_lag / d->factor_ + 2;
  d->fft_size_ = 2;
  while (d->fft_size_ < kWindow + d->lags_) d->fft_size_ *= 2;
  d->bins_ = d->fft_size_ / 2 + 1;
  d->ring_ = 1;
  while (d->ring_ < kWindow + d->lags_ + kHop) d->ring_ *= 2;
  d->lambda_ = std::exp(-static_cast<double>(kHop) / (kMemorySeconds * low_rate));
  // Above 0.8 of the decimated band the anti-aliasing filter has taken
  // the signals down: those bins hold no phase worth weighing.
  d->top_bin_ = std::min(d->bins_ - 1, static_cast<std::size_t>(0.8 * static_cast<double>(d->bins_)));
  d->min_bin_ = std::max<std::size_t>(
      1, static_cast<std::size_t>(kLowestHz * static_cast<double>(d->fft_size_) / low_rate));
  // Corner at 0.4 of the decimated rate: the aliases that fold into the band
  // kept are 40 dB and more down.
  d->far_lp_ = low_pass4(static_cast<double>(rate), 0.4 * low_rate);
  d->near_lp_ = d->far_lp_;
  d->fft_ = real_fft::create(d->fft_size_);
  if (!d->fft_ || !d->far_ring_.allocate(d->ring_) || !d->near_ring_.allocate(d->ring_) ||
      !d->frame_.allocate(d->fft_size_) || !d->far_spec_.allocate(d->bins_) ||
      !d->near_spec_.allocate(d->bins_) || !d->weighted_.allocate(d->bins_) ||
      !d->sxy_re_.allocate(d->bins_) || !d->sxy_im_.allocate(d->bins_) ||
      !d->sxx_.allocate(d->bins_) || !d->syy_.allocate(d->bins_))
    return nullptr;
  d->reset();
  return d;
}

void delay_estimator::reset() noexcept {
  far_lp_.reset();
  near_lp_.reset();
  far_ring_.zero();
  near_ring_.zero();
  sxy_re_.zero();
  sxy_im_.zero();
  sxx_.zero();
  syy_.zero();
  phase_ = since_hop_ = 0;
  written_ = samples_ = 0;
  far_peak_ = 0.0;
  delay_ = std::numeric_limits<double>::quiet_NaN();
  candidate_ = 0.0;
  agree_ = 0;
  known_ = false;
  loudest_ = std::numeric_limits<double>::quiet_NaN();
  updates_ = jumps_ = measured_at_ = 0;
}

void delay_estimator::process(const float *far, const float *near, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const double f = far_lp_.step(far[i]);
    const double n = near_lp_.step(near[i]);
    ++samples_;
    if (++phase_ < factor_) continue;
    phase_ = 0;
    far_ring_[written_ & (ring_ - 1)] = static_cast<float>(f);
    near_ring_[written_ & (ring_ - 1)] = static_cast<float>(n);
    ++written_;
    if (++since_hop_ == kHop) {
      since_hop_ = 0;
      if (written_ >= kWindow) correlate();
    }
  }
}

// c[l] = sum_j near[j] far[j - l] over the newest window of near, for lags
// 0 .. lags_ - 1: the far segment of window + lags samples and the near
// window, both zero-padded to the transform's length, whose cross-spectrum
// F conj(N) transforms back to r[m] = sum_j far_seg[j + m] near[j] = c[lags - m].
// The cross-spectrum is smoothed and weighted (SCOT) before it goes back;
// false (nothing learnt) when the far window is a pause.
bool delay_estimator::accumulate() noexcept {
  const std::size_t mask = ring_ - 1;
  const std::size_t span = kWindow + lags_;
  const std::uint64_t first = written_ >= span ? written_ - span : 0;
  const std::size_t pad = static_cast<std::size_t>(span - (written_ - first));
  double far_energy = 0.0;
  for (std::size_t j = 0; j < fft_size_; ++j) frame_[j] = 0.0f;
  for (std::uint64_t t = first; t < written_; ++t) {
    const float v = far_ring_[t & mask];
    frame_[pad + static_cast<std::size_t>(t - first)] = v;
    far_energy += static_cast<double>(v) * v;
  }
  fft_->forward(frame_.data(), far_spec_.data());
  for (std::size_t j = 0; j < fft_size_; ++j) frame_[j] = 0.0f;
  for (std::size_t j = 0; j < kWindow; ++j) frame_[j] = near_ring_[(written_ - kWindow + j) & mask];
  fft_->forward(frame_.data(), near_spec_.data());

  // Only windows with far-end activity teach the correlation anything.
  far_energy /= static_cast<double>(kWindow + lags_);
  far_peak_ = std::max(far_energy, far_peak_ * lambda_);
  if (far_energy < kSilentPower || far_energy < kActiveShare * far_peak_) return false;

  const double keep = lambda_, take = 1.0 - lambda_;
  for (std::size_t m = 0; m < bins_; ++m) {
    const std::complex<double> f(far_spec_[m].real(), far_spec_[m].imag());
    const std::complex<double> n(near_spec_[m].real(), near_spec_[m].imag());
    const std::complex<double> c = f * std::conj(n);
    sxy_re_[m] = keep * sxy_re_[m] + take * c.real();
    sxy_im_[m] = keep * sxy_im_[m] + take * c.imag();
    sxx_[m] = keep * sxx_[m] + take * std::norm(f);
    syy_[m] = keep * syy_[m] + take * std::norm(n);
    const double scale = m < min_bin_ ? 0.0 : 1.0 / std::sqrt(sxx_[m] * syy_[m] + 1e-30);
    weighted_[m] = complex_float(static_cast<float>(sxy_re_[m] * scale),
                                 static_cast<float>(sxy_im_[m] * scale));
  }
  fft_->inverse(weighted_.data(), frame_.data());
  return true;
}

// The loudest arrival at lag `best`, sub-sample: the slope of the
// cross-spectrum's phase once the whole lag is taken out, weighted by each
// bin's coherence. (A parabola through the peak is biased by where between
// two lags the delay lies, a bias that a sliding delay turns into a wobble
// of the drift's track.)
double delay_estimator::phase_lag(std::size_t best) const noexcept {
  const double turn = 2.0 * M_PI / static_cast<double>(fft_size_);
  const double whole = static_cast<double>(lags_ - best);  // r's index of the peak
  // The whole lag's phase, e^{i turn m whole}, turned bin by bin.
  const std::complex<double> step = std::polar(1.0, turn * whole);
  std::complex<double> rotate = std::polar(1.0, turn * whole * static_cast<double>(min_bin_));
  double num = 0.0, den = 0.0;
  for (std::size_t m = min_bin_; m < top_bin_; ++m) {
    const double x = turn * static_cast<double>(m);
    const std::complex<double> c = std::complex<double>(sxy_re_[m], sxy_im_[m]) * rotate;
    rotate *= step;
    const double w = std::sqrt(std::norm(c) / (sxx_[m] * syy_[m] + 1e-30));
    num += w * x * std::atan2(c.imag(), c.real());
    den += w * x * x;
  }
  const double frac = den > 0.0 ? std::clamp(num / den, -1.0, 1.0) : 0.0;
  return static_cast<double>(best) + frac;
}

// The echo's onset, from the loudest arrival at `best`: an earlier arrival
// (a direct path weaker than a reflection just after it) that reaches
// kOnsetShare of the peak, a local maximum clear of the peak's own main
// lobe; sub-sample, a parabola through it and its neighbours.
double delay_estimator::onset(std::size_t best, double peak, double rms) const noexcept {
  const auto at = [&](std::size_t l) { return std::fabs(static_cast<double>(frame_[lags_ - l])); };
  const std::size_t earliest = best > kOnsetLags ? best - kOnsetLags : 1;
  for (std::size_t l = earliest; l + 2 < best; ++l) {
    if (at(l) >= kOnsetShare * peak && at(l) > kConfidence * rms && at(l) >= at(l - 1) &&
        at(l) >= at(l + 1)) {
      best = l;
      peak = at(l);
      break;
    }
  }
  double frac = 0.0;
  if (best > 0 && best + 1 < lags_) {
    const double a = at(best - 1), c = at(best + 1);
    const double den = a - 2.0 * peak + c;
    if (den < 0.0) frac = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
  }
  return static_cast<double>(best) + frac;
}

void delay_estimator::correlate() noexcept {
  if (!accumulate()) return;
  // The peak of |c| over the lags, and the correlation's rms.
  std::size_t best = 0;
  double peak = -1.0, sum = 0.0;
  for (std::size_t l = 0; l < lags_; ++l) {
    const double v = std::fabs(static_cast<double>(frame_[lags_ - l]));
    sum += v * v;
    if (v > peak) {
      peak = v;
      best = l;
    }
  }
  const double rms = std::sqrt(sum / static_cast<double>(lags_));
  if (!(peak > kConfidence * rms)) {
    agree_ = 0;
    return;
  }
  loudest_ = phase_lag(best) * static_cast<double>(factor_);
  const double lag = onset(best, peak, rms);
  const double current = known_ ? delay_ / static_cast<double>(factor_) : 0.0;
  if (known_ && std::fabs(lag - current) <= kJumpLags) {
    agree_ = 0;
    delay_ = lag * static_cast<double>(factor_);
    ++updates_;
    measured_at_ = samples_;
    return;
  }
  // A first estimate or a jump: taken once kAgree hops in a row agree.
  agree_ = (agree_ > 0 && std::fabs(lag - candidate_) <= kJumpLags) ? agree_ + 1 : 1;
  candidate_ = lag;
  if (agree_ < kAgree) return;
  agree_ = 0;
  known_ = true;
  delay_ = lag * static_cast<double>(factor_);
  ++updates_;
  ++jumps_;
  measured_at_ = samples_;
}

}  // namespace keltra::aec
