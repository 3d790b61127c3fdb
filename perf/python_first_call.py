#!/usr/bin/python3
"""The first call of a process against the next ones, from Python: keltra.convolve
(two channels of 48000 samples), Convolver.process (48000 samples) and
AdaptiveFilter.process (48 blocks of 1024), for a short and a long filter.
Not a test: it prints a table.

    /usr/bin/python3 perf/python_first_call.py [--library build/lib/x86_64-linux-gnu/libkeltra.so.1]
        [--runs 7] [--compare OTHER_PACKAGE_FOLDER]

Every run is a fresh interpreter that imports the package (from python/ of
this repository, or --compare's folder, in turns), makes the object, and
times six calls: the first, and the median of the other five ("warm").
Each figure is the median over the runs. --compare puts another copy of
the package (e.g. an older commit's python/, from git archive) beside
this one, run for run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, statistics, sys, time
import numpy as np
import keltra
rng = np.random.default_rng(0)
kind, n = sys.argv[1], int(sys.argv[2])
if kind == "convolve":
    x = rng.standard_normal((2, 48000)).astype(np.float32)
    h = rng.standard_normal(n).astype(np.float32)
    call = lambda: keltra.convolve(x, h)
elif kind == "Convolver":
    c = keltra.Convolver(rng.standard_normal(n).astype(np.float32))
    x = rng.standard_normal(48000).astype(np.float32)
    call = lambda: c.process(x)
else:
    f = keltra.AdaptiveFilter(n, block=1024)
    x = rng.standard_normal(48 * 1024).astype(np.float32)
    d = x.copy()
    call = lambda: f.process(x, d)
times = []
for _ in range(6):
    start = time.perf_counter()
    call()
    times.append(time.perf_counter() - start)
print(json.dumps([times[0], statistics.median(times[1:])]))
"""

CASES = [("convolve", 4800), ("convolve", 100000), ("Convolver", 4800), ("Convolver", 100000),
         ("AdaptiveFilter", 4800), ("AdaptiveFilter", 100000)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="libkeltra.so.1 to use (sets KELTRA_LIBRARY)")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--compare", help="another package folder, timed beside this one")
    arguments = parser.parse_args()
    folders = [("this", str(REPOSITORY / "python"))]
    if arguments.compare:
        folders.append(("other", arguments.compare))
    results = {}
    for _ in range(arguments.runs):
        for case in CASES:
            for label, folder in folders:
                env = dict(os.environ, PYTHONPATH=folder, PYTHONDONTWRITEBYTECODE="1")
                if arguments.library:
                    env["KELTRA_LIBRARY"] = os.path.abspath(arguments.library)
                out = subprocess.run([sys.executable, "-c", CHILD, case[0], str(case[1])], env=env,
                                     capture_output=True, text=True)
                if out.returncode:
                    sys.exit(out.stderr)
                results.setdefault((case, label), []).append(json.loads(out.stdout))
    print(f"{'call':28s} {'package':8s} {'first ms':>9s} {'warm ms':>8s} {'first/warm':>10s}")
    for ((kind, n), label), values in results.items():
        first = statistics.median(v[0] for v in values) * 1e3
        warm = statistics.median(v[1] for v in values) * 1e3
        print(f"{kind + f', {n} taps':28s} {label:8s} {first:9.2f} {warm:8.2f} {first / warm:10.1f}")


if __name__ == "__main__":
    main()
