#!/usr/bin/python3
"""keltra.convolve against scipy.signal.oaconvolve on float32, one run side
by side: filters of 1000 to 100000 taps, one channel and eight, keltra on
one thread and on every core the process may use. Not a test: it prints a
table and writes it to convolve_speed.txt; perf/python_speed.py runs it too
and appends the table to its own.

    /usr/bin/python3 perf/convolve_speed.py [--library build/lib/x86_64-linux-gnu/libkeltra.so.1]
        [--out results/perf/python] [--repetitions 3]

Each figure is the best of the repetitions, taken in rounds over all rows
(each after an untimed run). Every keltra result is checked against SciPy
in double precision before its time counts.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np
import scipy
from scipy import signal

REPOSITORY = Path(__file__).resolve().parent.parent
SAMPLES = 2 ** 20
CASES = [(1, 1000), (1, 10000), (1, 100000), (8, 10000), (8, 100000)]   # (channels, taps)


def measure(keltra, repetitions):
    """The table, as text."""
    rng = np.random.default_rng(1)
    cores = len(os.sched_getaffinity(0))
    runs = {}
    for channels, taps in CASES:
        x = rng.standard_normal((channels, SAMPLES)).astype(np.float32)
        h = rng.standard_normal(taps).astype(np.float32)
        reference = signal.oaconvolve(x[:1].astype(np.float64), h[None].astype(np.float64), axes=-1)
        for name, call in (("keltra, 1 thread", lambda x=x, h=h: keltra.convolve(x, h, workers=1)),
                           (f"keltra, {cores} threads", lambda x=x, h=h: keltra.convolve(x, h)),
                           ("scipy oaconvolve", lambda x=x, h=h: signal.oaconvolve(x, h[None], axes=-1))):
            y = call()
            error = np.max(np.abs(y[:1] - reference)) / np.sqrt(np.mean(reference ** 2))
            if error > 1e-5:
                raise SystemExit(f"{name}, {channels} x {taps}: error {error:.2e} of the RMS")
            runs[channels, taps, name] = call
    best = {key: float("inf") for key in runs}
    for _ in range(repetitions):
        for key, call in runs.items():
            call()
            start = time.perf_counter()
            call()
            best[key] = min(best[key], time.perf_counter() - start)

    lines = [f"keltra.convolve against scipy.signal.oaconvolve, float32, {SAMPLES} samples per channel",
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.uname().nodename}, "
             f"numpy {np.__version__}, SciPy {scipy.__version__}, library {keltra.library_path}; "
             f"CPUs allowed: {cores}; best of {repetitions} rounds",
             "",
             f"{'channels':>8} {'taps':>7} {'keltra 1 thread':>16} {f'keltra {cores} threads':>17} "
             f"{'oaconvolve':>11} {'oa / keltra 1':>14} {f'oa / keltra {cores}':>14}  goal (>= 10000 taps: faster)"]
    for channels, taps in CASES:
        one = best[channels, taps, "keltra, 1 thread"]
        many = best[channels, taps, f"keltra, {cores} threads"]
        oa = best[channels, taps, "scipy oaconvolve"]
        goal = "" if taps < 10000 else ("met" if many < oa else "MISSED")
        lines.append(f"{channels:8} {taps:7} {one:16.4f} {many:17.4f} {oa:11.4f} "
                     f"{oa / one:14.1f} {oa / many:14.1f}  {goal}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="libkeltra.so.1 to use (sets KELTRA_LIBRARY)")
    parser.add_argument("--out", default=str(REPOSITORY / "results" / "perf" / "python"))
    parser.add_argument("--repetitions", type=int, default=3)
    arguments = parser.parse_args()
    if arguments.library:
        os.environ["KELTRA_LIBRARY"] = os.path.abspath(arguments.library)
    sys.path.insert(0, str(REPOSITORY / "python"))
    import keltra

    table = measure(keltra, arguments.repetitions)
    print(table)
    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "convolve_speed.txt").write_text(table + "\n")


if __name__ == "__main__":
    main()
