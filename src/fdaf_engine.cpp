// The partitioned-block frequency-domain adaptive filter.
//
// Scaling: a partition's weight spectrum is kept as FFT(w_p padded) / N, so
// that the unnormalised inverse of sum_p W_p X_p is the overlap-save output
// itself and the unnormalised inverse of W_p is w_p: no 1/N passes over the
// output or in the projections beyond the B taps kept.
#include "fdaf_engine.h"

#include "simd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace keltra {

namespace {

// The share of the average bin power in each bin's normaliser (see
// process_block). Measured on the adaptive workload (a sawtooth in noise) at
// blocks 256 to 4096, each share with its best step: 0.75 and 0.9 learn
// equally fast and end equally low; 0.5 ends higher, and shares near 0 (own
// power alone) learn slower and creep.
constexpr double kAverageShare = 0.75;
// Per-sample input power below which the input counts as silence.
constexpr double kSilentPower = 1e-20;

}  // namespace

double fdaf_engine::memory_bytes(std::size_t taps, std::size_t block) noexcept {
  const double partitions = static_cast<double>((taps - 1) / block + 1);
  const double stride = static_cast<double>(split_stride(block + 1));
  const double b = static_cast<double>(block);
  // weights and input spectra; power, history, time and spectrum scratch;
  // error and pending spectra.
  return 16.0 * stride * partitions + (8.0 * (b + 1) + 8.0 * b + 8.0 * b + 8.0 * (b + 1)) +
         16.0 * stride;
}

std::unique_ptr<fdaf_engine> fdaf_engine::create(std::size_t taps, std::size_t block,
                                                 float step) noexcept {
  std::unique_ptr<fdaf_engine> f(new (std::nothrow) fdaf_engine);
  if (!f) return nullptr;
  f->taps_ = taps;
  f->block_ = block;
  f->partitions_ = (f->taps_ - 1) / f->block_ + 1;
  f->bins_ = f->block_ + 1;
  f->stride_ = split_stride(f->bins_);
  f->step_ = step;
  const std::size_t per_partition = 2 * f->stride_;
  if (!memory_could_exist(memory_bytes(taps, block))) return nullptr;
  if (f->partitions_ > SIZE_MAX / per_partition ||
      !f->weights_.allocate(f->partitions_ * per_partition) ||
      !f->inputs_.allocate(f->partitions_ * per_partition) || !f->power_.allocate(f->bins_) ||
      !f->history_.allocate(2 * f->block_) || !f->time_.allocate(2 * f->block_) ||
      !f->spectrum_.allocate(f->bins_) || !f->work_.allocate(per_partition) ||
      !f->pending_.allocate(per_partition)) {
    return nullptr;
  }
  f->fft_ = real_fft::create(2 * f->block_);
  if (!f->fft_) return nullptr;
  return f;
}

// Time-domain taps of partition p into time_[0 .. 2 B) (spectrum_ is clobbered).
void fdaf_engine::weight_taps(std::size_t p) noexcept {
  interleave(weight(p), spectrum_.data(), bins_);
  fft_->inverse(spectrum_.data(), time_.data());
}

// Projects W_p onto the spectra of partition p's own taps: the gradient
// constraint.
void fdaf_engine::constrain(std::size_t p) noexcept {
  const std::size_t n = 2 * block_;
  weight_taps(p);
  const std::size_t kept = taps_of(p);
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t j = 0; j < kept; ++j) time_[j] *= scale;
  std::fill(time_.data() + kept, time_.data() + n, 0.0f);
  fft_->forward(time_.data(), spectrum_.data());
  split(spectrum_.data(), weight(p), bins_);
}

void fdaf_engine::process_block(const float *x, const float *d, float *y) noexcept {
  const std::size_t b = block_;
  const std::size_t bins = bins_;
  float *time = time_.data();
  complex_float *spectrum = spectrum_.data();

  // The newest input spectrum takes the oldest one's slot and place in S.
  std::memmove(history_.data(), history_.data() + b, b * sizeof(float));
  std::memcpy(history_.data() + b, x, b * sizeof(float));
  fft_->forward(history_.data(), spectrum);
  newest_ = (newest_ + partitions_ - 1) % partitions_;
  swap_power(spectrum, input(0), power_.data(), bins);
  split(spectrum, input(0), bins);

  // Output: overlap-save, the second half of the circular convolution. The
  // older partitions' share was summed in the previous block's update.
  const split_view out = next_output();
  multiply_add(weight(0), input(0), out, bins);
  interleave(out, spectrum, bins);
  fft_->inverse(spectrum, time);

  // d is read before y is written, so y may be d; x is already in history.
  std::fill(time, time + b, 0.0f);
  std::uint32_t largest_error = 0;  // max |e|, see simd::magnitude_bits
  for (std::size_t i = 0; i < b; ++i) {
    const float y_i = time[b + i];
    const float e_i = d[i] - y_i;
    time[b + i] = e_i;
    y[i] = y_i;
    largest_error = std::max(largest_error, simd::magnitude_bits(e_i));
  }

  // Error spectrum, normalised bin by bin. Each bin's power is blended with
  // the average bin's: a bin far stronger than average (a spectral line) is
  // normalised by its own power and learns at the full normalised rate; a
  // weak bin is normalised by about the average power, as in a time-domain
  // NLMS filter. Normalising weak bins by their own small power alone would
  // give them large steps, and the projections, which mix neighbouring bins,
  // would carry their gradient noise into the strong bins: with a line
  // spectrum the error then creeps up for as long as the filter runs.
  fft_->forward(time, spectrum);
  double mean = average_power();
  if (!std::isfinite(mean)) {
    // A non-finite input spectrum entered S, or has just left it (the running
    // sum keeps the NaN of its subtraction): sum S afresh from the ring.
    recompute_power();
    mean = average_power();
  }
  const double floor = kSilentPower * static_cast<double>(2 * b * partitions_);
  const double scale = static_cast<double>(step_) / static_cast<double>(b);
  const split_view err = scratch();
  const float *e = reinterpret_cast<const float *>(spectrum);
  for (std::size_t m = 0; m < bins; ++m) {
    const double own = std::max(power_[m], 0.0);
    const double blended = (1.0 - kAverageShare) * own + kAverageShare * mean + floor;
    const auto gain = static_cast<float>(scale / blended);
    err.re[m] = e[2 * m] * gain;
    err.im[m] = e[2 * m + 1] * gain;
  }
  std::fill(pending_.data(), pending_.data() + 2 * stride_, 0.0f);
  if (!std::isfinite(mean) || !finite_error(largest_error, mean, floor, scale)) {
    // A non-finite input in the filter or a non-finite error: no update (it
    // would make the weights non-finite for good), only the next block's
    // output of partitions 1 .. P-1.
    for (std::size_t p = 1; p < partitions_; ++p) multiply_add(weight(p), input(p - 1), out, bins);
    return;
  }

  // Update, and sum the next block's output of partitions 1 .. P-1, whose
  // inputs are then one block older: X_p next block is X_{p-1} now. The
  // partitions projected after this block join the sum only once projected.
  conj_multiply_add(input(0), err, weight(0), bins);
  constrain(0);
  if (partitions_ == 1) return;
  const std::size_t rotating = next_rotating_;
  for (std::size_t p = 1; p < partitions_; ++p) {
    if (p == rotating) {
      conj_multiply_add(input(p), err, weight(p), bins);
    } else {
      update_then_filter(input(p), err, weight(p), input(p - 1), out, bins);
    }
  }
  constrain(rotating);
  multiply_add(weight(rotating), input(rotating - 1), out, bins);
  next_rotating_ = rotating + 1 == partitions_ ? 1 : rotating + 1;
}

// Whether the scaled error spectrum scratch() is finite, given the largest
// |e| of the block's errors and the normaliser's terms. Each bin of E is at
// most B max|e| and each gain at most scale / (3/4 mean + floor), so when
// their product is far below the float range no bin can have overflowed and
// only a non-finite e (found in the loop that formed it, at no cost) can
// spoil the spectrum; otherwise, which takes errors near 1e30, the bins are
// looked at one by one.
bool fdaf_engine::finite_error(std::uint32_t largest_error, double mean, double floor,
                               double scale) const noexcept {
  if (largest_error >= simd::kNonFiniteMagnitude) return false;
  float largest = 0.0f;
  std::memcpy(&largest, &largest_error, sizeof largest);
  const double gain_bound = scale / (kAverageShare * mean + floor);
  if (static_cast<double>(largest) * static_cast<double>(block_) * gain_bound < 1e30) return true;
  const float *re = work_.data();
  const float *im = work_.data() + stride_;
  for (std::size_t m = 0; m < bins_; ++m) {
    if (!std::isfinite(re[m]) || !std::isfinite(im[m])) return false;
  }
  return true;
}

// The mean over the bins of S; NaN or infinite when S is.
double fdaf_engine::average_power() const noexcept {
  double mean = 0.0;
  for (std::size_t m = 0; m < bins_; ++m) mean += std::max(power_[m], 0.0);
  return mean / static_cast<double>(bins_);
}

void fdaf_engine::recompute_power() noexcept {
  power_.zero();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const const_split_view x = input(p);
    for (std::size_t m = 0; m < bins_; ++m) {
      const double re = x.re[m];
      const double im = x.im[m];
      power_[m] += re * re + im * im;
    }
  }
}

void fdaf_engine::process(const float *x, const float *d, float *y,
                          std::size_t count) noexcept {
  for (std::size_t t = 0; t < count; t += block_) process_block(x + t, d + t, y + t);
}

void fdaf_engine::coefficients(float *coef) noexcept {
  for (std::size_t p = 0; p < partitions_; ++p) {
    weight_taps(p);
    std::memcpy(coef + p * block_, time_.data(), taps_of(p) * sizeof(float));
  }
}

void fdaf_engine::reset() noexcept {
  weights_.zero();
  inputs_.zero();
  power_.zero();
  history_.zero();
  pending_.zero();
  newest_ = 0;
  next_rotating_ = 1;
}

}  // namespace keltra
