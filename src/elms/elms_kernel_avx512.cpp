// AVX-512 sweep: 32 vector registers hold a block of 16 steps and 16 sums.
#include <immintrin.h>

#include <cmath>

#include "common/simd.h"

#define KELTRA_ELMS_TARGET KELTRA_TARGET("avx512f")

namespace {

struct avx512 {
  using reg = __m512;
  static constexpr int kWidth = 16;
  KELTRA_ELMS_TARGET static reg load(const float *p) { return _mm512_loadu_ps(p); }
  KELTRA_ELMS_TARGET static void store(float *p, reg v) { _mm512_storeu_ps(p, v); }
  KELTRA_ELMS_TARGET static reg broadcast(float x) { return _mm512_set1_ps(x); }
  KELTRA_ELMS_TARGET static reg zero() { return _mm512_setzero_ps(); }
  KELTRA_ELMS_TARGET static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static constexpr bool kFused = true;
  static float madd(float a, float b, float c) { return std::fma(a, b, c); }
  // Through memory: once per dot product, and the reduce intrinsics of some
  // compilers read undefined registers that -Wuninitialized reports.
  KELTRA_ELMS_TARGET static float sum(reg v) {
    float lanes[kWidth];
    _mm512_storeu_ps(lanes, v);
    float total = 0.0f;
    for (float lane : lanes) total += lane;
    return total;
  }
};

}  // namespace

#include "elms/elms_sweep.h"

namespace keltra {
namespace elms {

const kernel &avx512_kernel() {
  static const kernel k = make_kernel<avx512, 16>("avx512");
  return k;
}

}  // namespace elms
}  // namespace keltra
