#!/usr/bin/env python3
"""The echo canceller's survey as a table: the worst case of each target over
the scenes of perf/aec_bench.cpp (one row per scene in the TSV given), with
its scene's kind and seed.

Usage: aec_report.py SCENES.tsv > aec.md
"""
import csv
import math
import sys


def rows_of(path):
    with open(path, newline="") as f:
        return [r for r in csv.DictReader(f, delimiter="\t")]


def num(row, key):
    try:
        return float(row[key])
    except (KeyError, ValueError):
        return math.nan


def worst(rows, kinds, value, pick=max):
    """The row whose value(row) is worst (pick: max or min), NaN rows left out."""
    cands = [(value(r), r) for r in rows if r["kind"] in kinds and not math.isnan(value(r))]
    if not cands:
        return math.nan, None
    return pick(cands, key=lambda c: c[0])


def main():
    rows = rows_of(sys.argv[1])
    out = []
    out.append("# keltra_aec survey\n")
    rates = sorted({r["rate"] for r in rows})
    out.append(f"{len(rows)} scenes at {', '.join(rates)} Hz (perf/aec_bench.cpp, scripts/aec_bench.sh). "
               "Each target's worst scene, with its kind and seed.\n")
    out.append("| target | bound | worst | scene (kind, seed) | met |")
    out.append("|---|---|---|---|---|")

    def line(name, bound, ok, val, row, fmt="{:.2f}"):
        scene = f"{row['kind']} {row['seed']}" if row else "-"
        met = "yes" if (row and ok(val)) else "no"
        out.append(f"| {name} | {bound} | {fmt.format(val)} | {scene} | {met} |")

    delayed = ("delay", "quiet", "noisy")
    v, r = worst(rows, delayed, lambda x: num(x, "delay_err_3s_ms"))
    line("delay error after 3 s of far-end speech (ms)", "<= 1", lambda a: a <= 1.0, v, r, "{:.3f}")
    v, r = worst(rows, ("delay",), lambda x: num(x, "erle_ref_db") - num(x, "erle_db"))
    line("final ERLE below the same room without delay (dB)", "<= 2", lambda a: a <= 2.0, v, r)
    v, r = worst(rows, ("drift",), lambda x: num(x, "erle_ref_db") - num(x, "erle_db"))
    line("drift up to 100 ppm: final ERLE below no drift (dB)", "<= 3", lambda a: a <= 3.0, v, r)
    v, r = worst(rows, ("drift", "wide_drift"),
                 lambda x: abs(num(x, "drift_est_ppm") - num(x, "drift_ppm")) if num(x, "drift_est_ppm") != 0 else math.nan)
    line("drift estimate's error, where one was given (ppm)", "-", lambda a: True, v, r)
    v, r = worst(rows, ("drift", "wide_drift"),
                 lambda x: max(num(x, "loudest_over_mic_db"), num(x, "suppressed_loudest_over_mic_db")))
    line("drift up to 1000 ppm: loudest single-talk window over the mic (dB)", "<= 3", lambda a: a <= 3.0, v, r)
    v, r = worst(rows, ("quiet",), lambda x: num(x, "echo_only_below_mic_db"), min)
    line("quiet room: echo-only frames below the mic (dB)", ">= 50", lambda a: a >= 50.0, v, r)
    v, r = worst(rows, ("quiet",), lambda x: num(x, "below_linear_db"), min)
    line("quiet room: echo-only frames below the linear filter alone (dB)", ">= 10", lambda a: a >= 10.0, v, r)
    v, r = worst(rows, ("quiet", "noisy"), lambda x: abs(num(x, "talk_level_db")))
    line("double talk: the talker's level, |change| (dB)", "<= 3", lambda a: a <= 3.0, v, r)
    v, r = worst(rows, ("quiet", "noisy"), lambda x: num(x, "talk_segsnr_db"), min)
    line("double talk: segmental SNR (dB)", ">= 12", lambda a: a >= 12.0, v, r)
    v, r = worst(rows, ("quiet", "noisy"), lambda x: num(x, "speex_talk_segsnr_db"), max)
    line("double talk: Speex + preprocessor's best segmental SNR (dB)", "-", lambda a: True, v, r)
    v, r = worst(rows, ("noisy",), lambda x: abs(num(x, "out_over_noise_db")))
    line("noise at -30 dB: echo-only output against the noise, |dB|", "<= 6", lambda a: a <= 6.0, v, r)
    v, r = worst(rows, tuple({x["kind"] for x in rows}),
                 lambda x: max(num(x, "loudest_over_mic_db"), num(x, "suppressed_loudest_over_mic_db")))
    line("every scene: loudest single-talk window over the mic (dB)", "<= 3", lambda a: a <= 3.0, v, r)
    v, r = worst(rows, tuple({x["kind"] for x in rows}), lambda x: num(x, "cpu_keltra") / num(x, "cpu_speex"))
    line("CPU with suppression / Speex + preprocessor (filter over bulk + room)", "<= 0.33", lambda a: a <= 1 / 3, v, r)
    v, r = worst(rows, tuple({x["kind"] for x in rows}), lambda x: num(x, "cpu_keltra") / num(x, "cpu_speex_room"))
    line("CPU with suppression / Speex + preprocessor (filter over the room alone)", "-", lambda a: True, v, r)

    out.append("\n## Medians over the scenes\n")
    out.append("| figure | kinds | median |")
    out.append("|---|---|---|")
    for key, kinds in [("erle_db", ("delay",)), ("erle_ref_db", ("delay",)), ("erle_db", ("drift",)),
                       ("erle_ref_db", ("drift",)), ("echo_only_below_mic_db", ("quiet",)),
                       ("speex_echo_only_below_mic_db", ("quiet",)), ("talk_segsnr_db", ("quiet", "noisy")),
                       ("linear_talk_segsnr_db", ("quiet", "noisy")), ("speex_talk_segsnr_db", ("quiet", "noisy")),
                       ("cpu_keltra", tuple({x["kind"] for x in rows})), ("cpu_speex", tuple({x["kind"] for x in rows}))]:
        vals = sorted(num(x, key) for x in rows if x["kind"] in kinds and not math.isnan(num(x, key)))
        med = vals[len(vals) // 2] if vals else math.nan
        out.append(f"| {key} | {', '.join(kinds)} | {med:.4g} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
