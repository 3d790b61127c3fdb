#!/usr/bin/python3
"""Tables and plot of the real-time bench (scripts/rt_bench.sh).

    rt_report.py RAW_DIR OUT_DIR
    rt_report.py --setup RAW_DIR OUT_DIR

--setup: RAW_DIR holds setup-mode runs ENGINE_nTAPS_bBLOCK_rROUND.json and
load.txt (the load averages before and after); writes OUT_DIR/setup.md, the
minimum and median of the cold and warm setups per engine, filter and block.

RAW_DIR holds one NAME.json and NAME.calls (uint32 nanoseconds per call) per
run (free-running runs also NAME.cpu, the calling thread's CPU time per
call), NAME = ENGINE_nTAPS_bBLOCK_cCHANNELS_MODE_POLICY_LOAD (ENGINE keltra,
keltra-workers, zita, null: input copied to output, the loop's own cost, or
fixed: the same work every call, as long as keltra's mean call), and the
swap-cost runs swap_nTAPS_bBLOCK.json. Writes OUT_DIR/rt.md and OUT_DIR/rt_calls.png.
"""
import glob
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def load(raw):
    runs = []
    for path in sorted(glob.glob(os.path.join(raw, "*.json"))):
        name = os.path.basename(path)[:-5]
        if name.startswith("swap"):
            continue
        with open(path) as f:
            run = json.load(f)
        run["load"] = name.rsplit("_", 1)[1]
        calls = np.fromfile(os.path.join(raw, name + ".calls"), dtype="<u4") / 1000.0
        run["us"] = calls
        run["mean"] = calls.mean()
        run["p99"] = np.percentile(calls, 99)
        run["p999"] = np.percentile(calls, 99.9)
        run["max"] = calls.max()
        run["deadline_us"] = run["deadline_ns"] / 1000.0
        # The schedule repeats every 65536 samples (the largest partition's
        # period or a multiple of it): the median over periods of each call
        # phase, and its largest value, is the systematic worst call, free
        # of the machine's one-off interruptions.
        period = max(1, 65536 // run["block"])
        whole = len(calls) // period * period
        if whole >= 3 * period:
            run["worst_phase"] = np.median(calls[:whole].reshape(-1, period), axis=0).max()
        else:
            run["worst_phase"] = float("nan")
        run["cpu_ms_per_s"] = 1000.0 * run["cpu_s"] / run["audio_s"]
        # The same split for every engine: the calling thread's CPU inside
        # the engine's calls, outside them (the loop: pacing, sleeping and
        # waking), the other threads' (workers); engine CPU is the process's
        # less the caller's outside the calls.
        per_s = 1000.0 / run["audio_s"]
        run["in_ms"] = per_s * run.get("in_calls_cpu_s", float("nan"))
        run["outside_ms"] = per_s * (run.get("caller_cpu_s", float("nan")) -
                                     run.get("in_calls_cpu_s", float("nan")))
        run["others_ms"] = per_s * (run["cpu_s"] - run.get("caller_cpu_s", float("nan")))
        run["engine_ms"] = run["cpu_ms_per_s"] - run["outside_ms"]
        # Free-running runs also hold the calling thread's CPU time per call:
        # a call whose wall time exceeds it by more than a microsecond had the
        # thread off its CPU (preempted; or its virtual CPU stopped, where the
        # kernel subtracts stolen time). The largest of the other calls is the
        # robust maximum. zita's audio thread waits for its workers there, so
        # the figure is given for keltra (with workers, a call that waits for
        # a late job leaves the CPU: the figure is the caller's own work) and
        # the fixed-work engine, the machine's floor for a call that long.
        cpu_path = os.path.join(raw, name + ".cpu")
        run["preempted"] = 0
        run["max_running"] = float("nan")
        if run["engine"] in ("keltra", "keltra-workers", "fixed") and os.path.exists(cpu_path):
            cpu = np.fromfile(cpu_path, dtype="<u4") / 1000.0
            running = calls - cpu <= 1.0
            run["preempted"] = int((~running).sum())
            if running.any():
                run["max_running"] = calls[running].max()
        runs.append(run)
    return runs


def key(run):
    return (run["taps"], run["block"], run["channels"])


def find(runs, **want):
    return [r for r in runs if all(r[k] == v for k, v in want.items())]


def shape(run):
    c = run["channels"]
    return f"{c}x{c}"


def free_table(runs):
    lines = [
        "### Per-call wall time, free-running, SCHED_FIFO, quiet",
        "",
        "Calls of one block back to back. zita waits for its workers every call here "
        "(process(true)); max/mean and max/deadline are the bound's two targets. Worst "
        "phase: the largest, over the call phases of a 65536-sample period, of the median "
        "over periods (the schedule's own worst call, without one-off interruptions). "
        "Max running: the largest call during which the thread never left its CPU (its "
        "thread CPU time, CLOCK_THREAD_CPUTIME_ID read around the call, within 1 µs of the "
        "wall time), beside the number of calls that did leave it (preempted).",
        "",
        "| taps | block | shape | engine | mean µs | p99 µs | p99.9 µs | max µs | "
        "max running µs | preempted | worst phase µs | "
        "max/mean | max running/mean | worst phase/mean | max/deadline | CPU ms per s of audio | "
        "late jobs |",
        "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in sorted(find(runs, mode="free", load="quiet"), key=lambda r: (key(r), r["engine"])):
        lines.append(
            f"| {r['taps']} | {r['block']} | {shape(r)} | {r['engine']} | {r['mean']:.1f} | "
            f"{r['p99']:.1f} | {r['p999']:.1f} | {r['max']:.1f} | {r['max_running']:.1f} | "
            f"{r['preempted']} | {r['worst_phase']:.1f} | "
            f"{r['max'] / r['mean']:.1f} | {r['max_running'] / r['mean']:.1f} | "
            f"{r['worst_phase'] / r['mean']:.1f} | "
            f"{r['max'] / r['deadline_us']:.3f} | {r['cpu_ms_per_s']:.1f} | {late(r)} |")
    return lines


def late(run):
    """keltra-workers' jobs waited for during the timed calls (blank for the others)."""
    return run["late_jobs"] if run["engine"] == "keltra-workers" else ""


ENGINES = ("keltra", "keltra-workers", "zita")


def paced_table(runs):
    lines = [
        "### Paced at 48 kHz (clock_nanosleep to absolute period starts)",
        "",
        "Missed: calls that ended after their period's end, for keltra (calling thread "
        "alone) / keltra-workers / zita / null (input copied to output: the misses of a "
        "loop with next to nothing to do, SCHED_FIFO only). zita late: calls whose flags reported late workers "
        "(stopped: zita had stopped processing after late periods in a row); "
        "workers late: keltra-workers' jobs waited for. CPU: all threads of the process per "
        "second of audio.",
        "",
        "| taps | block | shape | policy | load | missed k / w / z / null | zita late | workers late | "
        "max µs k / w / z | CPU ms/s k / w / z | CPU w/z |",
        "|---:|---:|---|---|---|---|---:|---:|---|---|---:|",
    ]
    paced = find(runs, mode="paced")
    cases = sorted({(key(r), r["policy"], r["load"]) for r in paced})
    for (taps, block, channels), policy, load_ in cases:
        got = {}
        for engine in ENGINES:
            found = find(paced, engine=engine, taps=taps, block=block, channels=channels,
                         policy=policy, load=load_)
            got[engine] = found[0] if found else None
        if got["keltra"] is None or got["zita"] is None:
            continue
        k, w, z = got["keltra"], got["keltra-workers"], got["zita"]
        null = find(paced, engine="null", taps=taps, block=block, channels=channels,
                    policy=policy, load=load_)
        null_missed = f" / {null[0]['missed']}" if null else " / -"

        def each(field, fmt):
            return " / ".join("-" if r is None else format(r[field], fmt) for r in (k, w, z))

        granted = "" if k["fifo_granted"] or policy == "other" else " (not granted)"
        # zita stops processing after a few late periods in a row: its figures
        # after that are of an engine that no longer convolves.
        stopped = "" if z.get("processing_after", True) else " (stopped)"
        ratio = f"{w['cpu_ms_per_s'] / z['cpu_ms_per_s']:.2f}" if w else "-"
        lines.append(
            f"| {taps} | {block} | {channels}x{channels} | {policy}{granted} | {load_} | "
            f"{each('missed', 'd')}{null_missed} | {z['late_flags']}{stopped} | "
            f"{w['late_jobs'] if w else '-'} | "
            f"{each('max', '.0f')} | {each('cpu_ms_per_s', '.1f')} | {ratio} |")
    return lines


def targets_table(runs):
    """keltra-workers beside the real-time targets, one channel unless said."""
    lines = [
        "### keltra-workers against the targets",
        "",
        "Free-running (one channel, SCHED_FIFO, quiet): max running (the caller's own "
        "work, without waits for late jobs or preemption) over the mean, and the raw max "
        "over the deadline; CPU against zita's, free-running and paced (FIFO, quiet), "
        "of the whole process and of the engine (the process less the loop's CPU outside "
        "the calls, see the CPU table); "
        "missed deadlines over every paced FIFO run of the case (quiet and loaded), and "
        "the same for the null engine (the machine's misses with nothing to do). Fixed: "
        "max running over the mean of the fixed-work engine, whose every call does the "
        "same arithmetic in the L1 cache for as long as keltra's mean call (the machine's "
        "own spread at that call length).",
        "",
        "| taps | block | shape | mean µs | max running/mean | max/deadline | "
        "max running/deadline | late jobs (free) | CPU w/z free | CPU w/z paced | "
        "engine CPU w/z free | engine CPU w/z paced | missed (paced FIFO) | "
        "null missed | fixed max running/mean |",
        "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for (taps, block, channels) in sorted({key(r) for r in runs}):
        free = {e: find(runs, engine=e, taps=taps, block=block, channels=channels, mode="free")
                for e in ("keltra-workers", "zita")}
        paced = {e: find(runs, engine=e, taps=taps, block=block, channels=channels, mode="paced",
                         policy="fifo", load="quiet") for e in ("keltra-workers", "zita")}
        if not free["keltra-workers"] or not free["zita"]:
            continue
        w, z = free["keltra-workers"][0], free["zita"][0]
        paced_ratio = paced_engine = "-"
        if paced["keltra-workers"] and paced["zita"]:
            pw, pz = paced["keltra-workers"][0], paced["zita"][0]
            mark = "" if pz.get("processing_after", True) else " (z stopped)"
            paced_ratio = f"{pw['cpu_ms_per_s'] / pz['cpu_ms_per_s']:.2f}{mark}"
            paced_engine = f"{pw['engine_ms'] / pz['engine_ms']:.2f}{mark}"
        def missed_of(engine):
            found = [r["missed"] for load_ in ("quiet", "loaded")
                     for r in find(runs, engine=engine, taps=taps, block=block,
                                   channels=channels, mode="paced", policy="fifo", load=load_)]
            return " + ".join(str(m) for m in found) or "-"

        fixed = find(runs, engine="fixed", taps=taps, block=block, channels=channels, mode="free")
        fixed_ratio = f"{fixed[0]['max_running'] / fixed[0]['mean']:.1f}" if fixed else "-"
        lines.append(
            f"| {taps} | {block} | {channels}x{channels} | {w['mean']:.1f} | "
            f"{w['max_running'] / w['mean']:.1f} | {w['max'] / w['deadline_us']:.3f} | "
            f"{w['max_running'] / w['deadline_us']:.3f} | {w['late_jobs']} | "
            f"{w['cpu_ms_per_s'] / z['cpu_ms_per_s']:.2f} | {paced_ratio} | "
            f"{w['engine_ms'] / z['engine_ms']:.2f} | {paced_engine} | "
            f"{missed_of('keltra-workers')} | {missed_of('null')} | {fixed_ratio} |")
    return lines


def cpu_table(runs):
    """Process CPU and its split, per engine, free-running and paced (FIFO, quiet)."""
    lines = [
        "### CPU per second of audio, and where it goes",
        "",
        "ms of CPU per second of audio. Process: every thread (CLOCK_PROCESS_CPUTIME_ID). "
        "In calls: the calling thread's CPU inside the engine's calls (CLOCK_THREAD_CPUTIME_ID "
        "read around each call, the same for every engine). Outside: the calling thread's "
        "CPU outside the calls (the loop: input pointers, clock reads, pacing's sleeping and "
        "waking). Others: the other threads (workers; process less the caller's thread). "
        "Engine = process - outside. null copies input to output (the loop's own cost; its "
        "in-calls figure is a copy and the clock reads). Ratios: keltra (k) or keltra-workers "
        "(w) over zita, on the process figure and on the engine figure; (stopped): zita had "
        "stopped processing during the run, its figures are not a convolver's.",
        "",
        "| taps | block | shape | mode | engine | process | in calls | outside | others | "
        "engine | process /z | engine /z |",
        "|---:|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for (taps, block, channels) in sorted({key(r) for r in runs}):
        for mode in ("free", "paced"):
            got = {e: find(runs, engine=e, taps=taps, block=block, channels=channels, mode=mode,
                           policy="fifo", load="quiet")
                   for e in ENGINES + ("null",)}
            z = got["zita"][0] if got["zita"] else None
            for engine in ENGINES + ("null",):
                if not got[engine]:
                    continue
                r = got[engine][0]
                # A zita that stopped processing no longer convolves: ratios
                # against it are marked.
                mark = "" if z is None or z.get("processing_after", True) else " (z stopped)"
                ratios = (f"{r['cpu_ms_per_s'] / z['cpu_ms_per_s']:.2f}{mark} | "
                          f"{r['engine_ms'] / z['engine_ms']:.2f}{mark}"
                          if z is not None and engine.startswith("keltra") else " | ")
                stopped = ("" if engine != "zita" or r.get("processing_after", True)
                           else " (stopped)")
                lines.append(
                    f"| {taps} | {block} | {shape(r)} | {mode} | {engine}{stopped} | "
                    f"{r['cpu_ms_per_s']:.1f} | {r['in_ms']:.1f} | {r['outside_ms']:.1f} | "
                    f"{r['others_ms']:.1f} | {r['engine_ms']:.1f} | {ratios} |")
    return lines


def swap_table(raw):
    lines = [
        "### Swap call cost (keltra, one channel, free-running)",
        "",
        "Every 50th call swaps in a filter made off the clock, fade one block.",
        "",
        "| taps | block | plain mean µs | plain max µs | swap calls mean µs | swap calls max µs |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for path in sorted(glob.glob(os.path.join(raw, "swap_*.json"))):
        with open(path) as f:
            s = json.load(f)
        lines.append(
            f"| {s['taps']} | {s['block']} | {s['plain']['mean_ns'] / 1000:.1f} | "
            f"{s['plain']['max_ns'] / 1000:.1f} | {s['swap']['mean_ns'] / 1000:.1f} | "
            f"{s['swap']['max_ns'] / 1000:.1f} |")
    return lines


def setup_table(runs):
    lines = [
        "### Setup (one channel, block 64)",
        "",
        "Cold: the first engine of a fresh process (FFT plans made then); warm: the best "
        "of three more in the same process. zita's includes starting its threads.",
        "",
        "| taps | keltra cold ms | zita cold ms | keltra warm ms | zita warm ms |",
        "|---:|---:|---:|---:|---:|",
    ]
    for taps in sorted({r["taps"] for r in runs}):
        k = find(runs, engine="keltra", taps=taps, block=64, channels=1, mode="free")
        z = find(runs, engine="zita", taps=taps, block=64, channels=1, mode="free")
        if not k or not z:
            continue
        k, z = k[0], z[0]
        lines.append(
            f"| {taps} | {1000 * k['setup_s']:.1f} | {1000 * z['setup_s']:.1f} | "
            f"{1000 * k.get('warm_setup_s', float('nan')):.1f} | "
            f"{1000 * z.get('warm_setup_s', float('nan')):.1f} |")
    return lines


def plot(runs, path):
    free = find(runs, mode="free", load="quiet", channels=1)
    cases = sorted({(r["taps"], r["block"]) for r in free})
    if not cases:
        return
    fig, axes = plt.subplots(1, len(cases), figsize=(3.2 * len(cases), 3.4), squeeze=False)
    for ax, (taps, block) in zip(axes[0], cases):
        for r in find(free, taps=taps, block=block):
            us = np.sort(r["us"])
            tail = 1.0 - np.arange(len(us)) / len(us)
            ax.loglog(us, tail, label=r["engine"])
        ax.axvline(find(free, taps=taps, block=block)[0]["deadline_us"] / 4, color="grey",
                   linestyle=":", label="deadline / 4")
        ax.set_title(f"{taps} taps, block {block}", fontsize=9)
        ax.set_xlabel("call time (µs)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("fraction of calls slower")
    axes[0][0].legend(fontsize=8)
    fig.suptitle("Per-call wall time, one channel, free-running, SCHED_FIFO, quiet", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def setup_report(raw, out):
    runs = []
    for path in sorted(glob.glob(os.path.join(raw, "*.json"))):
        with open(path) as f:
            runs.append(json.load(f))
    lines = [
        "# Setup: keltra beside zita-convolver",
        "",
        "Each run a fresh process, the engines alternated: cold is the first engine of the "
        "process (FFT plans made then), warm the best of three more. One channel. "
        "Milliseconds, minimum / median over the runs.",
        "",
    ]
    load_path = os.path.join(raw, "load.txt")
    if os.path.exists(load_path):
        with open(load_path) as f:
            lines += ["Load averages (1, 5, 15 min) before and after: " +
                      "; ".join(line.strip() for line in f if line.strip()), ""]
    lines += [
        "| taps | block | runs | keltra cold | zita cold | keltra warm | zita warm |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def stat(engine, taps, block, key):
        v = [1000 * r[key] for r in runs
             if r["engine"] == engine and r["taps"] == taps and r["block"] == block]
        return (f"{min(v):.1f} / {np.median(v):.1f}" if v else "-"), len(v)

    for taps, block in sorted({(r["taps"], r["block"]) for r in runs}):
        kc, count = stat("keltra", taps, block, "setup_s")
        zc, _ = stat("zita", taps, block, "setup_s")
        kw, _ = stat("keltra", taps, block, "warm_setup_s")
        zw, _ = stat("zita", taps, block, "warm_setup_s")
        lines.append(f"| {taps} | {block} | {count} | {kc} | {zc} | {kw} | {zw} |")
    with open(os.path.join(out, "setup.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    if sys.argv[1] == "--setup":
        setup_report(sys.argv[2], sys.argv[3])
        return
    raw, out = sys.argv[1], sys.argv[2]
    runs = load(raw)
    lines = ["# Real-time convolution: keltra, alone and with workers, beside zita-convolver", ""]
    lines += targets_table(runs) + [""]
    lines += cpu_table(runs) + [""]
    lines += free_table(runs) + [""] + paced_table(runs) + [""] + swap_table(raw) + [""]
    lines += setup_table(runs) + [""]
    lines += ["![per-call time distribution](rt_calls.png)", ""]
    with open(os.path.join(out, "rt.md"), "w") as f:
        f.write("\n".join(lines))
    plot(runs, os.path.join(out, "rt_calls.png"))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
