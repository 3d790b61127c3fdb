/*
 * Keeps the mappings that released large aligned arrays give back, for reuse by the next array of
 * the same mapped length, in one process-wide list guarded by one mutex. keep_mapping appends at
 * the end and evicts from the front, so the list stays oldest first; take_mapping takes an
 * exact-length match, and drop_mappings empties the list when a fresh mmap fails. Each munmap runs
 * after the mutex is let go. A lock_across_fork makes a fork wait for the mutex, so a child never
 * inherits it held. All of this is built on Linux only.
 */
#include "common/aligned.h"

#if defined(__linux__)
#include "common/fork_lock.h"

#include <sys/mman.h>

#include <mutex>

namespace keltra {
namespace detail {
namespace {

// Released mappings kept for reuse, oldest first.
struct kept_mappings {
  // At most this many mappings are kept, whatever their total size.
  static constexpr std::size_t kSlots = 128;
  std::mutex lock;
  void *mapping[kSlots] = {};
  std::size_t length[kSlots] = {};
  std::size_t count = 0;
  // The sum of length[0] to length[count - 1], checked against kKeptMappingBytes.
  std::size_t bytes = 0;

  // Removes slot i (the caller unmaps it or hands it out).
  void remove(std::size_t i) noexcept {
    // Later slots move down one place, keeping the oldest-first order that keep_mapping's eviction
    // from slot 0 depends on.
    bytes -= length[i];
    for (std::size_t j = i + 1; j < count; ++j) {
      mapping[j - 1] = mapping[j];
      length[j - 1] = length[j];
    }
    --count;
  }
};

// Constant-initialised, so that no guard is ever half taken by a fork.
kept_mappings the_kept_mappings;

std::mutex &kept_mappings_lock() { return the_kept_mappings.lock; }
const lock_across_fork<kept_mappings_lock> guard_kept_mappings_across_forks;

}  // namespace

void *take_mapping(std::size_t length) noexcept {
  kept_mappings &k = the_kept_mappings;
  std::lock_guard<std::mutex> guard(k.lock);
  // Searches from the newest end, so the mapping kept most recently with that length is the one
  // reused.
  for (std::size_t i = k.count; i-- > 0;) {
    if (k.length[i] == length) {
      void *m = k.mapping[i];
      k.remove(i);
      return m;
    }
  }
  return nullptr;
}

void keep_mapping(void *mapping, std::size_t length) noexcept {
  // One extra slot: at most every kept mapping is evicted, or only the new one is dropped when it
  // exceeds the limit.
  void *drop[kept_mappings::kSlots + 1];
  std::size_t drop_length[kept_mappings::kSlots + 1];
  std::size_t dropped = 0;
  if (length > kKeptMappingBytes) {
    drop[dropped] = mapping;
    drop_length[dropped++] = length;
  } else {
    kept_mappings &k = the_kept_mappings;
    std::lock_guard<std::mutex> guard(k.lock);
    // Evicts the oldest until there is a free slot and the new total fits; an empty list always
    // takes the mapping.
    while (k.count > 0 && (k.count == kept_mappings::kSlots || k.bytes + length > kKeptMappingBytes)) {
      drop[dropped] = k.mapping[0];
      drop_length[dropped++] = k.length[0];
      k.remove(0);
    }
    k.mapping[k.count] = mapping;
    k.length[k.count++] = length;
    k.bytes += length;
  }
  for (std::size_t i = 0; i < dropped; ++i) munmap(drop[i], drop_length[i]);
}

bool drop_mappings() noexcept {
  kept_mappings &k = the_kept_mappings;
  bool any = false;
  for (;;) {
    void *m = nullptr;
    std::size_t length = 0;
    {
      std::lock_guard<std::mutex> guard(k.lock);
      if (k.count == 0) return any;
      m = k.mapping[k.count - 1];
      length = k.length[k.count - 1];
      k.remove(k.count - 1);
    }
    // Unmapped outside the lock, one mapping per locked step.
    munmap(m, length);
    any = true;
  }
}

}  // namespace detail
}  // namespace keltra
#endif
