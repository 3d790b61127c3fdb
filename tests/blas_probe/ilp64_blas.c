/* Stands in for an ILP64 OpenBLAS: the nine functions keltra calls, with
 * 64-bit lengths and strides, under their plain names or, compiled with
 * -DSUFFIX=64_, under the suffixed names of Fedora's and conda-forge's
 * builds. openblas_get_num_procs answers 77, so a caller can tell that its
 * call arrived here. */
#include <math.h>
#include <stdint.h>

#ifndef SUFFIX
#define SUFFIX
#endif
#define PASTE_(name, suffix) name##suffix
#define PASTE(name, suffix) PASTE_(name, suffix)
#define NAME(name) PASTE(name, SUFFIX)

float NAME(cblas_sdot)(int64_t n, const float *x, int64_t incx, const float *y, int64_t incy) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += x[i * incx] * y[i * incy];
  return sum;
}
void NAME(cblas_saxpy)(int64_t n, float a, const float *x, int64_t incx, float *y, int64_t incy) {
  for (int64_t i = 0; i < n; ++i) y[i * incy] += a * x[i * incx];
}
void NAME(cblas_sscal)(int64_t n, float a, float *x, int64_t incx) {
  for (int64_t i = 0; i < n; ++i) x[i * incx] *= a;
}
float NAME(cblas_sasum)(int64_t n, const float *x, int64_t incx) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += fabsf(x[i * incx]);
  return sum;
}
float NAME(cblas_snrm2)(int64_t n, const float *x, int64_t incx) {
  return sqrtf(NAME(cblas_sdot)(n, x, incx, x, incx));
}
void NAME(cblas_scopy)(int64_t n, const float *x, int64_t incx, float *y, int64_t incy) {
  for (int64_t i = 0; i < n; ++i) y[i * incy] = x[i * incx];
}
int NAME(openblas_get_num_procs)(void) { return 77; }
static int threads = 1;
int NAME(openblas_get_num_threads)(void) { return threads; }
void NAME(openblas_set_num_threads)(int count) { threads = count; }
