/*
 * keltra_fdaf: an adaptive FIR filter of n taps that learns in the frequency
 * domain, one block of samples at a time (partitioned-block frequency-domain
 * adaptive filter, also called multi-delay filter), as a pair of filters:
 * a background filter w that learns every block, and a foreground filter f
 * that makes the output and takes w's taps only when they do measurably
 * better (after the two filters of Speex's MDF echo canceller).
 *
 * What it computes
 * ----------------
 * For every sample t the engine outputs
 *
 *     y[t] = sum_{k=0}^{n-1} f[k] * x[t - k]        (x before the first call is 0)
 *
 * where f are the foreground's weights as they stood after the block before
 * the one holding t, and the caller forms the error e[t] = d[t] - y[t] from
 * its desired signal d. The background makes its own output y_b from w the
 * same way and its own error e_b = d - y_b. After each block of B samples
 * the background's weights move against e_b, with an update normalised in
 * each frequency bin m (E below is e_b's spectrum, Y y_b's):
 *
 *     W_p[m] += g_p * mu[m] * conj(X_p[m]) * E[m] / (B * (max(S[m], a * Sbar) + floor)),
 *     S[m]    = sum_{p=0}^{P-1} |X_p[m]|^2,    Sbar = mean of S over the bins,
 *     floor   = Lbar / 100 + 2 B P (Pd / 1000 + 1e-20),
 *
 * with N = 2 B, P = ceil(n / B) partitions of B taps, X_p the spectrum of the
 * 2 B input samples that end p blocks before the newest, E the spectrum of
 * the block's B errors behind B zeros, W_p = FFT(partition p's B taps
 * behind B zeros) / N, Lbar the long-term level of Sbar (its highest value,
 * decaying by e over 4 P blocks) and Pd the power of d per sample (smoothed
 * over about ten blocks), and g_p partition p's gain (below). While the
 * filter grows (below), the sum S, its mean and the floor are those of the
 * partitions that learn, and the others are not updated.
 *
 * Regularisation. The floor ties every bin's normaliser to the signals
 * themselves. Its first term, the input's own long-term level: in pauses,
 * when the input falls to dither and the error holds near-end noise, the
 * step shrinks with the input instead of dividing the noise by almost
 * nothing. Its second, d's level: an input 30 dB or more below d could only
 * make d through an echo path of more than 30 dB gain, and before the far
 * end has first been heard the input is dither while d already holds
 * near-end noise. Only an input below an rms of 1e-10 with d silent too
 * counts as silence in absolute terms.
 *
 * Normalisation. Until the learning-rate control below takes over, a = 3/4:
 * a weak bin is normalised by about the average power, as in a time-domain
 * NLMS filter, and a strong one (a spectral line) by its own, so that a
 * line spectrum in noise learns fast without its weak bins' gradient noise
 * creeping into the strong ones. Once it has taken over, a = 1/50: each bin
 * by its own power, which learns speech's weak high bins several times
 * faster, while the controlled step keeps their gradient noise small.
 *
 * Learning-rate control (after J.-M. Valin, "On adjusting the learning rate
 * in frequency domain echo cancellation with double-talk", IEEE TASLP 2007).
 * mu[m] = step until the filter has grown whole (below), the steps of the
 * blocks with input add up to P and the leak (below) has been measured;
 * from then on
 *
 *     mu[m] = min(cap, max(8 rho, min(leak |y|^2 / |e|^2,
 *                                     (0.7 * leak * |Y[m]|^2 + 0.3 * rer * |E[m]|^2) / |E[m]|^2))),
 *     cap   = max(min(step, s_n), min(0.95, 2 leak)),
 *
 * Y the spectrum of the block's output, leak the share of the echo the
 * filter misses (the regression, over the bins and smoothed over blocks, of
 * the block-to-block changes of |E|^2 on those of |Y|^2, clamped to
 * floor .. 1), rer = 3 leak |y|^2 / |e|^2 over the block (at least rho, at
 * most 1/2), the residual echo's share of the error, and rho the squared
 * correlation coefficient of e with y over the block. Near-end speech makes
 * the error loud and the step small; an echo the filter does not know yet
 * (the start, a changed echo path) makes the leak, and the old output's
 * trace in the error (rho), large, and the step with them. Once the
 * near-end noise is known (below), no bin's step exceeds the block's
 * residual echo over its error (leak |y|^2 / |e|^2): with each bin
 * normalised by its own power, a strong bin's residual is its gradient
 * noise, which follows the near-end noise in the bin, not the echo (before
 * that, the min with leak |y|^2 / |e|^2 is left out).
 *
 * The leak's floor is 0.003 (a residual echo at most 25 dB below the
 * output) until the near-end noise has been heard: blocks whose input
 * energy has been at most 1e-4 of its recent peak (a peak decaying by e
 * over 4 P blocks) for two blocks in a row, outside double-talk holds,
 * hold only that noise in their error, and its energy n is the lowest such
 * block error energy, rising by 5% a silent block. From then on the floor
 * is the error energy beyond n over the output energy, each smoothed by
 * 1/20 a block, held to 1e-4 .. 0.003 (-40 to -25 dB), while that residual
 * is at most n: the residual echo measured, so that where the error is
 * near-end noise the steps fall with the residual, and where it is mostly
 * residual echo (no near-end noise, a filter still learning) the floor
 * stays at 0.003. Input that never pauses never lets n be heard; there,
 * once the filter has handed over to the control, its error has stopped
 * falling (smoothed over P blocks, at least 0.9 of itself smoothed over 4 P,
 * after 4 P blocks; until a restart) and the leak measured times the output
 * energy is at most half the error energy (each smoothed by 1/20 a block,
 * outside double talk), the floor is the leak measured, held to 1e-4 ..
 * 0.003: the error is then mostly what no filter removes. Noise-free
 * identification, its error all residual echo and still falling, keeps
 * 0.003.
 *
 * Loud near-end noise caps the step: s_n = 2 t / (1 + t), t = 0.01 D / n,
 * D the energy of d's blocks with input and no double talk, smoothed by
 * 1/100 a block, and n the near-end noise above (s_n = 1 until a pause
 * has lasted half the filter's length: in shorter ones the room's tail,
 * not yet learnt, is what n measures). s_n is the step whose excess error in NLMS, s_n / (2 - s_n) of
 * the noise, is 1/100 of d: it leaves every step alone while the noise is
 * 20 dB or more below d, and is about 0.18 with the noise 10 dB below.
 * Without it the bounds above, which may take a bin's step past its
 * residual over its error, held the steps at the cap, whose excess error
 * was then most of the residual echo.
 *
 * Per-partition gains (after S. Makino, Y. Kaneda and N. Koizumi's
 * exponentially weighted step size NLMS filter, IEEE TSAP 1993, with the
 * decay measured instead of assumed). A room's response decays about
 * exponentially, and most of its energy lies in the first partitions, so
 * those take more of the step:
 *
 *     g_p = min(c, 0.1 + 0.9 * P r^p / sum_q r^q) / gbar,
 *
 * r = exp(s / 2), s the slope of a least-squares line through log E_p, E_p
 * the energy of partition p's taps as it stood when the partition was last
 * projected (partitions with no energy yet left out, s held between
 * -18.4 / P, 80 dB over the filter, and 0; fewer than three measured or
 * P < 3: all g_p = 1); c = max(1, min(3, 1 / cap)) with cap the block's
 * largest step (below), so that no bin's step times its gain exceeds 1;
 * gbar the mean of the capped gains weighted by the input energy of each
 * partition's newest block, when that mean is over 1 (the update's size,
 * summed over the partitions, stays what the normalisation made it). For
 * a filter that has learnt nothing yet the gains are 1. One
 * scalar per partition and block: O(P) a block.
 *
 * Growth. A filter that starts from zero taps (after create, reset, or a
 * changed echo path, below) learns at first with its first L partitions
 * only, L = min(P, max(ceil(P / 4), 20)), each bin normalised by the input
 * power of those L partitions (a shorter NLMS filter, which learns faster
 * and holds most of a room's energy); the partitions past L keep their
 * taps and only filter. After 2 L blocks with input (input energy above
 * the floor's share), L doubles, up to P. Loaded taps
 * (keltra_fdaf_set_coefficients) learn at full length at once.
 *
 * Echo-path change. Once the control has taken over and the error has been
 * 10 dB below d, the engine watches for a changed echo path: the old taps
 * then make an output the microphone no longer holds, so that the error
 * carries the output with its sign reversed. Over about 2048 samples
 * (smoothed block energies), blocks whose output energy is at least 1/4 of
 * d's count; when, for 1024 samples in a row, the error correlates with
 * the output below -0.4 (correlation coefficient), is at least 0.7 times as
 * loud as d, and d is at least 1/10 of its recent peak (a peak decaying by
 * e over 4 P blocks; for 2048 samples during a double-talk hold, below:
 * two voices can correlate over a few thousand samples), the weights go to
 * zero (the safe copy with them), the control and the double-talk
 * detection start over and the filter grows again. Near-end speech leaves
 * the error uncorrelated with the output, and a filter still learning
 * leaves it positively correlated, so neither counts. The blocks since the
 * change are then learnt again at once from the new zero taps, so that
 * the detection's delay is not lost to learning: of the last
 * ceil(8192 / block) blocks, those back to the oldest whose error the old
 * taps left at least 1/4 as loud as d (a loud block they still cancelled
 * ends the run; blocks with d below 1/10 of its recent peak count only if
 * their error is louder than d), filtered by the new taps from the input
 * spectra and d kept and learnt from as the growing filter learns. Only a
 * filter that held its old path (one with a safe copy, below) is relearnt
 * so; a filter restarted while it was still learning starts from zero taps
 * alone.
 *
 * Double talk. Once the control has taken over, a block whose error energy
 * exceeds 16 times the residual echo expected (leak * |y|^2) plus the
 * error's floor (its lowest block energy, rising by 1% a block), while
 * rho < 0.05, freezes the filter for the blocks that make up 16384 samples
 * from that one on (after a changed echo path the old output shows in the
 * error, rho near |y|^2 / |e|^2; near-end speech does not). Blocks of the
 * hold whose error energy is below 1.5 times the residual echo expected
 * (with the leak as it was when the hold began, if lower: a talker can
 * raise the leak measured during the hold) plus the floor hold no talker
 * and are learnt from as usual. The leak goes on being measured while the
 * filter is frozen, at 0.3 times its pace: a near-end talker, independent
 * of y, leaves it unbiased on average but scatters it, while a changed echo
 * path raises it until the error counts as echo again. (Frozen with it, a
 * filter caught halfway between the old path and the new one, where the
 * error is loud and uncorrelated with y, would stay there for good.)
 *
 * A clipping microphone. A rail of d is its largest (or least) value so
 * far once three samples have reached it and d has been between half of it
 * and it since (a constant or a signal of a few levels has no rails).
 * Samples at a rail are left out of the block's learning and statistics as
 * if missing (their y is sent as ever): beyond its converter's range the
 * error is the echo's clipped part, which no linear filter explains. A
 * block with more than a quarter of its samples at the rails is not learnt
 * from at all (the samples left are chosen by d's size, and with a
 * near-end talker their error correlates with y).
 *
 * Safe copy. Every 4 P blocks the weights are kept aside if the filter
 * removes more than it adds (error energy below the desired signal's,
 * smoothed over about ten blocks). The weights go back to the copy, once
 * per copy, when the smoothed error grows eight times louder than the
 * desired signal (a non-finite block is not learnt from at all, see below).
 *
 * The foreground. Each block the engine forms the energies over the block
 * of e_b, of e_f = d - y (the foreground's error), of d and of y_b - y (the
 * difference of the two outputs), samples at the rails left out, and
 * smooths them (Eb, Ef, Ed, D) by B / W a block, W = min(4096, 2 n)
 * samples; Eb and Ed are also smoothed over W' = min(1024, 2 n) samples
 * (Eb', Ed'), and Eb, Ef and Ed over W'' = min(16384, 8 n) samples (Eb'',
 * Ef'', Ed''); the energies of e_f and d are also summed over the last
 * max(1, min(16, round(W' / B))) blocks (Sf, Sd: a plain sum, so that a
 * loud past of d cannot hide an output louder than a quiet present). Then,
 * in this order:
 *   - a background whose Eb'' exceeds 10 Ed'' while the foreground is
 *     cleared, once W'' samples have passed since the start or the last
 *     restart, has run away: it restarts from zero taps as on a changed
 *     echo path (below), and that block is not learnt from;
 *   - a foreground whose Sf exceeds 1.25 Sd (its output adds more than it
 *     removes, about 1 dB over d) is cleared to zero taps: the output is
 *     then zero, e = d, until the foreground next takes the background's
 *     taps;
 *   - the foreground takes the background's taps (f = w as w stood before
 *     this block's update) when G = Ef - Eb > 0 and G^2 > Ef D, or
 *     Eb < 0.9 Ef, or D < 0.05 Ef, or Eb'' < 0.97 Ef''; and Eb < Ed, the
 *     block's own e_b energy is at most its e_f energy, and Eb' has stayed
 *     at most 1.25 Ed' for the last min(8192, 2 n) samples (a background
 *     that adds its own output after each word is not taken);
 *   - the background takes the foreground's taps back (w = f) when the
 *     foreground is not cleared, G < 0 and G^2 > 4 Ef D: it has been pulled
 *     far off; that block is not learnt from.
 * A changed echo path that the background finds (below) clears the
 * foreground too, and the foreground may take the relearnt background at
 * once. The pair never makes the output louder than d for longer than
 * about W' samples (or one block, if longer), whatever the background does;
 * its price is that the output follows the background's improvements with
 * a lag.
 *
 * The bin-wise update gives a partition taps in its zero half; projecting
 * them away (inverse transform, clear, transform) is the gradient
 * constraint. Partition 0 is projected after every block, which keeps y
 * causal: without it y[t] would draw on x up to B - 1 samples ahead of t
 * and, with a desired signal that leads x, learn the noise itself. The other
 * partitions are projected one per block in turn; between their turns their
 * out-of-range taps, which only ever see past input, stay small (projecting
 * every partition after every block costs P times as many transforms for
 * little gain; docs/design/fdaf.md has the figures).
 *
 * Per block: ten transforms of N points, three complex multiply-adds per
 * bin and partition (the weight update and the next block's outputs of both
 * filters in one pass; two for the partitions past L while the filter
 * grows), O(N) more and O(P) for the gains; a copy of the weights each time
 * the foreground takes them, and every 4 P blocks for the safe copy; at a
 * changed echo path, a pass clearing them and the recent blocks learnt
 * again (per block relearnt four transforms per learning partition, at
 * most ceil(8192 / block) blocks, all in the call that finds the change): O(log B + n / B) per sample, against O(n) for a sample of keltra_fir + keltra_lms
 * (docs/measurements/adaptive.md has the measured figures).
 *
 * Latency: the output of a sample is known only once its whole block has
 * been handed over, so the engine adds B - 1 samples of delay to a stream.
 * The filter itself is causal and has no delay: y[t] uses x[t - k], k >= 0.
 *
 * The step
 * --------
 * step caps the normalised step (see above; 0 freezes the filter). Stable
 * for every 0 < step < 1 on any finite input, pauses at dither level,
 * near-end noise and near-end speech included: the floor bounds the step
 * in pauses, the safe copy catches what the control does not, and the
 * foreground keeps a background that goes wrong from the output. Two uses
 * set the value:
 *   - echo cancellation, speech: 0.5. The learning-rate control lowers the
 *     step where the error is not echo (and may raise it, up to 0.95, where
 *     the filter misses most of the echo).
 *   - stationary system identification (white or line-spectrum input in
 *     noise): 0.05. On white input the engine then learns about as fast as
 *     a sample-by-sample NLMS filter with the same step and leaves an excess
 *     mean squared error of about step / 2 of the noise power (2.6%).
 * Create refuses steps outside 0 < step < 1; keltra_fdaf_set_step takes
 * 0 <= step < 1.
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
 * forms anyway). Subnormal numbers, as in keltra/conv.h: a call of 256
 * samples or more reads subnormal inputs as zero and flushes subnormal
 * results to zero, in the caller's floating-point mode again on return.
 *
 * Errors and threads
 * ------------------
 * Functions that can fail return NULL or -1 and set errno; on failure
 * nothing has changed. An engine owns its memory and its FFT plans; engines
 * are independent and may be created, used and destroyed in any threads at
 * once. Calls on one engine (keltra_fdaf_coefficients included, which uses
 * the engine's scratch space) must be serialised by the caller.
 *
 * fork(): the library holds its FFT planner's lock across a fork
 * (pthread_atfork), so a child forked while another thread creates or
 * destroys an engine (of this header or of conv.h) can create engines of its
 * own. Engines made before the fork can be used in the child, except one
 * that another thread of the parent was inside a call on at the moment of
 * the fork.
 *
 * Usage
 * -----
 *     keltra_fdaf *f = keltra_fdaf_create(100000, 1024, 0.5f);   // an echo canceller
 *     if (!f) { perror("keltra_fdaf_create"); return 1; }
 *     while (read_block(x, d, 1024))                 // 1024 samples each
 *       keltra_fdaf_process(x, d, y, 1024, f);       // y = echo estimate, d - y to send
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
 * @param step   in: the largest normalised step, 0 < step < 1 (see above):
 *               0.5 for echo cancellation, 0.05 for stationary system
 *               identification.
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
 * Memory: 32 bytes per tap, in whole partitions, and about 100 per sample
 * of the block: about 32 * s * (P + 1) + 84 * block bytes, with P =
 * ceil(n / block) and s = block + 1 rounded up to a multiple of 16 (the
 * weight spectra of both filters, the safe copy and the input spectra of
 * each partition, scratch; 20 bytes more per partition for its gain), plus
 * about 100 KB for the recent blocks (12 * 8192 bytes: their input spectra
 * past the filter and d), plus the FFT plan's own for 2 * block points.
 * n = 100000, block = 1024: 3.4 MB.
 * Thread-safe.
 */
KELTRA_API keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step);

/**
 * Filters count samples and learns from them, block by block:
 *
 *     y[t] = sum_{k=0}^{n-1} f[k] * x[t - k],   e[t] = d[t] - y[t],
 *
 * with the foreground's weights f of the end of the previous block, then
 * updates both filters from the block (see above). y[t] depends on x up to
 * t only, and on d only through the weights, i.e. on d before t's block.
 *
 * @param x      in:  count input samples.
 * @param d      in:  count desired samples.
 * @param y      out: count outputs; may be the same array as x or as d
 *                    (nothing else may overlap).
 * @param count  in:  a whole number of blocks, count >= 0 (0 does nothing).
 *                    A stream whose length is not a whole number of blocks
 *                    can be padded with zeros at its end: by causality the
 *                    padding changes no output of the real samples. Its
 *                    made-up desired samples would teach the filter,
 *                    though: run the padded block after
 *                    keltra_fdaf_set_step(f, 0) when the weights matter.
 * @param f      in/out: the engine.
 * @return 0, or -1 with errno EINVAL (f NULL, count negative or not a
 *         multiple of the block, or x, d or y NULL while count > 0); the
 *         engine and y are then unchanged.
 *
 * Cost: count / block blocks, each of ten transforms of 2 * block points
 * and three complex multiply-adds per bin and partition (see above).
 */
KELTRA_API int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count,
                                   keltra_fdaf *f);

/**
 * Writes the n time-domain taps of the filter that makes the output (the
 * foreground, see above; zeros while it is cleared): coef[k] weights
 * x[t - k] (ready for a plain FIR filter or keltra_conv). These are the
 * weights projected onto n taps; partition 0 is exactly that at all times,
 * the others differ from their filter by the small out-of-range part that
 * had grown since their last projection.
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
 * Returns the engine to its state just after create: both filters' weights
 * and the safe copy zero, input history zero, the learning-rate control, the
 * double-talk and echo-path-change detection and the long-term level back
 * to their start, the filter growing again from its first partitions.
 * Keeps n, block and step. f == NULL does nothing.
 */
KELTRA_API void keltra_fdaf_reset(keltra_fdaf *f);

/**
 * Sets the step for the blocks to come (see above); the weights, the input
 * history and the learning-rate control stay as they are.
 *
 * @param f     in/out: the engine.
 * @param step  in: 0 <= step < 1; 0 freezes the filter (the output is then
 *              a fixed FIR filter).
 * @return 0, or -1 with errno EINVAL (f NULL, step out of range or NaN);
 *         nothing is then changed.
 *
 * Cost: O(1).
 */
KELTRA_API int keltra_fdaf_set_step(keltra_fdaf *f, float step);

/**
 * Loads n taps (e.g. taps saved earlier with keltra_fdaf_coefficients, or
 * zeros to start learning over after a known change of the echo path) into
 * both filters, and they also become the safe copy: from the next block on,
 * the output is
 * sum_k coef[k] x[t - k] until the filters adapt away from it. The input
 * history stays, so the next outputs draw on the input already seen. The
 * learning-rate control and the double-talk and echo-path-change detection
 * start over, as after create (the leak they measured was the old
 * filter's): the step is the user's until the loaded filter's leak has been
 * measured. The whole filter learns at once (no growth: the loaded taps
 * are taken as a filter to go on from, zeros included). A changed echo
 * path is also found by the engine itself (see above).
 *
 * @param f     in/out: the engine.
 * @param coef  in: n finite floats, coef[k] for x[t - k].
 * @return 0, or -1 with errno EINVAL (f or coef NULL, or a coefficient NaN
 *         or infinite); nothing is then changed.
 *
 * Cost: two transforms of 2 * block points per partition, and one pass
 * over the partitions.
 */
KELTRA_API int keltra_fdaf_set_coefficients(keltra_fdaf *f, const float *coef);

/** Frees the engine and everything it holds; NULL does nothing. Its large
 *  arrays stay resident for reuse, as keltra_conv_destroy's (conv.h). */
KELTRA_API void keltra_fdaf_destroy(keltra_fdaf *f);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_FDAF_H */
