// How many CPUs the calling thread may run on: its affinity mask, at least
// one. The engines size their threads by it (the exact LMS team, the
// convolution engines' creation helpers).
#pragma once

#include <sched.h>

#include <algorithm>

namespace keltra {

inline int allowed_cores() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

}  // namespace keltra
