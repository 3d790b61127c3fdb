/*
 * keltra_convm: streaming convolution of I inputs by O outputs (a matrix of
 * filters, as in a stereo reverb or a binaural renderer) with no added
 * delay and a bounded cost per call.
 *
 * An engine holds inputs * outputs filters of n taps, h_io for the path from
 * input i to output o, and the input histories. Every call gives, for the
 * samples it is handed,
 *
 *     y_o[t] = sum_{i<inputs} sum_{k=0}^{n-1} h_io[k] * x_i[t - k]
 *
 * with x_i[t] = 0 for t < 0 (t counted from creation or the last reset).
 *
 * It is keltra_conv's engine (keltra/conv.h: partitions, bounded cost per
 * call, floating point, NaN: a non-finite sample of an input changes no
 * output before its position; subnormal numbers, in calls of 256 samples
 * per channel or more) with each input's spectra computed once and
 * shared by every output, and one inverse transform per output and
 * partition level: the cost is about inputs + outputs transforms and
 * inputs * outputs multiply-add sets per level, against 2 * inputs *
 * outputs transforms for one keltra_conv per path. Every level's work is
 * spread evenly over its period for every channel, so no block carries the
 * channels' transforms at once. An all-zero filter costs nothing (no
 * multiply-adds; an output whose filters are all zero does no inverse
 * transform).
 *
 * Threads: as keltra_conv (one thread at a time per engine, except
 * keltra_convm_filter_create; creation shares each long filter's large
 * transforms with up to 3 helper threads that end before it returns).
 * Worker threads as keltra_conv's (keltra_convm_set_workers): one job per
 * large level and period does every channel's transforms and
 * multiply-adds of that level.
 */
#ifndef KELTRA_CONVM_H
#define KELTRA_CONVM_H

#include <keltra/conv.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An engine: opaque, created by keltra_convm_create. */
typedef struct keltra_convm keltra_convm;

/** Most inputs, and most outputs, of one engine. */
#define KELTRA_CONVM_MAX_CHANNELS 64

/**
 * Creates an engine for inputs x outputs filters of n taps.
 *
 * @param coef     in, inputs * outputs * n floats: the filter from input i
 *                 to output o is coef[(o * inputs + i) * n + k], k = 0 ..
 *                 n-1 (h_io[0] applies to the newest sample). Copied.
 * @param n        taps per filter, >= 1.
 * @param inputs   1 .. KELTRA_CONVM_MAX_CHANNELS.
 * @param outputs  1 .. KELTRA_CONVM_MAX_CHANNELS.
 * @param block    the smallest partition, as for keltra_conv_create (0 for
 *                 the default).
 * @return the engine, or NULL with errno EINVAL (coef NULL, n < 1, a
 *         channel count or block out of range) or ENOMEM. Nothing leaks.
 *
 * Cost: one FFT per partition of each nonzero filter; memory about 8 n per
 * nonzero filter, 8 n per input and 100 * largest partition per channel,
 * in bytes. Thread-safe, like keltra_conv_create.
 */
KELTRA_API keltra_convm *keltra_convm_create(const float *coef, sample_count n,
                                             sample_count inputs, sample_count outputs,
                                             sample_count block);

/**
 * Filters count samples of every channel: out[o][s] = y_o[t + s] for s in
 * 0 .. count-1, where in[i][s] = x_i[t + s].
 *
 * @param in     in, `inputs` pointers to count floats each.
 * @param out    out, `outputs` pointers to count floats each. out[o] may be
 *               the very array in[i] (in place, for any o and i); otherwise
 *               no array may overlap another.
 * @param count  samples per channel, >= 0; any count, mixed freely.
 * @param m      the engine.
 * @return 0, or -1 with errno EINVAL (m NULL, count < 0, or count > 0 and
 *         in, out or one of their pointers NULL), nothing changed. A count
 *         of 0 does nothing (in and out may then be NULL).
 *
 * Cost: per block of samples, about one block's share of every level's
 * transforms (inputs + outputs of them) and multiply-adds (one per nonzero
 * filter), spread as for keltra_conv_process; plus, for samples not handed
 * over as whole blocks, min(n, block) multiply-adds per nonzero filter.
 */
KELTRA_API int keltra_convm_process(const float *const *in, float *const *out,
                                    sample_count count, keltra_convm *m);

/**
 * Forgets every input (the filters are kept, fades complete at once, as
 * keltra_conv_reset). Does nothing when m is NULL.
 */
KELTRA_API void keltra_convm_reset(keltra_convm *m);

/** Frees the engine and everything it holds. Does nothing when m is NULL.
 *  Its large arrays stay resident for reuse, as keltra_conv_destroy's.
 *  Filters made for it and never swapped in can then only be freed
 *  (keltra_conv_filter_destroy): every engine refuses them. */
KELTRA_API void keltra_convm_destroy(keltra_convm *m);

/**
 * A filter of n taps (n <= the engine's n) made for m's plan, to swap into
 * one of its paths; as keltra_conv_filter_create (any thread, while m
 * streams). Freed by keltra_conv_filter_destroy if never swapped in.
 */
KELTRA_API keltra_conv_filter *keltra_convm_filter_create(keltra_convm *m, const float *coef,
                                                          sample_count n);

/**
 * Swaps filter into the path from input to output with a linear crossfade
 * of fade samples: as keltra_conv_swap, for that path only (the others keep
 * their filters). Swaps of several paths asked for at the same stream
 * position (no samples processed between them) fade together, over the
 * fade of the last of them.
 *
 * @return 0, or -1 with errno EINVAL (m or filter NULL, input or output out
 *         of range, filter made for another engine, a destroyed one
 *         included, or for a keltra_conv, fade < 0), nothing changed.
 *         Cost: O(1), from the streaming thread.
 */
KELTRA_API int keltra_convm_swap(keltra_convm *m, sample_count input, sample_count output,
                                 keltra_conv_filter *filter, sample_count fade);

/** As keltra_conv_fade_start, for the matrix engine's fades. */
KELTRA_API sample_count keltra_convm_fade_start(keltra_convm *m);

/**
 * Runs m's large levels on `workers` worker threads (0: none), at SCHED_FIFO
 * `priority` when > 0 and permitted: as keltra_conv_set_workers. A level's
 * job holds an output buffer of the level's size per output and fade.
 *
 * @return 0, or -1 with errno EINVAL (m NULL, workers or priority out of
 *         range), ENOMEM or EAGAIN, nothing changed.
 */
KELTRA_API int keltra_convm_set_workers(keltra_convm *m, int workers, int priority);

/** As keltra_conv_late_jobs, for the matrix engine's jobs. */
KELTRA_API sample_count keltra_convm_late_jobs(keltra_convm *m);

/** As keltra_conv_worker_priority, for the matrix engine's workers. */
KELTRA_API int keltra_convm_worker_priority(keltra_convm *m);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_CONVM_H */
