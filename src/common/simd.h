// The library's one way of using the vector units the processor has.
//
// Loops over arrays are written once, in plain C++ or with GCC vector
// extensions, and marked KELTRA_TARGET_CLONES: GCC compiles each such
// function for x86-64-v4 (AVX-512), x86-64-v3 (AVX2 + FMA) and the x86-64
// baseline, and the loader picks one (an IFUNC). A clone keeps internal
// linkage behind a plain function (GCC gives the dispatcher of an external
// clone default visibility, which would export it from the library).
//
// Code that must choose a whole implementation at once (the exact LMS
// engine's kernels differ in block size) asks the CPU probes below instead
// and marks each implementation with KELTRA_TARGET("...").
//
// Built with KELTRA_RUNTIME_DISPATCH=0 (CMake option KELTRA_RUNTIME_DISPATCH
// OFF) there is neither: every loop is compiled once for the baseline and
// the probes report nothing, so no resolver runs in the loader (which
// ThreadSanitizer cannot instrument).
#pragma once

#ifndef KELTRA_RUNTIME_DISPATCH
#define KELTRA_RUNTIME_DISPATCH 1
#endif

#if KELTRA_RUNTIME_DISPATCH && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELTRA_HAS_X86_DISPATCH 1
#define KELTRA_TARGET_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KELTRA_HAS_X86_DISPATCH 0
#define KELTRA_TARGET_CLONES
#endif

// One instruction set for one function (an implementation the probes pick).
#define KELTRA_TARGET(isa) __attribute__((target(isa)))

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keltra {
namespace simd {

// 1 when v is NaN or infinite, else 0, from its exponent bits: an OR of
// these over an array vectorises, where a float test of the same would not.
inline std::uint32_t non_finite_bit(float v) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // The exponent field plus one carries into the top bit only when all ones.
  return ((bits & 0x7f800000u) + 0x00800000u) >> 31;
}

// |v| as an integer that orders like |v|, with infinity and NaN above every
// finite value (>= kNonFiniteMagnitude): a max of these over an array
// vectorises, and tells both its largest magnitude and whether all of it
// is finite.
constexpr std::uint32_t kNonFiniteMagnitude = 0x7f800000u;
inline std::uint32_t magnitude_bits(float v) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits & 0x7fffffffu;
}

// Sixteen floats, one cache line: one AVX-512 register, two AVX registers or
// four SSE registers, whichever clone the loader picked. Internal only: no
// such vector crosses the library's ABI. Inside it, how one is passed
// depends on the instruction set, so the helpers below are always inlined
// into each clone: an out-of-line copy built for the baseline would hand a
// wider clone its vectors in another way (as unoptimised builds do).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
constexpr std::size_t kLanes = 16;
typedef float vec __attribute__((vector_size(kLanes * sizeof(float))));

__attribute__((always_inline)) inline vec load(const float *p) noexcept {
  vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((always_inline)) inline vec load_aligned(const float *p) noexcept {
  return *reinterpret_cast<const vec *>(__builtin_assume_aligned(p, 64));
}

__attribute__((always_inline)) inline void store_aligned(float *p, vec v) noexcept {
  *reinterpret_cast<vec *>(__builtin_assume_aligned(p, 64)) = v;
}

// Lanes summed pairwise in a fixed order, the same for every clone.
__attribute__((always_inline)) inline float sum_lanes(vec v) noexcept {
  float half[kLanes];
  std::memcpy(half, &v, sizeof half);
  for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
    for (std::size_t i = 0; i < width; ++i) half[i] += half[i + width];
  }
  return half[0];
}
#pragma GCC diagnostic pop

// What the processor reports, whatever the build: for tests that run every
// implementation the processor can.
inline bool cpu_has_avx512f() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
#else
  return false;
#endif
}

inline bool cpu_has_avx2_fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// What the library may use: nothing beyond the baseline without run-time
// dispatch.
inline bool use_avx512f() noexcept { return KELTRA_HAS_X86_DISPATCH && cpu_has_avx512f(); }
inline bool use_avx2_fma() noexcept { return KELTRA_HAS_X86_DISPATCH && cpu_has_avx2_fma(); }

}  // namespace simd
}  // namespace keltra
