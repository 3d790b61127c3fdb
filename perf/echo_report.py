#!/usr/bin/env python3
"""Table and plot of the echo-cancellation bench (perf/echo_bench.cpp).

Usage: perf/echo_report.py IN_DIR OUT_DIR

Reads every room_*.summary.tsv and room_*.curves.tsv in IN_DIR and writes
OUT_DIR/echo.md (per room and canceller: final ERLE with and without the
near-end talker, times to 10 and 20 dB, re-convergence after the path change,
ERLE during the talk and after it, misalignment, CPU per second of audio; then
the targets, met or not) and OUT_DIR/echo.png (ERLE over time, one panel per
room, runs with the talker).
"""
import csv
import glob
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def num(v):
    return float(v) if v not in ("", "nan") else math.nan


def fmt(v, digits=1):
    return "-" if math.isnan(v) else f"{v:.{digits}f}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    rows = []
    for path in sorted(glob.glob(os.path.join(src, "room_*.summary.tsv"))):
        rows += read_tsv(path)
    if not rows:
        sys.exit(f"echo_report: no summaries in {src}")
    rooms = sorted({(int(r["rate"]), float(r["rt60"])) for r in rows})
    runs = {(int(r["rate"]), float(r["rt60"]), r["canceller"], r["talker"]): r for r in rows}
    cancellers = list(dict.fromkeys(r["canceller"] for r in rows))

    lines = ["# Echo cancellation: keltra_fdaf, keltra_elms (NLMS), Speex DSP", "",
             "ERLE in dB (echo power over residual-echo power). final: the 10 s before the "
             "echo-path change; talk: while the near-end talker speaks; after: the 2 s from 1 s "
             "after the talker stops (windows with echo). Times in s from the start (to 10 / 20 dB) "
             "and from the path change (back to 10 dB), on 0.5 s windows. Misalignment of the "
             "taps against the true room just before the change (dB). CPU: seconds per second "
             "of audio, one process.", ""]
    lines.append("| rate | RT60 | taps | canceller | final, no talker | final, talker | talk | "
                 "after (no talker / talker) | to 10 / 20 dB | back to 10 dB | misalignment | CPU | "
                 "lowest window | finite |")
    lines.append("|" + "---|" * 14)
    for rate, rt60 in rooms:
        for c in cancellers:
            q, t = runs.get((rate, rt60, c, "no")), runs.get((rate, rt60, c, "yes"))
            if q is None or t is None:
                continue
            lines.append(
                f"| {rate // 1000} kHz | {rt60:g} | {q['taps']} | {c} | {fmt(num(q['final_erle_db']))} | "
                f"{fmt(num(t['final_erle_db']))} | {fmt(num(t['talk_erle_db']))} | "
                f"{fmt(num(q['after_talk_erle_db']))} / {fmt(num(t['after_talk_erle_db']))} | "
                f"{fmt(num(t['t10_s']))} / {fmt(num(t['t20_s']))} | {fmt(num(t['reconverge10_s']))} | "
                f"{fmt(num(t['misalignment_db']))} | {num(t['cpu_per_s']):.4f} | "
                f"{fmt(num(t['lowest_erle_db']))} | {'yes' if q['finite'] == t['finite'] == '1' else 'NO'} |")

    # Targets, runs with the talker unless said otherwise.
    def get(rate, rt60, c, talker, key):
        r = runs.get((rate, rt60, c, talker))
        return num(r[key]) if r else math.nan

    lines += ["", "## Targets", ""]
    for c in [c for c in cancellers if c != "speex"]:
        worst_speex = min((get(ra, rt, c, "yes", "final_erle_db") - get(ra, rt, "speex", "yes", "final_erle_db")
                           for ra, rt in rooms), default=math.nan)
        worst_final = min(get(ra, rt, c, "yes", "final_erle_db") for ra, rt in rooms)
        dt_cost = max(get(ra, rt, c, "no", "final_erle_db") - get(ra, rt, c, "yes", "final_erle_db")
                      for ra, rt in rooms)
        after = max(get(ra, rt, c, "no", "after_talk_erle_db") - get(ra, rt, c, "yes", "after_talk_erle_db")
                    for ra, rt in rooms)
        backs = [get(ra, rt, c, "yes", "reconverge10_s") for ra, rt in rooms]
        never = sum(math.isnan(v) for v in backs)
        back = max((v for v in backs if not math.isnan(v)), default=math.nan)
        finite = all(runs[(ra, rt, c, k)]["finite"] == "1" for ra, rt in rooms for k in ("no", "yes")
                     if (ra, rt, c, k) in runs)
        cpu = max(get(ra, rt, c, "yes", "cpu_per_s") / get(ra, rt, "speex", "yes", "cpu_per_s")
                  for ra, rt in rooms)
        lines.append(f"- {c}: lowest final ERLE {fmt(worst_final)} dB; worst margin over Speex "
                     f"{fmt(worst_speex)} dB; double talk costs up to {fmt(dt_cost)} dB final and "
                     f"{fmt(after)} dB after the talk; back to 10 dB after the change within "
                     f"{fmt(back)} s" + (f" (never within the run in {never} room(s))" if never else "") +
                     f"; all outputs finite: {'yes' if finite else 'NO'}; "
                     f"CPU up to {cpu:.3f} x Speex's")
    with open(os.path.join(out, "echo.md"), "w") as f:
        f.write("\n".join(lines) + "\n")

    fig, axes = plt.subplots(len(rooms), 1, figsize=(11, 2.6 * len(rooms)), sharex=True, squeeze=False)
    for ax, (rate, rt60) in zip(axes[:, 0], rooms):
        path = os.path.join(src, f"room_{rate}_{rt60:g}.curves.tsv")
        if not os.path.exists(path):
            continue
        curves = read_tsv(path)
        time = [float(r["time_s"]) for r in curves]
        for name in curves[0]:
            if name == "time_s" or not name.endswith("|talker"):
                continue
            ax.plot(time, [num(r[name]) for r in curves], label=name.split("|")[0], lw=0.9)
        ax.set_ylabel("ERLE, dB")
        ax.set_title(f"{rate // 1000} kHz, RT60 {rt60:g} s (with the near-end talker)", fontsize=9)
        ax.set_ylim(-20, 50)
        ax.grid(alpha=0.3)
    axes[0, 0].legend(fontsize=7, ncol=4)
    axes[-1, 0].set_xlabel("time, s")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "echo.png"), dpi=110)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
