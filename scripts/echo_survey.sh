#!/usr/bin/env bash
# The echo survey: scenes drawn from seeds (perf/echo_survey.py draws them:
# room model and RT60, rate, block, far end, talker and its timing, noise,
# path change), each run through keltra_fdaf at step 0.5 at the scene's
# block and at the recommended block, a step sweep on some scenes, and
# Speex DSP at the same frames, with and without the near-end talker
# (perf/echo_bench.cpp makes and measures each scene). Speex's runs are
# cached per scene, frame, bench source and audio, so a second survey
# after a change of the library runs keltra only. Writes
# results/echo/survey.md (the worst case of each target with its seed,
# then every scene) and results/echo/survey.tsv (every run).
#
# Usage: scripts/echo_survey.sh [BUILD_DIR]   (default: build-perf)
#   BUILD_DIR is configured with -DKELTRA_BUILD_PERF=ON if it is not yet,
#   and echo_bench is (re)built there: point it at the build of the library
#   to measure.
# Environment (optional):
#   KELTRA_SURVEY_SEED    the first scene's seed (default 1); scene k has
#                         seed SEED + k, so SEED=17 SCENES=1 is scene 17 alone
#   KELTRA_SURVEY_SCENES  how many scenes (default 40)
#   KELTRA_SURVEY_JOBS    runs at once (default 6)
#   KELTRA_SURVEY_ONLY    seeds to run (space-separated), instead of the range
#   KELTRA_SURVEY_BLOCK_RULE  the recommended block as a Python expression of
#                         n, the taps (default n / 100), rounded to a power of two
#   KELTRA_SURVEY_OUT     the results folder (default results/echo)
#   KELTRA_SURVEY_CACHE   Speex's cached runs (default results/echo/speex-cache)
#   KELTRA_SURVEY_AUDIO   the sources' audio (default BUILD_DIR/echo-audio/survey)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-perf}")
seed=${KELTRA_SURVEY_SEED:-1}
count=${KELTRA_SURVEY_SCENES:-40}
jobs=${KELTRA_SURVEY_JOBS:-6}
results=$(realpath -m "${KELTRA_SURVEY_OUT:-$repo/results/echo}")
cache=$(realpath -m "${KELTRA_SURVEY_CACHE:-$repo/results/echo/speex-cache}")
audio=$(realpath -m "${KELTRA_SURVEY_AUDIO:-$build/echo-audio/survey}")
py=/usr/bin/python3
say() { echo "echo_survey: $*" >&2; }
die() { echo "echo_survey: error: $*" >&2; exit 1; }

"$repo/perf/echo/install_bench_deps.sh" || die "the bench's packages are missing"

if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^KELTRA_BUILD_PERF:BOOL=ON' "$build/CMakeCache.txt"; then
  say "configuring $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELTRA_BUILD_PERF=ON >/dev/null ||
    die "configuring $build failed"
fi
say "building echo_bench in $build"
cmake --build "$build" -j 4 --target echo_bench >/dev/null || die "building echo_bench failed"
bench="$build/perf/echo_bench"

# ---- sources ------------------------------------------------------------------
# Each source of perf/echo/voices.txt as raw 16-bit mono at 16 and 48 kHz.
make_source() {  # name recipe
  local name=$1 recipe=$2 tmp="$audio/tmp_$1" gaps=(0.4 0.8 0.3 1.2 0.6 1.5 0.5 0.9 0.35 1.0 0.7 1.4 0.45 1.1)
  local parts=() i=0 line f
  rm -rf "$tmp" && mkdir -p "$tmp"
  case $recipe in
    espeak:* | festival:*)
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        printf '%s\n' "$line" >"$tmp/line.txt"
        if [ "${recipe%%:*}" = espeak ]; then
          # shellcheck disable=SC2086
          espeak-ng ${recipe#espeak:} -w "$tmp/raw.wav" -f "$tmp/line.txt"
        else
          text2wave -eval "(${recipe#festival:})" "$tmp/line.txt" -o "$tmp/raw.wav" 2>/dev/null
        fi
        sox -R -G -V1 "$tmp/raw.wav" -r 48000 -c 1 -b 16 "$tmp/part_$i.wav"
        sox -R -n -r 48000 -c 1 -b 16 "$tmp/gap_$i.wav" trim 0 "${gaps[$((i % ${#gaps[@]}))]}"
        parts+=("$tmp/part_$i.wav" "$tmp/gap_$i.wav")
        i=$((i + 1))
      done < <(cat "$repo/perf/echo/far_end.txt" "$repo/perf/echo/near_end.txt")
      ;;
    files:*)
      for f in ${recipe#files:}; do
        [ -f "$f" ] || continue
        sox -R -G -V1 "$f" -r 48000 -c 1 -b 16 "$tmp/part_$i.wav"
        parts+=("$tmp/part_$i.wav")
        if [ "$3" = speech ]; then
          sox -R -n -r 48000 -c 1 -b 16 "$tmp/gap_$i.wav" trim 0 "${gaps[$((i % ${#gaps[@]}))]}"
          parts+=("$tmp/gap_$i.wav")
        fi
        i=$((i + 1))
      done
      ;;
    *) echo "unknown recipe $recipe" >&2; return 1 ;;
  esac
  [ ${#parts[@]} -gt 0 ] || { echo "no audio for $name ($recipe)" >&2; return 1; }
  sox -R -V1 "${parts[@]}" "$tmp/all.wav" trim 0 120
  for rate in 16000 48000; do
    sox -R -G -V1 "$tmp/all.wav" -r "$rate" -e signed -b 16 -t raw "$tmp/${name}_$rate.s16"
  done
  mv "$tmp/${name}_16000.s16" "$tmp/${name}_48000.s16" "$audio/"
  rm -rf "$tmp"
}
mkdir -p "$audio"
# Made again whenever the recipes (voices.txt, this script) change.
recipes=$(cat "$repo/perf/echo/voices.txt" "$repo/perf/echo/far_end.txt" "$repo/perf/echo/near_end.txt" \
  "${BASH_SOURCE[0]}" | sha1sum | cut -c1-16)
if [ "$(cat "$audio/recipes" 2>/dev/null)" != "$recipes" ]; then
  rm -f "$audio"/*.s16
  echo "$recipes" >"$audio/recipes"
fi
pids=()
while IFS='|' read -r name kind recipe; do
  case $name in '#'* | '') continue ;; esac
  [ -s "$audio/${name}_16000.s16" ] && [ -s "$audio/${name}_48000.s16" ] && continue
  say "making the source $name ($recipe)"
  make_source "$name" "$recipe" "$kind" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done <"$repo/perf/echo/voices.txt"
for p in "${pids[@]}"; do wait "$p" || die "a source could not be made (see above)"; done

# ---- runs ---------------------------------------------------------------------
# The bench's version: its source and the audio. Speex's
# cached runs are keyed by it and by the scene's full command line.
version=$(cat "$repo"/perf/echo_bench.cpp "$repo"/perf/echo_room.* "$audio"/*.s16 | sha1sum | cut -c1-16)
out="$results/survey"
rm -rf "$out"
mkdir -p "$out" "$cache"
if [ -n "${KELTRA_SURVEY_ONLY:-}" ]; then seeds=$KELTRA_SURVEY_ONLY; else seeds=$(seq "$seed" $((seed + count - 1))); fi
# shellcheck disable=SC2086
"$py" "$repo/perf/echo_survey.py" plan --bench "$bench" --audio "$audio" --voices "$repo/perf/echo/voices.txt" \
  --out "$out" --cache "$cache" --version "$version" --block-rule "${KELTRA_SURVEY_BLOCK_RULE:-n / 100}" \
  $seeds >"$out/jobs.txt" || die "the scenes could not be drawn"
say "$(wc -l <"$out/jobs.txt") runs of $(echo $seeds | wc -w) scenes, $jobs at once (Speex cache: $cache)"
start=$(date +%s)
failed=0
xargs -d '\n' -P "$jobs" -n 1 bash <"$out/jobs.txt" || failed=1
say "runs done in $(($(date +%s) - start)) s"
[ "$failed" -eq 0 ] || { tail -n 5 "$out"/*.log >&2; die "a run failed (logs in $out)"; }
"$py" "$repo/perf/echo_survey.py" report "$out" "$results/survey.md" "$results/survey.tsv" || die "no report"
cat "$results/survey.md"
say "results in $results/survey.md and survey.tsv"
