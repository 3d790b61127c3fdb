// The OpenBLAS functions keltra calls, declared here under the names the
// library chosen at configure time really exports.
//
// ILP64 builds differ between distributions: Debian's export the plain CBLAS
// names, Fedora's openblas64_ and conda-forge's append a suffix ("64_") to
// every cblas_* and openblas_* symbol so that they can sit beside an LP64
// build in one process. Their cblas.h headers differ as much (suffixed or
// not, blasint int or long), so keltra does not rely on any of them: it
// declares the few functions it uses with 64-bit integers itself, and
// cmake/KeltraOpenBLAS.cmake passes the suffix it found by linking
// (KELTRA_OPENBLAS_SUFFIX, empty for Debian). Every call goes through
// keltra::blas below, so the suffix is applied in this one place.
#pragma once

#include <cstdint>

#ifndef KELTRA_OPENBLAS_SUFFIX
#error "the build defines KELTRA_OPENBLAS_SUFFIX (empty for unsuffixed OpenBLAS builds)"
#endif

#define KELTRA_OPENBLAS_PASTE_(name, suffix) name##suffix
#define KELTRA_OPENBLAS_PASTE(name, suffix) KELTRA_OPENBLAS_PASTE_(name, suffix)
#define KELTRA_OPENBLAS_NAME(name) KELTRA_OPENBLAS_PASTE(name, KELTRA_OPENBLAS_SUFFIX)

namespace keltra {
namespace blas {

// OpenBLAS's integer in an ILP64 build; the configure-time probe checks that
// the library really takes 64-bit lengths.
using integer = std::int64_t;

extern "C" {
float KELTRA_OPENBLAS_NAME(cblas_sdot)(integer n, const float *x, integer incx, const float *y,
                                       integer incy);
void KELTRA_OPENBLAS_NAME(cblas_saxpy)(integer n, float alpha, const float *x, integer incx,
                                       float *y, integer incy);
void KELTRA_OPENBLAS_NAME(cblas_sscal)(integer n, float alpha, float *x, integer incx);
float KELTRA_OPENBLAS_NAME(cblas_sasum)(integer n, const float *x, integer incx);
float KELTRA_OPENBLAS_NAME(cblas_snrm2)(integer n, const float *x, integer incx);
void KELTRA_OPENBLAS_NAME(cblas_scopy)(integer n, const float *x, integer incx, float *y,
                                       integer incy);
int KELTRA_OPENBLAS_NAME(openblas_get_num_procs)(void);
int KELTRA_OPENBLAS_NAME(openblas_get_num_threads)(void);
void KELTRA_OPENBLAS_NAME(openblas_set_num_threads)(int count);
}

constexpr integer kUnitStride = 1;

inline float sdot(integer n, const float *x, const float *y) {
  return KELTRA_OPENBLAS_NAME(cblas_sdot)(n, x, kUnitStride, y, kUnitStride);
}
inline void saxpy(integer n, float alpha, const float *x, float *y) {
  KELTRA_OPENBLAS_NAME(cblas_saxpy)(n, alpha, x, kUnitStride, y, kUnitStride);
}
inline void sscal(integer n, float alpha, float *x) {
  KELTRA_OPENBLAS_NAME(cblas_sscal)(n, alpha, x, kUnitStride);
}
inline float sasum(integer n, const float *x) {
  return KELTRA_OPENBLAS_NAME(cblas_sasum)(n, x, kUnitStride);
}
inline float snrm2(integer n, const float *x) {
  return KELTRA_OPENBLAS_NAME(cblas_snrm2)(n, x, kUnitStride);
}
inline void scopy(integer n, const float *x, float *y) {
  KELTRA_OPENBLAS_NAME(cblas_scopy)(n, x, kUnitStride, y, kUnitStride);
}
inline int get_num_procs() { return KELTRA_OPENBLAS_NAME(openblas_get_num_procs)(); }
inline int get_num_threads() { return KELTRA_OPENBLAS_NAME(openblas_get_num_threads)(); }
inline void set_num_threads(int count) { KELTRA_OPENBLAS_NAME(openblas_set_num_threads)(count); }

}  // namespace blas
}  // namespace keltra
