#include "conv_plan.h"

#include <cmath>

namespace keltra {
namespace {

// Estimated nanoseconds per output sample of one level. An FFT pair of
// length 2P every P samples costs about a + b log2(2P) per sample; each
// partition adds one complex multiply-accumulate per bin (P + 1 bins per P
// samples). Fitted to FFTW single precision (estimate plans) and the
// multiply-accumulate kernel on a Zen core; only the ratios matter.
double level_cost(std::size_t size, std::size_t parts) noexcept {
  constexpr double kFftFixed = 1.0;
  constexpr double kFftPerLog2 = 0.33;
  constexpr double kMacPerBin = 0.3;
  const double bins_per_sample = static_cast<double>(size + 1) / static_cast<double>(size);
  return kFftFixed + kFftPerLog2 * std::log2(2.0 * static_cast<double>(size)) +
         kMacPerBin * static_cast<double>(parts) * bins_per_sample;
}

// The plan whose last level is level `top` (sizes block * 4^i), or the
// plan that runs out of taps before reaching it.
partition_plan plan_with_top(std::size_t n, std::size_t block, std::size_t top, double *cost) {
  partition_plan plan{};
  plan.block = block;
  plan.head = n < block ? n : block;
  *cost = 0.0;
  std::size_t offset = block;
  std::size_t size = block;
  for (std::size_t i = 0; offset < n && plan.level_count < partition_plan::kMaxLevels; ++i) {
    const std::size_t remaining = (n - offset + size - 1) / size;
    const std::size_t parts = i == top ? remaining : (remaining < 3 ? remaining : 3);
    plan.levels[plan.level_count++] = {size, offset, parts};
    *cost += level_cost(size, parts);
    offset += parts * size;
    size *= 4;
  }
  return plan;
}

}  // namespace

partition_plan plan_partitions(std::size_t n, std::size_t block) noexcept {
  double best_cost = 0.0;
  partition_plan best = plan_with_top(n, block, 0, &best_cost);
  std::size_t top = 1;
  for (std::size_t size = block * 4; size <= kMaxPartitionSize; size *= 4, ++top) {
    double cost = 0.0;
    const partition_plan plan = plan_with_top(n, block, top, &cost);
    if (cost < best_cost) {
      best_cost = cost;
      best = plan;
    }
  }
  return best;
}

}  // namespace keltra
