// How a convolution engine splits its filter: a direct-form head of `block`
// taps, a first level of partitions of `block` taps computed at each block
// boundary, then levels of equal partitions whose size grows by a fixed
// ratio, each computed by overlap-save FFTs spread over the blocks of its
// period.
#pragma once

#include <cstddef>

namespace keltra {

// One level: `parts` partitions of `size` taps each, the first starting at
// tap `offset`. Partition j covers taps offset + j * size .. + size - 1 (the
// last one may reach past the filter; its missing taps are zero).
//
// Level 0 (size = block, offset = block) computes its contribution to
// outputs t .. t + block - 1 at the boundary t, from inputs before t.
// Every later level has one period of slack, offset = 2 * size: its
// contribution to outputs t + size .. t + 2 size - 1 is computed from inputs
// before t (a multiple of size) during the blocks t .. t + size - 1, a
// fraction of the work in each block, so no call carries a whole transform.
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

  // The largest partition (block when there is no level): the longest
  // period of the engine's schedule.
  std::size_t largest() const noexcept {
    return level_count == 0 ? block : levels[level_count - 1].size;
  }
};

// Largest partition a plan uses: FFTs of twice this length.
constexpr std::size_t kMaxPartitionSize = std::size_t{1} << 16;

// The cheapest plan, by a cost model of the work per sample (the transforms
// of `inputs` input and `outputs` output channels, the multiply-adds of
// `paths` filters), for n taps and the given smallest partition, a power
// of two <= kMaxPartitionSize. Since every level's work is spread evenly
// over its period, the work per block is the mean plus at most one step of
// each level, so the cheapest plan on average is also the one with the
// lowest bound. Levels grow by a ratio of 2 or 4; the last level holds as
// many partitions as the filter needs.
partition_plan plan_partitions(std::size_t n, std::size_t block, std::size_t inputs = 1,
                               std::size_t outputs = 1, std::size_t paths = 1) noexcept;

}  // namespace keltra
