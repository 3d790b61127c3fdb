#include "conv/conv_plan.h"

#include <cmath>
#include <initializer_list>

namespace keltra {
namespace {

// Estimated nanoseconds per output sample of one level. An FFT of length 2P
// every P samples costs about a + b log2(2P) per sample (more for the
// transforms cut into steps); each partition adds one complex
// multiply-accumulate per bin (P + 1 bins per P samples). Fitted to FFTW
// single precision (estimate plans) and the multiply-accumulate kernel on a
// Zen core; only the ratios matter.
double level_cost(std::size_t size, std::size_t parts, bool staged, std::size_t transforms,
                  std::size_t paths) noexcept {
  constexpr double kFftFixed = 0.5;
  constexpr double kFftPerLog2 = 0.165;
  constexpr double kStagedFactor = 1.5;
  constexpr double kMacPerBin = 0.3;
  const double bins_per_sample = static_cast<double>(size + 1) / static_cast<double>(size);
  const double fft = (kFftFixed + kFftPerLog2 * std::log2(2.0 * static_cast<double>(size))) *
                     (staged ? kStagedFactor : 1.0);
  return fft * static_cast<double>(transforms) +
         kMacPerBin * static_cast<double>(parts * paths) * bins_per_sample;
}

// The plan whose levels grow by `ratio` up to `top` (or that runs out of
// taps before reaching it); the top level takes the rest of the filter.
partition_plan plan_with(std::size_t n, std::size_t block, std::size_t ratio, std::size_t top,
                         std::size_t transforms, std::size_t paths, double *cost) {
  partition_plan plan{};
  plan.block = block;
  plan.head = n < block ? n : block;
  *cost = 0.0;
  std::size_t offset = block;
  std::size_t size = block;
  while (offset < n && plan.level_count < partition_plan::kMaxLevels) {
    const std::size_t remaining = (n - offset + size - 1) / size;
    std::size_t parts = remaining;
    if (size < top) {
      // Up to the next level's offset, twice its size.
      const std::size_t next_offset = 2 * size * ratio;
      const std::size_t fill = (next_offset - offset) / size;
      parts = remaining < fill ? remaining : fill;
    }
    plan.levels[plan.level_count++] = {size, offset, parts};
    *cost += level_cost(size, parts, size >= 8 * block, transforms, paths);
    offset += parts * size;
    size *= ratio;
  }
  return plan;
}

}  // namespace

partition_plan plan_partitions(std::size_t n, std::size_t block, std::size_t inputs,
                               std::size_t outputs, std::size_t paths) noexcept {
  const std::size_t transforms = inputs + outputs;
  double best_cost = 0.0;
  partition_plan best = plan_with(n, block, 2, block, transforms, paths, &best_cost);
  for (std::size_t ratio : {std::size_t{2}, std::size_t{4}}) {
    for (std::size_t top = block * ratio; top <= kMaxPartitionSize; top *= ratio) {
      double cost = 0.0;
      const partition_plan plan = plan_with(n, block, ratio, top, transforms, paths, &cost);
      if (cost < best_cost) {
        best_cost = cost;
        best = plan;
      }
    }
  }
  return best;
}

}  // namespace keltra
