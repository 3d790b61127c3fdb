#!/usr/bin/env bash
# The echo canceller's survey: keltra_aec on scenes drawn from seeds (bulk
# delay, clock drift, near-end noise, double talk; perf/aec_bench.cpp
# describes them) beside the Speex DSP echo canceller with its
# preprocessor, and the worst case of each target with its seed
# (perf/aec_report.py). Writes results/aec/: aec.md and the scenes' rows.
#
# Usage: scripts/aec_bench.sh [BUILD_DIR]   (default: build-perf)
# Environment (optional):
#   KELTRA_AEC_SEEDS   seeds per kind of scene (default 8)
#   KELTRA_AEC_RATE    sample rate (default 16000)
#   KELTRA_AEC_JOBS    scenes run at once (default 3)
# The speech is made once with espeak-ng and sox into BUILD_DIR/echo-audio,
# as scripts/echo_bench.sh makes it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-perf}
results="$repo/results/aec"
seeds=${KELTRA_AEC_SEEDS:-8}
rate=${KELTRA_AEC_RATE:-16000}
jobs=${KELTRA_AEC_JOBS:-3}
say() { echo "aec_bench: $*" >&2; }
die() { echo "aec_bench: error: $*" >&2; exit 1; }

"$repo/perf/echo/install_bench_deps.sh" || die "the bench's packages are missing"

say "building aec_bench in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELTRA_BUILD_PERF=ON >/dev/null ||
  die "configuring $build failed"
cmake --build "$build" -j 4 --target aec_bench >/dev/null || die "building aec_bench failed"

audio="$build/echo-audio"
"$repo/perf/echo/make_speech.sh" "$audio" "$rate" || die "making the speech failed"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/aec_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
pids=()
for kind in delay drift wide_drift quiet noisy; do
  for seed in $(seq 1 "$seeds"); do
    "$build/perf/aec_bench" --rate "$rate" --far "$audio/far_$rate.s16" \
      --talker "$audio/talker_$rate.s16" --kind "$kind" --seed "$seed" \
      >"$scratch/${kind}_$seed.tsv" 2>"$scratch/${kind}_$seed.log" &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { cat "$scratch"/*.log >&2; die "aec_bench failed"; }

mkdir -p "$results"
awk 'FNR == 1 && NR != 1 { next } { print }' "$scratch"/*.tsv >"$results/scenes.tsv"
/usr/bin/python3 "$repo/perf/aec_report.py" "$results/scenes.tsv" >"$results/aec.md" ||
  die "the report could not be made"
cat "$results/aec.md"
say "results in $results"
