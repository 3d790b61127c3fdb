// How a convolution engine splits its filter: a direct-form head of `block`
// taps, then levels of equal partitions whose size grows by four from one
// level to the next, each computed by overlap-save FFTs.
#pragma once

#include <cstddef>

namespace keltra {

// One level: `parts` partitions of `size` taps each, the first starting at
// tap `offset`. Partition j covers taps offset + j * size .. + size - 1 (the
// last one may reach past the filter; its missing taps are zero).
//
// A level's contribution to outputs t .. t + size - 1 is computed when the
// stream reaches t, a multiple of size, from inputs before t only. That is
// possible without delaying any output because offset >= size.
struct partition_level {
  std::size_t size;
  std::size_t offset;
  std::size_t parts;
};

struct partition_plan {
  static constexpr std::size_t kMaxLevels = 16;

  std::size_t block;  // head length before clipping to the filter; size of level 0
  std::size_t head;   // taps done in direct form: min(n, block)
  std::size_t level_count;
  partition_level levels[kMaxLevels];

  // The largest partition (block when there is no level): the period of
  // the engine's schedule.
  std::size_t largest() const noexcept {
    return level_count == 0 ? block : levels[level_count - 1].size;
  }
};

// Largest partition a plan uses: FFTs of twice this length.
constexpr std::size_t kMaxPartitionSize = std::size_t{1} << 16;

// The cheapest plan (by a cost model fitted to FFTW on x86-64) for n taps and
// the given smallest partition, a power of two <= kMaxPartitionSize. Levels
// below the last hold three partitions each, which is exactly what lets the
// next level (four times larger) start at an offset equal to its size; the
// last level holds as many as the filter needs.
partition_plan plan_partitions(std::size_t n, std::size_t block) noexcept;

}  // namespace keltra
