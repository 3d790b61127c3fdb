/*
 * keltra_conv: streaming FIR filtering with long filters at FFT cost and no
 * added delay.
 *
 * An engine holds a copy of n coefficients h[0 .. n-1] and the input history
 * of one stream. Every sample pushed through keltra_conv_process gives, in
 * the same call, the output
 *
 *     y[t] = sum_{k=0}^{n-1} h[k] * x[t - k]
 *
 * where x[0] is the first sample since creation or the last reset and
 * x[t] = 0 for t < 0. The result is what keltra_fir gives over a zeroed ring,
 * within rounding: no sample of output is delayed, whatever the block size
 * and however the stream is cut into calls.
 *
 * How: the first `block` taps are applied in direct form, sample by sample
 * (or, for a whole block handed over in one call, by one FFT product); the
 * remaining taps are split into partitions of block, 4 block, 16 block, ...
 * taps (non-uniformly partitioned overlap-save), each computed with FFTs of
 * twice its length when the stream crosses a multiple of its size, from
 * inputs that are already there. The cost per sample grows with the
 * logarithm of n rather than with n.
 *
 * Unlike the ring kernels in keltra.h, the engine owns its memory and checks
 * its arguments: keltra_conv_create returns NULL and sets errno on failure,
 * keltra_conv_process returns -1 with errno EINVAL for a bad argument and
 * changes nothing, and reset and destroy do nothing when given NULL.
 *
 * Threads: an engine is used by one thread at a time (calls on the same
 * engine must be serialised by the caller). Different engines may be
 * created, used and destroyed in any threads at once.
 *
 * Floating point: the engine's sums run in its own order (FFTs, vector
 * multiply-adds), so its outputs agree with an in-order direct sum to within
 * about 1e-6 of the output's RMS, not bit for bit. The engine is
 * deterministic: on the same machine, the same coefficients, block, input
 * and cutting of the input into calls give the same bits. (Whole blocks and
 * single samples take different routes, which round differently.)
 */
#ifndef KELTRA_CONV_H
#define KELTRA_CONV_H

#include <keltra/keltra.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An engine: opaque, created by keltra_conv_create. */
typedef struct keltra_conv keltra_conv;

/** Smallest and largest accepted `block` (powers of two); 0 picks the default. */
#define KELTRA_CONV_MIN_BLOCK 16
#define KELTRA_CONV_MAX_BLOCK 65536
#define KELTRA_CONV_DEFAULT_BLOCK 64

/**
 * Creates an engine for the filter coef[0 .. n-1].
 *
 * @param coef   in, n floats: the taps h[0] (applied to the newest sample)
 *               .. h[n-1]. Copied: the array may be freed or changed after
 *               the call.
 * @param n      number of taps, >= 1.
 * @param block  the engine's smallest partition, a power of two in
 *               KELTRA_CONV_MIN_BLOCK .. KELTRA_CONV_MAX_BLOCK, or 0 for
 *               KELTRA_CONV_DEFAULT_BLOCK (64). It sets the trade-off between
 *               the two ways of feeding the engine: a sample that does not
 *               complete a whole block handed over in one call costs about
 *               min(n, block) multiply-adds in direct form, while whole blocks
 *               cost a few FFTs per block; larger blocks need fewer, larger
 *               FFTs. Use 64 for sample-by-sample or small-chunk feeding, and
 *               the size of your chunks (e.g. 1024) when you always hand over
 *               chunks of that size.
 * @return the engine, or NULL with errno set:
 *         EINVAL  coef is NULL, n < 1, or block is neither 0 nor a power of
 *                 two in range;
 *         ENOMEM  the memory (about 16 n + 48 * largest partition bytes,
 *                 largest partition <= 65536) is not there; returned at
 *                 once, before anything is allocated, when 16 n bytes
 *                 exceed the machine's physical memory and swap or what is
 *                 left under the process's address-space limit.
 *         Nothing is leaked on failure.
 *
 * Cost: one FFT per partition of the filter, plus planning each FFT size
 * the first time any engine of the process uses it (FFTW estimate plans,
 * shared by all engines; plans from the system's FFTW wisdom file are used
 * when present), so the first engine of a process costs most.
 * Thread-safe: engines may be created in several threads at once.
 */
KELTRA_API keltra_conv *keltra_conv_create(const float *coef, sample_count n,
                                           sample_count block);

/**
 * Filters count samples: out[i] = y[t + i] for i in 0 .. count-1, where t is
 * the number of samples processed since creation or the last reset, and
 * in[i] = x[t + i] (formula in the header comment).
 *
 * @param in     in, count floats: the next input samples.
 * @param out    out, count floats: their outputs. May be the same array as
 *               in (in place); otherwise the two must not overlap.
 * @param count  number of samples, >= 0 (0 does nothing). Any count works,
 *               1 included, and calls may mix counts freely.
 * @param conv   in/out: the engine.
 * @return 0, or -1 with errno EINVAL (conv NULL, count negative, or in or
 *         out NULL while count > 0); the engine and out are then unchanged.
 *
 * Cost per sample, about: min(n, block) multiply-adds for a sample that is
 * not part of a whole block (a whole block is the block samples from
 * stream position k * block to (k + 1) * block - 1, handed over in one call;
 * it costs one FFT product instead), plus, amortised, two FFTs of twice each
 * partition size per partition size's worth of samples and one complex
 * multiply-add per partition and frequency bin. Work comes in bursts: the
 * call that crosses a multiple of a large partition size runs that
 * partition's FFTs.
 *
 * NaN and infinity: a NaN or infinite input sample spreads through the FFTs
 * of the partitions that see it, so outputs may be NaN or infinite from
 * that sample on, for at most n + 2 * 65536 further samples (fewer for short
 * filters: n + 2 * largest partition). After that every trace of it has left
 * the engine and the outputs are exact again; keltra_conv_reset recovers at
 * once. NaN or infinite coefficients make every output NaN, until the
 * engine is destroyed.
 */
KELTRA_API int keltra_conv_process(const float *in, float *out, sample_count count,
                                   keltra_conv *conv);

/**
 * Forgets every input: the next sample processed is x[0] of a new stream,
 * with zeros before it. The coefficients are kept. Does nothing when conv is
 * NULL. Cost: clearing the engine's history, about 8 n bytes.
 */
KELTRA_API void keltra_conv_reset(keltra_conv *conv);

/** Frees the engine and everything it holds. Does nothing when conv is NULL. */
KELTRA_API void keltra_conv_destroy(keltra_conv *conv);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_CONV_H */
