// Cache-line aligned, zero-filled arrays for the engines. Allocation never
// throws: an engine reports ENOMEM from its create function instead, so every
// array reports failure through a null pointer and frees itself.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace keltra {

// 64 bytes: a cache line on every x86-64 and most ARM cores, and enough for
// the widest vector loads FFTW or the kernels use.
constexpr std::size_t array_alignment = 64;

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
  ~aligned_array() { std::free(raw_); }

  // Replaces the contents with count zeroed elements; false when the memory
  // is not there (or count * sizeof(T) overflows), leaving the array empty.
  bool allocate(std::size_t count) noexcept {
    std::free(raw_);
    raw_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    if (count == 0) return true;
    if (count > (~std::size_t{0} - 2 * array_alignment) / sizeof(T)) return false;
    std::size_t bytes = count * sizeof(T);
    bytes = (bytes + array_alignment - 1) / array_alignment * array_alignment;
    // calloc: large blocks come as fresh zero pages from the system, with no
    // pass over them here (the first write to each page faults it in).
    void *p = std::calloc(1, bytes + array_alignment);
    if (p == nullptr) return false;
    const std::size_t address = reinterpret_cast<std::size_t>(p);
    const std::size_t aligned = (address + array_alignment - 1) / array_alignment * array_alignment;
    raw_ = p;
    data_ = reinterpret_cast<T *>(aligned);
    size_ = count;
    return true;
  }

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
  }

 private:
  void *raw_ = nullptr;  // what calloc returned
  T *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace keltra
