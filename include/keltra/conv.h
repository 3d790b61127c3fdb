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
 * How: the first `block` taps are applied in direct form, over all the
 * samples of a call at once (or, for a whole block handed over in one
 * call, by one FFT product; a filter of at most `block` and fewer than 128
 * taps stays in direct form even then, which costs less); the
 * next taps form partitions of `block` taps whose product is computed with
 * FFTs of 2 block at each multiple of block; the remaining taps are split
 * into larger partitions (non-uniformly partitioned overlap-save, sizes
 * growing by 2 or 4 up to 65536), each level of size S computed with FFTs of
 * 2 S one period ahead: its contribution to outputs t + S .. t + 2 S - 1
 * comes from inputs before t, and its transforms and multiply-adds are cut
 * into steps spread evenly over the S / block blocks from t on. The cost
 * per sample grows with the logarithm of n rather than with n.
 *
 * Bounded cost per call: every block costs about the same, the mean plus at
 * most one step of each level (each step is a fraction of its level's work
 * per period; none is a whole large transform). A call that crosses k block
 * boundaries does k blocks' shares, besides its samples' direct-form work;
 * no call carries a large partition's whole transform, so the worst call
 * stays a small multiple of the mean call of the same count, whatever n.
 * By default all streaming work runs in the calling thread: streaming calls
 * (process, swap) start no threads, take no locks and allocate nothing.
 *
 * Worker threads (optional, keltra_conv_set_workers): the levels of 4096
 * samples and more then run on worker threads, one job per level and
 * period, whole (the forward transform of the input segment just
 * completed, the multiply-adds over the level's partitions, the inverse
 * transform), posted when the segment completes; the calling thread runs
 * the smaller levels and the direct-form head, and adds each job's output
 * into its own at the blocks where it would have added it without workers.
 * The level's output is first needed one period after its segment
 * completes (the slack the plan already has), so a job has most of a
 * period to run. A job not done when its output is first needed is late
 * (counted, keltra_conv_late_jobs): the calling thread runs it itself when
 * no worker has started it (a worker that got no CPU in time), and waits
 * for the worker otherwise. The arithmetic is the same, in
 * the same order: outputs are the same bits with or without workers, and
 * no latency is added. Posting and collecting a job take no lock and
 * allocate nothing (a semaphore post per job; a wait only when it is late).
 *
 * Unlike the ring kernels in keltra.h, the engine owns its memory and checks
 * its arguments: keltra_conv_create returns NULL and sets errno on failure,
 * keltra_conv_process returns -1 with errno EINVAL for a bad argument and
 * changes nothing, and reset and destroy do nothing when given NULL.
 *
 * Threads: an engine is used by one thread at a time (calls on the same
 * engine must be serialised by the caller), except keltra_conv_filter_create,
 * which may run in another thread while one streams. Different engines may
 * be created, used and destroyed in any threads at once. keltra_conv_create
 * and keltra_conv_filter_create share the transforms of a long filter's
 * large partitions (about 262144 taps in them and more) with up to 3 helper
 * threads, no more than the CPUs the calling thread may run on, with its
 * scheduling policy and CPU mask; they end before the call returns, and the
 * result is the same bits as in one thread.
 * An engine's own worker threads (keltra_conv_set_workers) touch only the
 * state of the jobs it hands them; reset, set_workers and destroy wait for
 * the jobs out.
 *
 * fork(): the library holds its FFT planner's lock (and that of the large
 * arrays kept for reuse) across a fork (pthread_atfork), so a child forked
 * while another thread creates or
 * destroys an engine (of this header or of fdaf.h) can create engines of its
 * own. Engines made before the fork can be used in the child, except one
 * that another thread of the parent was inside a call on at the moment of
 * the fork, and one with worker threads (its workers are not in the child:
 * it must not be used there, keltra_conv_destroy included).
 *
 * Floating point: the engine's sums run in its own order (FFTs, vector
 * multiply-adds), so its outputs agree with an in-order direct sum to within
 * about 1e-6 of the output's RMS, not bit for bit. The engine is
 * deterministic: on the same machine, the same coefficients, block, input
 * and cutting of the input into calls give the same bits. (Whole blocks and
 * single samples take different routes, which round differently.)
 *
 * Subnormal numbers: a call of 256 samples or more runs with subnormal
 * numbers read as zero and subnormal results flushed to zero, and so do
 * the engine's worker threads, so a subnormal input sample counts as 0 and
 * costs what a normal one does (x86 processors otherwise take a slow path
 * for each). On x86-64 the call sets MXCSR's DAZ and FTZ bits and puts
 * them back as the caller had them on return, leaving every other bit
 * alone (rounding, exception masks, and the exception flags raised during
 * the call); elsewhere it changes nothing. Shorter calls run in the
 * caller's mode, since switching costs about as much as their work: a
 * caller feeding short calls can set DAZ and FTZ itself.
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
 *         ENOMEM  the memory (about 16 n + 100 * largest partition bytes,
 *                 largest partition <= 65536) is not there; returned at
 *                 once, before anything is allocated, when 16 n bytes
 *                 exceed the machine's physical memory and swap or what is
 *                 left under the process's address-space limit.
 *         Nothing is leaked on failure.
 *
 * Cost: one FFT per partition of the filter, plus planning each FFT size
 * the first time any engine of the process uses it (FFTW estimate plans,
 * shared by all engines; plans from the system's FFTW wisdom file are used
 * when present) and the twiddle tables of the staged transforms (also
 * shared), so the first engine of a process costs most. The transforms of
 * a long filter's large partitions run on up to 4 threads, this one
 * included (see Threads above).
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
 * it costs one FFT product instead, unless n < 128 and n <= block), plus, amortised, two FFTs of twice each
 * partition size per partition size's worth of samples and one complex
 * multiply-add per partition and frequency bin, spread evenly: each block
 * boundary a call crosses runs about one block's share of every level's
 * work (see "Bounded cost per call" above), so calls of the same count cost
 * about the same. During a crossfade (keltra_conv_swap) the multiply-adds
 * and inverse transforms are done twice for the outputs that fade.
 *
 * NaN and infinity: a NaN or infinite input sample x[t] changes no output
 * before y[t], however the stream is cut into calls: a whole block that
 * holds one is computed in direct form, as a sample outside whole blocks
 * is (at that cost), rather than by an FFT product, which would spread it
 * over the block's earlier outputs. From y[t] on it spreads through the
 * FFTs of the partitions that see it, so outputs may be NaN or infinite
 * for at most n + 3 * 65536 samples from t (fewer for short filters:
 * n + 3 * largest partition). After that every trace of it has left the
 * engine and the outputs are exact again; keltra_conv_reset recovers at
 * once. NaN or infinite coefficients make every output NaN, until a
 * finite filter is swapped in (keltra_conv_swap) or the engine is destroyed.
 */
KELTRA_API int keltra_conv_process(const float *in, float *out, sample_count count,
                                   keltra_conv *conv);

/**
 * Forgets every input: the next sample processed is x[0] of a new stream,
 * with zeros before it. The coefficients are kept; a crossfade in progress
 * or waiting completes at once (the engine keeps the last filter swapped
 * in). Does nothing when conv is NULL. Cost: clearing the engine's history,
 * about 8 n bytes.
 */
KELTRA_API void keltra_conv_reset(keltra_conv *conv);

/** Frees the engine and everything it holds. Does nothing when conv is NULL.
 *  Its large arrays (64 KiB and more) stay resident in the process, up to
 *  64 MiB of them in all (the oldest given back to the system first), for
 *  the next engine that needs arrays of the same sizes: an engine made
 *  again faults no page in and zeroes only what it does not overwrite.
 *  Filters made for it and never swapped in stay the caller's: from then
 *  on they can only be freed (keltra_conv_filter_destroy); every engine
 *  refuses them, one made later at the same address included. */
KELTRA_API void keltra_conv_destroy(keltra_conv *conv);

/** A filter made for one engine's plan, to swap in: opaque. */
typedef struct keltra_conv_filter keltra_conv_filter;

/**
 * Makes the filter coef[0 .. n-1] ready to swap into conv: its spectra for
 * conv's partitions (n <= conv's number of taps; missing taps are zero).
 *
 * @param conv  the engine it is for (only its plan is read, never its
 *              streaming state).
 * @param coef  in, n floats, copied.
 * @param n     number of taps, 1 .. the engine's n.
 * @return the filter, or NULL with errno EINVAL (conv or coef NULL, n out
 *         of range) or ENOMEM.
 *
 * Cost: about as much as keltra_conv_create's filter transforms, with
 * allocation and the same helper threads; it does not touch the engine's
 * streaming state, so it may run in any thread while another thread streams
 * through conv (it also frees the filters the engine has retired since, see
 * keltra_conv_swap).
 */
KELTRA_API keltra_conv_filter *keltra_conv_filter_create(keltra_conv *conv, const float *coef,
                                                         sample_count n);

/**
 * Swaps filter in, with a linear crossfade. Call from the streaming thread
 * (the thread that calls keltra_conv_process), between calls.
 *
 * Let t0 be the position of the stream at the call. The fade starts at the
 * first output t_s >= t0 whose every partition is computed after the call:
 * t_s is a multiple of the block, at most two of the engine's largest
 * partitions (131072 samples at most; block for filters of up to 2 block
 * taps) after t0; before it the output is the old filter's. From t_s the
 * output is
 *
 *     y[t] = (1 - g) * (old filter * x)[t] + g * (new filter * x)[t],
 *     g = min(1, (t - t_s + 1) / (fade + 1)),
 *
 * over the whole input history, so fade = 0 switches at t_s and the fade
 * samples are those with 0 < g < 1; from t_s + fade on the output is exactly
 * the new filter's. A swap asked for while a fade is under way waits for it
 * to end and then starts as above (a later one replaces a waiting one,
 * which is freed). keltra_conv_reset completes fades at once.
 *
 * @param conv    the engine.
 * @param filter  made by keltra_conv_filter_create for conv; conv owns it
 *                from a successful call on (after an error it stays the
 *                caller's).
 * @param fade    samples of crossfade, >= 0.
 * @return 0, or -1 with errno EINVAL (conv or filter NULL, filter made for
 *         another engine, fade < 0), nothing changed. Each engine has an
 *         identity of its own, never given to another in the process, so a
 *         filter made for a destroyed engine is refused too, whatever
 *         engine now has that engine's address.
 *
 * Cost: O(1), no allocation or freeing (the old filter is retired and freed
 * by the next keltra_conv_filter_create or keltra_conv_destroy). While the
 * fade lasts, the calls do the multiply-adds and inverse transforms twice.
 */
KELTRA_API int keltra_conv_swap(keltra_conv *conv, keltra_conv_filter *filter,
                                sample_count fade);

/** Frees a filter never swapped in, whether its engine still exists or
 *  not. Does nothing when filter is NULL. */
KELTRA_API void keltra_conv_filter_destroy(keltra_conv_filter *filter);

/**
 * The stream position t_s where the latest fade that has begun starts (see
 * keltra_conv_swap; a waiting swap begins when the fade before it ends),
 * or -1 when none has begun since creation or the last reset, or conv is
 * NULL. Cost: O(1).
 */
KELTRA_API sample_count keltra_conv_fade_start(keltra_conv *conv);

/** Most worker threads of one engine. */
#define KELTRA_CONV_MAX_WORKERS 16

/**
 * Runs conv's large levels (partitions of 4096 samples and more) on worker
 * threads from the next call on, or back in the calling thread (workers 0,
 * the default). Outputs are the same bits either way (see "Worker threads"
 * above). Call from the streaming thread, between calls, at any stream
 * position: the period of each level under way finishes as it began.
 *
 * @param conv      the engine.
 * @param workers   threads, 0 .. KELTRA_CONV_MAX_WORKERS; no more are
 *                  started than conv has large levels (none for a filter
 *                  with none: everything stays in the calling thread). The
 *                  levels are dealt out smallest first, one per thread, the
 *                  last thread taking the rest (a thread runs its smallest
 *                  posted job first). Workers already running are stopped
 *                  first (after the jobs out are done) and replaced.
 * @param priority  0: the workers inherit the scheduling policy and
 *                  priority of the thread that calls this; 1 ..
 *                  sched_get_priority_max(SCHED_FIFO): SCHED_FIFO, thread i
 *                  (from 0, smallest levels first) at max(1, priority - i),
 *                  so that a small level's job overtakes a large one's, when
 *                  the process is permitted it; all inherited otherwise
 *                  (keltra_conv_worker_priority tells). Choose it below the
 *                  streaming thread's priority.
 * @return 0, errno left as it was (a priority refused is no error), or -1
 *         with errno, nothing changed: EINVAL (conv NULL, workers or
 *         priority out of range), ENOMEM or EAGAIN (memory or a thread not
 *         there).
 *
 * Cost: starting (and joining) threads; the first call with workers > 0
 * also allocates each large level's job (its scratch and output, about
 * 8 * level size * (1 + outputs) bytes). Streaming calls then cost a
 * semaphore post per job posted, and the worker's CPU runs besides.
 */
KELTRA_API int keltra_conv_set_workers(keltra_conv *conv, int workers, int priority);

/**
 * Jobs whose output was needed before a worker had finished them (the
 * streaming call then ran the job itself, if no worker had started it, or
 * waited for it), since conv was created; -1 when conv is NULL. Cost: O(1).
 */
KELTRA_API sample_count keltra_conv_late_jobs(keltra_conv *conv);

/**
 * The SCHED_FIFO priority of conv's first worker (the others run below
 * it, see keltra_conv_set_workers), 0 when they inherit the
 * policy of the thread that started them (asked for, or SCHED_FIFO
 * refused), -1 when no worker runs or conv is NULL. Cost: O(1).
 */
KELTRA_API int keltra_conv_worker_priority(keltra_conv *conv);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_CONV_H */
