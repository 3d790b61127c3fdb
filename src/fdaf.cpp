// The partitioned-block frequency-domain adaptive filter behind keltra/fdaf.h.
//
// Scaling: a partition's weight spectrum is kept as FFT(w_p padded) / N, so
// that the unnormalised inverse of sum_p W_p X_p is the overlap-save output
// itself and the unnormalised inverse of W_p is w_p: no 1/N passes over the
// output or in the projections beyond the B taps kept.
#include <keltra/fdaf.h>

#include "aligned.h"
#include "fft.h"
#include "split_spectrum.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

using keltra::aligned_array;
using keltra::complex_float;
using keltra::split_stride;
using keltra::split_view;

struct keltra_fdaf {
  std::size_t taps = 0;
  std::size_t block = 0;       // B
  std::size_t partitions = 0;  // P = ceil(taps / B)
  std::size_t bins = 0;        // B + 1 bins of a real transform of N = 2 B
  std::size_t stride = 0;      // split_stride(bins)
  float step = 0.0f;

  std::unique_ptr<keltra::real_fft> fft;
  aligned_array<float> weights;  // P split spectra W_p
  aligned_array<float> inputs;   // ring of P split input spectra, newest at slot `newest`
  aligned_array<double> power;   // S = sum_p |X_p|^2 per bin
  aligned_array<float> history;  // the last 2 B input samples
  aligned_array<float> time;     // scratch, 2 B samples
  aligned_array<complex_float> spectrum;  // scratch, interleaved
  aligned_array<float> work;              // scratch split spectrum: the step-scaled error
  // sum_{p>=1} W_p X_p for the next block, made while updating the weights
  aligned_array<float> pending;
  std::size_t newest = 0;
  std::size_t next_rotating = 1;  // the partition other than 0 projected after this block

  split_view weight(std::size_t p) noexcept {
    float *w = weights.data() + 2 * stride * p;
    return {w, w + stride};
  }
  // The spectrum of the 2 B input samples that end `age` blocks before the newest.
  split_view input(std::size_t age) noexcept {
    float *x = inputs.data() + 2 * stride * ((newest + age) % partitions);
    return {x, x + stride};
  }
  split_view scratch() noexcept { return {work.data(), work.data() + stride}; }
  split_view next_output() noexcept { return {pending.data(), pending.data() + stride}; }
  // Taps of partition p that lie inside the filter.
  std::size_t taps_of(std::size_t p) const noexcept {
    return std::min(block, taps - p * block);
  }
};

namespace {

// The share of the average bin power in each bin's normaliser (see
// process_block). Measured on the adaptive workload (a sawtooth in noise) at
// blocks 256 to 4096, each share with its best step: 0.75 and 0.9 learn
// equally fast and end equally low; 0.5 ends higher, and shares near 0 (own
// power alone) learn slower and creep.
constexpr double kAverageShare = 0.75;
// Per-sample input power below which the input counts as silence.
constexpr double kSilentPower = 1e-20;
constexpr std::size_t kLargestBlock = std::size_t{1} << 29;

// Time-domain taps of partition p into f.time[0 .. 2 B) (f.spectrum is clobbered).
void weight_taps(keltra_fdaf &f, std::size_t p) {
  keltra::interleave(f.weight(p), f.spectrum.data(), f.bins);
  f.fft->inverse(f.spectrum.data(), f.time.data());
}

// Projects W_p onto the spectra of partition p's own taps: the gradient
// constraint.
void constrain(keltra_fdaf &f, std::size_t p) {
  const std::size_t n = 2 * f.block;
  weight_taps(f, p);
  const std::size_t kept = f.taps_of(p);
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t j = 0; j < kept; ++j) f.time[j] *= scale;
  std::fill(f.time.data() + kept, f.time.data() + n, 0.0f);
  f.fft->forward(f.time.data(), f.spectrum.data());
  keltra::split(f.spectrum.data(), f.weight(p), f.bins);
}

void process_block(keltra_fdaf &f, const float *x, const float *d, float *y) {
  const std::size_t b = f.block;
  const std::size_t bins = f.bins;
  float *time = f.time.data();
  complex_float *spectrum = f.spectrum.data();

  // The newest input spectrum takes the oldest one's slot and place in S.
  std::memmove(f.history.data(), f.history.data() + b, b * sizeof(float));
  std::memcpy(f.history.data() + b, x, b * sizeof(float));
  f.fft->forward(f.history.data(), spectrum);
  f.newest = (f.newest + f.partitions - 1) % f.partitions;
  keltra::swap_power(spectrum, f.input(0), f.power.data(), bins);
  keltra::split(spectrum, f.input(0), bins);

  // Output: overlap-save, the second half of the circular convolution. The
  // older partitions' share was summed in the previous block's update.
  const split_view out = f.next_output();
  keltra::multiply_add(f.weight(0), f.input(0), out, bins);
  keltra::interleave(out, spectrum, bins);
  f.fft->inverse(spectrum, time);

  // d is read before y is written, so y may be d; x is already in history.
  std::fill(time, time + b, 0.0f);
  for (std::size_t i = 0; i < b; ++i) {
    const float y_i = time[b + i];
    time[b + i] = d[i] - y_i;
    y[i] = y_i;
  }

  // Error spectrum, normalised bin by bin. Each bin's power is blended with
  // the average bin's: a bin far stronger than average (a spectral line) is
  // normalised by its own power and learns at the full normalised rate; a
  // weak bin is normalised by about the average power, as in a time-domain
  // NLMS filter. Normalising weak bins by their own small power alone would
  // give them large steps, and the projections, which mix neighbouring bins,
  // would carry their gradient noise into the strong bins: with a line
  // spectrum the error then creeps up for as long as the filter runs.
  f.fft->forward(time, spectrum);
  double mean = 0.0;
  for (std::size_t m = 0; m < bins; ++m) mean += std::max(f.power[m], 0.0);
  mean /= static_cast<double>(bins);
  const double floor = kSilentPower * static_cast<double>(2 * b * f.partitions);
  const double scale = static_cast<double>(f.step) / static_cast<double>(b);
  const split_view err = f.scratch();
  const float *e = reinterpret_cast<const float *>(spectrum);
  for (std::size_t m = 0; m < bins; ++m) {
    const double own = std::max(f.power[m], 0.0);
    const double blended = (1.0 - kAverageShare) * own + kAverageShare * mean + floor;
    const auto gain = static_cast<float>(scale / blended);
    err.re[m] = e[2 * m] * gain;
    err.im[m] = e[2 * m + 1] * gain;
  }

  // Update, and sum the next block's output of partitions 1 .. P-1, whose
  // inputs are then one block older: X_p next block is X_{p-1} now. The
  // partitions projected after this block join the sum only once projected.
  std::fill(f.pending.data(), f.pending.data() + 2 * f.stride, 0.0f);
  keltra::conj_multiply_add(f.input(0), err, f.weight(0), bins);
  constrain(f, 0);
  if (f.partitions == 1) return;
  const std::size_t rotating = f.next_rotating;
  for (std::size_t p = 1; p < f.partitions; ++p) {
    if (p == rotating) {
      keltra::conj_multiply_add(f.input(p), err, f.weight(p), bins);
    } else {
      keltra::update_then_filter(f.input(p), err, f.weight(p), f.input(p - 1), out, bins);
    }
  }
  constrain(f, rotating);
  keltra::multiply_add(f.weight(rotating), f.input(rotating - 1), out, bins);
  f.next_rotating = rotating + 1 == f.partitions ? 1 : rotating + 1;
}

void clear(keltra_fdaf &f) {
  f.weights.zero();
  f.inputs.zero();
  f.power.zero();
  f.history.zero();
  f.pending.zero();
  f.newest = 0;
  f.next_rotating = 1;
}

}  // namespace

extern "C" {

KELTRA_API keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step) {
  if (n < 1 || block < 1 || static_cast<std::uint64_t>(block) > kLargestBlock ||
      !(step > 0.0f && step < 1.0f)) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<keltra_fdaf> f(new (std::nothrow) keltra_fdaf);
  if (!f) {
    errno = ENOMEM;
    return nullptr;
  }
  f->taps = static_cast<std::size_t>(n);
  f->block = static_cast<std::size_t>(block);
  f->partitions = (f->taps - 1) / f->block + 1;
  f->bins = f->block + 1;
  f->stride = split_stride(f->bins);
  f->step = step;
  const std::size_t per_partition = 2 * f->stride;
  if (f->partitions > SIZE_MAX / per_partition ||
      !f->weights.allocate(f->partitions * per_partition) ||
      !f->inputs.allocate(f->partitions * per_partition) || !f->power.allocate(f->bins) ||
      !f->history.allocate(2 * f->block) || !f->time.allocate(2 * f->block) ||
      !f->spectrum.allocate(f->bins) || !f->work.allocate(per_partition) ||
      !f->pending.allocate(per_partition)) {
    errno = ENOMEM;
    return nullptr;
  }
  f->fft = keltra::real_fft::create(2 * f->block);
  if (!f->fft) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.release();
}

KELTRA_API int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count,
                                   keltra_fdaf *f) {
  if (f == nullptr || count < 0 || static_cast<std::uint64_t>(count) % f->block != 0 ||
      (count > 0 && (x == nullptr || d == nullptr || y == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  const auto samples = static_cast<std::size_t>(count);
  for (std::size_t t = 0; t < samples; t += f->block) process_block(*f, x + t, d + t, y + t);
  return 0;
}

KELTRA_API void keltra_fdaf_coefficients(float *coef, const keltra_fdaf *f) {
  // The scratch arrays are the engine's own; the weights are only read.
  auto &scratch = const_cast<keltra_fdaf &>(*f);
  for (std::size_t p = 0; p < f->partitions; ++p) {
    weight_taps(scratch, p);
    std::memcpy(coef + p * f->block, scratch.time.data(), f->taps_of(p) * sizeof(float));
  }
}

KELTRA_API void keltra_fdaf_reset(keltra_fdaf *f) {
  if (f != nullptr) clear(*f);
}

KELTRA_API void keltra_fdaf_destroy(keltra_fdaf *f) { delete f; }

}  // extern "C"
