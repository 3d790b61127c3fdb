"""Table of the ring kernels' times against two builds of the library.

Reads the Google Benchmark JSON files <label>-<round>.json (label current or
baseline) that scripts/perf_guard.sh writes, and prints per benchmark the
median of every repetition of every round for each library, and their
difference.

Usage: perf_guard_table.py BASELINE_COMMIT FOLDER
"""
import glob
import json
import os
import statistics
import sys


def medians(folder, label):
    times = {}
    libraries = set()
    for path in sorted(glob.glob(os.path.join(folder, f"{label}-*.json"))):
        with open(path) as f:
            data = json.load(f)
        libraries.add(data["context"].get("keltra_library", "?"))
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["name"].replace("/real_time", "")
            times.setdefault(name, []).append(b["real_time"])
    return {name: statistics.median(t) for name, t in times.items()}, sorted(libraries)


def main():
    baseline, folder = sys.argv[1], sys.argv[2]
    current, current_libs = medians(folder, "current")
    before, before_libs = medians(folder, "baseline")
    if current_libs == before_libs:
        sys.exit("perf_guard_table: both runs loaded the same library: %s" % current_libs)
    rounds = len(glob.glob(os.path.join(folder, "current-*.json")))
    print("Ring kernels, ns per call: medians of %d rounds x 3 repetitions" % rounds)
    print("  current:  %s" % ", ".join(current_libs))
    print("  baseline: %s (commit %s)" % (", ".join(before_libs), baseline))
    print()
    print("%-32s %12s %12s %10s %8s" % ("benchmark", "baseline", "current", "diff", "diff %"))
    for name in current:
        if name not in before:
            continue
        a, b = before[name], current[name]
        print("%-32s %12.2f %12.2f %+10.2f %+7.1f%%" % (name, a, b, b - a, 100.0 * (b - a) / a))


if __name__ == "__main__":
    main()
