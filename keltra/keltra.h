/*
 * keltra: streaming FIR and LMS filtering over a doubled sample ring, and
 * single-precision BLAS level-1 pass-throughs, on an ILP64 OpenBLAS.
 *
 * Conventions shared by every function:
 * - Samples, coefficients, scale factors and results are IEEE single-precision
 *   floats, passed and returned as float.
 * - Every length, age, lag and position is a sample_count, a 64-bit
 *   signed integer, handed to OpenBLAS unchanged.
 * - Arrays are caller-owned, contiguous and read or written with unit stride.
 *   The library allocates nothing, keeps no state between calls and needs no
 *   initialisation, so calls on different arrays may run in any threads at
 *   once; calls that share an array must be serialised by the caller.
 * - Nothing is validated and nothing is reported: each function states its
 *   preconditions, and outside them its result is undefined.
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
 * @return the filter output y.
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
 *                      on return it is (*pos + n - 1) mod n.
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
 * @return the sample of age k.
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

/**
 * @return the number of processors OpenBLAS sees (openblas_get_num_procs).
 */
KELTRA_API int32_t keltra_get_num_procs(void);

/**
 * @return the number of threads OpenBLAS uses inside one call
 *         (openblas_get_num_threads); 1 for a serial OpenBLAS build.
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

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_KELTRA_H */
