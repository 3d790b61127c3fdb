#!/usr/bin/env python3
"""Table of the echo bench's other scenes (scripts/echo_survey.sh).

Usage: perf/echo_survey.py DIR

Reads DIR/scene_*.summary.tsv (and the scene's name from scene_*.name) and
prints a markdown table, one row per scene and room: final ERLE with the
talker of keltra_fdaf at 0.5 and of Speex (and without the talker), times
to 10 dB, the talker's cost to keltra_fdaf (final, and over the 2 s from
1 s after the talk), the lowest final ERLE over every step and both runs,
and whether any output was non-finite; then the rows that miss a target.
"""
import csv
import glob
import math
import os
import sys


def num(v):
    return float(v) if v not in ("", "nan") else math.nan


def fmt(v):
    return "-" if math.isnan(v) else f"{v:.1f}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = []
    for path in sorted(glob.glob(os.path.join(sys.argv[1], "scene_*.summary.tsv"))):
        with open(path, newline="") as f:
            runs = {(r["canceller"], r["talker"]): r for r in csv.DictReader(f, delimiter="\t")}
        with open(path.replace(".summary.tsv", ".name")) as f:
            name = f.read().strip()
        rows.append((name, runs))
    out = ["| scene | rate | RT60 | taps | final, talker: fdaf / Speex | no talker: fdaf / Speex | "
           "to 10 dB: fdaf / Speex | talker's cost: final / 1 s after | lowest final over steps | "
           "finite |", "|" + "---|" * 10]
    misses = []
    for name, runs in rows:
        def v(c, t, key):
            r = runs.get((c, t))
            return num(r[key]) if r else math.nan
        any_row = next(iter(runs.values()))
        fq, ft = v("fdaf", "no", "final_erle_db"), v("fdaf", "yes", "final_erle_db")
        sq, st = v("speex", "no", "final_erle_db"), v("speex", "yes", "final_erle_db")
        steps = [c for c, _ in runs if c.startswith("fdaf")]
        finals = [(num(r["final_erle_db"]), c) for (c, _), r in runs.items() if c.startswith("fdaf")]
        low, low_c = min(finals, key=lambda p: p[0] if not math.isnan(p[0]) else -1e9)
        finite = all(r["finite"] == "1" for (c, _), r in runs.items() if c.startswith("fdaf"))
        cost = ft - fq if False else fq - ft
        after = v("fdaf", "no", "after_talk_erle_db") - v("fdaf", "yes", "after_talk_erle_db")
        room = f"{int(any_row['rate']) / 1000:g} kHz"
        label = f"{name} | {room} | {float(any_row['rt60']):g} | {any_row['taps']}"
        out.append(f"| {label} | {fmt(ft)} / {fmt(st)} | {fmt(fq)} / {fmt(sq)} | "
                   f"{fmt(v('fdaf', 'yes', 't10_s'))} / {fmt(v('speex', 'yes', 't10_s'))} | "
                   f"{fmt(cost)} / {fmt(after)} | {fmt(low)} ({low_c.replace('fdaf:step=', '') if low_c != 'fdaf' else '0.5'}) | "
                   f"{'yes' if finite else 'NO'} |")
        why = []
        for t, f, s in (("talker", ft, st), ("no talker", fq, sq)):
            if not f >= 10.0:
                why.append(f"default below 10 dB ({t}: {fmt(f)})")
            if not f >= s - 1.0:
                why.append(f"default below Speex - 1 ({t}: {fmt(f)} vs {fmt(s)})")
        if not low >= 5.0:
            why.append(f"a step below 5 dB ({low_c}: {fmt(low)})")
        if not finite:
            why.append("non-finite output")
        if why:
            misses.append(f"- {name}, {room}, RT60 {float(any_row['rt60']):g} s: " + "; ".join(why))
        del steps
    out += ["", "Targets missed (keltra_fdaf at 0.5: final ERLE >= 10 dB and >= Speex - 1 dB; "
            "every step >= 5 dB; outputs finite):", ""]
    out += misses or ["- none"]
    print("\n".join(out))


if __name__ == "__main__":
    main()
