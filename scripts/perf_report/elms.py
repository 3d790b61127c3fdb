"""The exact LMS engine (keltra_elms) against keltra_fir + keltra_lms on the
adaptive workload (perf/elms_bench): seconds against the thread count (1 ..
the usable cores) and against the filter length. Writes elms.txt, elms.png.
Every repetition runs each benchmark once, the ring pair alone for several
seconds."""

import re

from common import Failed, Section, pyplot, write_text

TARGETS = {  # threads: (seconds at most, times faster than the ring pair at least)
    1: (2.2, 2.5),
    8: (0.45, 12.0),
}
SERIES = {"ring pair": "per_n/ring_pair/n:{}", "elms, 1 thread": "per_n/elms/threads:1/n:{}",
          "elms, threads = 0 (auto)": "per_n/elms/threads:auto/n:{}"}


def make(run):
    results = run.bench("elms", run.exe("serial", "elms_bench"), run.elms_repetitions, 0.01)
    seconds = {name: r["seconds_per_workload"] for name, r in results.short().items()
               if "seconds_per_workload" in r}
    context = results.context
    ring = seconds.get("workload/ring_pair")
    threads = sorted(int(m.group(1)) for name in seconds
                     if (m := re.fullmatch(r"workload/elms/threads:(\d+)", name)))
    lengths = sorted({int(m.group(1)) for name in seconds
                      if (m := re.fullmatch(r"per_n/\S+/n:(\d+)", name))})
    if ring is None or not threads or not lengths:
        raise Failed("elms: the workload or the length sweep is missing")

    load = context.get("load_avg", "?")
    lines = ["exact LMS engine (keltra_elms) against keltra_fir + keltra_lms: "
             "seconds of the adaptive workload (300000 samples)",
             f"{context.get('host_name', '')}, {context.get('num_cpus', '?')} processors, "
             f"load average {load} at the start",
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
    for n in lengths:
        cells = [seconds.get(pattern.format(n)) for pattern in SERIES.values()]
        lines.append(f"{n:>9} " + " ".join(f"{c:>10.4f}" if c is not None else f"{'-':>10}"
                                            for c in cells))
    text = "\n".join(lines) + "\n"
    write_text(run.out / "elms.txt", text)

    plt = pyplot()
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 5.5))
    left.plot(threads, [seconds[f"workload/elms/threads:{t}"] for t in threads], "o-",
              label="keltra_elms")
    left.axhline(ring, color="tab:red", linestyle="--", label="keltra_fir + keltra_lms (1 thread)")
    left.set(xlabel="threads", ylabel="seconds", yscale="log",
             title="adaptive workload, 100000 taps, 300000 samples")
    left.set_xticks(threads)
    left.grid(True, which="both", alpha=0.3)
    left.legend()
    for label, pattern in SERIES.items():
        points = [(n, seconds[pattern.format(n)]) for n in lengths if pattern.format(n) in seconds]
        right.plot([p[0] for p in points], [p[1] for p in points], "o-", label=label)
    right.set(xlabel="filter length n (taps)", ylabel="seconds per 300000 samples",
              xscale="log", yscale="log", title="against the filter length")
    right.grid(True, which="both", alpha=0.3)
    right.legend()
    fig.tight_layout()
    fig.savefig(run.out / "elms.png", dpi=100)
    plt.close(fig)
    return text


SECTION = Section("elms", make, targets={"serial": ["elms_bench"]})
