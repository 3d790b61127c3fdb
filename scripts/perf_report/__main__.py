"""The perf report: builds the kernel and engine benchmarks (perf/) against
the serial and the pthread OpenBLAS, runs them and writes to results/perf/:

  report.txt        every section's tables, in the order below (also printed)
  <section>.txt     one section's tables; <section>.png its plot
  *.json, *.log     Google Benchmark's full output (every repetition) and
                    each run's log; build-<variant>.log the builds

Sections (one module each; a new bench is a module with a SECTION and one
line in SECTIONS):
  kernels   in-program filters, ring kernels against bare CBLAS, threads
  fdaf      keltra_fdaf on the adaptive workload: time, speed-up, learning
  python    the convolver from Python beside C and SciPy
  elms      keltra_elms against the ring pair: threads, filter length
  conv      keltra_conv beside zita-convolver and keltra_fir: time, setup,
            block and length sweeps
  echo      keltra_fdaf and keltra_elms as echo cancellers beside Speex DSP
            on synthesised speech in synthetic rooms: ERLE, double talk,
            path change, CPU; then the seeded echo survey's worst cases
  rt        keltra_conv and keltra_convm beside zita-convolver call by call,
            free-running and paced at 48 kHz, quiet and loaded (quick set)

Usage: scripts/perf_report.sh [--quick] [SECTION...]
  SECTION   run only these; the other sections' files in results/perf stay
  --quick   one repetition, short minimum times: checks that everything
            runs, measures nothing worth keeping
Environment (optional):
  KELTRA_PERF_REPETITIONS  repetitions per benchmark, medians reported (5)
  KELTRA_PERF_RATIO_REPETITIONS
                           repetitions of the second, narrower pass at
                           100000 taps that the kernel ratios come from (15)
  KELTRA_PERF_MIN_TIME     minimum seconds per repetition of the sweeps (0.1)
  KELTRA_PERF_RATIO_MIN_TIME
                           the same for the pass the ratios come from (0.3):
                           shorter repetitions let a kernel and its bare call
                           differ by 10% on noise alone
  KELTRA_PERF_ELMS_REPETITIONS
                           repetitions of the exact LMS engine's runs (3)
  KELTRA_PERF_JOBS         parallel build jobs (the number of processors)

Build trees: <repo>/build-perf (serial OpenBLAS) and build-perf-pthread.
Results are made in a scratch folder and moved into place only when
complete, so a failed or interrupted run leaves the previous results/perf as
it was. Exit status: 0 done, 1 failed, 2 usage error, 130/143 when stopped
by SIGINT/SIGTERM.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written beside the sources

import common  # noqa: E402
import conv  # noqa: E402
import echo  # noqa: E402
import elms  # noqa: E402
import fdaf  # noqa: E402
import kernels  # noqa: E402
import python_speed  # noqa: E402
import rt  # noqa: E402
from common import BUILDS, Failed, Run, say  # noqa: E402

SECTIONS = [
    kernels.SECTION,
    fdaf.SECTION,
    python_speed.SECTION,
    elms.SECTION,
    conv.SECTION,
    echo.SECTION,
    rt.SECTION,
]


def usage_error(message):
    print(f"perf_report: {message} (see --help)", file=sys.stderr)
    sys.exit(2)


def setting(name, default, kind):
    text = os.environ.get(name)
    if text is None:
        return default
    try:
        value = kind(text)
    except ValueError:
        value = 0
    if value <= 0:
        what = "a positive integer" if kind is int else "a positive number of seconds"
        usage_error(f"{name} must be {what} (got '{text}')")
    return value


def arguments(argv):
    quick = False
    names = []
    for arg in argv:
        if arg in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        elif arg == "--quick":
            quick = True
        elif arg.startswith("-"):
            usage_error(f"unknown option '{arg}'")
        elif arg not in [s.name for s in SECTIONS]:
            usage_error(f"unknown section '{arg}'; the sections: "
                        + " ".join(s.name for s in SECTIONS))
        elif arg not in names:
            names.append(arg)
    chosen = [s for s in SECTIONS if not names or s.name in names]
    return quick, chosen, bool(names)


def build(run, variant, targets):
    folder = run.repo / BUILDS[variant]
    log = run.out / f"build-{variant}.log"
    say(f"building {folder.name} (OpenBLAS {variant})")
    with open(log, "w") as f:
        for argv in (["cmake", "-S", run.repo, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                      "-DKELTRA_BUILD_PERF=ON", "-DKELTRA_BUILD_TESTS=OFF",
                      "-DKELTRA_BUILD_PROGRAMS=OFF", f"-DKELTRA_OPENBLAS_VARIANT={variant}"],
                     ["cmake", "--build", folder, "-j", str(run.jobs), "--target", *targets]):
            if subprocess.run([str(a) for a in argv], stdout=f, stderr=subprocess.STDOUT).returncode:
                lines = log.read_text(errors="replace").splitlines()[-40:]
                sys.stderr.write("\n".join(lines) + "\n")
                raise Failed(f"building {folder.name} failed (the whole log: {log})")


def scratch_folder(results):
    root = results.parent
    for path in (root, results):
        if path.exists() and not path.is_dir():
            raise Failed(f"{path} exists and is not a folder")
    try:
        root.mkdir(parents=True, exist_ok=True)
        scratch = Path(tempfile.mkdtemp(prefix=".perf.", dir=root))
    except OSError:
        raise Failed(f"the results folder {root} is not writable") from None
    try:
        # A read-only file system may let mkdtemp fail above, but not every setup does.
        (scratch / ".probe").write_text("")
        (scratch / ".probe").unlink()
    except OSError:
        shutil.rmtree(scratch, ignore_errors=True)
        raise Failed(f"the results folder {root} is not writable") from None
    return scratch


def into_place(scratch, results):
    old = None
    if results.is_dir():
        old = results.parent / f".perf.old.{os.getpid()}"
        results.rename(old)
    try:
        scratch.rename(results)
    except OSError:
        if old:
            old.rename(results)
        raise Failed(f"cannot move the results into {results}") from None
    if old:
        shutil.rmtree(old, ignore_errors=True)


def report(argv):
    quick, chosen, subset = arguments(argv)
    repo = Path(__file__).resolve().parent.parent.parent
    results = repo / "results" / "perf"
    run = Run(repo=repo, out=None,
              repetitions=setting("KELTRA_PERF_REPETITIONS", 1 if quick else 5, int),
              ratio_repetitions=setting("KELTRA_PERF_RATIO_REPETITIONS", 2 if quick else 15, int),
              min_time=setting("KELTRA_PERF_MIN_TIME", 0.01 if quick else 0.1, float),
              ratio_min_time=setting("KELTRA_PERF_RATIO_MIN_TIME", 0.02 if quick else 0.3, float),
              elms_repetitions=setting("KELTRA_PERF_ELMS_REPETITIONS", 1 if quick else 3, int),
              jobs=setting("KELTRA_PERF_JOBS", len(os.sched_getaffinity(0)), int))
    scratch = run.out = scratch_folder(results)
    try:
        if subset and results.is_dir():
            # The sections not run keep their files.
            shutil.copytree(results, scratch, dirs_exist_ok=True)
        for variant in BUILDS:
            targets = sorted({t for s in chosen for t in s.targets.get(variant, [])})
            if targets:
                build(run, variant, targets)
        for section in chosen:
            section.make(run)
        texts = [(scratch / s.text_file()).read_text() for s in SECTIONS
                 if (scratch / s.text_file()).is_file()]
        common.write_text(scratch / "report.txt", "\n".join(texts))
        into_place(scratch, results)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    sys.stdout.write((results / "report.txt").read_text())
    print()
    say(f"results in {results} (report.txt, <section>.txt and .png, *.json)")


def stopped(signum, frame):
    # One exception for the first signal; later ones are ignored while it
    # unwinds (and subprocess.run stops the running benchmark).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt(signal.Signals(signum).name)


def main():
    signal.signal(signal.SIGINT, stopped)
    signal.signal(signal.SIGTERM, stopped)
    try:
        report(sys.argv[1:])
    except Failed as e:
        say(f"error: {e}")
        sys.exit(1)
    except OSError as e:
        say(f"error: {e.filename or ''}: {e.strerror or e}")
        sys.exit(1)
    except KeyboardInterrupt as e:
        name = str(e) or "SIGINT"
        say(f"stopped by {name}; results/perf is as it was")
        sys.exit(128 + signal.Signals[name].value)


main()
