#!/usr/bin/env bash
# Real-time behaviour of keltra_conv / keltra_convm, in the calling thread alone
# and with worker threads (keltra-workers), beside zita-convolver:
# builds perf/rt_bench, runs its cases one process each, on two cores shared
# by the engine and its threads (and, for the loaded runs, a stress-ng CPU hog
# on the same cores), a null engine (input copied to output: the loop's own
# CPU and the deadlines missed with nothing to do) and a fixed-work engine
# (the same arithmetic every call, as long as keltra's mean call: the
# machine's own spread of call times), and makes the tables and the plot
# (perf/rt_report.py).
#
#   scripts/rt_bench.sh [--quick | --setup ROUNDS] [--out DIR] [--build DIR]
#                       [--taps LIST] [--blocks LIST] [--channels LIST] [--fifo-only]
#
# Full: 20 s paced runs at 48 kHz (SCHED_FIFO quiet and loaded for every
# case, SCHED_OTHER quiet and loaded for one channel) and 10 s free-running
# runs (SCHED_FIFO, quiet), filters of 100000 and 1000000 taps, blocks 16,
# 64 and 256, 1x1, 2x2 and 4x4: about 50 minutes. --quick: 2 s runs, 1x1
# and 4x4, FIFO only: about 7 minutes. --taps, --blocks, --channels (quoted
# lists) narrow the cases, --fifo-only drops the SCHED_OTHER runs. Results
# in DIR (default results/rt, or results/rt-quick): rt.md, rt_calls.png, raw/.
# --setup ROUNDS: the engines' creation only, 100000 and 1000000 taps,
# blocks 16, 64 and 256, keltra and zita alternated, ROUNDS fresh processes
# each (about a second per round), on any core, as a plain process is
# created: DIR (default results/rt-setup)/setup.md.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
setup_rounds=0
out=""
build="$repo/build-perf"
taps_set="100000 1000000"
block_set="16 64 256"
channels_opt=""
fifo_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --setup) setup_rounds="$2"; shift ;;
    --out) out="$2"; shift ;;
    --build) build="$2"; shift ;;
    --taps) taps_set="$2"; shift ;;
    --blocks) block_set="$2"; shift ;;
    --channels) channels_opt="$2"; shift ;;
    --fifo-only) fifo_only=1 ;;
    *) echo "usage: $0 [--quick | --setup ROUNDS] [--out DIR] [--build DIR] [--taps LIST]" \
         "[--blocks LIST] [--channels LIST] [--fifo-only]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$out" ]; then
  if [ "$setup_rounds" -gt 0 ]; then
    out="$repo/results/rt-setup"
  else
    out="$repo/results/rt$([ "$quick" = 1 ] && echo -quick)"
  fi
fi

# The bench's own dependencies: zita-convolver (as for conv_bench) and the hog.
missing=()
command -v stress-ng >/dev/null || missing+=(stress-ng)
[ -f /usr/include/zita-convolver.h ] || missing+=(libzita-convolver-dev)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELTRA_BUILD_PERF=ON >/dev/null
cmake --build "$build" -j 3 --target rt_bench >/dev/null
bench="$build/perf/rt_bench"

cpus=$(nproc)
cores="$((cpus - 2)),$((cpus - 1))"
raw="$out/raw"
rm -rf "$out"
mkdir -p "$raw"

if [ "$setup_rounds" -gt 0 ]; then
  cat /proc/loadavg >"$raw/load.txt"
  for round in $(seq "$setup_rounds"); do
    for taps in 100000 1000000; do
      for block in 16 64 256; do
        for engine in keltra zita; do
          "$bench" --engine="$engine" --taps="$taps" --block="$block" \
            --mode=setup --out="$raw/${engine}_n${taps}_b${block}_r${round}" ||
            echo "rt_bench: $engine setup failed" >&2
        done
      done
    done
  done
  cat /proc/loadavg >>"$raw/load.txt"
  /usr/bin/python3 "$repo/perf/rt_report.py" --setup "$raw" "$out"
  echo "rt_bench: $out/setup.md" >&2
  exit 0
fi

if [ "$quick" = 1 ]; then
  paced_s=2; free_s=2; channel_set="1 4"; policies="fifo"
else
  paced_s=20; free_s=10; channel_set="1 2 4"; policies="fifo other"
fi
[ -n "$channels_opt" ] && channel_set="$channels_opt"
[ "$fifo_only" = 1 ] && policies="fifo"

hog=""
start_hog() {
  stress-ng --cpu 2 --taskset "$cores" --timeout 3600 --quiet &
  hog=$!
  sleep 0.5
}
stop_hog() {
  [ -n "$hog" ] && kill "$hog" 2>/dev/null && wait "$hog" 2>/dev/null || true
  hog=""
}
trap stop_hog EXIT

run() {  # engine taps block channels mode seconds policy load [extra options]
  local name="$1_n$2_b$3_c$4_$5_$7_$8"
  echo "rt_bench: $name" >&2
  taskset -c "$cores" "$bench" --engine="$1" --taps="$2" --block="$3" --channels="$4" \
    --mode="$5" --seconds="$6" --policy="$7" --out="$raw/$name" "${@:9}" ||
    echo "rt_bench: $name failed" >&2
}

for taps in $taps_set; do
  for block in $block_set; do
    for channels in $channel_set; do
      for engine in keltra keltra-workers zita; do
        run "$engine" "$taps" "$block" "$channels" free "$free_s" fifo quiet
        for policy in $policies; do
          [ "$policy" = other ] && [ "$channels" != 1 ] && continue
          run "$engine" "$taps" "$block" "$channels" paced "$paced_s" "$policy" quiet
          start_hog
          run "$engine" "$taps" "$block" "$channels" paced "$paced_s" "$policy" loaded
          stop_hog
        done
      done
      # The loop alone (input copied to output): what pacing costs the process,
      # and the deadlines the machine misses with next to nothing to do.
      run null "$taps" "$block" "$channels" free "$free_s" fifo quiet
      run null "$taps" "$block" "$channels" paced "$paced_s" fifo quiet
      start_hog
      run null "$taps" "$block" "$channels" paced "$paced_s" fifo loaded
      stop_hog
      # The same work in every call, as long as keltra's mean call: the
      # machine's own spread of call times at that length.
      work_us=$(/usr/bin/python3 -c 'import sys, numpy; print(numpy.fromfile(sys.argv[1], "<u4").mean() / 1000)' \
        "$raw/keltra_n${taps}_b${block}_c${channels}_free_fifo_quiet.calls" 2>/dev/null || echo 3)
      run fixed "$taps" "$block" "$channels" free "$free_s" fifo quiet --work-us="$work_us"
    done
  done
done
# The calls that take a swap against the others (keltra, one channel).
for taps in $taps_set; do
  for block in $block_set; do
    taskset -c "$cores" "$bench" --swap-cost --taps="$taps" --block="$block" \
      --seconds="$free_s" --out="$raw/swap" >"$raw/swap_n${taps}_b${block}.json"
  done
done

/usr/bin/python3 "$repo/perf/rt_report.py" "$raw" "$out"
echo "rt_bench: $out/rt.md" >&2
