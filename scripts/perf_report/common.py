"""What the sections of the perf report share: the run's settings, building
and running the benchmarks, reading Google Benchmark's JSON, plotting."""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

# The build trees and the OpenBLAS variant each is pinned to.
BUILDS = {"serial": "build-perf", "pthread": "build-perf-pthread"}
UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Failed(Exception):
    """A step of the report failed; the message says which and why."""


def say(message):
    print(f"perf_report: {message}", file=sys.stderr, flush=True)


@dataclass
class Section:
    """One bench of the report.

    name     what the command line calls it, and the stem of its files
    make     make(run) runs the bench, writes its files into run.out and
             returns its tables as text (also written to <text>)
    targets  the CMake targets it needs, per build tree (BUILDS)
    text     its text file under the results folder (default <name>.txt)
    """
    name: str
    make: object
    targets: dict = field(default_factory=dict)
    text: str = ""

    def text_file(self):
        return self.text or f"{self.name}.txt"


@dataclass
class Run:
    """The settings of one report and where it writes."""
    repo: Path
    out: Path                    # the scratch folder that becomes results/perf
    repetitions: int = 5
    ratio_repetitions: int = 15
    min_time: float = 0.1
    ratio_min_time: float = 0.3
    elms_repetitions: int = 3
    jobs: int = 1

    def exe(self, build, target):
        """The path of a benchmark built in the tree of one OpenBLAS variant."""
        return self.repo / BUILDS[build] / "perf" / target

    def library(self, build="serial"):
        return self.repo / BUILDS[build] / "lib" / "libkeltra.so.1"

    def command(self, name, argv, capture=False):
        """Runs argv with its output in <name>.log (or returned, if capture)."""
        log = self.out / f"{name}.log"
        with open(log, "w") as f:
            done = subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE if capture else f,
                                  stderr=f, text=True)
        if done.returncode != 0:
            sys.stderr.write(log.read_text(errors="replace")[-4000:])
            raise Failed(f"{name} failed (exit status {done.returncode}; log {log})")
        return done.stdout if capture else None

    def script(self, name, argv, folder, table, plot):
        """Runs a bench script that writes a table and a plot into folder;
        copies the plot into the report and returns the table."""
        self.command(name, argv)
        table, plot = Path(folder) / table, Path(folder) / plot
        if not table.is_file() or not plot.is_file():
            raise Failed(f"{name}: {argv[0]} left no {table.name} or {plot.name} in {folder}")
        shutil.copyfile(plot, self.out / plot.name)
        return table.read_text()

    def bench(self, name, exe, repetitions, min_time, filter_regex=".", extra=()):
        """Runs a Google Benchmark program into <name>.json and <name>.log and
        returns its results. Repetitions of different benchmarks are
        interleaved at random, so that a burst of load from elsewhere
        spreads over all of them instead of spoiling one."""
        say(f"running {name} ({repetitions} x {min_time}s per benchmark)")
        self.command(name, [exe, f"--benchmark_filter={filter_regex}",
                            f"--benchmark_repetitions={repetitions}",
                            f"--benchmark_min_time={min_time}",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_display_aggregates_only=true",
                            f"--benchmark_out={self.out / (name + '.json')}",
                            "--benchmark_out_format=json", *extra])
        return Results(self.out / f"{name}.json")


class Results:
    """One Google Benchmark JSON file: per run name the median over the
    repetitions of every number (times in seconds as real_s and cpu_s)."""

    def __init__(self, path):
        try:
            doc = json.loads(Path(path).read_text())
        except (OSError, ValueError) as e:
            raise Failed(f"{path} cannot be read: {e}") from None
        self.context = doc.get("context", {})
        runs = {}
        for row in doc.get("benchmarks", []):
            if row.get("error_occurred"):
                raise Failed(f"{path}: {row['name']} failed: {row.get('error_message', '')}")
            if row.get("run_type") == "aggregate":
                continue
            scale = UNIT_SECONDS[row["time_unit"]]
            entry = {k: v for k, v in row.items()
                     if isinstance(v, (int, float)) and not isinstance(v, bool)}
            entry["real_s"] = row["real_time"] * scale
            entry["cpu_s"] = row["cpu_time"] * scale
            runs.setdefault(row["run_name"], []).append(entry)
        if not runs:
            raise Failed(f"{path} holds no results")
        self.runs = {name: {k: statistics.median(r[k] for r in rows if k in r) for k in rows[0]}
                     for name, rows in runs.items()}

    def need(self, name):
        if name not in self.runs:
            raise Failed(f"no result for {name}")
        return self.runs[name]

    def short(self):
        """The same results by name without /iterations:N and /real_time."""
        return {re.sub(r"/iterations:\d+|/real_time$", "", name): run
                for name, run in self.runs.items()}

    def rows(self):
        """(benchmark, {argument: value}, run) for every run name."""
        for name, run in self.runs.items():
            parts = name.split("/")
            args = dict(p.split(":", 1) for p in parts[1:] if ":" in p)
            yield parts[0], args, run


def write_text(path, text):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(text)


def pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def header(title, run):
    """The first lines of a section's text: what, when, where."""
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f
                        if line.lower().startswith("model name")), cpu)
    except OSError:
        pass
    return [f"{title}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.uname().nodename}",
            f"cpu: {cpu}, {len(os.sched_getaffinity(0))} processors"]
