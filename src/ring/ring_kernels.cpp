// The streaming kernels over the doubled sample ring, and the
// cross-correlation: each is one or a few OpenBLAS calls.

#include <keltra/keltra.h>
#include "ring/openblas_api.h"

#include <cstddef>
#include <cstdint>

namespace {

// No real ring is longer: 2 * n floats must fit in the address space. Larger
// n are refused like n <= 0, so that p + n and 2 * n never overflow.
constexpr sample_count kMaxRingTaps = PTRDIFF_MAX / (2 * sizeof(float));

// True when n is a possible ring length and p a position inside it. An
// argument slip (n = 0, a negative n, an uninitialised position) must not
// turn into a division by zero or a store outside the ring, and this check
// is two compares against a kernel of at least one BLAS call.
inline bool valid_ring(sample_count n, sample_count p) {
  return static_cast<std::uint64_t>(n) - 1u < static_cast<std::uint64_t>(kMaxRingTaps) &&
         static_cast<std::uint64_t>(p) < static_cast<std::uint64_t>(n);
}

// Stores x in both halves so the newest n samples stay side by side.
inline void push(float x, float *ring, sample_count n, sample_count p) {
  ring[p] = x;
  ring[p + n] = x;
}

// The positions one slot down and up from p, wrapping within 0 .. n-1 (for a
// valid_ring pair, without a division).
inline sample_count slot_below(sample_count p, sample_count n) { return p == 0 ? n - 1 : p - 1; }
inline sample_count slot_above(sample_count p, sample_count n) { return p + 1 == n ? 0 : p + 1; }

}  // namespace

extern "C" {

float keltra_fir(float x, float *ring, const float *coef, sample_count n, sample_count *pos) {
  const sample_count p = *pos;
  if (!valid_ring(n, p)) return 0.0f;
  push(x, ring, n, p);
  const float y = keltra::blas::sdot(n, ring + p, coef);
  *pos = slot_below(p, n);
  return y;
}

void keltra_put_lms_buf(float x, float *ring, sample_count n, sample_count *pos) {
  const sample_count p = *pos;
  if (!valid_ring(n, p)) return;
  push(x, ring, n, p);
  *pos = slot_below(p, n);
}

float keltra_get_fir_lms_buf(const float *ring, sample_count k, sample_count n,
                             sample_count pos) {
  if (!valid_ring(n, pos) || static_cast<std::uint64_t>(k) >= static_cast<std::uint64_t>(n)) {
    return 0.0f;
  }
  // The mirror invariant makes the lower half enough.
  const sample_count i = k + pos + 1;
  return ring[i < n ? i : i - n];
}

void keltra_lms(float *coef, float step, const float *ring, sample_count n, sample_count pos) {
  if (!valid_ring(n, pos)) return;
  // pos is where the next sample will go, so the newest sits one slot above.
  const sample_count newest = slot_above(pos, n);
  keltra::blas::saxpy(n, step, ring + newest, coef);
}

void keltra_cor(const float *x, const float *y, float *r, sample_count n, sample_count max_lag) {
  for (sample_count lag = 0; lag <= max_lag; ++lag) {
    // A lag at or past n has no terms; y + lag would point past the array.
    r[lag] = lag < n ? keltra::blas::sdot(n - lag, x, y + lag) : 0.0f;
  }
}

}  // extern "C"
