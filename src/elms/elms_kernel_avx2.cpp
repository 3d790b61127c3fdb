// AVX2 + FMA sweep: 16 vector registers hold a block of 8 steps and 8 sums.
#include <immintrin.h>

#include <cmath>

#include "common/simd.h"

// The avx2 functions and the sweep instantiated below carry this target, so only this unit is
// compiled for AVX2 and FMA.
#define KELTRA_ELMS_TARGET KELTRA_TARGET("avx2,fma")

namespace {

struct avx2 {
  using reg = __m256;
  static constexpr int kWidth = 8;
  KELTRA_ELMS_TARGET static reg load(const float *p) { return _mm256_loadu_ps(p); }
  KELTRA_ELMS_TARGET static void store(float *p, reg v) { _mm256_storeu_ps(p, v); }
  KELTRA_ELMS_TARGET static reg broadcast(float x) { return _mm256_set1_ps(x); }
  KELTRA_ELMS_TARGET static reg zero() { return _mm256_setzero_ps(); }
  KELTRA_ELMS_TARGET static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  // madd rounds once, like the vector fmadd, so tail weights match the ones swept in vectors.
  static constexpr bool kFused = true;
  static float madd(float a, float b, float c) { return std::fma(a, b, c); }
  KELTRA_ELMS_TARGET static float sum(reg v) {
    // Adds the upper 128-bit half onto the lower, then the high pair onto the low pair, then lane
    // 1 onto lane 0.
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
  }
};

}  // namespace

#include "elms/elms_sweep.h"

namespace keltra {
namespace elms {

const kernel &avx2_kernel() {
  // Built once, on the first call, with a block of 8 samples.
  static const kernel k = make_kernel<avx2, 8>("avx2");
  return k;
}

}  // namespace elms
}  // namespace keltra
