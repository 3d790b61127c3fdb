#!/usr/bin/env bash
# Measures what the ring kernels' argument checks cost: builds the library of
# this tree and that of an earlier commit, runs one benchmark binary
# (perf/ring_kernels_bench, at 16 and 100000 taps) against each in turn, and
# writes the medians and their difference to results/perf/guard.txt.
#
# Usage: scripts/perf_guard.sh BASELINE_COMMIT
# Environment (optional):
#   KELTRA_PERF_CPUS         CPU list to pin the runs to (taskset -c), e.g. 7
#   KELTRA_PERF_ROUNDS       rounds, each running both libraries in turn (6)
#   KELTRA_PERF_MIN_TIME     minimum seconds per repetition (0.2)
#
# Build trees: build-perf-guard (this tree) and build-perf-baseline (the
# baseline commit's sources and library).
set -euo pipefail

repo=$(cd "$(dirname "$(readlink -f -- "${BASH_SOURCE[0]}")")/.." && pwd)
say() { echo "perf_guard: $*" >&2; }
die() { echo "perf_guard: error: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: scripts/perf_guard.sh BASELINE_COMMIT"
baseline=$(git -C "$repo" rev-parse --verify --short "$1^{commit}" 2>/dev/null) ||
  die "'$1' is not a commit of $repo"
rounds=${KELTRA_PERF_ROUNDS:-6}
min_time=${KELTRA_PERF_MIN_TIME:-0.2}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "KELTRA_PERF_ROUNDS must be a positive integer"
pin=()
[ -z "${KELTRA_PERF_CPUS:-}" ] || pin=(taskset -c "$KELTRA_PERF_CPUS")
jobs=$(nproc 2>/dev/null || echo 2)

current_build=$repo/build-perf-guard
baseline_root=$repo/build-perf-baseline
results=$repo/results/perf
mkdir -p "$results"
scratch=$(mktemp -d "$results/.guard.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

say "building this tree in $current_build"
cmake -S "$repo" -B "$current_build" -DCMAKE_BUILD_TYPE=Release -DKELTRA_BUILD_PERF=ON \
  -DKELTRA_BUILD_TESTS=OFF -DKELTRA_BUILD_PROGRAMS=OFF >"$scratch/build.log" 2>&1 &&
  cmake --build "$current_build" -j "$jobs" --target ring_kernels_bench >>"$scratch/build.log" 2>&1 ||
  { tail -n 30 "$scratch/build.log" >&2; die "building this tree failed"; }

say "building the library of $baseline in $baseline_root"
rm -rf "$baseline_root"
mkdir -p "$baseline_root/src"
git -C "$repo" archive "$baseline" | tar -x -C "$baseline_root/src"
cmake -S "$baseline_root/src" -B "$baseline_root/build" -DCMAKE_BUILD_TYPE=Release \
  -DKELTRA_BUILD_TESTS=OFF -DKELTRA_BUILD_PROGRAMS=OFF >"$scratch/baseline.log" 2>&1 &&
  cmake --build "$baseline_root/build" -j "$jobs" --target keltra >>"$scratch/baseline.log" 2>&1 ||
  { tail -n 30 "$scratch/baseline.log" >&2; die "building $baseline failed"; }

bench=$current_build/perf/ring_kernels_bench
# lib/ or, on Debian, lib/<multiarch>/, as the baseline's build put it.
baseline_lib=$(dirname "$(find "$baseline_root/build/lib" -name libkeltra.so.1 -print -quit)")
[ -e "$baseline_lib/libkeltra.so.1" ] || die "no libkeltra.so.1 in $baseline_lib"

# The two libraries take turns, starting with a different one each round, so
# that a slow spell of a shared machine falls on both.
run() {  # run <label> <round>
  local label=$1 round=$2 env=()
  [ "$label" = current ] || env=(env "LD_LIBRARY_PATH=$baseline_lib")
  "${env[@]}" "${pin[@]}" "$bench" --benchmark_repetitions=3 --benchmark_min_time="$min_time" \
    --benchmark_format=json >"$scratch/$label-$round.json" 2>"$scratch/$label-$round.log" ||
    { cat "$scratch/$label-$round.log" >&2; die "the benchmark failed against the $label library"; }
}
for round in $(seq 1 "$rounds"); do
  say "round $round of $rounds"
  if [ $((round % 2)) = 1 ]; then run current "$round"; run baseline "$round"
  else run baseline "$round"; run current "$round"; fi
done

/usr/bin/python3 "$repo/scripts/perf_guard_table.py" "$baseline" "$scratch" >"$scratch/guard.txt"
mv -f "$scratch/guard.txt" "$results/guard.txt"
cat "$results/guard.txt"
say "written to $results/guard.txt"
