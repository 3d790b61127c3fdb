/*
 * keltra_aec: an acoustic echo canceller. It takes the far end (the signal
 * sent to the loudspeaker) and the near end (the microphone) and returns the
 * microphone with the far end's echo removed.
 *
 * What it computes
 * ----------------
 * The engine works in blocks of B samples, B the power of two at or above
 * rate / 64 (128 at 8 kHz, 256 at 16 kHz, 1024 at 44.1 and 48 kHz, 2048 at
 * 96 kHz), gathering any count per call into whole blocks. Per block:
 *
 *   1. The microphone passes a second-order Butterworth high-pass at 80 Hz
 *      (DC and rumble removed).
 *   2. The far end is delayed by the alignment a (0 until a delay is known).
 *   3. The linear filter (keltra_fdaf with tail + h taps, block B, step 0.5;
 *      h = 4 ms of taps before the echo's onset when max_delay > 0, else 0)
 *      forms the echo estimate y[t] = sum_k w[k] far[t - a - k], and
 *      e[t] = near_hp[t] - y[t].
 *   4. The output is e.
 *
 * Latency
 * -------
 * out lags near by keltra_aec_latency() samples: B.
 *
 * NaN and infinity
 * ----------------
 * A NaN or infinite sample, far or near, is taken as 0 (a dropped sample)
 * before any part sees it: it spoils no state, and every output stays
 * finite.
 *
 * Errors and threads
 * ------------------
 * Calls on different engines may run in different threads at once; calls on
 * one engine must be serialised by the caller.
 */
#ifndef KELTRA_AEC_H
#define KELTRA_AEC_H

#include <keltra/keltra.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An echo canceller; opaque. */
typedef struct keltra_aec keltra_aec;

/** Flag of keltra_aec_create: residual echo suppression with comfort noise. */
#define KELTRA_AEC_SUPPRESS 1u

/**
 * Creates an echo canceller with nothing learnt and nothing heard.
 *
 * @param rate       in: sample rate of both signals in Hz, 8000 to 96000.
 * @param tail       in: the length of echo path the linear filter covers,
 *                   after the bulk delay, in samples: 1 <= tail <= 60 * rate
 *                   (the room's reverberation, e.g. 0.3 * rate for an office).
 * @param max_delay  in: the largest bulk delay to search, in samples,
 *                   0 <= max_delay <= 10 * rate (0: the far end is not delayed).
 * @param flags      in: 0, or KELTRA_AEC_SUPPRESS.
 * @return the engine, or NULL with errno set:
 *         EINVAL  an argument out of range, or an unknown flag;
 *         ENOMEM  the memory could not be had (at once when it could never
 *                 be, as for keltra_fdaf_create). Nothing is leaked.
 *
 * Memory: the linear filter's (keltra_fdaf_create with tail + h taps and
 * block B), 4 bytes per sample of max_delay + 2 B for the far end's history.
 * Thread-safe.
 */
KELTRA_API keltra_aec *keltra_aec_create(sample_count rate, sample_count tail,
                                         sample_count max_delay, unsigned flags);

/**
 * Cancels the echo of count samples: out[t] is the echo-free microphone of
 * near[t - L], L = keltra_aec_latency(a) (the first L outputs are 0).
 *
 * @param far    in:  count far-end samples (what the loudspeaker played).
 * @param near   in:  count microphone samples, on far's clock and time line.
 * @param out    out: count samples; may be the same array as far or near.
 * @param count  in:  any count >= 0 (0 does nothing); the output does not
 *                    depend on how a stream is cut into calls.
 * @param a      in/out: the engine.
 * @return 0, or -1 with errno EINVAL (a NULL, count negative, or a buffer
 *         NULL while count > 0); nothing is then changed.
 *
 * Cost: per block of B samples, the linear filter's block (keltra_fdaf_process).
 */
KELTRA_API int keltra_aec_process(const float *far, const float *near, float *out,
                                  sample_count count, keltra_aec *a);

/** The samples by which out lags near (see above); -1 with errno EINVAL
 *  when a is NULL. */
KELTRA_API sample_count keltra_aec_latency(keltra_aec *a);

/** The estimated bulk delay of the echo in samples; NaN before it is known
 *  (and with errno EINVAL when a is NULL). */
KELTRA_API double keltra_aec_delay(keltra_aec *a);

/** The estimated drift of near's clock against far's in parts per million
 *  (positive: near's clock runs fast); NaN with errno EINVAL when a is NULL. */
KELTRA_API double keltra_aec_drift(keltra_aec *a);

/**
 * A running estimate of the echo the linear filter removes, in dB: the
 * microphone's power over the filter's error power, each smoothed over
 * about 2 s of the blocks that hold echo. 0 before the far end's echo has
 * been heard; NaN with errno EINVAL when a is NULL.
 */
KELTRA_API double keltra_aec_erle(keltra_aec *a);

/** Back to the state just after create (nothing learnt, nothing heard);
 *  keeps rate, tail, max_delay and flags. NULL does nothing. */
KELTRA_API void keltra_aec_reset(keltra_aec *a);

/** Frees the engine; NULL does nothing. */
KELTRA_API void keltra_aec_destroy(keltra_aec *a);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_AEC_H */
