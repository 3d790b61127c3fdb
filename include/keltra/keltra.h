/*
 * keltra: streaming FIR and LMS filtering over a doubled sample ring, and
 * single-precision BLAS level-1 pass-throughs, on an ILP64 OpenBLAS.
 *
 * This header declares the ring kernels (keltra_fir, keltra_put_lms_buf,
 * keltra_get_fir_lms_buf, keltra_lms), the cross-correlation keltra_cor, the
 * level-1 pass-throughs, OpenBLAS's thread control and the version query.
 * The version the program was compiled against is in KELTRA_VERSION_MAJOR,
 * _MINOR, _PATCH and KELTRA_VERSION_STRING (<keltra/version.h>, included
 * here); keltra_version() gives the version of the library actually loaded.
 *
 * Conventions of the functions declared here:
 * - Samples, coefficients, scale factors and results are IEEE single-precision
 *   floats, passed and returned as float.
 * - Every length, age, lag and position is a sample_count, a 64-bit
 *   signed integer, handed to OpenBLAS unchanged.
 * - Arrays are caller-owned, contiguous and read or written with unit stride.
 *   These functions allocate nothing, keep no state between calls and need no
 *   initialisation, so calls on different arrays may run in any threads at
 *   once; calls that share an array must be serialised by the caller.
 * - Alignment: none beyond that of float is needed; any float address works
 *   (the ring kernels' windows start at every offset of the ring anyway).
 * - Errors are not reported (no return codes, no errno). The ring kernels
 *   check the integers they compute addresses from: when n < 1 (or larger
 *   than a ring can be in the address space, PTRDIFF_MAX / 8), when the
 *   position is outside 0 .. n-1, or when an age k is outside 0 .. n-1, they
 *   touch no array, leave the position as it was and return 0. What cannot be
 *   checked is the caller's part: that each array really has the length
 *   stated. The pass-throughs check nothing; n <= 0 behaves as OpenBLAS
 *   defines it.
 *
 * Non-finite and huge values
 * --------------------------
 * Nothing is filtered out; NaN and Inf propagate as IEEE arithmetic says:
 * - keltra_fir: a NaN or Inf sample makes every output NaN or Inf (NaN when
 *   an Inf meets a zero coefficient or an Inf of the other sign) for as long
 *   as it is in the window, i.e. for the next n pushes; after that the ring
 *   has overwritten it and the outputs are finite again. A NaN or Inf
 *   coefficient does the same for as long as it is there.
 * - keltra_lms: the update adds step * s_k to every coefficient, so a NaN or
 *   Inf step, or one in the window, makes the coefficients NaN or Inf, and
 *   they stay so for good: nothing in the LMS rule removes them. In the LMS
 *   pair (keltra_fir, then keltra_lms with step = mu * (d - y)) one NaN or
 *   Inf input sample, or a huge one such as 1e30 that overflows y or the
 *   coefficients, therefore makes every coefficient NaN for ever. Callers
 *   that may see such input must check it, or restart the filter.
 * - keltra_get_fir_lms_buf returns the stored value, whatever it is.
 * - keltra_cor: a NaN or Inf in x or y reaches every lag whose sum has it.
 *
 * Single-precision accumulation
 * -----------------------------
 * The sums of keltra_fir, keltra_cor, keltra_sdot and keltra_sasum are
 * accumulated in float, in OpenBLAS's order (vector partial sums, added at
 * the end). The rounding error grows with n: the usual bound is
 * about n * 2^-24 times the sum of the terms' magnitudes (far less in
 * practice for terms of mixed signs). Long sums of same-signed values
 * degrade further: once a partial sum is 2^24 times the size of the terms,
 * adding one more changes nothing, and the result stops growing. Measured
 * with Debian's serial OpenBLAS 0.3.21 on an AMD EPYC (OPENBLAS_CORETYPE
 * Haswell), elements all 2.0:
 *
 *     n              keltra_sasum    exact
 *     2^29           1073741824      1073741824
 *     2^30           1073742336      2147483648
 *     2^31 + 32      1073741824      4294967360
 *
 * and keltra_sdot of such an array with itself stops at 2147483648 alike.
 * Where it stops depends on OpenBLAS's kernel for the CPU (another machine
 * returned 536870912 for the last row). The 64-bit lengths are addresses,
 * not a promise of accuracy: for long sums of same-signed terms, split the
 * work and add the pieces in double.
 *
 * Aliasing
 * --------
 * Arrays that a function writes must not overlap any other array of the same
 * call, nor the caller's ring_pos: the ring and coef of keltra_fir, coef and
 * ring of keltra_lms, r and x or y of keltra_cor, y and x of keltra_scopy and
 * keltra_saxpy. Arrays that are only read may overlap or be the same array:
 * keltra_sdot(n, x, x) is the sum of squares, keltra_cor(x, x, r, ...) the
 * autocorrelation.
 *
 * The sample ring
 * ---------------
 * A filter of n taps keeps its input history in a caller-owned ring of
 * 2 * n floats and a write position ring_pos in 0 .. n-1. Every sample is
 * stored twice, at ring[p] and ring[p + n], so that
 *
 *     ring[j] == ring[j + n]      for every j in 0 .. n-1.
 *
 * The position moves downwards and wraps from 0 to n-1. After a push at
 * position p the position is (p + n - 1) mod n, and the sample pushed k
 * pushes ago (k = 0 for the newest) lies at ring[p + k] for 0 <= k < n:
 *
 *     ring[p], ring[p + 1], ..., ring[p + n - 1]
 *     newest                      oldest
 *
 * is one contiguous window of the n newest samples, newest first, so one
 * dot product with the coefficients filters a sample without moving data.
 *
 * Start a filter by setting all 2 * n elements of the ring to zero and
 * ring_pos to 0; until n samples have been pushed, the window still holds
 * those zeros. The first sample lands in slots 0 and n, the second in slots
 * n-1 and 2n-1, and so on downwards.
 */
#ifndef KELTRA_KELTRA_H
#define KELTRA_KELTRA_H

#include <stdint.h>

#include <keltra/version.h>

#if defined(_WIN32)
#  define KELTRA_API
#elif defined(__GNUC__)
#  define KELTRA_API __attribute__((visibility("default")))
#else
#  define KELTRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Length, age, lag and position type at the library boundary. */
typedef int64_t sample_count;

/* ---- Streaming FIR over the sample ring -------------------------------- */

/**
 * Pushes one sample into the ring and returns the FIR filter output
 *
 *     y = sum_{k=0}^{n-1} coef[k] * s_k,
 *
 * where s_k is the sample pushed k pushes ago (s_0 = x). The sum is one
 * cblas_sdot over the window, so its order of summation is OpenBLAS's.
 *
 * @param x     in:     the new sample.
 * @param ring  in/out: sample ring of 2 * n floats; x is stored at
 *                      ring[*pos] and ring[*pos + n].
 * @param coef  in:     n coefficients; coef[k] weights the sample pushed
 *                      k pushes ago.
 * @param n     in:     number of taps, n >= 1.
 * @param pos   in/out: address of the caller's ring_pos, 0 <= *pos < n;
 *                      on return it is (*pos + n - 1) mod n.
 * @return the filter output y; 0, with nothing stored and *pos unchanged,
 *         when n or *pos is out of range.
 */
KELTRA_API float keltra_fir(float x, float *ring, const float *coef,
                            sample_count n, sample_count *pos);

/**
 * Pushes one sample into the ring without filtering: the store and the step
 * of keltra_fir, without the dot product.
 *
 * @param x     in:     the new sample.
 * @param ring  in/out: sample ring of 2 * n floats; x is stored at
 *                      ring[*pos] and ring[*pos + n].
 * @param n     in:     ring length, n >= 1.
 * @param pos   in/out: address of the caller's ring_pos, 0 <= *pos < n;
 *                      on return it is (*pos + n - 1) mod n. When n or
 *                      *pos is out of range nothing is stored and *pos
 *                      stays as it was.
 */
KELTRA_API void keltra_put_lms_buf(float x, float *ring, sample_count n,
                                   sample_count *pos);

/**
 * Reads the sample pushed k pushes ago: ring[(k + pos + n + 1) mod n].
 *
 * @param ring  in: sample ring of 2 * n floats.
 * @param k     in: age of the wanted sample, 0 <= k < n (0 = newest).
 * @param n     in: ring length, n >= 1.
 * @param pos   in: the caller's current ring_pos by value, 0 <= pos < n.
 * @return the sample of age k; 0 when k, n or pos is out of range.
 */
KELTRA_API float keltra_get_fir_lms_buf(const float *ring, sample_count k,
                                        sample_count n,
                                        sample_count pos);

/* ---- LMS update and cross-correlation ---------------------------------- */

/**
 * LMS coefficient update along the window that the last keltra_fir (or
 * keltra_put_lms_buf) left behind:
 *
 *     coef[k] <- coef[k] + step * s_k      for k = 0 .. n-1,
 *
 * where s_k is the sample pushed k pushes ago, ring[q + k] with
 * q = (pos + 1) mod n. One cblas_saxpy; the ring and pos are not changed.
 * For the LMS rule pass step = mu * (d - y): the step
 * is the whole scale factor of the update.
 *
 * @param coef  in/out: n coefficients, updated in place.
 * @param step  in:     scale factor of the update.
 * @param ring  in:     sample ring of 2 * n floats.
 * @param n     in:     number of taps, n >= 1.
 * @param pos   in:     the caller's current ring_pos by value, 0 <= pos < n.
 *                      When n or pos is out of range coef is not changed.
 */
KELTRA_API void keltra_lms(float *coef, float step, const float *ring,
                           sample_count n, sample_count pos);

/**
 * Unnormalised cross-correlation for lags 0 .. max_lag:
 *
 *     r[lag] = sum_{i=0}^{n-1-lag} x[i] * y[i + lag],
 *
 * one cblas_sdot per lag, in ascending lag. Lags >= n have no terms and
 * give 0. With max_lag < 0 nothing is written.
 *
 * @param x        in:  n floats.
 * @param y        in:  n floats.
 * @param r        out: max_lag + 1 floats (none when max_lag < 0).
 * @param n        in:  length of x and y, n >= 0.
 * @param max_lag  in:  largest lag computed.
 */
KELTRA_API void keltra_cor(const float *x, const float *y, float *r,
                           sample_count n, sample_count max_lag);

/* ---- BLAS level-1 pass-throughs (unit strides) ------------------------- */
/* Each is one call of the CBLAS routine of the same letters with every
 * stride 1; n <= 0 behaves as OpenBLAS defines it (no elements touched, a
 * result of 0). */

/**
 * Scales in place: x[i] <- alpha * x[i] for i = 0 .. n-1 (cblas_sscal).
 *
 * @param n      in:     number of elements.
 * @param alpha  in:     scale factor.
 * @param x      in/out: n floats.
 */
KELTRA_API void keltra_sscal(sample_count n, float alpha, float *x);

/**
 * Sum of magnitudes: sum_{i=0}^{n-1} |x[i]| (cblas_sasum).
 *
 * @param n  in: number of elements.
 * @param x  in: n floats.
 * @return the sum of magnitudes.
 */
KELTRA_API float keltra_sasum(sample_count n, const float *x);

/**
 * Euclidean norm: sqrt(sum_{i=0}^{n-1} x[i]^2), computed without undue
 * overflow (cblas_snrm2).
 *
 * @param n  in: number of elements.
 * @param x  in: n floats.
 * @return the norm.
 */
KELTRA_API float keltra_snrm2(sample_count n, const float *x);

/**
 * Copies: y[i] <- x[i] for i = 0 .. n-1 (cblas_scopy). The arrays must not
 * overlap.
 *
 * @param n  in:  number of elements.
 * @param x  in:  n floats, the source.
 * @param y  out: n floats, the destination.
 */
KELTRA_API void keltra_scopy(sample_count n, const float *x, float *y);

/**
 * y[i] <- alpha * x[i] + y[i] for i = 0 .. n-1 (cblas_saxpy).
 *
 * @param n      in:     number of elements.
 * @param alpha  in:     scale factor of x.
 * @param x      in:     n floats.
 * @param y      in/out: n floats, updated in place.
 */
KELTRA_API void keltra_saxpy(sample_count n, float alpha, const float *x,
                             float *y);

/**
 * Dot product: sum_{i=0}^{n-1} x[i] * y[i] (cblas_sdot), summed in
 * OpenBLAS's order.
 *
 * @param n  in: number of elements.
 * @param x  in: n floats.
 * @param y  in: n floats.
 * @return the dot product.
 */
KELTRA_API float keltra_sdot(sample_count n, const float *x,
                             const float *y);

/* ---- OpenBLAS thread control ------------------------------------------- */
/* These act on the OpenBLAS the process actually loaded, which is the one
 * keltra was built against unless the host program (or LD_LIBRARY_PATH)
 * loaded another library of the same SONAME first: the thread setting is then
 * that library's, and it is shared with every other user of it in the
 * process. */

/**
 * What OpenBLAS reports as the processors it may use
 * (openblas_get_num_procs); it depends on the build, not only on the machine.
 * Measured with Debian's OpenBLAS 0.3.21 on an 8-core machine:
 * - serial build: always 1, whatever the machine;
 * - pthread build: the processors the process may run on at OpenBLAS's
 *   start-up (8; 1 under taskset -c 7);
 * - openmp build: omp_get_num_procs() (8, also under taskset).
 * It is not a count of the machine's cores: use the operating system for
 * that.
 *
 * @return the processor count OpenBLAS reports.
 */
KELTRA_API int32_t keltra_get_num_procs(void);

/**
 * @return the number of threads OpenBLAS uses inside one call
 *         (openblas_get_num_threads): 1 for a serial build; for the pthread
 *         build OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) at start-up, else
 *         one per processor it may use; for the openmp build OpenMP's
 *         thread count (OMP_NUM_THREADS).
 */
KELTRA_API int32_t keltra_get_num_threads(void);

/**
 * Sets the number of threads OpenBLAS uses inside one call, for every later
 * OpenBLAS call of the process, including those inside keltra's kernels
 * (openblas_set_num_threads). A serial OpenBLAS build ignores it.
 *
 * @param count  in: number of threads.
 */
KELTRA_API void keltra_set_num_threads(int32_t count);

/* ---- Version ------------------------------------------------------------ */

/**
 * The version of the library loaded at run time, "MAJOR.MINOR.PATCH" (for
 * example "1.2.0"). It may differ from KELTRA_VERSION_STRING, the version of
 * the headers a program was compiled with, when the program runs against
 * another build of libkeltra.so.1 (same major version: same interface, or a
 * larger one).
 *
 * @return a static, NUL-terminated string; never NULL, never to be freed.
 *         Thread-safe; costs nothing.
 */
KELTRA_API const char *keltra_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_KELTRA_H */
