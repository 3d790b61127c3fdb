// The BLAS level-1 pass-throughs with unit strides and OpenBLAS's thread
// control: each is one OpenBLAS call, arguments passed on unchanged (n <= 0
// included, which OpenBLAS treats as no elements).

#include <keltra/keltra.h>
#include "ring/openblas_api.h"

extern "C" {

void keltra_sscal(sample_count n, float alpha, float *x) { keltra::blas::sscal(n, alpha, x); }

float keltra_sasum(sample_count n, const float *x) { return keltra::blas::sasum(n, x); }

float keltra_snrm2(sample_count n, const float *x) { return keltra::blas::snrm2(n, x); }

void keltra_scopy(sample_count n, const float *x, float *y) { keltra::blas::scopy(n, x, y); }

void keltra_saxpy(sample_count n, float alpha, const float *x, float *y) {
  keltra::blas::saxpy(n, alpha, x, y);
}

float keltra_sdot(sample_count n, const float *x, const float *y) {
  return keltra::blas::sdot(n, x, y);
}

int32_t keltra_get_num_procs(void) { return keltra::blas::get_num_procs(); }

int32_t keltra_get_num_threads(void) { return keltra::blas::get_num_threads(); }

void keltra_set_num_threads(int32_t count) { keltra::blas::set_num_threads(count); }

}  // extern "C"
