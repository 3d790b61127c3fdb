// Cache-line aligned, zero-filled arrays for the engines. Allocation never
// throws: an engine reports ENOMEM from its create function instead, so every
// array reports failure through a null pointer and frees itself.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace keltra {

#if defined(__linux__)
namespace detail {
// Arrays of kMappedArrayBytes and more are mappings of their own. Released,
// a mapping is kept (resident, its contents left as they are) for the next
// array of the same mapped length, up to kKeptMappingBytes in all per
// process, the oldest unmapped first: an engine made again (or one of the
// same shape) finds its memory resident, with no page to fault in, as a
// heap allocator's freed blocks are.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, arrays below a large page stay with the heap
// allocator, whose red zones catch overruns.
constexpr std::size_t kMappedArrayBytes = std::size_t{2} << 20;
#else
constexpr std::size_t kMappedArrayBytes = std::size_t{64} << 10;
#endif
constexpr std::size_t kKeptMappingBytes = std::size_t{64} << 20;
// A kept mapping of exactly `length` bytes, taken off the list, or nullptr.
void *take_mapping(std::size_t length) noexcept;
// Keeps the mapping, unmapping the oldest ones beyond the limit (or this
// one, when larger than the limit).
void keep_mapping(void *mapping, std::size_t length) noexcept;
// Unmaps every kept mapping (when a fresh one cannot be had); false when
// there was none.
bool drop_mappings() noexcept;
}  // namespace detail
#endif

// 64 bytes: a cache line on every x86-64 and most ARM cores, and enough for
// the widest vector loads FFTW or the kernels use.
constexpr std::size_t kArrayAlignment = 64;

template <class T>
class aligned_array {
 public:
  aligned_array() = default;
  aligned_array(const aligned_array &) = delete;
  aligned_array &operator=(const aligned_array &) = delete;
  aligned_array(aligned_array &&other) noexcept { swap(other); }
  aligned_array &operator=(aligned_array &&other) noexcept {
    aligned_array(std::move(other)).swap(*this);
    return *this;
  }
  ~aligned_array() { release(); }

  // Replaces the contents with count zeroed elements; false when the memory
  // is not there (or count * sizeof(T) overflows), leaving the array empty.
  bool allocate(std::size_t count) noexcept { return allocate(count, true); }
  // The same, but the elements of a kept mapping taken again are left as
  // they were (not zeroed): for an array whose every element that is ever
  // read is written first.
  bool allocate_for_overwrite(std::size_t count) noexcept { return allocate(count, false); }

  void zero() noexcept {
    if (data_ != nullptr) std::memset(static_cast<void *>(data_), 0, size_ * sizeof(T));
  }

  T *data() noexcept { return data_; }
  const T *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  T &operator[](std::size_t i) noexcept { return data_[i]; }
  const T &operator[](std::size_t i) const noexcept { return data_[i]; }

  void swap(aligned_array &other) noexcept {
    std::swap(raw_, other.raw_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
  }

 private:
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  static constexpr std::size_t kPage = 4096;

  bool allocate(std::size_t count, bool zeroed) noexcept {
    release();
    if (count == 0) return true;
    if (count > (~std::size_t{0} - 2 * kLargePage) / sizeof(T)) return false;
    std::size_t bytes = count * sizeof(T);
    bytes = (bytes + kArrayAlignment - 1) / kArrayAlignment * kArrayAlignment;
#if defined(__linux__)
    // Large arrays: mappings of their own (see detail::keep_mapping). Those
    // of a large page and more are fresh zero pages on large-page
    // boundaries, marked for transparent huge pages where the system offers
    // them on request, so that making them resident takes one fault per
    // 2 MiB (and the streaming calls fewer TLB misses) instead of one per
    // 4 KiB page.
    if (bytes >= detail::kMappedArrayBytes) {
      const bool large = bytes >= kLargePage;
      const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
      const std::size_t length = large ? rounded + kLargePage : rounded;
      void *m = detail::take_mapping(length);
      const bool fresh = m == nullptr;
      if (fresh) {
        m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED && detail::drop_mappings()) {
          m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (m == MAP_FAILED) return false;
      }
      const std::size_t address = reinterpret_cast<std::size_t>(m);
      char *start = large ? reinterpret_cast<char *>((address + kLargePage - 1) / kLargePage *
                                                     kLargePage)
                          : static_cast<char *>(m);
      if (fresh) {
        if (large) madvise(start, (bytes + kLargePage - 1) / kLargePage * kLargePage, MADV_HUGEPAGE);
        // Resident now (no page faults later, in a streaming call): one
        // request for the whole range, or a write per page where the system
        // has no such request.
#if defined(MADV_POPULATE_WRITE)
        const bool populated = madvise(start, rounded, MADV_POPULATE_WRITE) == 0;
#else
        const bool populated = false;
#endif
        if (!populated) {
          volatile char *touch = start;
          for (std::size_t b = 0; b < bytes; b += kPage) touch[b] = 0;
        }
      } else if (zeroed) {
        std::memset(start, 0, bytes);
      }
      mapped_ = length;
      raw_ = m;
      data_ = reinterpret_cast<T *>(start);
      size_ = count;
      return true;
    }
#endif
    // calloc, written once per page: resident now, with no page faults
    // later, in a streaming call.
    void *p = std::calloc(1, bytes + kArrayAlignment);
    if (p == nullptr) return false;
    constexpr std::size_t page = 4096;
    volatile char *touch = static_cast<char *>(p);
    for (std::size_t b = 0; b < bytes + kArrayAlignment; b += page) touch[b] = 0;
    const std::size_t address = reinterpret_cast<std::size_t>(p);
    raw_ = p;
    data_ = reinterpret_cast<T *>((address + kArrayAlignment - 1) / kArrayAlignment *
                                  kArrayAlignment);
    size_ = count;
    return true;
  }

  void release() noexcept {
#if defined(__linux__)
    if (mapped_ != 0) {
      detail::keep_mapping(raw_, mapped_);
    } else {
      std::free(raw_);
    }
#else
    std::free(raw_);
#endif
    raw_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
  }

  void *raw_ = nullptr;  // what calloc (or mmap) returned
  std::size_t mapped_ = 0;  // the mapping's length, 0 for calloc
  T *data_ = nullptr;
  std::size_t size_ = 0;
};

// False when `bytes` cannot be had in any case: more than the machine's
// physical memory and swap together, or more than is left below the
// process's address-space limit (RLIMIT_AS). An engine refuses such sizes at once (ENOMEM): with memory
// overcommitted, allocating them would succeed and zeroing them would drive
// the machine into swap or the OOM killer. True says nothing about whether
// the memory is free now.
inline bool memory_could_exist(double bytes) noexcept {
#if defined(__linux__)
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    const double unit = info.mem_unit;
    const double total =
        (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) * unit;
    if (bytes > total) return false;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Less what the process has mapped already (/proc/self/statm counts
    // pages), once more after giving back the kept mappings if that is
    // too much.
    auto left = [&limit] {
      double used = 0.0;
      if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(statm, "%lu", &pages) == 1) {
          used = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
        }
        std::fclose(statm);
      }
      return static_cast<double>(limit.rlim_cur) - used;
    };
    if (bytes > left() && (!detail::drop_mappings() || bytes > left())) return false;
  }
#endif
  return bytes < static_cast<double>(~std::size_t{0});
}

}  // namespace keltra
