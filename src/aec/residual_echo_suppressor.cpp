#include "aec/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace keltra::aec {

namespace {

// Frames whose echo estimate is 30 dB below its recent peak teach the leak
// nothing but noise.
constexpr double kActiveShare = 1e-3;
// The echo estimate's peak decays by e over this many frames.
constexpr double kPeakFrames = 200.0;

}  // namespace

std::unique_ptr<residual_echo_suppressor> residual_echo_suppressor::create(std::size_t block,
                                                                           double rate) noexcept {
  std::unique_ptr<residual_echo_suppressor> s(new (std::nothrow) residual_echo_suppressor);
  if (!s) return nullptr;
  s->block_ = block;
  s->size_ = 2 * block;
  s->bins_ = block + 1;
  s->fft_ = real_fft::create(s->size_);
  s->hold_frames_ = static_cast<std::size_t>(kHoldSeconds * rate / static_cast<double>(block));
  if (!s->fft_ || !s->window_.allocate(s->size_) || !s->e_prev_.allocate(block) ||
      !s->y_prev_.allocate(block) || !s->frame_.allocate(s->size_) || !s->ola_.allocate(block) ||
      !s->espec_.allocate(s->bins_) || !s->yspec_.allocate(s->bins_) ||
      !s->pe_.allocate(s->bins_) || !s->py_.allocate(s->bins_) || !s->pd_.allocate(s->bins_) || !s->echo_.allocate(s->bins_) || !s->gain_.allocate(s->bins_) ||
      !s->fill_.allocate(s->bins_) || !s->mean_e_.allocate(s->bins_) ||
      !s->mean_y_.allocate(s->bins_) || !s->residual_.allocate(s->bins_) ||
      !s->clean_.allocate(s->bins_) || !s->bin_leak_.allocate(s->bins_) || !s->noise_.allocate(s->bins_, block, rate))
    return nullptr;
  // Periodic square-root Hann: w[j]^2 + w[j + B]^2 = 1.
  for (std::size_t j = 0; j < s->size_; ++j)
    s->window_[j] = static_cast<float>(std::sin(M_PI * static_cast<double>(j) / static_cast<double>(s->size_)));
  s->reset();
  return s;
}

void residual_echo_suppressor::reset() noexcept {
  e_prev_.zero();
  y_prev_.zero();
  ola_.zero();
  mean_e_.zero();
  mean_y_.zero();
  residual_.zero();
  clean_.zero();
  for (std::size_t m = 0; m < bins_; ++m) bin_leak_[m] = 1.0;
  for (std::size_t m = 0; m < bins_; ++m) gain_[m] = 1.0f;
  y_peak_ = 0.0;
  held_ = 0;
  leak_ = 1.0;
  started_ = false;
  noise_.reset();
}

void residual_echo_suppressor::analyse(const float *previous, const float *current,
                                       complex_float *spectrum) noexcept {
  for (std::size_t j = 0; j < block_; ++j) {
    frame_[j] = window_[j] * previous[j];
    frame_[block_ + j] = window_[block_ + j] * current[j];
  }
  fft_->forward(frame_.data(), spectrum);
}

void residual_echo_suppressor::estimate_leak() noexcept {
  double energy_y = 0.0, energy_e = 0.0, noise = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) {
    energy_y += py_[m];
    energy_e += pe_[m];
    noise += noise_.noise(m);
  }
  y_peak_ = std::max(energy_y, y_peak_ * std::exp(-1.0 / kPeakFrames));
  if (!(energy_y > kActiveShare * y_peak_)) return;
  // A near-end talker, louder than the echo and noise expected, is left
  // out. A hold that lasts is taken as a leak grown instead.
  if (energy_e > kTalkGate * (leak_ * energy_y + noise)) {
    if (++held_ < hold_frames_) return;
  } else {
    held_ = 0;
  }
  double sum_e = 0.0, sum_y = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) {
    mean_e_[m] += kLeakSmoothing * (std::max(0.0, pe_[m] - noise_.noise(m)) - mean_e_[m]);
    mean_y_[m] += kLeakSmoothing * (py_[m] - mean_y_[m]);
    sum_e += mean_e_[m];
    sum_y += mean_y_[m];
  }
  if (sum_y > 0.0) leak_ = std::clamp(sum_e / sum_y, kLeakLow, 1.0);
  // Each bin's own, over kLeakBins bins either side; where the bins hold
  // no echo, the whole spectrum's.
  for (std::size_t m = 0; m < bins_; ++m) {
    const std::size_t lo = m > kLeakBins ? m - kLeakBins : 0, hi = std::min(bins_, m + kLeakBins + 1);
    double e = 0.0, y = 0.0;
    for (std::size_t k = lo; k < hi; ++k) {
      e += mean_e_[k];
      y += mean_y_[k];
    }
    bin_leak_[m] = y > 1e-3 * sum_y / static_cast<double>(bins_) ? std::clamp(e / y, kLeakLow, 1.0) : leak_;
  }
}

void residual_echo_suppressor::compute_gains() noexcept {
  // A frame whose microphone holds little beyond the echo estimate holds
  // no near-end talker: all it has beyond the noise is echo.
  double sum_d = 0.0, sum_y = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) {
    sum_d += pd_[m];
    sum_y += py_[m];
  }
  const bool echo_only = sum_d <= kEchoOnly * sum_y;
  for (std::size_t m = 0; m < bins_; ++m) {
    // The echo's share of the microphone in this frame, and so of the
    // error where the filter falls behind (an echo it has not learnt, a
    // transient): near one in echo-only bins, small under a near-end talker.
    const double share = echo_only ? 1.0 : std::min(1.0, py_[m] / (pd_[m] + 1e-30));
    // The smoothed leak's estimate lingers for the room's tail; the frame's
    // own (the share) does not, lest a talker after an echo be cut.
    const double lingering = std::max(bin_leak_[m] * py_[m], kTailDecay * residual_[m]);
    const double r = std::max(lingering, (share * share) * (share * share) * pe_[m]);
    const double interference = kOver * r;
    // The near end's power, decision-directed: the previous frame's output
    // and what this frame holds beyond the interference.
    const double near = kDirected * clean_[m] + (1.0 - kDirected) * std::max(pe_[m] - interference, 0.0);
    residual_[m] = lingering;
    fill_[m] = near + interference > 0.0 ? static_cast<float>(near / (near + interference)) : 1.0f;
  }
  // Smoothed over neighbouring bins (1/4, 1/2, 1/4) where that lowers the
  // gain: a lone bin let through between suppressed ones would flicker
  // (musical noise), while a suppressed bin between open ones (a harmonic
  // of the echo between the harmonics) must stay suppressed.
  for (std::size_t m = 0; m < bins_; ++m) {
    const double own = fill_[m];
    const double left = fill_[m > 0 ? m - 1 : m], right = fill_[m + 1 < bins_ ? m + 1 : m];
    double g = std::max(kFloor, std::min(own, 0.25 * left + 0.5 * own + 0.25 * right));
    // Never louder than the microphone: a bin the filter made louder (an
    // estimate the microphone does not hold) goes out at the microphone's level.
    if (pe_[m] > pd_[m]) g = std::min(g, std::sqrt(static_cast<double>(pd_[m]) / pe_[m]));
    gain_[m] = static_cast<float>(g);
    clean_[m] = g * g * pe_[m];
  }
}

void residual_echo_suppressor::process(const float *e, const float *y, float *out) noexcept {
  analyse(e_prev_.data(), e, espec_.data());
  analyse(y_prev_.data(), y, yspec_.data());
  std::copy(e, e + block_, e_prev_.data());
  std::copy(y, y + block_, y_prev_.data());
  for (std::size_t m = 0; m < bins_; ++m) {
    pe_[m] = std::norm(espec_[m]);
    py_[m] = std::norm(yspec_[m]);
    pd_[m] = std::norm(espec_[m] + yspec_[m]);  // the microphone's
  }
  for (std::size_t m = 0; m < bins_; ++m)
    echo_[m] = bin_leak_[m] * py_[m] > kNoiseShare * pe_[m] ? 1 : 0;
  noise_.update(pe_.data(), echo_.data());
  estimate_leak();
  compute_gains();
  for (std::size_t m = 0; m < bins_; ++m) {
    espec_[m] *= gain_[m];
    fill_[m] = 1.0f - gain_[m] * gain_[m];
  }
  // A random spectrum of power P makes frames of P / N per sample, a window
  // frame of noise of power s^2 a spectrum of s^2 N / 2: twice the estimate.
  noise_.fill(fill_.data(), 2.0, espec_.data());
  fft_->inverse(espec_.data(), frame_.data());
  const float scale = 1.0f / static_cast<float>(size_);
  // The first block out lies before the input began: the gains and the
  // comfort noise would spread a little of the first frame into it.
  const bool lead = started_;
  started_ = true;
  for (std::size_t j = 0; j < block_; ++j) {
    out[j] = lead ? ola_[j] + scale * window_[j] * frame_[j] : 0.0f;
    ola_[j] = scale * window_[block_ + j] * frame_[block_ + j];
  }
}

}  // namespace keltra::aec
