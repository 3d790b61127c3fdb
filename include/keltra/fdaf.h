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
 * the error, with an update normalised in each frequency bin m:
 *
 *     W_p[m] += step * conj(X_p[m]) * E[m] / (B * (S[m] / 4 + 3 * Sbar / 4 + floor)),
 *     S[m]    = sum_{p=0}^{P-1} |X_p[m]|^2,    Sbar = mean of S over the bins,
 *
 * with N = 2 B, P = ceil(n / B) partitions of B taps, X_p the spectrum of the
 * 2 B input samples that end p blocks before the newest, E the spectrum of
 * the block's B errors behind B zeros, and W_p = FFT(partition p's B taps
 * behind B zeros) / N. floor = 2 B P * 1e-20 makes an input below an rms of
 * 1e-10 count as silence.
 *
 * Each bin is normalised by its own power blended with the average bin's: a
 * bin far stronger than average (a spectral line) learns at its own
 * normalised rate, however strong, while a weak bin is normalised by about
 * the average power, as in a time-domain NLMS filter. (Normalising weak bins
 * by their own small power would give them large steps, and the projections
 * below would carry their gradient noise into the strong bins: on a line
 * spectrum the error then creeps up for as long as the filter runs.)
 *
 * The bin-wise update gives a partition taps in its zero half; projecting
 * them away (inverse transform, clear, transform) is the gradient
 * constraint. Partition 0 is projected after every block, which keeps y
 * causal: without it y[t] would draw on x up to B - 1 samples ahead of t
 * and, with a desired signal that leads x, learn the noise itself. The other
 * partitions are projected one per block in turn; between their turns their
 * out-of-range taps, which only ever see past input, stay small (projecting
 * every partition after every block costs P times as many transforms for
 * little gain; README.md has the figures).
 *
 * Per block: seven transforms of N points, two complex multiply-adds per bin
 * and partition (the weight update and the next block's output in one pass),
 * and O(N) more: O(log B + n / B) per sample, against O(n) for a sample of
 * keltra_fir + keltra_lms (README.md has the measured figures).
 *
 * Latency: the output of a sample is known only once its whole block has
 * been handed over, so the engine adds B - 1 samples of delay to a stream.
 * The filter itself is causal and has no delay: y[t] uses x[t - k], k >= 0.
 *
 * The step
 * --------
 * step plays the part of the step of a normalised LMS filter: on white input
 * the engine learns about as fast as a sample-by-sample NLMS filter with the
 * same step would, and leaves an excess mean squared error of about step / 2
 * of the noise power (0.05: 2.6%). Larger steps learn faster and settle
 * higher. Stable on any input for 0 < step <= 0.25 (a line spectrum in noise
 * took 0.4 and diverged at 0.48); up to 1 only on nearly white input.
 * 0.01 .. 0.1 is the useful range, 0.05 a good default. Create refuses
 * steps outside 0 < step < 1.
 *
 * NaN and infinity
 * ----------------
 * A non-finite sample never reaches the weights. A block whose error is not
 * finite (a NaN or infinite desired sample, or an output spoilt by the
 * input), or whose input spectra are not (a NaN or infinite input sample, or
 * one so large that its spectrum overflows), is filtered but not learnt
 * from: the weights stay as they were. A non-finite input makes the outputs
 * NaN or infinite while it is in the filter, and they are finite again
 * from n + 2 * block samples after it; a non-finite desired sample spoils no
 * output. The check costs nothing measurable (it rides on sums the engine
 * forms anyway).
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
 * @param step   in: normalised step, 0 < step < 1 (see above); 0.05 is a
 *               good default.
 * @return the engine, or NULL with errno set:
 *         EINVAL  n < 1, block out of range, or step not in (0, 1) (NaN
 *                 included);
 *         ENOMEM  the memory or the FFT plans could not be had; returned at
 *                 once, before anything is allocated, when the memory below
 *                 exceeds the machine's physical memory and swap together or
 *                 what is left under the process's address-space limit
 *                 (RLIMIT_AS).
 *         Nothing is leaked on failure.
 *
 * Memory: 16 bytes per tap, in whole partitions, and 48 per sample of the
 * block: about 16 * s * (P + 1) + 32 * block bytes, with P = ceil(n / block) and
 * s = block + 1 rounded up to a multiple of 16 (the weight and input spectra
 * of each partition, scratch), plus the FFT plan's own for 2 * block points.
 * n = 100000, block = 1024: 1.7 MB. Thread-safe.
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
 * Cost: count / block blocks, each of seven transforms of 2 * block points
 * and two complex multiply-adds per bin and partition.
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
 * @param f     in/out: the engine (its weights are only read, but its
 *                   scratch space is used: serialise with its other calls).
 * @return 0, or -1 with errno EINVAL (coef or f NULL); nothing is then
 *         written.
 *
 * Cost: two transforms of 2 * block points per partition.
 */
KELTRA_API int keltra_fdaf_coefficients(float *coef, keltra_fdaf *f);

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
