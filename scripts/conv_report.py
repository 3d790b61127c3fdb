#!/usr/bin/python3
"""Tables and plot of the convolution engine's benchmarks (perf/conv_bench).

Usage: conv_report.py <conv_bench.json> <first_setup.tsv> <out.txt> <out.png>

conv_bench.json is Google Benchmark's JSON output (medians are used when it
holds repetitions); first_setup.tsv has lines "<engine>\t<seconds>", one per
fresh-process setup (perf_report.sh makes several per engine). Writes the
table to out.txt (and prints it) and the plot to out.png. Exits non-zero
with a message when a benchmark the tables need is missing or failed.
"""

import json
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TAPS = 100000
LOOP = 300000

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def fail(message):
    sys.exit(f"conv_report: error: {message}")


def load_runs(path):
    """name -> dict of real_s, cpu_s and counters, from medians when there are any."""
    with open(path) as f:
        data = json.load(f)
    rows = data.get("benchmarks", [])
    for row in rows:
        if row.get("error_occurred"):
            fail(f"{row['name']} failed: {row.get('error_message', '')}")
    has_medians = any(r.get("aggregate_name") == "median" for r in rows)
    runs = {}
    for row in rows:
        if has_medians and row.get("aggregate_name") != "median":
            continue
        if not has_medians and row.get("run_type") == "aggregate":
            continue
        scale = UNIT_SECONDS[row["time_unit"]]
        entry = {k: v for k, v in row.items() if isinstance(v, (int, float))}
        entry["real_s"] = row["real_time"] * scale
        entry["cpu_s"] = row["cpu_time"] * scale
        runs[row["run_name"]] = entry
    return runs, data.get("context", {})


def need(runs, name):
    if name not in runs:
        fail(f"no result for {name}")
    return runs[name]


def sweep(runs, prefix, key):
    """[(argument, run)] of the runs named prefix/<key>:<value>..., sorted."""
    points = []
    for name, run in runs.items():
        parts = name.split("/")
        if parts[0] != prefix:
            continue
        for part in parts[1:]:
            if part.startswith(key + ":"):
                points.append((int(part.split(":")[1]), run))
    if not points:
        fail(f"no results for {prefix}")
    return sorted(points, key=lambda p: p[0])


def first_setups(path):
    times = {}
    with open(path) as f:
        for line in f:
            engine, seconds = line.split()
            times.setdefault(engine, []).append(float(seconds))
    for engine in ("keltra", "zita"):
        if engine not in times:
            fail(f"no first-setup time for {engine}")
    return {e: statistics.median(v) for e, v in times.items()}


def verdict(value, goal, below=True):
    ok = value <= goal if below else value >= goal
    return ("met" if ok else "MISSED") + f" (goal {'<=' if below else '>='} {goal:g})"


def main():
    if len(sys.argv) != 5:
        fail(__doc__.strip().splitlines()[2])
    json_path, setup_path, text_path, plot_path = sys.argv[1:]
    runs, context = load_runs(json_path)
    setup = first_setups(setup_path)

    b64 = need(runs, "conv_workload/block:64/feed:64/process_time/real_time")
    ones = need(runs, "conv_workload/block:64/feed:1/process_time/real_time")
    b1024 = need(runs, "conv_workload/block:1024/feed:1024/process_time/real_time")
    zita = need(runs, "zita_workload/process_time/real_time")
    fir = need(runs, "keltra_fir_workload/iterations:1/real_time")
    create = need(runs, "conv_create/n:100000/real_time")
    blocks = sweep(runs, "conv_block_sweep", "block")
    conv_len = sweep(runs, "conv_length", "n")
    fir_len = sweep(runs, "keltra_fir_length", "n")

    lines = []
    out = lines.append
    out(f"keltra_conv on the FIR workload ({LOOP} samples, {TAPS} taps), one thread")
    out(f"host {context.get('host_name', '?')}, {context.get('num_cpus', '?')} cpus, "
        f"{context.get('library_build_type', '?')} benchmark library; medians")
    out("")
    out(f"{'':44} {'wall s':>9} {'CPU s':>9} {'error':>9}  goal")
    for label, run, goal in (
        ("keltra_conv, block 64, fed in 64s", b64, 0.015),
        ("keltra_conv, block 64, one sample per call", ones, 0.03),
        ("keltra_conv, block 1024, fed in 1024s", b1024, 0.007),
    ):
        out(f"{label:44} {run['real_s']:9.4f} {run['cpu_s']:9.4f} {run['error']:9.1e}  "
            f"{verdict(run['real_s'], goal)}")
    out(f"{'zita-convolver 4, quantum 64 (all threads)':44} {zita['real_s']:9.4f} "
        f"{zita['cpu_s']:9.4f} {zita['error']:9.1e}")
    out(f"{'keltra_fir, sample by sample':44} {fir['real_s']:9.4f} {fir['cpu_s']:9.4f} "
        f"{fir['error']:9.1e}  (the reference)")
    out("error: largest |difference from keltra_fir| / RMS of its output")
    out("")
    speedup = fir["real_s"] / b64["real_s"]
    out(f"keltra_fir / keltra_conv (block 64 in 64s): {speedup:8.1f}  {verdict(speedup, 100, below=False)}")
    out(f"keltra_conv / zita wall:                    {b64['real_s'] / zita['real_s']:8.3f}  "
        f"{verdict(b64['real_s'] / zita['real_s'], 1.0)}")
    out(f"keltra_conv / zita CPU:                     {b64['cpu_s'] / zita['cpu_s']:8.3f}  "
        f"{verdict(b64['cpu_s'] / zita['cpu_s'], 1.0)}")
    out("")
    out("setup of the 100000-tap filter, seconds")
    out(f"{'':44} {'keltra':>9} {'zita':>9}")
    out(f"{'first in a fresh process (FFTW cold)':44} {setup['keltra']:9.4f} {setup['zita']:9.4f}")
    out(f"{'again, FFTW warm':44} {create['real_s']:9.4f} {zita['setup_s']:9.4f}")
    out(f"keltra first setup:                         {setup['keltra']:8.4f}  {verdict(setup['keltra'], 0.25)}")
    cold = setup["keltra"] / setup["zita"]
    warm = create["real_s"] / zita["setup_s"]
    out(f"keltra / zita setup, cold:                  {cold:8.3f}  {verdict(cold, 1.0)}")
    out(f"keltra / zita setup, warm:                  {warm:8.3f}  {verdict(warm, 1.0)}")
    out("")
    out("whole workload against block size (fed in calls of one block)")
    out(f"{'block':>8} {'seconds':>9}")
    for block, run in blocks:
        out(f"{block:8d} {run['real_s']:9.4f}")
    out("")
    out("ns per sample against filter length (keltra_conv: block 64 fed in 64s)")
    out(f"{'n':>9} {'keltra_conv':>12} {'keltra_fir':>12} {'ratio':>8}")
    fir_ns = {n: run["real_s"] * 1e9 for n, run in fir_len}
    conv_ns = {n: run["real_s"] * 1e9 / LOOP for n, run in conv_len}
    for n in sorted(conv_ns):
        f_ns = fir_ns.get(n)
        ratio = f"{f_ns / conv_ns[n]:8.1f}" if f_ns else f"{'-':>8}"
        f_text = f"{f_ns:12.1f}" if f_ns else f"{'-':>12}"
        out(f"{n:9d} {conv_ns[n]:12.1f} {f_text} {ratio}")

    text = "\n".join(lines) + "\n"
    with open(text_path, "w") as f:
        f.write(text)
    sys.stdout.write(text)

    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 5.5))
    left.plot([b for b, _ in blocks], [r["real_s"] for _, r in blocks], "o-",
              label="keltra_conv, fed in calls of one block")
    left.axhline(fir["real_s"], color="tab:red", linestyle="--", label="keltra_fir")
    left.axhline(zita["real_s"], color="tab:green", linestyle=":", label="zita-convolver, quantum 64")
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xlabel("block size (samples)")
    left.set_ylabel("seconds for the whole workload")
    left.set_title(f"FIR workload: {LOOP} samples, {TAPS} taps")
    left.grid(True, which="both", alpha=0.3)
    left.legend()

    right.plot(sorted(conv_ns), [conv_ns[n] for n in sorted(conv_ns)], "o-",
               label="keltra_conv, block 64")
    right.plot(sorted(fir_ns), [fir_ns[n] for n in sorted(fir_ns)], "s-", color="tab:red",
               label="keltra_fir (direct)")
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xlabel("filter length (taps)")
    right.set_ylabel("ns per sample")
    right.set_title("cost per sample against filter length")
    right.grid(True, which="both", alpha=0.3)
    right.legend()
    fig.tight_layout()
    fig.savefig(plot_path, dpi=100)


if __name__ == "__main__":
    main()
