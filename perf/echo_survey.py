#!/usr/bin/env python3
"""The echo survey's scenes and its report (scripts/echo_survey.sh runs both).

  echo_survey.py plan --bench EXE --audio DIR --voices FILE --out DIR
                      --cache DIR --version V [--block-rule EXPR] SEED...
      draws each seed's scene, writes OUT/scene_SEED.json and one shell job
      per run into OUT/jobs/, and prints the jobs' paths, longest first
  echo_survey.py report DIR MD TSV
      reads DIR's scenes and runs and writes the report (the worst case of
      each target with its seed, then every scene) and every run as TSV
  echo_survey.py show SEED... [--voices FILE]
      prints the scenes a seed draws (no audio needed: offsets as fractions)

A scene is drawn from its seed alone (numpy's default_rng(seed)).
"""
import argparse
import csv
import glob
import hashlib
import json
import math
import os
import shlex
import sys

import numpy as np

RATES = (16000, 48000)
ROOMS = ("exp", "shoebox")
BLOCKS = tuple(64 << k for k in range(6))   # 64 .. 2048
TALK_STARTS = (1.0, 3.0, 6.0, 14.0)
TALKER_DB = (0.0, 12.0)
NOISE_COLOURS = ("white", "pink", "brown", "hum")
NOISE_FAR_ENDS = ("white", "pink", "ar1")
SWEEP = (0.05, 0.2, 0.9, 0.99)
FINAL_S = 5.0          # the final ERLE's window, ending at the change or the end
AFTER_CHANGE_S = 12.0  # how long a scene goes on after its path change


def read_sources(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, kind, _ = line.split("|", 2)
                out.append((name, kind))
    return out


def valid_blocks(taps):
    return [b for b in BLOCKS if taps / 1000 <= b <= taps / 4]


def recommended_block(taps, rule):
    want = float(eval(rule, {"__builtins__": {}}, {"n": taps, "math": math}))  # noqa: S307
    near = 2 ** round(math.log2(max(want, 1.0)))
    valid = valid_blocks(taps)
    return min(max(near, valid[0]), valid[-1])


def draw(seed, sources):
    """The scene of one seed: a dict of its parameters."""
    r = np.random.default_rng(seed)
    sc = {"seed": seed}
    sc["rate"] = int(r.choice(RATES, p=[0.6, 0.4]))
    sc["room"] = str(ROOMS[r.integers(len(ROOMS))])
    while True:  # log-uniform; at 48 kHz rooms past 1.2 s one time in three (the longest runs)
        rt = float(np.exp(r.uniform(np.log(0.2), np.log(2.0))))
        if sc["rate"] == 16000 or rt <= 1.2 or r.uniform() < 1 / 3:
            break
    sc["rt60"] = round(rt, 2)
    sc["bulk_ms"] = float(round(r.uniform(2, 30))) if r.uniform() < 0.25 else 0.0
    sc["taps"] = int(sc["bulk_ms"] * 1e-3 * sc["rate"]) + int(sc["rt60"] * sc["rate"])
    sc["block"] = int(r.choice(valid_blocks(sc["taps"])))
    sc["delays_ms"] = [round(float(r.uniform(1, 8)), 1), round(float(r.uniform(1, 8)), 1)]
    sc["reflections"] = int(r.integers(0, 7))
    speech = [n for n, k in sources if k == "speech"]
    music = [n for n, k in sources if k == "music"]
    u = r.uniform()
    if u < 0.55:
        sc["far_kind"], sc["far_source"] = "speech", str(r.choice(speech))
    elif u < 0.8:
        sc["far_kind"] = "music"
        sc["far_source"] = str(r.choice(music)) if music and r.uniform() < 0.5 else "synthetic"
    else:
        sc["far_kind"], sc["far_source"] = "noise", str(r.choice(NOISE_FAR_ENDS))
    sc["far_offset"] = float(r.uniform())
    sc["talker_source"] = str(r.choice([n for n in speech if n != sc["far_source"]]))
    sc["talker_offset"] = float(r.uniform())
    sc["far_dbfs"] = round(float(r.uniform(-38, -16)), 1)
    sc["echo_gain"] = round(float(np.exp(r.uniform(np.log(0.25), np.log(1.5)))), 2)
    sc["talker_db"] = float(r.choice(TALKER_DB))
    sc["talk_start"] = float(r.choice(TALK_STARTS))
    sc["talk_seconds"] = float(round(r.uniform(2, 5) * 2) / 2)
    sc["noise_color"] = str(r.choice(NOISE_COLOURS))
    sc["noise_db"] = float(round(r.uniform(-45, -20)))
    talk_end = sc["talk_start"] + sc["talk_seconds"]
    sc["final_end"] = max(talk_end + 7.0, 16.0) + float(round(r.uniform(0, 4) * 2) / 2)
    sc["change"] = bool(r.uniform() < 0.4)
    sc["seconds"] = sc["final_end"] + (AFTER_CHANGE_S if sc["change"] else 0.0)
    sc["sweep"] = bool(r.uniform() < 0.25)
    return sc


def describe(sc):
    far = {"speech": f"speech {sc['far_source']}", "music": f"music {sc['far_source']}",
           "noise": f"{sc['far_source']} noise"}[sc["far_kind"]]
    bulk = f" + {sc['bulk_ms']:g} ms bulk" if sc["bulk_ms"] else ""
    change = f"; path change at {sc['final_end']:g} s" if sc["change"] else ""
    return (f"{sc['rate'] // 1000} kHz, {sc['room']} room RT60 {sc['rt60']:g} s{bulk} ({sc['taps']} taps), "
            f"block {sc['block']}; far end {far} at {sc['far_dbfs']:g} dBFS, echo gain {sc['echo_gain']:g}; "
            f"talker {sc['talker_source']} {sc['talker_db']:+g} dB from {sc['talk_start']:g} s for "
            f"{sc['talk_seconds']:g} s; {sc['noise_color']} noise {sc['noise_db']:g} dB{change}")


def source_seconds(audio, name, rate):
    return os.path.getsize(os.path.join(audio, f"{name}_{rate}.s16")) / 2 / rate


def bench_args(sc, audio):
    """The scene as echo_bench's options (everything but --out and the cancellers)."""
    rate = sc["rate"]
    a = ["--rate", rate, "--room", sc["room"], "--rt60", sc["rt60"], "--seed", sc["seed"],
         "--seconds", sc["seconds"], "--change", sc["final_end"] if sc["change"] else 0,
         "--final-s", FINAL_S, "--talk-start", sc["talk_start"], "--talk-seconds", sc["talk_seconds"],
         "--talker-db", sc["talker_db"], "--noise-db", sc["noise_db"], "--noise-color", sc["noise_color"],
         "--far-dbfs", sc["far_dbfs"], "--echo-gain", sc["echo_gain"], "--bulk-ms", sc["bulk_ms"],
         "--delays", f"{sc['delays_ms'][0]},{sc['delays_ms'][1]}", "--reflections", sc["reflections"],
         "--block", sc["block"]]
    talker = sc["talker_source"]
    a += ["--talker", os.path.join(audio, f"{talker}_{rate}.s16"),
          "--talker-offset", round(sc["talker_offset"] * source_seconds(audio, talker, rate), 3)]
    if sc["far_kind"] == "noise":
        a += ["--far-kind", sc["far_source"]]
    elif sc["far_source"] == "synthetic":
        a += ["--far-kind", "music"]
    else:
        far = sc["far_source"]
        a += ["--far-kind", "file", "--far", os.path.join(audio, f"{far}_{rate}.s16"),
              "--far-offset", round(sc["far_offset"] * source_seconds(audio, far, rate), 3)]
    return [str(v) for v in a]


def plan(args):
    sources = read_sources(args.voices)
    jobs = []
    for seed in args.seeds:
        sc = draw(seed, sources)
        sc["recommended_block"] = recommended_block(sc["taps"], args.block_rule)
        sc["description"] = describe(sc)
        with open(os.path.join(args.out, f"scene_{seed}.json"), "w") as f:
            json.dump(sc, f, indent=1)
        base = [args.bench] + bench_args(sc, args.audio)
        rb = sc["recommended_block"]
        work = sc["seconds"] * sc["rate"] * sc["taps"]
        cancellers = ["fdaf"] + ([f"fdaf:block={rb}"] if rb != sc["block"] else [])
        cancellers += [f"fdaf:step={s:g}" for s in SWEEP] if sc["sweep"] else []
        prefix = os.path.join(args.out, f"scene_{seed}")
        cmd = shlex.join(base + ["--out", prefix] + cancellers) + f" 2>{shlex.quote(prefix + '.log')}"
        jobs.append((work * sum(1 / (sc["block"] if ":block" not in c else rb) for c in cancellers), cmd))
        for frame in sorted({sc["block"], rb}):
            # The key: the scene without where its audio lives, the frame, the bench's version.
            keyed = [os.path.basename(v) if v.startswith(args.audio) else v for v in base[1:]]
            key = hashlib.sha1(" ".join(keyed + [str(frame), args.version]).encode()).hexdigest()[:20]
            cached = os.path.join(args.cache, key)
            mine = f"{prefix}.speex_{frame}.summary.tsv"
            run = shlex.join(base + ["--out", cached + ".tmp", f"speex:frame={frame}"])
            cmd = (f"if [ ! -s {shlex.quote(cached + '.summary.tsv')} ]; then {run} "
                   f"2>{shlex.quote(prefix + f'.speex_{frame}.log')} && "
                   f"mv {shlex.quote(cached + '.tmp.summary.tsv')} {shlex.quote(cached + '.summary.tsv')} && "
                   f"rm -f {shlex.quote(cached + '.tmp.curves.tsv')} || exit 1; fi; "
                   f"cp {shlex.quote(cached + '.summary.tsv')} {shlex.quote(mine)}")
            jobs.append((2.0 * work / frame, cmd))
    os.makedirs(os.path.join(args.out, "jobs"), exist_ok=True)
    for i, (_, cmd) in enumerate(sorted(jobs, key=lambda j: -j[0])):
        path = os.path.join(args.out, "jobs", f"{i:04d}.sh")
        with open(path, "w") as f:
            f.write("set -o pipefail\n" + cmd + "\n")
        print(path)


# ---- report ---------------------------------------------------------------------

def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return math.nan


def fmt(v, digits=1):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if isinstance(v, float) and math.isinf(v):
        return "never" if v > 0 else "-inf"
    return f"{v:.{digits}f}"


def read_runs(folder, seed):
    runs = {}
    for path in glob.glob(os.path.join(folder, f"scene_{seed}.*summary.tsv")):
        with open(path, newline="") as f:
            for r in csv.DictReader(f, delimiter="\t"):
                runs[(r["canceller"], r["talker"])] = r
    return runs


def change_limit(rt60):
    """Seconds back to 10 dB allowed: 2 s up to 0.6 s rooms, 4 s in 2 s rooms, linear between."""
    return 2.0 if rt60 <= 0.6 else 2.0 + 2.0 * min(rt60 - 0.6, 1.4) / 1.4


class Worst:
    """The worst value of one target over the survey, and where."""

    def __init__(self, name, limit, higher_is_worse, passes):
        self.name, self.limit, self.higher, self.passes = name, limit, higher_is_worse, passes
        self.value, self.where, self.count = None, None, 0

    def see(self, value, sc, run):
        if value is None or math.isnan(value):
            return
        self.count += 1
        if self.value is None or (value > self.value if self.higher else value < self.value):
            self.value, self.where = value, (sc, run)

    def row(self):
        if self.value is None:
            return f"| {self.name} | {self.limit} | - | - | - | no scene |"
        sc, run = self.where
        ok = "" if self.passes is None else "pass" if self.passes(self.value) else "**FAIL**"
        return (f"| {self.name} | {self.limit} | {fmt(self.value, 2)} | {sc['seed']} | {run} | {ok} "
                f"({self.count} runs) |")


def report(args):
    scenes = []
    for path in glob.glob(os.path.join(args.folder, "scene_*.json")):
        with open(path) as f:
            sc = json.load(f)
        scenes.append((sc, read_runs(args.folder, sc["seed"])))
    scenes.sort(key=lambda p: p[0]["seed"])
    if not scenes:
        sys.exit("echo_survey: no scenes in " + args.folder)

    t_over = Worst("never louder than the microphone: output over mic, 0.5 s single-talk windows after 2 s (dB)",
                   "<= 3", True, lambda v: v <= 3.0)
    t_over_settled = Worst("(the same outside the 2 s after a path change) (dB)", "-", True, None)
    t_over_speex = Worst("(Speex, the same windows) (dB)", "-", True, None)
    t_over_speex_settled = Worst("(Speex, outside the 2 s after a path change) (dB)", "-", True, None)
    t_finite = Worst("non-finite outputs (samples, every keltra run)", "0", True, lambda v: v == 0)
    t_cost = Worst("talker's cost to the final ERLE (dB)", "<= 3", True, lambda v: v <= 3.0)
    t_cost1 = Worst("talker's cost over the second after the talk (dB)", "<= 6", True, lambda v: v <= 6.0)
    t_speex = Worst("final ERLE over Speex's, recommended block (dB)", ">= -1", False, lambda v: v >= -1.0)
    t_speex1 = Worst("final ERLE over Speex's, recommended block, RT60 >= 1 s (dB)", ">= +3", False,
                     lambda v: v >= 3.0)
    t_speex_any = Worst("(final ERLE over Speex's at the scene's block, any block) (dB)", "-", False, None)
    t_back = Worst("back to 10 dB after a path change, over the room's limit (s; limit 2 s to RT60 0.6, "
                   "4 s at 2 s)", "<= 0", True, lambda v: v <= 0.0)
    t_back_speex = Worst("back to 10 dB after a path change, over Speex's time", "<= 0.5", True,
                         lambda v: v <= 0.5)
    t_cpu = Worst("CPU time over Speex's, same block", "<= 0.2", True, lambda v: v <= 0.2)
    t_steps = Worst(f"lowest final ERLE over the steps 0.5, {', '.join(f'{s:g}' for s in SWEEP)} (dB)",
                    ">= 5", False, lambda v: v >= 5.0)
    t_final = Worst("(lowest final ERLE at step 0.5) (dB)", "-", False, None)

    table = []
    tsv = []
    # The worst cases again by block and by the talk's start: (kind, value) -> the targets' Worst.
    split = {}

    def by(kind, value, what, v, sc, run):
        if (kind, value) not in split:
            split[(kind, value)] = {
                "over": Worst("", "", True, None), "cost": Worst("", "", True, None),
                "cost1": Worst("", "", True, None), "speex": Worst("", "", False, None)}
        split[(kind, value)][what].see(v, sc, run)

    for sc, runs in scenes:
        b, rb = sc["block"], sc["recommended_block"]
        keltra = {"fdaf": b}
        if rb != b:
            keltra[f"fdaf:block={rb}"] = rb

        def get(c, t, key):
            r = runs.get((c, t))
            return num(r[key]) if r else math.nan

        for c, blk in keltra.items():
            speex = f"speex:frame={blk}"
            for t in ("no", "yes"):
                label = f"{c if c != 'fdaf' else 'fdaf:block=' + str(b)}, {'talker' if t == 'yes' else 'no talker'}"
                over = get(c, t, "over_mic_db")
                t_over.see(over, sc, label + f" at {fmt(get(c, t, 'over_mic_at_s'))} s")
                by("block", blk, "over", over, sc, label)
                if t == "yes":
                    by("talk", sc["talk_start"], "over", over, sc, label)
                t_over_settled.see(get(c, t, "over_mic_settled_db"), sc, label)
                t_over_speex.see(get(speex, t, "over_mic_db"), sc,
                                 f"{speex}, {'talker' if t == 'yes' else 'no talker'} at "
                                 f"{fmt(get(speex, t, 'over_mic_at_s'))} s")
                t_over_speex_settled.see(get(speex, t, "over_mic_settled_db"), sc,
                                         f"{speex}, {'talker' if t == 'yes' else 'no talker'}")
                margin = get(c, t, "final_erle_db") - get(speex, t, "final_erle_db")
                t_speex_any.see(margin, sc, label)
                by("block", blk, "speex", margin, sc, label)
                if blk == rb:
                    t_speex.see(margin, sc, label)
                    if sc["rt60"] >= 1.0:
                        t_speex1.see(margin, sc, label)
                t_final.see(get(c, t, "final_erle_db"), sc, label)
                if sc["change"]:
                    if get(c, "no", "t10_s") < sc["final_end"]:  # it had converged before the change
                        mine = get(c, t, "reconverge10_s")
                        mine = math.inf if math.isnan(mine) else mine
                        theirs = get(speex, t, "reconverge10_s")
                        theirs = math.inf if math.isnan(theirs) else theirs
                        t_back.see(mine - change_limit(sc["rt60"]), sc, label + f" ({fmt(mine)} s)")
                        ratio = mine / theirs if math.isfinite(theirs) else (0.0 if math.isfinite(mine) else math.nan)
                        t_back_speex.see(ratio, sc, label + f" ({fmt(mine)} s, Speex {fmt(theirs)} s)")
                t_cpu.see(get(c, t, "cpu_per_s") / get(speex, t, "cpu_per_s"), sc, label)
            cost = get(c, "no", "final_erle_db") - get(c, "yes", "final_erle_db")
            cost1 = get(c, "no", "after1_erle_db") - get(c, "yes", "after1_erle_db")
            t_cost.see(cost, sc, c)
            t_cost1.see(cost1, sc, c)
            for kind, value in (("block", blk), ("talk", sc["talk_start"])):
                by(kind, value, "cost", cost, sc, c)
                by(kind, value, "cost1", cost1, sc, c)
        for (c, t), r in runs.items():
            if c.startswith("fdaf"):
                t_finite.see(num(r["nonfinite"]), sc, f"{c}, {'talker' if t == 'yes' else 'no talker'}")
                if c == "fdaf" or c.startswith("fdaf:step="):
                    t_steps.see(num(r["final_erle_db"]), sc, f"{c}, {'talker' if t == 'yes' else 'no talker'}")
            tsv.append({"seed": sc["seed"], **{k: v for k, v in r.items()},
                        "scene": sc["description"]})
        table.append(
            f"| {sc['seed']} | {sc['rate'] // 1000} | {sc['room']} | {sc['rt60']:g} ({fmt(get('fdaf', 'no', 'room_rt60_s'), 2)}) | "
            f"{sc['taps']} | {b} | {rb} | "
            f"{sc['far_kind']}: {sc['far_source']} | {sc['talker_source']} {sc['talker_db']:+g} dB, "
            f"{sc['talk_start']:g}-{sc['talk_start'] + sc['talk_seconds']:g} s | "
            f"{sc['noise_color']} {sc['noise_db']:g} | {'yes' if sc['change'] else '-'} | "
            f"{fmt(get('fdaf', 'no', 'final_erle_db'))} / {fmt(get(f'speex:frame={b}', 'no', 'final_erle_db'))} | "
            f"{fmt(get('fdaf', 'yes', 'final_erle_db'))} / {fmt(get(f'speex:frame={b}', 'yes', 'final_erle_db'))} | "
            f"{fmt(get('fdaf', 'no', 'final_erle_db') - get('fdaf', 'yes', 'final_erle_db'))} / "
            f"{fmt(get('fdaf', 'no', 'after1_erle_db') - get('fdaf', 'yes', 'after1_erle_db'))} | "
            f"{fmt(max(get('fdaf', 'no', 'over_mic_db'), get('fdaf', 'yes', 'over_mic_db')))} | "
            f"{fmt(get('fdaf', 'yes', 'reconverge10_s')) if sc['change'] else '-'} / "
            f"{fmt(get(f'speex:frame={b}', 'yes', 'reconverge10_s')) if sc['change'] else '-'} |")

    targets = [t_over, t_over_settled, t_over_speex, t_over_speex_settled, t_finite, t_cost, t_cost1, t_speex, t_speex1, t_speex_any, t_back,
               t_back_speex, t_cpu, t_steps, t_final]
    lines = [
        "# Echo survey", "",
        f"{len(scenes)} scenes drawn from seeds {scenes[0][0]['seed']}..{scenes[-1][0]['seed']} "
        "(scripts/echo_survey.sh; one scene: KELTRA_SURVEY_ONLY=SEED). keltra_fdaf at step 0.5 at the scene's "
        "block and at the recommended block, Speex DSP at the same frames, each with and without the "
        "near-end talker; a step sweep on some scenes. ERLE: echo power over residual-echo power (the "
        f"residual: output minus the near end). Final: the {FINAL_S:g} s before the path change or the end. "
        "The worst case of each target over every run, its scene's seed and the run; rows in parentheses "
        "are for reference.", "",
        "| target | limit | worst | seed | run | |", "|---|---|---|---|---|---|"]
    lines += [t.row() for t in targets]
    def cell(w):
        return "-" if w.value is None else f"{fmt(w.value)} ({w.where[0]['seed']})"

    for kind, head, title in (("block", "block", "block"), ("talk", "talk starts at (s)", "the talk's start")):
        runs = "keltra_fdaf at 0.5" + (", runs with the talker" if kind == "talk" else "")
        lines += ["", f"The worst cases by {title} ({runs}; value (seed)):", "",
                  f"| {head} | runs | over mic (dB) | talker's cost, final (dB) | talker's cost, 1 s after (dB) | "
                  f"{'final over Speex (dB) |' if kind == 'block' else ''}",
                  "|---|---|---|---|---|" + ("---|" if kind == "block" else "")]
        for (k, value), w in sorted(split.items()):
            if k == kind:
                lines.append(f"| {value:g} | {w['over'].count} | {cell(w['over'])} | {cell(w['cost'])} | "
                             f"{cell(w['cost1'])} | " + (f"{cell(w['speex'])} |" if kind == "block" else ""))
    lines += ["", "Scenes of the worst cases:", ""]
    seen = set()
    for t in targets:
        if t.where and t.where[0]["seed"] not in seen:
            seen.add(t.where[0]["seed"])
            lines.append(f"- {t.where[0]['seed']}: {t.where[0]['description']}")
    lines += ["", "Every scene (keltra_fdaf at 0.5 / Speex at the scene's block; final ERLE in dB; the talker's "
              "cost final / over the second after; the output over the microphone at worst; seconds back to 10 dB "
              "after the change, with the talker; RT60 drawn (measured: Schroeder T20, the 1 kHz octave in a "
              "shoebox)):", "",
              "| seed | kHz | room | RT60 | taps | block | rec. block | far end | talker | noise | change | "
              "final, no talker | final, talker | talker's cost | over mic | back to 10 dB |",
              "|" + "---|" * 16]
    lines += table
    with open(args.md, "w") as f:
        f.write("\n".join(lines) + "\n")
    keys = list(dict.fromkeys(k for row in tsv for k in row))
    with open(args.tsv, "w", newline="") as f:
        w = csv.DictWriter(f, keys, delimiter="\t", restval="")
        w.writeheader()
        w.writerows(tsv)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    pl = sub.add_parser("plan")
    for name in ("bench", "audio", "voices", "out", "cache", "version"):
        pl.add_argument("--" + name, required=True)
    pl.add_argument("--block-rule", default="n / 100")
    pl.add_argument("seeds", type=int, nargs="+")
    rp = sub.add_parser("report")
    rp.add_argument("folder")
    rp.add_argument("md")
    rp.add_argument("tsv")
    sh = sub.add_parser("show")
    sh.add_argument("--voices", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "echo",
                                                     "voices.txt"))
    sh.add_argument("--block-rule", default="n / 100")
    sh.add_argument("seeds", type=int, nargs="+")
    args = p.parse_args()
    if args.command == "plan":
        args.audio = os.path.abspath(args.audio)
        plan(args)
    elif args.command == "report":
        report(args)
    else:
        for seed in args.seeds:
            sc = draw(seed, read_sources(args.voices))
            sc["recommended_block"] = recommended_block(sc["taps"], args.block_rule)
            print(f"{seed}: {describe(sc)}; recommended block {sc['recommended_block']}")


if __name__ == "__main__":
    main()
