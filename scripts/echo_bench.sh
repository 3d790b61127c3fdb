#!/usr/bin/env bash
# The echo-cancellation bench: keltra_fdaf and keltra_elms (NLMS) as echo
# cancellers beside the Speex DSP echo canceller, on synthesised speech in
# synthetic rooms (perf/echo_bench.cpp describes the scene), at 16 and
# 48 kHz and RT60 0.3, 1 and 2 s. Writes to results/echo/: echo.md (the
# table), echo.png (ERLE over time), the per-room summaries and curves.
#
# Usage: scripts/echo_bench.sh [BUILD_DIR]   (default: build-perf)
# Environment (optional):
#   KELTRA_ECHO_RATES    sample rates (default "16000 48000")
#   KELTRA_ECHO_RT60     reverberation times in s (default "0.3 1 2")
#   KELTRA_ECHO_FDAF_STEPS  keltra_fdaf steps besides 0.5 (default "0.05 0.2 0.9")
#   KELTRA_ECHO_NLMS_STEPS  keltra_elms NLMS steps, two threads each (default "0.5 0.1 1")
#   KELTRA_ECHO_JOBS     rooms run at once (default 3)
# The speech is made once with espeak-ng and sox into BUILD_DIR/echo-audio.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-perf}
results="$repo/results/echo"
rates=${KELTRA_ECHO_RATES:-16000 48000}
rooms=${KELTRA_ECHO_RT60:-0.3 1 2}
fdaf_steps=${KELTRA_ECHO_FDAF_STEPS:-0.05 0.2 0.9}
nlms_steps=${KELTRA_ECHO_NLMS_STEPS:-0.5 0.1 1}
jobs=${KELTRA_ECHO_JOBS:-3}
say() { echo "echo_bench: $*" >&2; }
die() { echo "echo_bench: error: $*" >&2; exit 1; }

"$repo/scripts/install_deps.sh" || die "the project's packages are missing"
"$repo/perf/echo/install_bench_deps.sh" || die "the bench's packages are missing"

say "building echo_bench in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELTRA_BUILD_PERF=ON >/dev/null ||
  die "configuring $build failed"
cmake --build "$build" -j "$(nproc)" --target echo_bench >/dev/null || die "building echo_bench failed"

# ---- speech -------------------------------------------------------------------
audio="$build/echo-audio"
"$repo/perf/echo/make_speech.sh" "$audio" 16000 48000 || die "making the speech failed"

# ---- runs ----------------------------------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/echo_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cancellers=(fdaf speex)
for s in $fdaf_steps; do cancellers+=("fdaf:step=$s"); done
for s in $nlms_steps; do cancellers+=("elms:step=$s:threads=2"); done
pids=()
for rate in $rates; do
  for rt60 in $rooms; do
    (
      "$build/perf/echo_bench" --rate "$rate" --rt60 "$rt60" \
        --far "$audio/far_$rate.s16" --talker "$audio/talker_$rate.s16" \
        --out "$scratch/room_${rate}_$rt60" "${cancellers[@]}" 2>"$scratch/room_${rate}_$rt60.log"
    ) &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { cat "$scratch"/*.log >&2; die "echo_bench failed"; }

/usr/bin/python3 "$repo/perf/echo_report.py" "$scratch" "$scratch" || die "the report could not be made"
mkdir -p "$results"
cp "$scratch"/*.tsv "$scratch"/echo.md "$scratch"/echo.png "$results/"
cat "$results/echo.md"
say "results in $results"
