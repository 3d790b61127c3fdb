/*
 * keltra_aec: an acoustic echo canceller. It takes the far end (the signal
 * sent to the loudspeaker) and the near end (the microphone, on the same
 * time line) and returns the microphone with the far end's echo removed.
 *
 * What it computes
 * ----------------
 * The engine works in blocks of B samples, B the power of two at or above
 * rate / 64 (128 at 8 kHz, 256 at 16 kHz, 1024 at 44.1 and 48 kHz, 2048 at
 * 96 kHz), gathering any count per call into whole blocks. Per block:
 *
 *   1. High-pass. The microphone passes a second-order Butterworth
 *      high-pass at 80 Hz (bilinear transform, -3 dB at 80 Hz): DC and
 *      rumble are removed before anything learns from it, and from the
 *      output.
 *   2. Bulk delay. Both signals, low-passed and decimated to rate / M
 *      (M = floor(rate / 4000): 4 to 4.4 kHz), are cross-correlated over
 *      lags 0 .. max_delay + 20 ms every 128 ms: a window of 1024 decimated
 *      samples against the far end, the cross-spectrum smoothed over about
 *      a second of far-end activity and weighted by the smoothed coherence
 *      transform (each bin by sqrt(Sxx Syy)). A peak 6 times the
 *      correlation's rms is an echo; its delay (sub-sample, a parabola
 *      through the peak) is the onset: the loudest arrival, or an earlier
 *      one within 8 ms that reaches 0.3 of it. The first delay and every
 *      move of more than 3 ms (a jump) are taken once three correlations in
 *      a row agree; smaller moves are followed at once.
 *   3. Alignment. With max_delay > 0 the far end is delayed by the
 *      alignment a = onset - h (h = 4 ms of taps kept before the onset, at
 *      least 16 samples of alignment where the onset leaves 8 taps before
 *      it; 0 before a delay is known). When a jump moves a, the filter's
 *      taps are shifted with it (or the filter restarts when the shift
 *      would drop half of their energy), and its input history starts
 *      over. With max_delay = 0 the far end is not delayed; the delay is
 *      still estimated over the first 20 ms and reported.
 *   4. Drift. The delay of the loudest arrival, measured every 128 ms
 *      (sub-sample: the slope of the smoothed cross-spectrum's phase over
 *      frequency once the whole lag is taken out, each bin weighted by its
 *      coherence), draws a track; the drift is the slope of its least-squares line
 *      (points forgotten by e over 30 s), taken once the track spans 10 s
 *      and 32 points and the slope stands 10 standard errors out of the
 *      track's scatter (a jump starts a new track). Once a drift of at
 *      least 2 ppm is known (and max_delay > 0, a >= 16), the far end is
 *      read at fractional positions that slide by drift 1e-6 samples per
 *      sample (windowed-sinc interpolation, 32 taps, Kaiser window), so
 *      that the filter sees an echo path that stands still.
 *   5. Linear filter. keltra_fdaf (keltra/fdaf.h) with tail + h taps,
 *      block B, step 0.5 forms the echo estimate y and the error
 *      e = near_hp - y.
 *   6. Without KELTRA_AEC_SUPPRESS the output is e, each block scaled down
 *      to the microphone's energy when it is louder (a filter still
 *      learning never makes the output louder than the microphone).
 *   7. With KELTRA_AEC_SUPPRESS, residual echo suppression on frames of
 *      2 B samples every B (square-root Hann windows for analysis and
 *      synthesis). Per bin m, with E, Y and D = E + Y the error's, the echo
 *      estimate's and the microphone's spectra:
 *        residual  R = max(L, c^4 |E|^2), L = max(leak[m] |Y|^2, L_prev / 2),
 *                  leak[m] the error's power beyond the noise over |Y|^2
 *                  (smoothed over frames with echo and no near-end talker,
 *                  and over 5 bins), c = min(1, |Y|^2 / |D|^2), or 1 in a
 *                  frame whose sum |D|^2 is at most 1.25 sum |Y|^2 (echo
 *                  alone);
 *        gain      G = max(0.01, S / (S + 3 R)), S the near end's power
 *                  decision-directed (0.9 |G_prev E_prev|^2 + 0.1 max(|E|^2
 *                  - 3 R, 0)), smoothed over neighbouring bins where that
 *                  lowers it, and at most |D| / |E|;
 *        output    G E + comfort noise of power (1 - G^2) N[m], N the
 *                  near end's noise: each bin's error power averaged over
 *                  the frames it holds no echo and no speech (below three
 *                  times the estimate), rising by 1.5 dB/s through the
 *                  others.
 *      A near-end talker makes S large and G near one; echo alone makes G
 *      small and the frame comfort noise at the noise's level and
 *      spectrum, never silence.
 *
 * Latency
 * -------
 * out lags near by keltra_aec_latency() samples: B without suppression
 * (the block gathered), 2 B with it (one more block for the frames'
 * overlap). 16 and 32 ms at 16 kHz, 21 and 43 ms at 48 kHz.
 *
 * Cost
 * ----
 * Per block: the linear filter's block (keltra_fdaf_process: nine
 * transforms of 2 B points, O((tail + h) / B) per bin), the high-pass and
 * the decimating low-pass (a few tens of flops per sample), every 128 ms
 * three transforms of N points (N the power of two at or above
 * 1024 + (max_delay + 20 ms) / M), once a drift is being followed 32
 * multiply-adds per sample, and with suppression three transforms of 2 B
 * points and O(B) per-bin work. docs/measurements/echo.md has the measured figures.
 *
 * Memory: the linear filter's (keltra_fdaf_create with tail + h taps and
 * block B), 4 bytes per sample of the far end's history (max_delay + 4 B
 * + 64 + 50 ms, rounded up to a power of two), about 40 bytes per
 * decimated lag for the delay search, and with suppression about 60 bytes
 * per bin of B + 1.
 *
 * NaN and infinity
 * ----------------
 * A NaN or infinite sample, far or near, is taken as 0 (a dropped sample)
 * before any part sees it: it spoils no state, and every output stays
 * finite.
 *
 * Errors and threads
 * ------------------
 * The error contract of the other engines: create returns NULL with errno,
 * the other calls 0 or -1 with errno EINVAL and nothing changed. Calls on
 * different engines may run in different threads at once; calls on one
 * engine must be serialised by the caller.
 *
 * Usage
 * -----
 *     keltra_aec *a = keltra_aec_create(16000, 4800, 8000, KELTRA_AEC_SUPPRESS);
 *     if (!a) { perror("keltra_aec_create"); return 1; }
 *     while (read_audio(far, mic, 160))              // any count, e.g. 10 ms
 *       keltra_aec_process(far, mic, out, 160, a);   // out lags mic by keltra_aec_latency(a)
 *     printf("ERLE %.1f dB, delay %.1f ms\n", keltra_aec_erle(a), keltra_aec_delay(a) / 16.0);
 *     float *path = malloc(keltra_aec_path_length(a) * sizeof *path);
 *     keltra_aec_path(path, keltra_aec_path_length(a), a);   // far -> mic, delay included
 *     keltra_aec_destroy(a);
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
 *                   0 <= max_delay <= 10 * rate (0: the far end is neither
 *                   delayed nor resampled; the filter's tail must then
 *                   cover the bulk delay, and a drift is only reported).
 * @param flags      in: 0, or KELTRA_AEC_SUPPRESS.
 * @return the engine, or NULL with errno set:
 *         EINVAL  an argument out of range, or an unknown flag;
 *         ENOMEM  the memory could not be had (at once when it could never
 *                 be, as for keltra_fdaf_create). Nothing is leaked.
 *
 * Memory: see above. Thread-safe.
 */
KELTRA_API keltra_aec *keltra_aec_create(sample_count rate, sample_count tail,
                                         sample_count max_delay, unsigned flags);

/**
 * Cancels the echo of count samples: out[t] is the echo-free microphone of
 * near[t - L], L = keltra_aec_latency(a) (the first L outputs hold no
 * input: they are exactly 0, with or without suppression).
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
 * Cost: per block of B samples, as above.
 */
KELTRA_API int keltra_aec_process(const float *far, const float *near, float *out,
                                  sample_count count, keltra_aec *a);

/** The samples by which out lags near (see above); -1 with errno EINVAL
 *  when a is NULL. */
KELTRA_API sample_count keltra_aec_latency(keltra_aec *a);

/** The estimated bulk delay of the echo in samples: the onset of the echo
 *  path (its direct path) as the delay search last measured it, sub-sample;
 *  NaN before an echo has been found (and with errno EINVAL when a is NULL). */
KELTRA_API double keltra_aec_delay(keltra_aec *a);

/** The estimated drift of near's clock against far's in parts per million
 *  (positive: near's clock runs fast, the echo's delay grows); 0 until a
 *  drift stands out of the delay track (see above); NaN with errno EINVAL
 *  when a is NULL. */
KELTRA_API double keltra_aec_drift(keltra_aec *a);

/**
 * A running estimate of the echo the linear filter removes (its ERLE), in
 * dB: 10 log10 of the microphone's power (after the built-in high-pass)
 * over the filter's error power (before the residual echo suppression and
 * before the output's level guard), both summed over the latest 2 s or so
 * of the blocks that hold echo: blocks whose echo estimate is within 20 dB
 * of its recent peak and whose microphone is no more than 20 dB below that
 * estimate (pauses, the room's dying tail, a muted microphone and silence
 * fed past the microphone's end are left out). A block leaves the sums
 * 2 s after it came in, so the figure follows the filter's convergence and
 * a change of path within that time. The near end's noise and speech are
 * in both powers: the figure reads at most the echo's power over the near
 * end's (residual echo below the near end's noise is not seen), and in
 * double talk it reads low, never high. 0 before a block with echo has been
 * seen (and after keltra_aec_reset); NaN with errno EINVAL when a is NULL.
 */
KELTRA_API double keltra_aec_erle(keltra_aec *a);

/**
 * The length of the echo path keltra_aec_path writes, in samples: tail with
 * max_delay = 0; otherwise max_delay + tail + the taps kept before the
 * onset (h = 4 ms, see above) + 50 ms for the drift's slide of the
 * alignment past max_delay. Fixed at create. -1 with errno EINVAL when a is
 * NULL.
 */
KELTRA_API sample_count keltra_aec_path_length(keltra_aec *a);

/**
 * The echo path the canceller has learnt, from the far end (as given to
 * keltra_aec_process) to the microphone: path[k] weights far[t - k], so
 * that far convolved with path approximates the echo in near as the
 * high-pass leaves it (the echo above 80 Hz). It is the linear filter's
 * taps placed at the current alignment a, zeros before and after them:
 * path[a + k] = w[k] for the filter's tail + h taps w. Before a delay is
 * known a = 0 (and after create or reset every tap is 0). While a drift
 * is being followed, a is the alignment rounded to a whole sample as it
 * stands now (the filter's taps move with the far end's resampling, so the
 * path read later sits later); taps an alignment would place past the end
 * are left out.
 *
 * @param path  out: n floats; path_length of them are written.
 * @param n     in:  the room in path, at least keltra_aec_path_length(a).
 * @param a     in:  the engine; its state is not changed.
 * @return 0, or -1 with errno EINVAL (path or a NULL, or n below
 *         keltra_aec_path_length(a)); nothing is then written.
 *
 * Cost: the filter's taps out of the frequency domain (one inverse
 * transform of 2 B points per partition of B taps, as
 * keltra_fdaf_coefficients) and one pass over the path. Calls on one
 * engine must be serialised with its other calls.
 */
KELTRA_API int keltra_aec_path(float *path, sample_count n, keltra_aec *a);

/** Back to the state just after create (nothing learnt, nothing heard);
 *  keeps rate, tail, max_delay and flags. NULL does nothing. */
KELTRA_API void keltra_aec_reset(keltra_aec *a);

/** Frees the engine; NULL does nothing. */
KELTRA_API void keltra_aec_destroy(keltra_aec *a);

#ifdef __cplusplus
}
#endif

#endif /* KELTRA_AEC_H */
