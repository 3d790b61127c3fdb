"""The convolution engine (keltra_conv) on the FIR workload beside
zita-convolver and keltra_fir, its sweeps over block size and filter length
(perf/conv_bench), and the first setup of each engine in fresh processes,
where FFTW has planned nothing yet. Writes conv.txt, conv.png,
conv_first_setup.tsv."""

import statistics

from common import Failed, Section, pyplot, say, write_text

TAPS = 100000
LOOP = 300000
FRESH_PROCESSES = 5


def sweep(results, prefix, key):
    """[(argument, run)] of the runs named prefix/<key>:<value>..., sorted."""
    points = [(int(args[key]), run) for bench, args, run in results.rows()
              if bench == prefix and key in args]
    if not points:
        raise Failed(f"no results for {prefix}")
    return sorted(points, key=lambda p: p[0])


def verdict(value, goal, below=True):
    ok = value <= goal if below else value >= goal
    return ("met" if ok else "MISSED") + f" (goal {'<=' if below else '>='} {goal:g})"


def first_setups(run, exe):
    """Median seconds of the first setup per engine, each in a fresh process."""
    say("timing the first setup of keltra_conv and zita-convolver in fresh processes")
    times = {"keltra": [], "zita": []}
    for _ in range(FRESH_PROCESSES):
        for engine in times:
            out = run.command("conv_first_setup", [exe, f"--first-setup={engine}"], capture=True)
            times[engine].append(float(out.split()[0]))
    write_text(run.out / "conv_first_setup.tsv",
               "".join(f"{e}\t{s}\n" for e, values in times.items() for s in values))
    return {e: statistics.median(v) for e, v in times.items()}


def short_table(results, out):
    """ns per sample of short filters beside the 2-second one, per call size."""
    ns = {(int(a["n"]), int(a["feed"])): r["real_s"] * 1e9 / LOOP
          for bench, a, r in results.rows() if bench == "conv_short"}
    if not ns:
        raise Failed("no results for conv_short")
    longest = max(n for n, _ in ns)
    feeds = sorted({f for _, f in ns})
    out(f"ns per sample of short filters beside {longest} taps (block = call size)")
    out(f"{'n':>9} " + " ".join(f"{'calls of ' + str(f):>14}" for f in feeds))
    for n in sorted({n for n, _ in ns}):
        out(f"{n:9d} " + " ".join(f"{ns.get((n, f), float('nan')):14.2f}" for f in feeds))
    worst = max(ns[(n, f)] / ns[(longest, f)] for n, f in ns if n < 32 and (longest, f) in ns)
    out(f"below 32 taps / {longest} taps, worst:        {worst:8.3f}  {verdict(worst, 1.0)}")


def make(run):
    exe = run.exe("serial", "conv_bench")
    results = run.bench("conv", exe, run.repetitions, run.min_time)
    setup = first_setups(run, exe)
    context = results.context
    b64 = results.need("conv_workload/block:64/feed:64/process_time/real_time")
    ones = results.need("conv_workload/block:64/feed:1/process_time/real_time")
    b1024 = results.need("conv_workload/block:1024/feed:1024/process_time/real_time")
    zita = results.need("zita_workload/process_time/real_time")
    fir = results.need("keltra_fir_workload/iterations:1/real_time")
    create = results.need("conv_create/n:100000/real_time")
    blocks = sweep(results, "conv_block_sweep", "block")
    conv_len = sweep(results, "conv_length", "n")
    fir_len = sweep(results, "keltra_fir_length", "n")

    lines = []
    out = lines.append
    out(f"keltra_conv on the FIR workload ({LOOP} samples, {TAPS} taps), one thread")
    out(f"host {context.get('host_name', '?')}, {context.get('num_cpus', '?')} cpus, "
        f"{context.get('library_build_type', '?')} benchmark library; medians")
    out("")
    out(f"{'':44} {'wall s':>9} {'CPU s':>9} {'error':>9}  goal")
    for label, r, goal in (
        ("keltra_conv, block 64, fed in 64s", b64, 0.015),
        ("keltra_conv, block 64, one sample per call", ones, 0.03),
        ("keltra_conv, block 1024, fed in 1024s", b1024, 0.007),
    ):
        out(f"{label:44} {r['real_s']:9.4f} {r['cpu_s']:9.4f} {r['error']:9.1e}  "
            f"{verdict(r['real_s'], goal)}")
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
    for block, r in blocks:
        out(f"{block:8d} {r['real_s']:9.4f}")
    out("")
    out("ns per sample against filter length (keltra_conv: block 64 fed in 64s)")
    out(f"{'n':>9} {'keltra_conv':>12} {'keltra_fir':>12} {'ratio':>8}")
    fir_ns = {n: r["real_s"] * 1e9 for n, r in fir_len}
    conv_ns = {n: r["real_s"] * 1e9 / LOOP for n, r in conv_len}
    for n in sorted(conv_ns):
        f_ns = fir_ns.get(n)
        ratio = f"{f_ns / conv_ns[n]:8.1f}" if f_ns else f"{'-':>8}"
        f_text = f"{f_ns:12.1f}" if f_ns else f"{'-':>12}"
        out(f"{n:9d} {conv_ns[n]:12.1f} {f_text} {ratio}")
    out("")
    short_table(results, out)
    text = "\n".join(lines) + "\n"
    write_text(run.out / "conv.txt", text)

    plt = pyplot()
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
    fig.savefig(run.out / "conv.png", dpi=100)
    plt.close(fig)
    return text


SECTION = Section("conv", make, targets={"serial": ["conv_bench"]})
