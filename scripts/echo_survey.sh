#!/usr/bin/env bash
# The echo bench's other scenes: keltra_fdaf at 0.5 and other steps beside
# Speex DSP on scenes the default bench does not cover (bulk delays, a filter
# shorter than the room, far-end levels and kinds, coloured near-end noise,
# other rates and blocks, a clipping loudspeaker, a drifting path, a
# near-end talker while the filter still learns). Writes
# results/echo/survey.md through perf/echo_survey.py.
#
# Usage: scripts/echo_survey.sh [BUILD_DIR]   (default: build-perf)
# Environment (optional):
#   KELTRA_ECHO_RT60     reverberation times in s (default "0.3 1 2")
#   KELTRA_ECHO_SCENES   names of the scenes to run (default: all below)
#   KELTRA_ECHO_JOBS     runs at once (default 3)
# Run scripts/echo_bench.sh first: it builds the bench and makes the speech.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-perf}
rooms=${KELTRA_ECHO_RT60:-0.3 1 2}
jobs=${KELTRA_ECHO_JOBS:-3}
audio="$build/echo-audio"
say() { echo "echo_survey: $*" >&2; }
die() { echo "echo_survey: error: $*" >&2; exit 1; }
if [ ! -x "$build/perf/echo_bench" ] || [ ! -s "$audio/far.wav" ]; then die "run scripts/echo_bench.sh $build first"; fi

# name|rate|options ("quarter": a filter a quarter of the room's length)
scenes=(
  "default|16000|"
  "bulk 20 ms|16000|--bulk-ms 20"
  "bulk 50 ms|16000|--bulk-ms 50"
  "bulk 150 ms|16000|--bulk-ms 150"
  "filter 1/4 of the room|16000|quarter"
  "far end -40 dBFS|16000|--far-dbfs -40"
  "far end -6 dBFS|16000|--far-dbfs -6"
  "echo gain 2|16000|--echo-gain 2"
  "echo gain 2, far -6 dBFS|16000|--echo-gain 2 --far-dbfs -6"
  "white noise -10 dB|16000|--noise-db -10"
  "pink noise -20 dB|16000|--noise-color pink --noise-db -20"
  "brown noise -10 dB|16000|--noise-color brown --noise-db -10"
  "hum -20 dB|16000|--noise-color hum --noise-db -20"
  "music|16000|--far-kind music"
  "white far end|16000|--far-kind white"
  "tone 1 kHz|16000|--far-kind tone"
  "8 kHz|8000|"
  "32 kHz|32000|"
  "44.1 kHz|44100|"
  "block 64|16000|--block 64"
  "block 128|16000|--block 128"
  "block 512|16000|--block 512"
  "block 2048|16000|--block 2048"
  "clipping -12 dBFS|16000|--clip-dbfs -12"
  "clipping -6 dBFS|16000|--clip-dbfs -6"
  "drifting path -20 dB|16000|--vary-db -20"
  "drifting path -10 dB|16000|--vary-db -10"
  "talk from 1 s for 15 s|16000|--talk-start 1 --talk-seconds 15"
  "talk from 1 s for 15 s, 48 kHz|48000|--talk-start 1 --talk-seconds 15"
  "talk from 3 s for 4 s|16000|--talk-start 3 --talk-seconds 4"
)

for rate in 8000 32000 44100; do
  for who in far talker; do
    [ -s "$audio/${who}_$rate.s16" ] || sox "$audio/$who.wav" -r "$rate" -e signed -b 16 -t raw "$audio/${who}_$rate.s16"
  done
done

out="$repo/results/echo/survey"
rm -rf "$out"
mkdir -p "$out"
i=0
for entry in "${scenes[@]}"; do
  IFS='|' read -r name rate opts <<<"$entry"
  if [ -n "${KELTRA_ECHO_SCENES:-}" ] && ! grep -qxF "$name" <<<"$KELTRA_ECHO_SCENES"; then continue; fi
  for rt60 in $rooms; do
    extra=$opts
    [ "$opts" = quarter ] && extra="--filter-s $(/usr/bin/python3 -c "print($rt60 / 4)")"
    i=$((i + 1))
    tag=$(printf 'scene_%03d' "$i")
    echo "$name" >"$out/$tag.name"
    say "$name, RT60 $rt60 s"
    # shellcheck disable=SC2086
    "$build/perf/echo_bench" --rate "$rate" --rt60 "$rt60" --far "$audio/far_$rate.s16" \
      --talker "$audio/talker_$rate.s16" --out "$out/$tag" $extra \
      fdaf fdaf:step=0.05 fdaf:step=0.2 fdaf:step=0.9 speex 2>"$out/$tag.log" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  done
done
wait
/usr/bin/python3 "$repo/perf/echo_survey.py" "$out" >"$repo/results/echo/survey.md" || die "no table"
cat "$repo/results/echo/survey.md"
