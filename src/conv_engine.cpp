#include "conv_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace keltra {
namespace {

// Below this many head taps a whole block is cheaper in direct form than
// through an extra pair of transforms.
constexpr std::size_t kMinFftHead = 32;

std::size_t bins_of(std::size_t size) noexcept { return size + 1; }

// Floats of one split spectrum of a partition of `size` taps.
std::size_t spectrum_floats(std::size_t size) noexcept {
  return 2 * split_stride(bins_of(size));
}

}  // namespace

std::unique_ptr<convolution_engine> convolution_engine::create(const float *coef, std::size_t n,
                                                               std::size_t block) noexcept {
  // The filter's spectra and input spectra, about 16 bytes per tap: beyond
  // the machine, refused before any allocation.
  if (!memory_could_exist(16.0 * static_cast<double>(n))) return nullptr;
  std::unique_ptr<convolution_engine> engine(new (std::nothrow) convolution_engine);
  if (!engine) return nullptr;
  engine->plan_ = plan_partitions(n, block);
  if (!engine->build(coef, n)) return nullptr;
  return engine;
}

split_view convolution_engine::spectrum_slot(aligned_array<float> &array, std::size_t size,
                                             std::size_t index) noexcept {
  const std::size_t stride = split_stride(bins_of(size));
  float *base = array.data() + index * 2 * stride;
  return {base, base + stride};
}

void convolution_engine::transform_filter(const float *taps, std::size_t count, std::size_t size,
                                          const real_fft &fft, split_view out) noexcept {
  float *time = time_scratch_.data();
  std::fill(time, time + 2 * size, 0.0f);
  // The inverse transform is unnormalised; its 1 / (2 size) goes here, once.
  const float scale = 1.0f / static_cast<float>(2 * size);
  for (std::size_t k = 0; k < count; ++k) time[k] = taps[k] * scale;
  fft.forward(time, spectrum());
  split(spectrum(), out, bins_of(size));
}

bool convolution_engine::build(const float *coef, std::size_t n) noexcept {
  const partition_plan &plan = plan_;
  largest_ = plan.largest();
  const std::size_t block = plan.block;

  if (!history_.allocate(4 * largest_) || !output_ring_.allocate(2 * largest_) ||
      !time_scratch_.allocate(2 * largest_) ||
      !spectrum_scratch_.allocate(bins_of(largest_)) ||
      !accumulator_.allocate(spectrum_floats(largest_)) ||
      !head_reversed_.allocate(plan.head)) {
    return false;
  }
  for (std::size_t i = 0; i < plan.head; ++i) head_reversed_[i] = coef[plan.head - 1 - i];

  fft_head_ = plan.head >= kMinFftHead;
  for (std::size_t l = 0; l < plan.level_count; ++l) {
    const partition_level &planned = plan.levels[l];
    level &lv = levels_[l];
    lv.size = planned.size;
    lv.parts = planned.parts;
    lv.delay = planned.offset / planned.size - 1;
    // The first level's product may wait one block (see block_boundary),
    // with one more input spectrum in the ring by then.
    lv.depth = lv.parts + lv.delay + (l == 0 && fft_head_ ? 1 : 0);
    lv.fft = real_fft::create(2 * lv.size);
    if (!lv.fft || !lv.filter.allocate(lv.parts * spectrum_floats(lv.size)) ||
        !lv.delay_line.allocate(lv.depth * spectrum_floats(lv.size)) ||
        !lv.filter_parts.allocate(lv.parts) || !lv.input_parts.allocate(lv.parts)) {
      return false;
    }
    for (std::size_t j = 0; j < lv.parts; ++j) {
      const std::size_t first = planned.offset + j * lv.size;
      const std::size_t count = std::min(lv.size, n - first);
      const split_view part = spectrum_slot(lv.filter, lv.size, j);
      transform_filter(coef + first, count, lv.size, *lv.fft, part);
      lv.filter_parts[j] = part;
    }
  }

  if (fft_head_) {
    if (plan.level_count > 0) {
      block_fft_ = levels_[0].fft.get();
      const level &first = levels_[0];
      if (!block_filters_.allocate(first.parts + 1) || !block_inputs_.allocate(first.parts + 1)) {
        return false;
      }
      for (std::size_t j = 0; j < first.parts; ++j) block_filters_[j + 1] = first.filter_parts[j];
    } else {
      block_fft_own_ = real_fft::create(2 * block);
      if (!block_fft_own_ || !block_input_spectrum_.allocate(spectrum_floats(block))) return false;
      block_fft_ = block_fft_own_.get();
    }
    if (!head_spectrum_.allocate(spectrum_floats(block))) return false;
    const split_view head = spectrum_slot(head_spectrum_, block, 0);
    transform_filter(coef, plan.head, block, *block_fft_, head);
    head_part_ = head;
    if (plan.level_count > 0) block_filters_[0] = head_part_;
  }
  reset();
  return true;
}

void convolution_engine::reset() noexcept {
  history_.zero();
  output_ring_.zero();
  for (std::size_t l = 0; l < plan_.level_count; ++l) {
    levels_[l].delay_line.zero();
    levels_[l].newest = 0;
  }
  // Two largest windows of zeros stand for the samples before the stream.
  written_ = 2 * largest_;
  time_ = 0;
  first_level_pending_ = false;
}

void convolution_engine::push_input(const float *in, std::size_t count) noexcept {
  std::memcpy(history_.data() + written_, in, count * sizeof(float));
  written_ += count;
}

// Outputs of the last count samples pushed, none of them ending a block
// before the last: the head in direct form plus what the levels left in the
// output ring.
void convolution_engine::direct_samples(float *out, std::size_t count) noexcept {
  const std::size_t head = plan_.head;
  const float *taps = head_reversed_.data();
  const float *window = history_.data() + written_ - count - head + 1;
  float *ring = output_ring_.data() + time_;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = dot(taps, window + i, head) + ring[i];
    ring[i] = 0.0f;
  }
  time_ += count;
}

// Outputs of the whole block just pushed, after block_boundary: its head
// part as one overlap-save product with the newest block pair's spectrum,
// together with the first level's deferred part when `with_first_level`
// (one product and one inverse transform for both).
void convolution_engine::fft_block(float *out, bool with_first_level) noexcept {
  const std::size_t block = plan_.block;
  const std::size_t bins = bins_of(block);
  const split_view acc = spectrum_slot(accumulator_, block, 0);
  if (plan_.level_count > 0) {
    level &first = levels_[0];
    block_inputs_[0] = input_part(first, 0);
    std::size_t count = 1;
    if (with_first_level) {
      // The first level's partitions meet the spectra one update older than
      // they would have at the boundary before this block.
      gather_inputs(first, 1, block_inputs_.data() + 1);
      count += first.parts;
    }
    spectral_mac(block_filters_.data(), block_inputs_.data(), count, bins, acc);
  } else {
    const split_view input = spectrum_slot(block_input_spectrum_, block, 0);
    block_fft_->forward(history_.data() + written_ - 2 * block, spectrum());
    split(spectrum(), input, bins);
    const const_split_view input_view = input;
    spectral_mac(&head_part_, &input_view, 1, bins, acc);
  }
  interleave(acc, spectrum(), bins);
  block_fft_->inverse(spectrum(), time_scratch_.data());
  // The block's outputs were due at the ring positions just before time_
  // (which block_boundary may have wrapped to 0).
  const std::size_t end = time_ == 0 ? output_ring_.size() : time_;
  float *ring = output_ring_.data() + end - block;
  add(time_scratch_.data() + block, ring, out, block);
  std::fill(ring, ring + block, 0.0f);
}

const_split_view convolution_engine::input_part(level &lv, std::size_t age) noexcept {
  const std::size_t slot = (lv.newest + lv.depth - age) % lv.depth;
  return spectrum_slot(lv.delay_line, lv.size, slot);
}

// Partition j meets the input block pair delay + j + age updates old.
void convolution_engine::gather_inputs(level &lv, std::size_t age,
                                       const_split_view *inputs) noexcept {
  for (std::size_t j = 0; j < lv.parts; ++j) inputs[j] = input_part(lv, lv.delay + j + age);
}

void convolution_engine::take_input(level &lv) noexcept {
  lv.newest = lv.newest + 1 == lv.depth ? 0 : lv.newest + 1;
  lv.fft->forward(history_.data() + written_ - 2 * lv.size, spectrum());
  split(spectrum(), spectrum_slot(lv.delay_line, lv.size, lv.newest), bins_of(lv.size));
}

// Adds the level's contribution to the outputs at ring positions
// start .. start + size - 1, from its spectra as of its last update.
void convolution_engine::add_level_product(level &lv, std::size_t start) noexcept {
  const std::size_t size = lv.size;
  const std::size_t bins = bins_of(size);
  gather_inputs(lv, 0, lv.input_parts.data());
  const split_view acc = spectrum_slot(accumulator_, size, 0);
  spectral_mac(lv.filter_parts.data(), lv.input_parts.data(), lv.parts, bins, acc);
  interleave(acc, spectrum(), bins);
  lv.fft->inverse(spectrum(), time_scratch_.data());
  // The second half of the window holds the outputs that follow it.
  float *ring = output_ring_.data() + start;
  add(time_scratch_.data() + size, ring, ring, size);
}

// At a block boundary: every level whose partition size divides the stream
// time adds its contribution to the outputs that follow.
//
// The first level's product waits (when whole blocks go through FFTs):
// if the coming block arrives whole, fft_block computes it together with
// the head's; otherwise the block's first direct run computes it first.
void convolution_engine::block_boundary() noexcept {
  if (time_ == output_ring_.size()) time_ = 0;
  for (std::size_t l = 0; l < plan_.level_count; ++l) {
    level &lv = levels_[l];
    if (time_ % lv.size != 0) continue;
    take_input(lv);
    if (l == 0 && fft_head_) {
      first_level_pending_ = true;
    } else {
      add_level_product(lv, time_);
    }
  }
}

void convolution_engine::process(const float *in, float *out, std::size_t count) noexcept {
  const std::size_t block = plan_.block;
  while (count > 0) {
    const std::size_t phase = time_ & (block - 1);
    if (phase == 0 && written_ == history_.size()) {
      std::memmove(history_.data(), history_.data() + written_ - 2 * largest_,
                   2 * largest_ * sizeof(float));
      written_ = 2 * largest_;
    }
    std::size_t run = block;
    if (phase == 0 && fft_head_ && count >= block) {
      const bool first_level_due = first_level_pending_;
      push_input(in, block);
      time_ += block;
      block_boundary();
      fft_block(out, first_level_due);
    } else {
      if (first_level_pending_) {
        add_level_product(levels_[0], time_);
        first_level_pending_ = false;
      }
      run = std::min(count, block - phase);
      push_input(in, run);
      direct_samples(out, run);
      if ((time_ & (block - 1)) == 0) block_boundary();
    }
    in += run;
    out += run;
    count -= run;
  }
}

}  // namespace keltra
