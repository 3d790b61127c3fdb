/*
 * keltra_fdaf: an adaptive FIR filter of n taps that learns in the frequency
 * domain, one block of samples at a time (partitioned-block frequency-domain
 * adaptive filter, also called multi-delay filter).
 *
 * What it computes
 * ----------------
 * For every sample t the engine outputs
 *
 *     y[t] = sum_{k=0}^{n-1} w_b[k] * x[t - k]        (x before the first call is 0)
 *
 * where w_b are the weights as they stood after the block before the one
 * holding t, and the caller forms the error e[t] = d[t] - y[t] from its
 * desired signal d. After each block of B samples the weights move against
 * the error, with an update normalised in each frequency bin:
 *
 *     W_p[m] += step * conj(X_p[m]) * E[m] / (N * (S[m] + delta)),
 *     S[m]    = sum_{p=0}^{P-1} |X_p[m]|^2,
 *
 * with N = 2 B, P = ceil(n / B) partitions of B taps, X_p the spectrum of the
 * 2 B input samples that end p blocks before the newest, E the spectrum of
 * the block's B errors behind B zeros, and W_p the spectrum of partition p's
 * B taps behind B zeros. The bin-wise update would give a partition taps in
 * its zero half; projecting them away (inverse transform, clear, transform)
 * is the gradient constraint. Partition 0 is constrained after every block,
 * which keeps y causal: without it y[t] would draw on x up to B - 1 samples
 * ahead of t and, with a desired signal that leads x, learn the noise
 * itself. The other partitions are constrained one per block in turn; between
 * their turns their out-of-range taps (which only ever see past input) stay
 * small.
 *
 * Per sample, the cost is O(P + log N): per block three transforms of
 * length N for filtering and error, four for the two projections, and two
 * complex multiply-adds per bin and partition. For n = 100000, B = 1024
 * that is about 2 us per sample on one core, against some 15 us for one
 * sample of keltra_fir + keltra_lms.
 *
 * Latency: the output of a sample is known only once its whole block has
 * been handed over, so the engine adds B - 1 samples of delay to a stream.
 * The filter itself is causal and has no delay: y[t] uses x[t - k], k >= 0.
 *
 * The step
 * --------
 * step is a normalised step: each bin learns as a normalised LMS filter, so
 * the rate and the final excess error depend on step, not on the signal's
 * level. About step / 2 of the error left is removed per B * P samples,
 * roughly as a sample-by-sample NLMS filter with step / 2 does, and the
 * excess mean squared error in steady state is about step / 4 of the noise
 * power (0.05: about 1.3%). Stable for 0 < step < 2; 0.01 .. 0.5 is the
 * useful range, 0.05 a good default for long filters. Create refuses other
 * values.
 *
 * delta keeps bins without input power from dividing by zero:
 * delta = 1e-3 * (mean of S over the bins) + 2 B P * 1e-20, i.e. a bin a
 * thousand times weaker than the average learns at a reduced rate, and an
 * input below an rms of 1e-10 is treated as silence.
 *
 * Errors and threads
 * ------------------
 * Functions that can fail return NULL or -1 and set errno; on failure
 * nothing has changed. An engine owns its memory and its FFT plans; engines
 * are independent and may be created, used and destroyed in any threads at
 * once. Calls on one engine (keltra_fdaf_coefficients included, which uses
 * the engine's scratch space) must be serialised by the caller.
 *
 * Usage
 * -----
 *     keltra_fdaf *f = keltra_fdaf_create(100000, 1024, 0.05f);
 *     if (!f) { perror("keltra_fdaf_create"); return 1; }
 *     while (read_block(x, d, 1024))                 // 1024 samples each
 *       keltra_fdaf_process(x, d, y, 1024, f);       // y = estimate of d
 *     keltra_fdaf_coefficients(taps, f);             // 100000 floats
 *     keltra_fdaf_destroy(f);
 */
#ifndef KELTRA_FDAF_H
#define KELTRA_FDAF_H

#include <keltra/keltra.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An adaptive filter engine; opaque. */
typedef struct keltra_fdaf keltra_fdaf;

/**
 * Creates an engine for n taps, learning in blocks of `block` samples, with
 * all weights zero and no input seen.
 *
 * @param n      in: number of taps, n >= 1.
 * @param block  in: samples per block, 1 <= block <= 2^29. Any size works;
 *               a power of two transforms fastest. Larger blocks cost less
 *               per sample and delay the output longer; block << n, e.g.
 *               about n / 100, suits long filters (1024 for n = 100000).
 * @param step   in: normalised step, 0 < step < 2 (see above); 0.05 is a
 *               good default.
 * @return the engine, or NULL with errno set:
 *         EINVAL  n < 1, block out of range, or step not in (0, 2) (NaN
 *                 included);
 *         ENOMEM  the memory or the FFT plans could not be had.
 *         Nothing is leaked on failure.
 *
 * Memory: about 16 * (n + block) * (1 + 1 / block) bytes for weights and
 * input spectra, plus O(block) scratch. Thread-safe.
 */
KELTRA_API keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step);

/**
 * Filters count samples and learns from them, block by block:
 *
 *     y[t] = sum_{k=0}^{n-1} w[k] * x[t - k],   e[t] = d[t] - y[t],
 *
 * with the weights w of the end of the previous block, then updates the
 * weights from the block's errors (see above). y[t] depends on x up to t
 * only, and on d only through the weights, i.e. on d before t's block.
 *
 * @param x      in:  count input samples.
 * @param d      in:  count desired samples.
 * @param y      out: count outputs; may be the same array as x or as d
 *                    (nothing else may overlap).
 * @param count  in:  a whole number of blocks, count >= 0 (0 does nothing).
 *                    A stream whose length is not a whole number of blocks
 *                    can be padded with zeros at its end: by causality the
 *                    padding changes no output of the real samples.
 * @param f      in/out: the engine.
 * @return 0, or -1 with errno EINVAL (f NULL, count negative or not a
 *         multiple of the block, or x, d or y NULL while count > 0); the
 *         engine and y are then unchanged.
 *
 * Cost: count / block blocks of about 7 transforms of 2 * block points and
 * 4 * P complex operations per bin.
 */
KELTRA_API int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count,
                                   keltra_fdaf *f);

/**
 * Writes the n time-domain taps the engine has learnt: coef[k] weights x[t - k]
 * (ready for a plain FIR filter or keltra_conv). These are the weights
 * projected onto n taps; partition 0 is exactly that at all times, the others
 * differ from their filter by the small out-of-range part that has grown
 * since their last projection.
 *
 * @param coef  out: n floats.
 * @param f     in:  the engine (not changed, but its scratch space is used:
 *                   serialise with the engine's other calls).
 *
 * Cost: two transforms of 2 * block points per partition.
 */
KELTRA_API void keltra_fdaf_coefficients(float *coef, const keltra_fdaf *f);

/**
 * Returns the engine to its state just after create: weights zero, input
 * history zero. Keeps n, block and step. f == NULL does nothing.
 */
KELTRA_API void keltra_fdaf_reset(keltra_fdaf *f);

/** Frees the engine and everything it holds; NULL does nothing. */
KELTRA_API void keltra_fdaf_destroy(keltra_fdaf *f);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_FDAF_H */
