#!/usr/bin/python3
"""Identifies an unknown FIR system from its input and output with
keltra.ExactLMS, the exact sample-by-sample LMS filter.

The system is a random FIR filter; the filter sees the system's input and
its output plus measurement noise, and learns its taps. Printed: the
misalignment (distance between learnt and true taps, relative to the
true ones, in dB) as the samples go by. Normalised LMS (NLMS) is used
when the library has it; plain LMS, with a step set from the input's
power, otherwise.

    identify_system.py [--taps 256] [--samples 50000] [--snr 40]
"""

import argparse
import sys

import numpy as np
from scipy import signal

import keltra


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--taps", type=int, default=256)
    parser.add_argument("--samples", type=int, default=50000)
    parser.add_argument("--snr", type=float, default=40.0, help="output to noise ratio, dB")
    parser.add_argument("--max-misalignment", type=float, default=None,
                        help="exit with an error if the final misalignment (dB) is above this")
    arguments = parser.parse_args()

    rng = np.random.default_rng(5)
    n = arguments.taps
    system = rng.standard_normal(n) * np.exp(-np.arange(n) / (n / 5))
    x = rng.standard_normal(arguments.samples).astype(np.float32)
    clean = signal.lfilter(system, [1.0], x)
    d = (clean + rng.standard_normal(len(x)) * np.std(clean) * 10 ** (-arguments.snr / 20)).astype(np.float32)

    try:
        lms = keltra.ExactLMS(n, 0.5, normalized=True)
        mode = "NLMS, step 0.5"
    except RuntimeError:                       # a library without NLMS
        mu = 0.5 / (n * np.mean(x.astype(np.float64) ** 2))
        lms = keltra.ExactLMS(n, mu)
        mode = f"plain LMS, mu {mu:.2e}"
    print(f"{n} taps, {len(x)} samples, SNR {arguments.snr:g} dB, {mode}")
    print(" samples  misalignment (dB)")
    with lms:
        chunk = len(x) // 10
        for start in range(0, len(x), chunk):
            lms.process(x[start:start + chunk], d[start:start + chunk])
            misalignment = 20 * np.log10(np.linalg.norm(lms.coefficients - system) / np.linalg.norm(system))
            print(f" {min(start + chunk, len(x)):7d}  {misalignment:17.1f}")
    if arguments.max_misalignment is not None and not misalignment <= arguments.max_misalignment:
        sys.exit(f"final misalignment {misalignment:.1f} dB is above {arguments.max_misalignment} dB")


if __name__ == "__main__":
    main()
