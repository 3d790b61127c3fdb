#!/usr/bin/env bash
# The echo benches' speech: the far end (perf/echo/far_end.txt, one espeak-ng
# sentence a line with pauses between them) and the near-end talker
# (perf/echo/near_end.txt, another voice), as raw 16-bit mono at each rate:
# DIR/far_RATE.s16 and DIR/talker_RATE.s16, made once.
# Usage: perf/echo/make_speech.sh DIR RATE...
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
audio=$1
shift
mkdir -p "$audio"
if [ ! -s "$audio/far.wav" ] || [ ! -s "$audio/talker.wav" ]; then
  echo "echo speech: synthesising into $audio" >&2
  gaps=(0.4 0.8 0.3 1.2 0.6 1.5 0.5 0.9 0.35 1.0 0.7 1.4 0.45 1.1)
  parts=()
  i=0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    espeak-ng -v en-us -s 165 -w "$audio/far_$i.wav" "$line"
    sox -n -r 22050 -c 1 -b 16 "$audio/gap_$i.wav" trim 0 "${gaps[$((i % ${#gaps[@]}))]}"
    parts+=("$audio/far_$i.wav" "$audio/gap_$i.wav")
    i=$((i + 1))
  done < "$here/far_end.txt"
  sox "${parts[@]}" "$audio/far.wav"
  espeak-ng -v en+f3 -p 70 -s 180 -w "$audio/talker.wav" -f "$here/near_end.txt"
  rm -f "$audio"/far_[0-9]*.wav "$audio"/gap_*.wav
fi
for rate in "$@"; do
  for who in far talker; do
    [ -s "$audio/${who}_$rate.s16" ] ||
      sox "$audio/$who.wav" -r "$rate" -e signed -b 16 -t raw "$audio/${who}_$rate.s16"
  done
done
