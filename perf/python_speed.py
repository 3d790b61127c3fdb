#!/usr/bin/python3
"""Speed of keltra's streaming convolver from Python on the FIR workload
(100000 taps, 300000 samples, float32), beside the same engine timed in C
and beside SciPy. Not a test: it prints a table and saves a plot.

    /usr/bin/python3 perf/python_speed.py [--library build/lib/x86_64-linux-gnu/libkeltra.so.1]
        [--out results/perf/python] [--repetitions 5]

Pin it to one core for stable figures (taskset -c 0 ...). The package is
imported from python/ of this repository, the library as the package finds it
(--library sets KELTRA_LIBRARY). The C timing (perf/conv_chunk_timing.c) is
compiled against the same library file, with the repository's headers.

Rows: the engine fed in chunks of 64 (engine block 64), of 1024 (block 1024)
and all at once (the library's default block), from C and from Python;
scipy.signal.oaconvolve on the whole signal; scipy.signal.lfilter in chunks
of 1024 with its state carried, on a tenth of the samples and scaled by ten
(direct form: a full run would take half a minute). Each figure is the best
of the repetitions, taken in rounds over all rows, each run after an
untimed one (lfilter: one run).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy
from scipy import signal

REPOSITORY = Path(__file__).resolve().parent.parent
TAPS, SAMPLES = 100000, 300000


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="libkeltra.so.1 to use (sets KELTRA_LIBRARY)")
    parser.add_argument("--out", default=str(REPOSITORY / "results" / "perf" / "python"),
                        help="folder for python_speed.txt and python_speed.png")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"), help="C compiler")
    arguments = parser.parse_args()
    if arguments.repetitions < 1:
        parser.error("--repetitions must be at least 1")
    return arguments


def c_timing(cc, library, workdir, block, chunk, repetitions):
    """Best seconds of the C program over the workload."""
    exe = Path(workdir) / "conv_chunk_timing"
    if not exe.exists():
        library = os.path.realpath(library)
        # keltra/version.h is generated: it sits in the include folder beside
        # the library's lib folder, in a build tree as in an install.
        generated = Path(library).parent.parent / "include"
        subprocess.run([cc, "-O2", "-std=c11", "-I", str(REPOSITORY / "include"), "-I", str(generated),
                        str(REPOSITORY / "perf" / "conv_chunk_timing.c"), library,
                        "-Wl,-rpath," + os.path.dirname(library), "-o", str(exe)],
                       check=True)
    result = subprocess.run([str(exe), str(TAPS), str(SAMPLES), str(block), str(chunk),
                             str(repetitions)], check=True, capture_output=True, text=True)
    return min(float(line) for line in result.stdout.split())


def python_stream(conv, x, y, chunk, use_out):
    conv.reset()
    process = conv.process
    start = time.perf_counter()
    if use_out:
        for i in range(0, len(x), chunk):
            process(x[i:i + chunk], out=y[i:i + chunk])
    else:
        for i in range(0, len(x), chunk):
            process(x[i:i + chunk])
    return time.perf_counter() - start


def lfilter_tenth(h, x, chunk):
    part = x[:len(x) // 10]
    state = np.zeros(len(h) - 1, dtype=np.float32)
    start = time.perf_counter()
    for i in range(0, len(part), chunk):
        _, state = signal.lfilter(h, [np.float32(1)], part[i:i + chunk], zi=state)
    return (time.perf_counter() - start) * 10


def main():
    arguments = parse_arguments()
    if arguments.library:
        os.environ["KELTRA_LIBRARY"] = os.path.abspath(arguments.library)
    sys.path.insert(0, str(REPOSITORY / "python"))
    import keltra

    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        keltra.Convolver([1.0])
    except RuntimeError as missing:
        # A library configured without the convolution engine: say so, time nothing.
        (out / "python_speed.txt").write_text(f"keltra from Python: nothing timed, {missing}\n")
        print(missing, file=sys.stderr)
        return

    reps = arguments.repetitions
    rng = np.random.default_rng(1)
    h = (rng.random(TAPS, dtype=np.float32) - 0.5).astype(np.float32)
    x = (rng.random(SAMPLES, dtype=np.float32) - 0.5).astype(np.float32)
    y = np.empty_like(x)

    def timed_oaconvolve():
        start = time.perf_counter()
        signal.oaconvolve(x, h)
        return time.perf_counter() - start

    engines = {block: keltra.Convolver(h, block=block) for block in (64, 1024, 0)}
    # name: (C block and chunk, or None; the Python or SciPy run)
    runs = {
        "c64": ((64, 64), None),
        "c1024": ((1024, 1024), None),
        "c_all": ((0, SAMPLES), None),
        "py64": (None, lambda: python_stream(engines[64], x, y, 64, True)),
        "py64_new": (None, lambda: python_stream(engines[64], x, y, 64, False)),
        "py1024": (None, lambda: python_stream(engines[1024], x, y, 1024, True)),
        "py_all": (None, lambda: python_stream(engines[0], x, y, SAMPLES, True)),
        "oa": (None, timed_oaconvolve),
    }
    # Rounds over every run, so that load from elsewhere on the machine falls
    # on all of them alike; each figure is its best round.
    best = {name: float("inf") for name in runs}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(reps):
            for name, (c_run, py_run) in runs.items():
                if c_run:
                    seconds = c_timing(arguments.cc, keltra.library_path, workdir, *c_run, 1)
                else:
                    py_run()   # untimed: brings the pages in
                    seconds = py_run()
                best[name] = min(best[name], seconds)
    c64, c1024, c_all = best["c64"], best["c1024"], best["c_all"]
    py64, py64_new, py1024, py_all = best["py64"], best["py64_new"], best["py1024"], best["py_all"]
    oa = best["oa"]

    # Guard against timing something broken: the default engine all at once
    # against SciPy in double precision.
    python_stream(engines[0], x, y, SAMPLES, True)
    reference = signal.oaconvolve(x.astype(np.float64), h.astype(np.float64))[:SAMPLES]
    error = np.max(np.abs(y - reference)) / np.sqrt(np.mean(reference ** 2))
    for engine in engines.values():
        engine.close()
    lf = lfilter_tenth(h, x, 1024)

    def within(value, limit):
        return "met" if value <= limit else "MISSED"

    # label, seconds, ratio to the C figure of the same feeding, goal
    rows = [
        ("C       keltra_conv, chunks of 64 (block 64)", c64, "", ""),
        ("C       keltra_conv, chunks of 1024 (block 1024)", c1024, "", ""),
        ("C       keltra_conv, all at once (default block)", c_all, "", ""),
        ("Python  Convolver, chunks of 64, out=", py64, f"{py64 / c64:.2f} x C", ""),
        ("Python  Convolver, chunks of 64, new arrays", py64_new, f"{py64_new / c64:.2f} x C", ""),
        ("Python  Convolver, chunks of 1024, out=", py1024, f"{py1024 / c1024:.2f} x C",
         f"<= 1.5 x C: {within(py1024 / c1024, 1.5)}"),
        ("Python  Convolver, all at once", py_all, f"{py_all / c_all:.2f} x C",
         f"< oaconvolve: {within(py_all, oa)} ({oa / py_all:.1f} x faster)"),
        ("SciPy   oaconvolve, all at once", oa, "", ""),
        ("SciPy   lfilter, chunks of 1024, zi carried (tenth, x10)", lf, "", ""),
    ]
    calls64 = -(-SAMPLES // 64)
    lines = [
        f"keltra from Python: FIR workload, {TAPS} taps x {SAMPLES} samples, float32",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.uname().nodename}, "
        f"Python {sys.version.split()[0]}, numpy {np.__version__}, "
        f"SciPy {scipy.__version__}",
        f"library {keltra.library_path} ({keltra.library_version}); "
        f"CPUs allowed: {sorted(os.sched_getaffinity(0))}; best of {reps} rounds (lfilter: one run)",
        "",
        f"{'':58} {'seconds':>9} {'ns/sample':>10} {'vs C':>10}  goal",
    ]
    for label, seconds, ratio, goal in rows:
        lines.append(f"{label:58} {seconds:9.4f} {seconds / SAMPLES * 1e9:10.1f} {ratio:>10}  {goal}")
    lines += [
        "",
        f"Python cost per call at chunks of 64: {(py64 - c64) / calls64 * 1e6:.2f} us with out=, "
        f"{(py64_new - c64) / calls64 * 1e6:.2f} us returning new arrays",
        f"all-at-once output against SciPy in double precision: max error {error:.2e} of the output RMS",
    ]
    table = "\n".join(lines)
    # The one-shot keltra.convolve against oaconvolve, in the same run.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import convolve_speed
    table += "\n\n" + convolve_speed.measure(keltra, reps)
    print(table)

    (out / "python_speed.txt").write_text(table + "\n")
    plot(rows, out / "python_speed.png")
    print(f"\nwritten: {out / 'python_speed.txt'}, {out / 'python_speed.png'}", file=sys.stderr)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [label for label, *_ in rows][::-1]
    seconds = [s for _, s, *_ in rows][::-1]
    colours = ["tab:gray" if lbl.startswith("SciPy") else "tab:blue" if lbl.startswith("Python")
               else "tab:orange" for lbl in labels]
    figure, axes = plt.subplots(figsize=(10, 4.5))
    axes.barh(range(len(rows)), seconds, color=colours)
    axes.set_yticks(range(len(rows)), [" ".join(lbl.split()) for lbl in labels], fontsize=8)
    axes.set_xscale("log")
    axes.set_xlabel("seconds for the whole workload (log scale)")
    axes.set_title(f"FIR workload {TAPS} taps x {SAMPLES} samples: keltra from C and Python, SciPy",
                   fontsize=10)
    for i, s in enumerate(seconds):
        axes.text(s, i, f" {s:.3g} s", va="center", fontsize=8)
    axes.margins(x=0.15)
    figure.tight_layout()
    figure.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
