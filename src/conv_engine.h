// The streaming convolution engine behind keltra_conv: a direct-form head
// and non-uniformly partitioned overlap-save FFT convolution (conv_plan.h),
// with no delay between an input sample and the output it completes.
#pragma once

#include "aligned.h"
#include "conv_kernels.h"
#include "conv_plan.h"
#include "fft.h"
#include "split_spectrum.h"

#include <cstddef>
#include <memory>

namespace keltra {

class convolution_engine {
 public:
  // nullptr when memory (or an FFT plan) is not there. n >= 1, block a power
  // of two in 16 .. kMaxPartitionSize, coef readable for n floats.
  static std::unique_ptr<convolution_engine> create(const float *coef, std::size_t n,
                                                    std::size_t block) noexcept;

  // out[i] = sum_k coef[k] x[t_i - k] for the count samples of in, which
  // follow everything processed since creation or reset. in may equal out.
  void process(const float *in, float *out, std::size_t count) noexcept;

  // Forgets every input: the next sample is the first of a new stream.
  void reset() noexcept;

  const partition_plan &plan() const noexcept { return plan_; }

 private:
  // One partition level: its FFT of twice the partition size, the spectra of
  // its partitions of the filter, and a ring of input spectra (the
  // frequency-domain delay line), all in split form with the 1 / (2 size)
  // of the inverse transform folded into the filter spectra.
  struct level {
    std::size_t size = 0;
    std::size_t parts = 0;
    std::size_t delay = 0;  // offset / size - 1 blocks between input and use
    std::size_t depth = 0;  // parts + delay spectra in the ring
    std::size_t newest = 0;
    std::unique_ptr<real_fft> fft;
    aligned_array<float> filter;
    aligned_array<float> delay_line;
    aligned_array<const_split_view> filter_parts;
    aligned_array<const_split_view> input_parts;  // per product, newest first
  };

  convolution_engine() = default;
  bool build(const float *coef, std::size_t n) noexcept;
  void transform_filter(const float *taps, std::size_t count, std::size_t size,
                        const real_fft &fft, split_view out) noexcept;

  split_view spectrum_slot(aligned_array<float> &array, std::size_t size,
                           std::size_t index) noexcept;
  void push_input(const float *in, std::size_t count) noexcept;
  void direct_samples(float *out, std::size_t count) noexcept;
  void fft_block(float *out, bool with_first_level) noexcept;
  void block_boundary() noexcept;
  void take_input(level &lv) noexcept;
  const_split_view input_part(level &lv, std::size_t age) noexcept;
  void gather_inputs(level &lv, std::size_t age, const_split_view *inputs) noexcept;
  void add_level_product(level &lv, std::size_t start) noexcept;

  partition_plan plan_{};
  std::size_t largest_ = 0;
  bool fft_head_ = false;

  level levels_[partition_plan::kMaxLevels];

  // Head: reversed taps for the direct form; their spectrum for whole blocks.
  aligned_array<float> head_reversed_;
  aligned_array<float> head_spectrum_;
  const_split_view head_part_{};
  // A whole block's product: the head's filter and the first level's, and
  // the input spectra they meet.
  aligned_array<const_split_view> block_filters_;
  aligned_array<const_split_view> block_inputs_;
  // The first level's contribution to the current block is still to be
  // added (see block_boundary).
  bool first_level_pending_ = false;
  // The 2 * block FFT when there is no level to borrow it from, and the
  // spectrum of the newest block pair it fills.
  std::unique_ptr<real_fft> block_fft_own_;
  const real_fft *block_fft_ = nullptr;
  aligned_array<float> block_input_spectrum_;

  // Input history: linear, slid back when full so that every FFT window is
  // one contiguous, aligned run.
  aligned_array<float> history_;
  std::size_t written_ = 0;

  // Sum of the levels' contributions to the coming outputs, a ring of
  // 2 * largest samples indexed by stream time.
  aligned_array<float> output_ring_;
  std::size_t time_ = 0;  // stream time modulo the ring length

  // Scratch for one transform of the largest size.
  aligned_array<float> time_scratch_;
  aligned_array<complex_float> spectrum_scratch_;
  complex_float *spectrum() noexcept { return spectrum_scratch_.data(); }
  aligned_array<float> accumulator_;
};

}  // namespace keltra
