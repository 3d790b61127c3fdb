// The floating-point mode the engines compute in: subnormal numbers read as
// zero and subnormal results flushed to zero, so that a signal fading into
// the subnormal range costs no more than silence (x86 processors take a
// slow path for each subnormal operand or result).
//
// A flush_subnormals object sets the mode for its scope, in the thread that
// makes it, and gives the caller's back when it goes: on x86-64 it sets
// MXCSR's FTZ and DAZ bits, and on leaving puts those two bits back as they
// were, leaving every other bit as it is then (rounding and exception masks
// are the caller's throughout; exception flags raised meanwhile stay
// raised). When the caller had both bits set already, it writes nothing.
// On other processors it does nothing.
//
// Writing MXCSR waits for the floating-point work in flight, a cost of the
// order of a short call's whole work: the engines' calls switch only for
// calls of at least kFlushMinCount samples (flush_subnormals(false) does
// nothing); their worker threads run in the mode for good.
#pragma once

#include <cstddef>

#if defined(__x86_64__)
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#endif

namespace keltra {

// Samples per channel from which a call switches: enough work for the
// switch to be a small part of it, even with a short filter.
constexpr std::size_t kFlushMinCount = 256;

#if defined(__x86_64__)

// The MXCSR bits a flush_subnormals sets: FTZ, and DAZ where the processor
// has it (the first x86-64 processors did not, and setting a bit the
// processor lacks faults): read once from the mask FXSAVE reports.
inline std::uint32_t flush_bits() noexcept {
  static const std::uint32_t bits = [] {
    constexpr std::uint32_t kFlushToZero = 1u << 15;
    constexpr std::uint32_t kDenormalsAreZero = 1u << 6;
    alignas(16) unsigned char area[512] = {};
    __asm__ volatile("fxsave %0" : "=m"(area));
    std::uint32_t mask = 0;
    std::memcpy(&mask, area + 28, sizeof mask);
    if (mask == 0) mask = 0xffbfu;  // a zero mask means the default one, without DAZ
    return kFlushToZero | (mask & kDenormalsAreZero);
  }();
  return bits;
}

class flush_subnormals {
 public:
  explicit flush_subnormals(bool on = true) noexcept
      : bits_(on ? flush_bits() : 0), saved_(on ? _mm_getcsr() : 0) {
    if ((saved_ & bits_) != bits_) _mm_setcsr(saved_ | bits_);
  }
  ~flush_subnormals() {
    if ((saved_ & bits_) != bits_) _mm_setcsr((_mm_getcsr() & ~bits_) | (saved_ & bits_));
  }
  flush_subnormals(const flush_subnormals &) = delete;
  flush_subnormals &operator=(const flush_subnormals &) = delete;

 private:
  std::uint32_t bits_;
  std::uint32_t saved_;
};

#else

class flush_subnormals {
 public:
  explicit flush_subnormals(bool = true) noexcept {}
  flush_subnormals(const flush_subnormals &) = delete;
  flush_subnormals &operator=(const flush_subnormals &) = delete;
};

#endif

}  // namespace keltra
