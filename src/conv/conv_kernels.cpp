// Written with the vector type of simd.h and compiled once per instruction
// set (KELTRA_TARGET_CLONES). Built with fused multiply-add contraction
// allowed (see src/CMakeLists.txt): the engine's rounding is its own, not a
// reference's.
#include "conv/conv_kernels.h"

#include "common/simd.h"

#include <cstdint>
#include <cstring>

namespace keltra {
namespace {

using simd::kLanes;
using simd::load;
using simd::vec;

KELTRA_TARGET_CLONES
float dot_clones(const float *a, const float *b, std::size_t n) noexcept {
  vec s0 = {};
  vec s1 = {};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + kLanes) * load(b + i + kLanes);
  }
  if (i + kLanes <= n) {
    s0 += load(a + i) * load(b + i);
    i += kLanes;
  }
  float sum = simd::sum_lanes(s0 + s1);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Adds to y[0 .. lanes - 1] the m taps slid over x: plain loops that GCC
// turns into one broadcast tap and lanes / width fused multiply-adds per
// tap, the sums held in registers. Each run of kTapRun taps is summed
// apart and then added to y, so that the rounding error grows with about
// kTapRun + m / kTapRun, as a dot product's does, not with m.
constexpr std::size_t kTapRun = 64;

template <std::size_t lanes>
inline void correlate_group(const float *taps, std::size_t m, const float *x,
                            float *y) noexcept {
  for (std::size_t j0 = 0; j0 < m; j0 += kTapRun) {
    const std::size_t j1 = j0 + kTapRun < m ? j0 + kTapRun : m;
    float acc[lanes] = {};
    for (std::size_t j = j0; j < j1; ++j) {
      const float c = taps[j];
      for (std::size_t l = 0; l < lanes; ++l) acc[l] += c * x[j + l];
    }
    for (std::size_t l = 0; l < lanes; ++l) y[l] += acc[l];
  }
}

// Outputs in groups of four and one vectors' width, each output's products
// added in the order of the taps, then the last few one by one: a dot
// product each when the taps fill vectors, else a plain sum.
KELTRA_TARGET_CLONES
void correlate_add_clones(const float *taps, std::size_t m, const float *x, float *y,
                          std::size_t count) noexcept {
  std::size_t s = 0;
  for (; s + 4 * kLanes <= count; s += 4 * kLanes) {
    correlate_group<4 * kLanes>(taps, m, x + s, y + s);
  }
  for (; s + kLanes <= count; s += kLanes) correlate_group<kLanes>(taps, m, x + s, y + s);
  for (; s < count; ++s) {
    float sum = 0.0f;
    if (m >= kLanes) {
      sum = dot_clones(taps, x + s, m);
    } else {
      for (std::size_t j = 0; j < m; ++j) sum += taps[j] * x[s + j];
    }
    y[s] += sum;
  }
}

KELTRA_TARGET_CLONES
void add_clones(const float *a, const float *b, float *out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// The test rides on the copy, one pass of whole vectors: an OR of the
// exponent test of simd::non_finite_bit, lane by lane.
typedef std::uint32_t bits_vec __attribute__((vector_size(kLanes * sizeof(std::uint32_t))));

KELTRA_TARGET_CLONES
bool copy_twice_finite_clones(const float *x, float *a, float *b, std::size_t n) noexcept {
  bits_vec any = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    vec v;  // copied in place: no vector crosses a call, even unoptimised
    std::memcpy(&v, x + i, sizeof v);
    std::memcpy(a + i, &v, sizeof v);
    std::memcpy(b + i, &v, sizeof v);
    bits_vec bits;
    std::memcpy(&bits, &v, sizeof bits);
    any |= ((bits & 0x7f800000u) + 0x00800000u) >> 31;
  }
  std::uint32_t last = 0;
  for (; i < n; ++i) {
    a[i] = b[i] = x[i];
    last |= simd::non_finite_bit(x[i]);
  }
  for (std::size_t l = 0; l < kLanes; ++l) last |= any[l];
  return last == 0;
}

}  // namespace

float dot(const float *a, const float *b, std::size_t n) noexcept { return dot_clones(a, b, n); }

void correlate_add(const float *taps, std::size_t m, const float *x, float *y,
                   std::size_t count) noexcept {
  correlate_add_clones(taps, m, x, y, count);
}

void add(const float *a, const float *b, float *out, std::size_t n) noexcept {
  add_clones(a, b, out, n);
}

bool copy_twice_finite(const float *x, float *a, float *b, std::size_t n) noexcept {
  return copy_twice_finite_clones(x, a, b, n);
}

}  // namespace keltra
