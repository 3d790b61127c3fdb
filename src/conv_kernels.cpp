// Written with the vector type of simd.h and compiled once per instruction
// set (KELTRA_TARGET_CLONES). Built with fused multiply-add contraction
// allowed (see src/CMakeLists.txt): the engine's rounding is its own, not a
// reference's.
#include "conv_kernels.h"

#include "simd.h"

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

KELTRA_TARGET_CLONES
void add_clones(const float *a, const float *b, float *out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

}  // namespace

float dot(const float *a, const float *b, std::size_t n) noexcept { return dot_clones(a, b, n); }

void add(const float *a, const float *b, float *out, std::size_t n) noexcept {
  add_clones(a, b, out, n);
}

}  // namespace keltra
