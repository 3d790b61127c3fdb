// Written with GCC vector extensions of 16 floats (one cache line), which
// the compiler maps onto one AVX-512 register, two AVX registers or four
// SSE registers. Each function is compiled three times and the loader picks
// the best one for the CPU (target_clones), so the library runs on any
// x86-64. Built with fused multiply-add contraction allowed (see
// keltra/CMakeLists.txt): the engine's rounding is its own, not a reference's.
//
// The clones have internal linkage behind plain functions: GCC gives the
// dispatch symbols of an external target_clones function default visibility,
// which would export them from the library.
#include "conv_kernels.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELTRA_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KELTRA_VECTOR_CLONES
#endif

namespace keltra {
namespace {

constexpr std::size_t lanes = 16;
typedef float vec __attribute__((vector_size(lanes * sizeof(float))));

inline vec load(const float *p) {
  vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline vec load_aligned(const float *p) {
  return *reinterpret_cast<const vec *>(__builtin_assume_aligned(p, 64));
}

inline void store_aligned(float *p, vec v) {
  *reinterpret_cast<vec *>(__builtin_assume_aligned(p, 64)) = v;
}

// Lanes summed pairwise in a fixed order, the same for every clone.
inline float sum_lanes(vec v) {
  float half[lanes];
  std::memcpy(half, &v, sizeof half);
  for (std::size_t width = lanes / 2; width > 0; width /= 2) {
    for (std::size_t i = 0; i < width; ++i) half[i] += half[i + width];
  }
  return half[0];
}

KELTRA_VECTOR_CLONES
void spectral_mac_clones(const const_split_view *h, const const_split_view *x, std::size_t count,
                         std::size_t bins, split_view acc) noexcept {
  const std::size_t stride = split_stride(bins);
  for (std::size_t b = 0; b < stride; b += lanes) {
    vec re = {};
    vec im = {};
    for (std::size_t j = 0; j < count; ++j) {
      const vec hr = load_aligned(h[j].re + b);
      const vec hi = load_aligned(h[j].im + b);
      const vec xr = load_aligned(x[j].re + b);
      const vec xi = load_aligned(x[j].im + b);
      re += xr * hr;
      im += xr * hi;
      re -= xi * hi;
      im += xi * hr;
    }
    store_aligned(acc.re + b, re);
    store_aligned(acc.im + b, im);
  }
}

KELTRA_VECTOR_CLONES
void spectral_mac_range_clones(const const_split_view *h, const const_split_view *x,
                               std::size_t count, std::size_t add_count, std::size_t begin,
                               std::size_t end, split_view acc) noexcept {
  for (std::size_t b = begin; b < end; b += lanes) {
    vec re = {};
    vec im = {};
    for (std::size_t j = 0; j < add_count; ++j) {
      const vec hr = load_aligned(h[j].re + b);
      const vec hi = load_aligned(h[j].im + b);
      const vec xr = load_aligned(x[j].re + b);
      const vec xi = load_aligned(x[j].im + b);
      re += xr * hr;
      im += xr * hi;
      re -= xi * hi;
      im += xi * hr;
    }
    for (std::size_t j = add_count; j < count; ++j) {
      const vec hr = load_aligned(h[j].re + b);
      const vec hi = load_aligned(h[j].im + b);
      const vec xr = load_aligned(x[j].re + b);
      const vec xi = load_aligned(x[j].im + b);
      re -= xr * hr;
      im -= xr * hi;
      re += xi * hi;
      im -= xi * hr;
    }
    store_aligned(acc.re + b, re);
    store_aligned(acc.im + b, im);
  }
}

KELTRA_VECTOR_CLONES
float dot_clones(const float *a, const float *b, std::size_t n) noexcept {
  vec s0 = {};
  vec s1 = {};
  std::size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + lanes) * load(b + i + lanes);
  }
  if (i + lanes <= n) {
    s0 += load(a + i) * load(b + i);
    i += lanes;
  }
  float sum = sum_lanes(s0 + s1);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

KELTRA_VECTOR_CLONES
void add_clones(const float *a, const float *b, float *out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

}  // namespace

void spectral_mac(const const_split_view *h, const const_split_view *x, std::size_t count,
                  std::size_t bins, split_view acc) noexcept {
  spectral_mac_clones(h, x, count, bins, acc);
}

void spectral_mac_range(const const_split_view *h, const const_split_view *x, std::size_t count,
                        std::size_t add_count, std::size_t begin, std::size_t end,
                        split_view acc) noexcept {
  spectral_mac_range_clones(h, x, count, add_count, begin, end, acc);
}

float dot(const float *a, const float *b, std::size_t n) noexcept { return dot_clones(a, b, n); }

void add(const float *a, const float *b, float *out, std::size_t n) noexcept {
  add_clones(a, b, out, n);
}

}  // namespace keltra
