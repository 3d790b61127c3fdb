// keltra: streaming FIR/LMS kernels and level-1 pass-throughs on OpenBLAS.

#include "keltra.h"

#include <cblas.h>

#include <type_traits>

// Lengths go to OpenBLAS unchanged, so its integer must be ours.
static_assert(std::is_same<blasint, sample_count>::value ||
                  (sizeof(blasint) == sizeof(sample_count) &&
                   std::is_signed<blasint>::value),
              "keltra needs an OpenBLAS built with 64-bit integers (ILP64)");

namespace {

constexpr blasint unit_stride = 1;

// Stores x in both halves so the newest n samples stay side by side, then
// returns the slot the sample went to.
inline sample_count push(float x, float *ring, sample_count n, const sample_count *pos) {
  const sample_count p = *pos;
  ring[p] = x;
  ring[p + n] = x;
  return p;
}

}  // namespace

extern "C" {

float keltra_fir(float x, float *ring, const float *coef, sample_count n, sample_count *pos) {
  const sample_count p = push(x, ring, n, pos);
  const float y = cblas_sdot(n, ring + p, unit_stride, coef, unit_stride);
  *pos = (*pos + n - 1) % n;
  return y;
}

void keltra_put_lms_buf(float x, float *ring, sample_count n, sample_count *pos) {
  const sample_count p = push(x, ring, n, pos);
  *pos = (p + n - 1) % n;
}

float keltra_get_fir_lms_buf(const float *ring, sample_count k, sample_count n,
                             sample_count pos) {
  // The mirror invariant makes the lower half enough.
  return ring[(k + pos + n + 1) % n];
}

void keltra_lms(float *coef, float step, const float *ring, sample_count n, sample_count pos) {
  // pos is where the next sample will go, so the newest sits one slot above.
  const sample_count newest = (pos + 1) % n;
  cblas_saxpy(n, step, ring + newest, unit_stride, coef, unit_stride);
}

void keltra_cor(const float *x, const float *y, float *r, sample_count n, sample_count max_lag) {
  for (sample_count lag = 0; lag <= max_lag; ++lag) {
    // A lag at or past n has no terms; y + lag would point past the array.
    r[lag] = lag < n ? cblas_sdot(n - lag, x, unit_stride, y + lag, unit_stride) : 0.0f;
  }
}

void keltra_sscal(sample_count n, float alpha, float *x) {
  cblas_sscal(n, alpha, x, unit_stride);
}

float keltra_sasum(sample_count n, const float *x) { return cblas_sasum(n, x, unit_stride); }

float keltra_snrm2(sample_count n, const float *x) { return cblas_snrm2(n, x, unit_stride); }

void keltra_scopy(sample_count n, const float *x, float *y) {
  cblas_scopy(n, x, unit_stride, y, unit_stride);
}

void keltra_saxpy(sample_count n, float alpha, const float *x, float *y) {
  cblas_saxpy(n, alpha, x, unit_stride, y, unit_stride);
}

float keltra_sdot(sample_count n, const float *x, const float *y) {
  return cblas_sdot(n, x, unit_stride, y, unit_stride);
}

int32_t keltra_get_num_procs(void) { return openblas_get_num_procs(); }

int32_t keltra_get_num_threads(void) { return openblas_get_num_threads(); }

void keltra_set_num_threads(int32_t count) { openblas_set_num_threads(count); }

}  // extern "C"
