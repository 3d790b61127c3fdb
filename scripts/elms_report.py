#!/usr/bin/python3
"""Table and plot of the exact LMS engine's benchmark (perf/elms_bench).

    elms_report.py <elms.json> <output folder>

Reads Google Benchmark's JSON output (medians when it holds repetitions),
prints the table, writes it to elms.txt and the plot to elms.png: seconds
of the adaptive workload against the thread count, and against the filter
length, each beside the ring pair (keltra_fir + keltra_lms). Needs Debian's
python3-matplotlib (run with /usr/bin/python3).
"""
import json
import re
import statistics
import sys
from collections import defaultdict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

TARGETS = {  # threads: (seconds at most, times faster than the ring pair at least)
    1: (2.2, 2.5),
    8: (0.45, 12.0),
}


def medians(path):
    """{benchmark name: median seconds_per_workload} over the repetitions."""
    runs = defaultdict(list)
    doc = json.loads(Path(path).read_text())
    for bench in doc["benchmarks"]:
        if bench.get("run_type") != "iteration":
            continue
        if bench.get("error_occurred"):
            raise SystemExit(f"elms_report: {bench['name']} failed: {bench.get('error_message')}")
        name = re.sub(r"/iterations:\d+|/real_time$", "", bench.get("run_name", bench["name"]))
        runs[name].append(float(bench["seconds_per_workload"]))
    if not runs:
        raise SystemExit(f"elms_report: {path} holds no results")
    return {name: statistics.median(values) for name, values in runs.items()}, doc["context"]


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    seconds, context = medians(sys.argv[1])
    out = Path(sys.argv[2])

    ring = seconds.get("workload/ring_pair")
    threads = sorted(int(m.group(1)) for name in seconds
                     if (m := re.fullmatch(r"workload/elms/threads:(\d+)", name)))
    lengths = sorted({int(m.group(1)) for name in seconds
                      if (m := re.fullmatch(r"per_n/\S+/n:(\d+)", name))})
    if ring is None or not threads or not lengths:
        raise SystemExit("elms_report: the workload or the length sweep is missing")

    lines = ["exact LMS engine (keltra_elms) against keltra_fir + keltra_lms: "
             "seconds of the adaptive workload (300000 samples)",
             f"{context.get('host_name', '')}, {context.get('num_cpus', '?')} processors, "
             f"load average {context.get('load_avg', '?')} at the start",
             "",
             f"100000 taps, against threads (keltra_fir + keltra_lms: {ring:.3f} s)",
             f"{'threads':>8} {'seconds':>9} {'faster':>8}   target"]
    for t in threads:
        s = seconds[f"workload/elms/threads:{t}"]
        row = f"{t:>8} {s:>9.3f} {ring / s:>7.2f}x"
        if t in TARGETS:
            most, factor = TARGETS[t]
            ok = s <= most and ring / s >= factor
            row += f"   <= {most} s and >= {factor}x: {'met' if ok else 'MISSED'}"
        lines.append(row)
    if max(threads) < 8:
        lines.append(f"{'':>8} (the eight-thread target needs eight usable cores)")

    lines += ["", "against the filter length n: seconds per 300000 samples (from a shorter run)",
              f"{'n':>9} {'ring pair':>10} {'1 thread':>10} {'auto':>10}"]
    series = {"ring pair": "per_n/ring_pair/n:{}", "elms, 1 thread": "per_n/elms/threads:1/n:{}",
              "elms, threads = 0 (auto)": "per_n/elms/threads:auto/n:{}"}
    for n in lengths:
        cells = [seconds.get(pattern.format(n)) for pattern in series.values()]
        lines.append(f"{n:>9} " + " ".join(f"{c:>10.4f}" if c is not None else f"{'-':>10}"
                                            for c in cells))
    text = "\n".join(lines) + "\n"
    (out / "elms.txt").write_text(text)
    print(text, end="")

    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 5.5))
    left.plot(threads, [seconds[f"workload/elms/threads:{t}"] for t in threads], "o-",
              label="keltra_elms")
    left.axhline(ring, color="tab:red", linestyle="--", label="keltra_fir + keltra_lms (1 thread)")
    left.set(xlabel="threads", ylabel="seconds", yscale="log",
             title="adaptive workload, 100000 taps, 300000 samples")
    left.set_xticks(threads)
    left.grid(True, which="both", alpha=0.3)
    left.legend()
    for label, pattern in series.items():
        points = [(n, seconds[pattern.format(n)]) for n in lengths if pattern.format(n) in seconds]
        right.plot([p[0] for p in points], [p[1] for p in points], "o-", label=label)
    right.set(xlabel="filter length n (taps)", ylabel="seconds per 300000 samples",
              xscale="log", yscale="log", title="against the filter length")
    right.grid(True, which="both", alpha=0.3)
    right.legend()
    fig.tight_layout()
    fig.savefig(out / "elms.png", dpi=100)


if __name__ == "__main__":
    main()
