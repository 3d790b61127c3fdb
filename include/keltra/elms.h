/*
 * keltra_elms: the exact sample-by-sample LMS adaptive filter, fast.
 *
 * The engine runs the very recurrence of keltra_fir followed by keltra_lms
 * (the programs' adaptive loop), for every sample t = 0, 1, 2, ...:
 *
 *     y[t]  = sum_{k=0}^{n-1} w[k] * x[t-k]             (x[t] = 0 for t < 0)
 *     e[t]  = d[t] - y[t]                                 (float)
 *     s[t]  = (float)((double)e[t] * (double)mu)          the update step
 *     w[k] <- w[k] + s[t] * x[t-k]      for k = 0 .. n-1
 *
 * with the weights w starting at zero. The output of sample t is computed
 * with every update up to sample t-1 in place: there is no block delay, and
 * a call with count = 1 returns the output of that very sample.
 *
 * Normalised mode (keltra_elms_set_step with normalized = 1): the same
 * recurrence with the step
 *
 *     s[t]  = (float)(step * (double)e[t] / (delta[t] + E[t])),
 *     E[t]  = sum_{k=0}^{n-1} x[t-k]^2                    the window's energy
 *
 * i.e. NLMS, w += step * e * x / (delta + |x|^2). E is kept exactly in O(1)
 * per sample: each square of a float is exact in double, the newest enters
 * and the oldest leaves a compensated (Neumaier) double sum, and the sum is
 * formed afresh every 2^20 samples, so it matches sum_k x[t-k]^2 summed in
 * double to within a few units of 1e-16 of the largest window energy seen
 * since, a quiet stretch after a loud one included. The regularisation is
 * derived from the levels of the two inputs:
 *
 *     delta[t] = E_max[t] / 100 + 4 n N[t] + n * 1e-20,
 *     E_max[t] = max(E[t], E_max[t-1] * (1 - 1/(4 n)))     the input's level
 *     N[t]     = min(P[t], N[t-1] * (1 + 1/(16 n)))        the near-end floor
 *     P[t]     = P[t-1] + (d[t]^2 - P[t-1]) / 1024          (P = N = d[0]^2 at first)
 *
 * all in double. E_max keeps the step small in pauses, when the input falls
 * to dither but the error still holds near-end noise; N, the lowest smoothed
 * power of the desired signal (its noise floor), does the same before the
 * input has been heard at all: a normalised step divides the error by the
 * input's energy, and near-end noise over dither would otherwise swamp the
 * weights. Where the input is at its usual level and far above the noise
 * (E >> 4 n N) delta hardly matters. Stable for 0 < step < 2 on any finite
 * input; 0.5 is a good default (1 learns fastest on white input, 0.5 leaves
 * a third of its excess error); step 0 freezes the weights. The step
 * does not tell echo from near-end speech: the filter learns from every
 * error it is given, a near-end talker's included (there is no double-talk
 * detection). An echo canceller that meets double talk uses keltra_fdaf,
 * or sets the step to 0 while the near end speaks (keltra_elms_set_step
 * between calls; the recurrence then runs with that step from the next
 * sample on).
 *
 * The step is formed exactly as the adaptive programs form theirs, in double
 * from the float error, then rounded to float. The programs multiply by the
 * double 1e-6; passing mu = 1e-6f multiplies by (double)1e-6f instead, which
 * differs in the eighth digit, so a step may differ from theirs in its last
 * bit. Results equal those of keltra_fir + keltra_lms within float rounding
 * (sums of n products in another order), for any count and any split of a
 * stream into calls.
 *
 * How: whole blocks of B samples (B = 16 with AVX-512, 8 otherwise) take one
 * pass over the weights. The pass applies the previous block's B updates in
 * sample order and computes the B dot products of the new block with those
 * weights; each output is then corrected for the updates of the earlier
 * samples of its own block with the sliding autocorrelation of the input
 * (kept in double). Samples left over at the end of a call, fewer than a
 * block, go through the same pass one at a time, so nothing waits for more
 * input. The vector kernel is chosen at run time (AVX-512, AVX2 with FMA, or
 * portable code), so the library runs on any x86-64.
 *
 * Threads: the engine owns a team. Each thread owns a slice of the weights
 * and sums its part of every dot product; one all-gather per block (per
 * sample on the one-at-a-time path) combines them. The threads wait for each
 * other by spinning (up to 50 microseconds), then yielding the core for up
 * to 100 microseconds, then sleeping on a futex; between calls, once those
 * 150 microseconds have passed, they sleep. A call runs on no more threads
 * than the cores its caller may run on (its affinity mask), and on a machine
 * crowded by other processes on fewer still: the engine times its calls (in
 * windows of 256 samples or more), now and then tries half or twice as many
 * threads, and keeps the count that ran fastest. A call of fewer samples
 * than a block runs in the caller's thread alone: one sample at a time, the
 * team would meet once per sample, which costs about what it saves. Threads
 * that sit a call out sleep, and their slices are swept by those that run,
 * with the same results to the bit.
 *
 * NaN and infinity: a non-finite sample never reaches the weights. A
 * sample whose step s[t] is not finite (a NaN or infinite d[t], or an error
 * that overflows) makes no update. A NaN or infinite input x[t] is held as 0
 * in the engine's history; the n samples whose window holds it (t .. t+n-1)
 * output NaN and make no update. From sample t + n on the outputs are
 * finite again and follow the recurrence above with those updates left out.
 * A finite stream is not affected: the check costs one pass over the input
 * per call. Subnormal numbers, as in keltra/conv.h: a call of 256 samples
 * or more, and the team's threads, read subnormal inputs as zero and flush
 * subnormal results to zero, the caller's floating-point mode restored on
 * return.
 *
 * fork(): only the thread that calls fork() goes on in the child, so the
 * team's workers are not there. An engine created before the fork can be
 * used in the child all the same: its first call there that would share
 * work starts a new team (and the engine runs in the caller's thread alone
 * if the threads cannot be started), with the same results to the bit;
 * keltra_elms_destroy in the child frees it without waiting for the
 * parent's workers. The parent's engine is not affected. An engine that
 * another thread of the parent was inside a call on at the moment of the
 * fork is in no defined state in the child.
 *
 * Errors are reported as for the other engines: keltra_elms_create returns
 * NULL and sets errno; keltra_elms_process and keltra_elms_coefficients
 * return -1 with errno EINVAL for a bad argument and change nothing; reset
 * and destroy do nothing when given NULL.
 */
#ifndef KELTRA_ELMS_H
#define KELTRA_ELMS_H

#include <keltra/keltra.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An exact LMS engine; opaque. */
typedef struct keltra_elms keltra_elms;

/**
 * Creates an engine of n taps with zero weights and an empty input history.
 *
 * @param n        in: number of taps, 1 <= n <= 2^40.
 * @param mu       in: step size, finite (see the step s[t] above).
 * @param threads  in: size of the team: 1 runs every call in the caller's
 *                 thread only; 0 picks one thread per core the process may
 *                 run on, but no more than one per 8192 taps (and at most
 *                 64); 2 .. 256 are taken as given: the caller's thread and
 *                 threads - 1 workers started here.
 * @return the engine, or NULL with errno set:
 *         EINVAL  n < 1 or n > 2^40, mu not finite, threads < 0 or > 256;
 *         ENOMEM  memory could not be allocated (refused at once, before
 *                 any allocation, when the memory below exceeds the
 *                 machine's physical memory and swap, or what is left under
 *                 the process's address-space limit);
 *         EAGAIN  a worker thread could not be started.
 *         Nothing is left allocated or running on failure.
 *
 * Memory: about 4 n (weights) + 4 (n + 65552) (input history) bytes.
 * Threads: any thread may create engines; engines are independent.
 */
KELTRA_API keltra_elms *keltra_elms_create(sample_count n, float mu, int32_t threads);

/**
 * Runs the filter over count new samples: for i = 0 .. count-1, in order,
 * y[i] is the output for input x[i] (the recurrence above), then the weights
 * adapt towards desired d[i].
 *
 * @param x      in:  count input samples, oldest first.
 * @param d      in:  count desired samples, d[i] belongs to x[i].
 * @param y      out: count outputs. y must not overlap x or d.
 * @param count  in:  number of samples, >= 0 (0 does nothing).
 * @param f      in/out: the engine.
 * @return 0, or -1 with errno EINVAL (f NULL, count negative, or x, d or y
 *         NULL while count > 0); the engine and y are then unchanged.
 *
 * Calls on one engine must be
 * serialised by the caller; different engines may run in any threads at
 * once. Cost: about 2 n multiply-adds per sample, shared by the team,
 * plus one all-gather of the team per block of B samples and per
 * left-over sample of a call of at least B samples.
 */
KELTRA_API int keltra_elms_process(const float *x, const float *d, float *y,
                                   sample_count count, keltra_elms *f);

/**
 * Copies out the current weights: coef[k] = w[k], the weight of the input
 * of age k (k = 0 for the newest), with every update so far applied, as
 * keltra_lms leaves its coefficient array.
 *
 * @param coef  out: n floats.
 * @param f     in:  the engine (not changed).
 * @return 0, or -1 with errno EINVAL (coef or f NULL); nothing is then
 *         written.
 *
 * Must not run during a
 * keltra_elms_process or keltra_elms_reset on the same engine. Cost: O(n B).
 */
KELTRA_API int keltra_elms_coefficients(float *coef, keltra_elms *f);

/**
 * Returns the engine to its state right after create: zero weights, zero
 * input history (and, in normalised mode, E_max, P and N back to their
 * start), same n, step, mode and team. Does nothing when f is NULL.
 */
KELTRA_API void keltra_elms_reset(keltra_elms *f);

/**
 * Sets the step, and the way the update step s[t] is formed, for the
 * samples to come; weights and input history stay.
 *
 * @param f           in/out: the engine.
 * @param step        in: normalized 0: mu of plain LMS, any finite value (as
 *                    keltra_elms_create takes it); normalized 1: the NLMS
 *                    step, 0 <= step < 2 (see above). 0 freezes the
 *                    weights either way.
 * @param normalized  in: 0 plain LMS, s = (float)(e * mu); 1 NLMS.
 * @return 0, or -1 with errno EINVAL (f NULL, normalized not 0 or 1, step
 *         NaN, infinite or out of range); nothing is then changed.
 *
 * Results stay exact in either mode: the block and team machinery only
 * changes how the weights are swept, never s[t]. Must not run during another
 * call on the same engine. Cost: O(1).
 */
KELTRA_API int keltra_elms_set_step(keltra_elms *f, float step, int normalized);

/**
 * Loads n weights, coef[k] for the input of age k (as keltra_elms_coefficients
 * gives them); the next output is sum_k coef[k] x[t-k] over the input
 * already seen and the new sample. Input history and step stay.
 *
 * @param f     in/out: the engine.
 * @param coef  in: n finite floats.
 * @return 0, or -1 with errno EINVAL (f or coef NULL, or a weight NaN or
 *         infinite); nothing is then changed.
 *
 * Must not run during another call on the same engine. Cost: O(n).
 */
KELTRA_API int keltra_elms_set_coefficients(keltra_elms *f, const float *coef);

/**
 * Stops and joins the team, then frees the engine. Does nothing when f is
 * NULL. f must not be used afterwards. Its large arrays stay resident for
 * reuse, as keltra_conv_destroy's (conv.h).
 */
KELTRA_API void keltra_elms_destroy(keltra_elms *f);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_ELMS_H */
