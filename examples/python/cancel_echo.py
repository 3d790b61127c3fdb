#!/usr/bin/python3
"""Cancels an acoustic echo with keltra.AdaptiveFilter, on synthetic signals.

A far-end talker (coloured noise whose level comes and goes, like speech)
plays through a room (an exponentially decaying noise impulse response)
into a microphone that also picks up near-end noise 30 dB below the echo.
The adaptive filter learns the room from the far-end signal and the
microphone, and subtracts its estimate of the echo. Printed: the echo
return loss enhancement (ERLE: echo power over the power of the echo left
after cancellation) second by second.

    cancel_echo.py [--rate 16000] [--seconds 10] [--rt60 0.3] [--block 256] [--step 0.5]
"""

import argparse
import sys

import numpy as np
from scipy import signal

import keltra


def far_end(rng, samples, rate):
    """Speech-like: pink-ish noise, its level following a slow random envelope."""
    noise = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(samples))
    envelope = signal.resample(rng.uniform(0.2, 1.0, max(2, samples * 4 // rate)), samples)
    return (noise * np.clip(envelope, 0.1, None)).astype(np.float32)


def room(rng, rate, rt60):
    """An impulse response decaying by 60 dB in rt60 seconds."""
    taps = int(rt60 * rate)
    decay = np.exp(-6.9 * np.arange(taps) / taps)
    h = rng.standard_normal(taps) * decay
    return (h / np.linalg.norm(h) * 0.5).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rt60", type=float, default=0.3, help="the room's reverberation time, s")
    parser.add_argument("--block", type=int, default=256)
    parser.add_argument("--step", type=float, default=keltra.ECHO_STEP,
                        help="the step's cap (default: keltra.ECHO_STEP, as `keltra cancel-echo`)")
    parser.add_argument("--min-erle", type=float, default=None,
                        help="exit with an error if the last second's ERLE (dB) is below this")
    arguments = parser.parse_args()

    rng = np.random.default_rng(3)
    rate, block = arguments.rate, arguments.block
    samples = int(arguments.seconds * rate) // block * block     # whole blocks
    x = far_end(rng, samples, rate)
    h = room(rng, rate, arguments.rt60)
    echo = keltra.convolve(x, h)[:samples]                       # what the room returns
    noise = rng.standard_normal(samples).astype(np.float32) * np.sqrt(np.mean(echo ** 2)) * 10 ** (-30 / 20)
    mic = echo + noise

    # The filter is as long as the room; it sees the far end and the
    # microphone, and its output is the echo it predicts.
    with keltra.AdaptiveFilter(len(h), block=block, step=arguments.step, job="echo") as canceller:
        predicted = canceller.process(x, mic)
        learnt = canceller.coefficients
    residual_echo = echo - predicted                             # what is left of the echo

    print(f"{arguments.seconds:g} s at {rate} Hz, room of {len(h)} taps (RT60 {arguments.rt60} s), "
          f"blocks of {block}, step {arguments.step}")
    print(" second  ERLE (dB)")
    erle = 0.0
    for second in range(int(samples // rate)):
        part = slice(second * rate, (second + 1) * rate)
        erle = 10 * np.log10(np.sum(echo[part] ** 2) / np.sum(residual_echo[part] ** 2))
        print(f" {second + 1:6d}  {erle:9.1f}")
    misalignment = 20 * np.log10(np.linalg.norm(learnt - h) / np.linalg.norm(h))
    print(f"learnt room against the true one: misalignment {misalignment:.1f} dB")
    if arguments.min_erle is not None and not erle >= arguments.min_erle:
        sys.exit(f"final ERLE {erle:.1f} dB is below {arguments.min_erle} dB")


if __name__ == "__main__":
    main()
