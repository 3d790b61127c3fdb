"""The report of one run of scripts/run_benchmarks.sh.

The shell script runs the programs; this tool judges each run from what the
shell recorded (exit status, start and end time) and from the program's own
log and dump, then writes into the run's folder:

  summary.txt        machine, OpenBLAS, the table of times and the ratios
  timings.tsv        program, status, printed seconds, wall seconds
  adaptive_mse.tsv   block-wise mean squared error of d - y, per dump
  adaptive.png       d and y at the start and the end, and the MSE

Usage:
  benchmark_report.py --programs-file F --runs RUNS.tsv --run-dir D
                      --programs-dir P [--suffix S] [--source TEXT]

RUNS.tsv (- for standard input) has one line per program: name, then
"missing", "not-run", "skipped" (after an output could not be written),
"interrupted" or the exit status, then the status of the log's tee, the start
and the end time (seconds since the epoch).

The table is printed on standard output first, then the files are written;
the first file that cannot be written ends the report with one line naming it.
Exit status: 0 when every program ran well and every file was written, 1 when
a program did not, 3 when a file could not be written, 130 or 143 when
stopped by SIGINT or SIGTERM.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import numpy as np

# One period of the sawtooth in d (iterations): blocks of this length do not
# swing with the sawtooth's phase.
SAWTOOTH_PERIOD = 1499
# The noise in d is uniform on -0.5 .. 0.5, which no filter can predict: its
# variance is the lowest mean squared error there is.
NOISE_FLOOR = 1.0 / 12.0
LINE_STYLES = ("-", "--", "-.", ":")


def read_programs(path):
    """[(name, workload, [references])] from the program list."""
    programs = []
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) != 3 or fields[1] not in ("fir", "adaptive"):
                sys.exit(f"{path}: bad line: {line.rstrip()}")
            refs = [] if fields[2] == "-" else fields[2].split(",")
            programs.append((fields[0], fields[1], refs))
    return programs


class Result:
    def __init__(self, name, workload, refs):
        self.name, self.workload, self.refs = name, workload, refs
        self.status = "not run"
        self.printed = None
        self.wall = None

    @property
    def ok(self):
        return self.status == "ok"


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def judge(result, record, run_dir):
    """Sets the status, printed seconds and wall time of one program."""
    code, tee_rc, start, end = record
    log = os.path.join(run_dir, result.name + ".log")
    if code == "missing":
        result.status = "failed (missing)"
        return
    if code == "not-run":
        result.status = "not run (interrupted)"
        return
    if code == "skipped":
        result.status = "not run (an output could not be written)"
        return
    if code == "interrupted" or code == "130":
        result.status = "interrupted"
        return
    code = int(code)
    if code > 128:
        try:
            sig = signal.Signals(code - 128).name.replace("SIG", "")
        except ValueError:
            sig = str(code - 128)
        result.status = f"failed (signal {sig})"
        return
    if code != 0:
        result.status = f"failed (exit {code})"
        return
    if tee_rc != "0":
        result.status = "failed (log not written)"
        return
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    seconds = re.findall(r"^(-?\d+)\[sec\]$", text, re.M)
    if not seconds:
        result.status = "failed (no N[sec] line)"
        return
    if result.workload == "adaptive":
        loop = re.findall(r"^running (\d+)loop", text, re.M)
        dump = os.path.join(run_dir, result.name + ".tsv")
        try:
            lines = count_lines(dump)
        except OSError:
            lines = 0
        if not loop or lines != int(loop[-1]):
            said = loop[-1] if loop else "?"
            result.status = f"failed (dump has {lines} lines, banner says {said})"
            return
    result.status = "ok"
    result.printed = int(seconds[-1])
    result.wall = float(end) - float(start)


# ---------------------------------------------------------------- context


def cpu_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.lower().startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {len(os.sched_getaffinity(0))} cores (nproc)"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def threads_reported(keltra):
    """keltra_get_num_threads() as a program linked to keltra sees it."""
    cc = shutil.which("cc") or shutil.which("c++")
    if not cc:
        return None
    source = (
        "#include <stdint.h>\n#include <stdio.h>\n"
        "#ifdef __cplusplus\nextern \"C\"\n#endif\nint32_t keltra_get_num_threads(void);\n"
        "int main(void) { printf(\"%d\\n\", (int)keltra_get_num_threads()); return 0; }\n")
    with tempfile.TemporaryDirectory(prefix="keltra-threads.") as tmp:
        src, exe = os.path.join(tmp, "threads.c"), os.path.join(tmp, "threads")
        with open(src, "w") as f:
            f.write(source)
        built = run([cc, "-o", exe, src, keltra, "-Wl,-rpath," + os.path.dirname(keltra)])
        if built.returncode != 0:
            return None
        out = run([exe])
        return out.stdout.strip() if out.returncode == 0 else None


def openblas_description(executables):
    """Lines saying which OpenBLAS the library programs really load: the
    loader's own resolution (ldd, in this environment), not what the build
    asked for."""
    for exe in executables:
        try:
            deps = run(["ldd", exe])
        except OSError:
            return ["unknown (ldd is missing)"]
        if deps.returncode != 0:
            continue
        found = dict(re.findall(r"^\s*(\S+) => (\S+)", deps.stdout, re.M))
        keltra = next((v for k, v in found.items() if k.startswith("libkeltra.so")), None)
        blas = next((v for k, v in found.items() if k.startswith("libopenblas")), None)
        if keltra is None:
            continue
        if blas is None or keltra == "not" or blas == "not":
            return [f"unknown (the loader does not resolve libkeltra / OpenBLAS for {exe})"]
        keltra, blas_dir = os.path.realpath(keltra), os.path.dirname(blas)
        blas_real = os.path.realpath(blas)
        variant = next((v for v in ("serial", "pthread", "openmp")
                        if f"/openblas64-{v}/" in blas_real), "unknown variant")
        threads = threads_reported(keltra)
        if threads:
            tdesc = f"{threads} thread{'' if threads == '1' else 's'} (as keltra_get_num_threads reports it)"
        elif variant == "serial":
            tdesc = "1 thread (serial build; not probed, no C compiler)"
        else:
            tdesc = ("threads not probed (no C compiler); OPENBLAS_NUM_THREADS="
                     + os.environ.get("OPENBLAS_NUM_THREADS", "unset"))
        dyn = run(["readelf", "-d", keltra]).stdout
        runpath = re.search(r"\(RUNPATH\).*\[(.*)\]", dyn)
        runpath = runpath.group(1) if runpath else ""
        entries = [p.rstrip("/") for p in runpath.split(":")]
        if blas_dir.rstrip("/") in entries:
            via = f"libkeltra: {keltra} (OpenBLAS pinned by its RUNPATH)"
        else:
            via = (f"libkeltra: {keltra} (RUNPATH '{runpath or 'none'}' NOT used: "
                   "OpenBLAS came from elsewhere)")
        return [f"{variant} variant, {tdesc}", blas_real, via]
    return ["unknown (no program that loads libkeltra ran here)"]


def blas_environment():
    # OpenBLAS reads these at start-up (kernel choice, threads); a setting
    # inherited from the shell changes the library programs' times.
    names = sorted(k for k in os.environ
                   if k.startswith(("OPENBLAS_", "GOTO_")) or k == "OMP_NUM_THREADS")
    return " ".join(f"{k}={os.environ[k]}" for k in names) or "no OPENBLAS_* variables set"


# ------------------------------------------------------------ table, ratios


def ratio_lines(results):
    by_name = {r.name: r for r in results}
    pairs = [(by_name[ref], r) for r in results for ref in r.refs if ref in by_name]
    width = max((len(f"{a.name} / {b.name}") for a, b in pairs), default=0)
    lines = []
    for ref, prog in pairs:
        label = f"{ref.name} / {prog.name}".ljust(width)
        if not (ref.ok and prog.ok):
            value = f"n/a ({ref.name}: {ref.status}, {prog.name}: {prog.status})"
        elif prog.wall <= 0:
            value = "n/a (zero time)"
        else:
            value = f"{ref.wall / prog.wall:.2f}"
        lines.append(f"  {label}  {value}")
    return lines


def summary(results, args):
    now = datetime.datetime.now(datetime.timezone.utc)
    out = [f"keltra benchmarks, {now:%Y-%m-%d %H:%M:%S} UTC"]
    if args.source:
        out.append(f"source    {args.source}")
    out.append(f"CPU       {cpu_description()}")
    exes = [os.path.join(args.programs_dir, r.name) for r in results]
    blas = openblas_description(exes)
    out.append(f"OpenBLAS  {blas[0]}")
    out += [f"          {line}" for line in blas[1:]]
    out.append(f"          environment: {blas_environment()}")
    out.append(f"programs  {args.programs_dir}")
    out.append("")
    width = max(32, max(len(r.name) for r in results))
    out.append(f"{'program':<{width}} {'printed [s]':>12}  {'wall time [s]':>13}")
    for r in results:
        if r.ok:
            out.append(f"{r.name:<{width}} {r.printed:>12}  {r.wall:>13.2f}")
        else:
            out.append(f"{r.name:<{width}} {'-':>12}  {r.status:>13}")
    ratios = ratio_lines(results)
    if ratios:
        out.append("")
        out.append("wall-time ratios, reference / program (above 1: the program is faster):")
        out += ratios
    return "\n".join(out) + "\n"


def timings(results):
    lines = ["program\tstatus\tprinted_sec\twall_sec"]
    for r in results:
        printed = "-" if r.printed is None else str(r.printed)
        wall = "-" if r.wall is None else f"{r.wall:.6f}"
        lines.append(f"{r.name}\t{r.status}\t{printed}\t{wall}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- learning


def load_dump(path):
    data = np.loadtxt(path, dtype=np.float64, ndmin=2)
    return data[:, 0], data[:, 1]


class Unwritten(Exception):
    """A file of the report could not be written."""

    def __init__(self, path, error):
        super().__init__(f"could not write {path}: {error.strerror or error}")


def write_text(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError as e:
        raise Unwritten(path, e) from None


def block_mse(dumps, names, path):
    """Block-wise MSE of d - y per dump; returns (first, last, [mse...])."""
    n = min(len(d) for d, _ in dumps)
    block = SAWTOOTH_PERIOD if n >= 2 * SAWTOOTH_PERIOD else max(n // 20, 1)
    blocks = n // block  # a partial last block is left out
    first = np.arange(blocks) * block
    last = first + block - 1
    mse = []
    for d, y in dumps:
        e = (d[:blocks * block] - y[:blocks * block]).reshape(blocks, block)
        mse.append((e * e).mean(axis=1))
    lines = ["# first\tlast" + "".join(f"\tmse_{name}" for name in names)]
    for i in range(blocks):
        lines.append(f"{first[i]}\t{last[i]}" + "".join(f"\t{m[i]:.6e}" for m in mse))
    write_text(path, "\n".join(lines) + "\n")
    return first, last, mse


def plot(dumps, names, mse, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    first, last, values = mse
    n = len(dumps[0][0])
    window = min(n // 2, 3000)
    fig, axes = plt.subplots(3, 1, figsize=(12.8, 11), dpi=100)
    fig.suptitle(f"LMS adaptive filter: desired signal d and filter output y ({n} iterations)")
    d = dumps[0][0]
    for ax, start, title in ((axes[0], 0, "start of the run"),
                             (axes[1], n - window, "end of the run")):
        x = np.arange(start, start + window)
        ax.plot(x, d[start:start + window], ".", color="#b0b0b0", ms=2, label="desired d")
        # Outputs that agree lie on top of each other: the styles tell them apart.
        for i, ((_, y), name) in enumerate(zip(dumps, names)):
            ax.plot(x, y[start:start + window], lw=2.0 - 0.3 * (i % 4), ls=LINE_STYLES[i % 4],
                    label=f"y, {name}")
        ax.set_title(f"{title}: iterations {start} to {start + window - 1}")
        ax.set_xlabel("iteration")
        ax.set_ylabel("signal")
        ax.set_ylim(-1.1, 1.1)
        ax.grid(True)
        ax.legend(loc="upper right")
    ax = axes[2]
    middle = (first + last) / 2
    for i, (m, name) in enumerate(zip(values, names)):
        ax.plot(middle, m, marker="o", ms=4 - 0.5 * (i % 4), lw=1.2, ls=LINE_STYLES[i % 4],
                label=name)
    ax.axhline(NOISE_FLOOR, color="#2ca02c", ls=":", label="noise floor 1/12")
    ax.set_yscale("log")
    # Plain numbers on the log axis: the values span less than a decade.
    for axis_format in (ax.yaxis.set_major_formatter, ax.yaxis.set_minor_formatter):
        axis_format(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.set_title("mean squared error of d - y, per block of iterations (log scale)")
    ax.set_xlabel("iteration")
    ax.set_ylabel("MSE")
    ax.grid(True, which="both")
    ax.legend(loc="upper right")
    fig.tight_layout()
    try:
        fig.savefig(path, format="png")
    except OSError as e:
        raise Unwritten(path, e) from None
    finally:
        plt.close(fig)


# -------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--programs-file", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--programs-dir", required=True)
    parser.add_argument("--suffix", default="")
    parser.add_argument("--source", default="")
    args = parser.parse_args()

    results = [Result(name + args.suffix, workload, [ref + args.suffix for ref in refs])
               for name, workload, refs in read_programs(args.programs_file)]
    records = {}
    with (sys.stdin if args.runs == "-" else open(args.runs)) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            records[fields[0]] = fields[1:5] + [""] * (5 - len(fields))
    for r in results:
        judge(r, records.get(r.name, ["not-run", "", "", ""]), args.run_dir)

    # The table reaches the terminal whatever happens to the files.
    table = summary(results, args)
    sys.stdout.write(table)
    sys.stdout.flush()
    write_text(os.path.join(args.run_dir, "summary.txt"), table)
    write_text(os.path.join(args.run_dir, "timings.tsv"), timings(results))

    good = [r for r in results if r.workload == "adaptive" and r.ok]
    plot_ok = True
    if good:
        names = [r.name for r in good]
        dumps = [load_dump(os.path.join(args.run_dir, r.name + ".tsv")) for r in good]
        mse = block_mse(dumps, names, os.path.join(args.run_dir, "adaptive_mse.tsv"))
        try:
            plot(dumps, names, mse, os.path.join(args.run_dir, "adaptive.png"))
        except Unwritten:
            raise
        except Exception as e:  # the table stands without the plot
            print(f"run_benchmarks: the plot could not be drawn: {e}", file=sys.stderr)
            plot_ok = False
    return 0 if plot_ok and all(r.ok for r in results) else 1


def stopped(signum, frame):
    # Ctrl-C reaches the report twice, from the terminal and passed on by the
    # runner: one exception, and the signals after it are ignored.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt(signal.Signals(signum).name)


if __name__ == "__main__":
    # Stopped from outside (Ctrl-C, or SIGTERM passed on by the runner): one
    # line, no traceback.
    signal.signal(signal.SIGINT, stopped)
    signal.signal(signal.SIGTERM, stopped)
    try:
        sys.exit(main())
    except Unwritten as e:
        print(f"run_benchmarks: {e}", file=sys.stderr)
        sys.exit(3)
    except KeyboardInterrupt as e:
        name = str(e) or "SIGINT"
        print(f"run_benchmarks: the report was stopped by {name}", file=sys.stderr)
        sys.exit(128 + signal.Signals[name].value)
