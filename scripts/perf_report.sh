#!/usr/bin/env bash
# Builds and runs the kernel benchmarks (perf/) against the serial and the
# pthread OpenBLAS, then writes to results/perf/:
#
#   kernels.txt    the tables, also printed: ns per sample over the filter
#                  length, the ratios at 100000 taps, the thread sweep
#   kernels.png    ns per sample against filter length (log-log) and the
#                  thread scaling of the library kernels at 100000 taps
#   fdaf.txt       keltra_fdaf on the whole adaptive workload: seconds, speed-up
#                  over keltra_fir + keltra_lms, mean squared error figures
#   fdaf.png       its learning curves beside sample LMS
#   conv.txt       keltra_conv on the FIR workload beside zita-convolver and
#                  keltra_fir, setup times, block and length sweeps
#   conv.png       seconds against block size, ns per sample against length
#   *.json         Google Benchmark's full output, every repetition
#   *.csv, *.log   the medians the tables are made of, and the run context
#   *.dat          the plotted series
#   elms.txt, elms.png
#                  the exact LMS engine against the ring pair (its own block)
#
# Usage: scripts/perf_report.sh
# Environment (optional):
#   KELTRA_PERF_REPETITIONS  repetitions per benchmark, medians reported (5)
#   KELTRA_PERF_RATIO_REPETITIONS
#                            repetitions of the second, narrower pass at
#                            100000 taps that the ratios come from (15)
#   KELTRA_PERF_MIN_TIME     minimum seconds per repetition of the sweep (0.1)
#   KELTRA_PERF_RATIO_MIN_TIME
#                            the same for the pass the ratios come from (0.3):
#                            shorter repetitions let a kernel and its bare call
#                            differ by 10% on noise alone
#
# Build trees: build-perf (serial OpenBLAS) and build-perf-pthread. Results
# are made in a scratch folder and moved into place only when complete, so a
# failed run leaves the previous results/perf as it was.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
results_root="$repo/results"
results="$results_root/perf"
repetitions=${KELTRA_PERF_REPETITIONS:-5}
ratio_repetitions=${KELTRA_PERF_RATIO_REPETITIONS:-15}
min_time=${KELTRA_PERF_MIN_TIME:-0.1}
ratio_min_time=${KELTRA_PERF_RATIO_MIN_TIME:-0.3}
taps=100000

say() { echo "perf_report: $*" >&2; }
die() { echo "perf_report: error: $*" >&2; exit 1; }

[[ "$repetitions" =~ ^[1-9][0-9]*$ ]] || die "KELTRA_PERF_REPETITIONS must be a positive integer (got '$repetitions')"
[[ "$ratio_repetitions" =~ ^[1-9][0-9]*$ ]] || die "KELTRA_PERF_RATIO_REPETITIONS must be a positive integer (got '$ratio_repetitions')"
[[ "$min_time" =~ ^[0-9]*\.?[0-9]+$ ]] || die "KELTRA_PERF_MIN_TIME must be a number of seconds (got '$min_time')"
[[ "$ratio_min_time" =~ ^[0-9]*\.?[0-9]+$ ]] || die "KELTRA_PERF_RATIO_MIN_TIME must be a number of seconds (got '$ratio_min_time')"

# ---- packages ---------------------------------------------------------------
"$repo/scripts/install_deps.sh" || die "the packages the benchmarks need are missing (see above)"
for tool in cmake gnuplot awk sort; do
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' not found although install_deps.sh succeeded"
done

# ---- results folder -----------------------------------------------------------
if [ -e "$results_root" ] && [ ! -d "$results_root" ]; then
  die "$results_root exists and is not a folder"
fi
if [ -e "$results" ] && [ ! -d "$results" ]; then
  die "$results exists and is not a folder"
fi
mkdir -p "$results_root" 2>/dev/null || die "cannot create the results folder $results_root"
scratch=$(mktemp -d "$results_root/.perf.XXXXXX" 2>/dev/null) ||
  die "the results folder $results_root is not writable"
# A file must be writable too: a read-only file system lets mktemp fail above,
# but not every setup does.
: > "$scratch/.probe" 2>/dev/null || die "the results folder $results_root is not writable"
rm -f "$scratch/.probe"
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- build -------------------------------------------------------------------
jobs=$(nproc 2>/dev/null || echo 2)

build() {  # build <folder> <openblas variant> <targets...>
  local dir=$1 variant=$2
  shift 2
  say "building $dir (OpenBLAS $variant)"
  if ! cmake -S "$repo" -B "$repo/$dir" \
      -DCMAKE_BUILD_TYPE=Release \
      -DKELTRA_BUILD_PERF=ON -DKELTRA_BUILD_TESTS=OFF -DKELTRA_BUILD_PROGRAMS=OFF \
      -DKELTRA_OPENBLAS_VARIANT="$variant" >"$scratch/build-$variant.log" 2>&1 ||
     ! cmake --build "$repo/$dir" -j "$jobs" --target "$@" >>"$scratch/build-$variant.log" 2>&1; then
    tail -n 40 "$scratch/build-$variant.log" >&2
    die "building $dir failed (the full log was $scratch/build-$variant.log)"
  fi
}

build build-perf serial filters_bench keltra_bench
build build-perf-pthread pthread keltra_bench

# ---- run -----------------------------------------------------------------------
# Repetitions of different benchmarks are interleaved at random, so that a
# burst of load from elsewhere spreads over all of them instead of spoiling
# one; the tables use the medians. The sweep runs everything; a second pass
# repeats only the pairs compared at $taps taps, more often, because the
# ratios are what the goals are about and the machine may be shared.
run() {  # run <executable> <name> <repetitions> <min time> [benchmark filter]
  local exe=$1 name=$2 reps=$3 secs=$4 filter=${5:-.}
  say "running $name ($reps x ${secs}s per benchmark)"
  if ! "$exe" \
      --benchmark_filter="$filter" \
      --benchmark_repetitions="$reps" \
      --benchmark_min_time="$secs" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_display_aggregates_only=true \
      --benchmark_format=csv \
      --benchmark_out="$scratch/$name.json" --benchmark_out_format=json \
      >"$scratch/$name.csv" 2>"$scratch/$name.log"; then
    cat "$scratch/$name.log" >&2
    die "$name failed"
  fi
}

filters_exe="$repo/build-perf/perf/filters_bench"
serial_exe="$repo/build-perf/perf/keltra_bench"
pthread_exe="$repo/build-perf-pthread/perf/keltra_bench"
program_pairs="^(fir|add_chain|adaptive_iteration)/n:$taps/"
library_pairs="^(keltra_fir|cblas_sdot|keltra_lms|cblas_saxpy|keltra_fir_lms|cblas_sdot_saxpy)/n:$taps/"

run "$filters_exe" filters "$repetitions" "$min_time"
run "$serial_exe" keltra-serial "$repetitions" "$min_time"
run "$pthread_exe" keltra-pthread "$repetitions" "$min_time"
run "$filters_exe" filters-ratios "$ratio_repetitions" "$ratio_min_time" "$program_pairs"
run "$serial_exe" keltra-serial-ratios "$ratio_repetitions" "$ratio_min_time" "$library_pairs"
run "$pthread_exe" keltra-pthread-ratios "$ratio_repetitions" "$ratio_min_time" "$library_pairs"

# ---- medians -------------------------------------------------------------------
# medians.tsv: build, benchmark, n, requested threads (- if none), ns per
# sample, samples/s, bytes/s, OpenBLAS threads in effect (- if none).
medians() {  # medians <csv> <build label> <repetitions>
  # With one repetition there are no aggregates: the single run is the median.
  awk -v build="$2" -v file="$1" -v reps="$3" '
    BEGIN { FS = ","; bad = 0; rows = 0 }
    /^name,/ {
      for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }
      next
    }
    !("name" in col) { next }
    {
      name = $(col["name"]); gsub(/"/, "", name)
      if (reps > 1 && name !~ /_median$/) next
      if (reps == 1 && name ~ /_(mean|median|stddev|cv)$/) next
      if ($(col["error_occurred"]) == "true") {
        print "perf_report: error: " file ": " name " failed" > "/dev/stderr"; bad = 1; next
      }
      sub(/_median$/, "", name)
      parts = split(name, p, "/")
      req = "-"
      for (i = 2; i <= parts; i++) if (p[i] ~ /^blas_threads:/) { req = p[i]; sub(/^blas_threads:/, "", req) }
      u = $(col["time_unit"])
      scale = (u == "ns") ? 1 : (u == "us") ? 1e3 : (u == "ms") ? 1e6 : 1e9
      eff = ("blas_threads" in col) ? $(col["blas_threads"]) + 0 : "-"
      printf "%s\t%s\t%d\t%s\t%.6g\t%.6g\t%.6g\t%s\n", build, p[1], $(col["n"]) + 0, req,
             $(col["real_time"]) * scale, $(col["items_per_second"]), $(col["bytes_per_second"]), eff
      rows++
    }
    END {
      if (!("name" in col)) { print "perf_report: error: " file " has no CSV header" > "/dev/stderr"; exit 1 }
      if (rows == 0) { print "perf_report: error: " file " has no medians" > "/dev/stderr"; exit 1 }
      exit bad
    }' "$1"
}
{
  medians "$scratch/filters.csv" program "$repetitions"
  medians "$scratch/keltra-serial.csv" serial "$repetitions"
  medians "$scratch/keltra-pthread.csv" pthread "$repetitions"
  medians "$scratch/filters-ratios.csv" program@ratios "$ratio_repetitions"
  medians "$scratch/keltra-serial-ratios.csv" serial@ratios "$ratio_repetitions"
  medians "$scratch/keltra-pthread-ratios.csv" pthread@ratios "$ratio_repetitions"
} > "$scratch/medians.tsv" || die "the benchmark output could not be read"

# ---- plot data -----------------------------------------------------------------
# sweep_<benchmark>.dat: n, ns per sample (serial OpenBLAS for the library)
# threads_<build>_<kernel>.dat: requested threads, ns per sample at $taps taps
for b in fir adaptive_iteration add_chain; do
  awk -F'\t' -v b="$b" '$1 == "program" && $2 == b { print $3 "\t" $5 }' "$scratch/medians.tsv" |
    sort -n > "$scratch/sweep_$b.dat"
done
for b in keltra_fir keltra_lms keltra_fir_lms cblas_sdot cblas_saxpy; do
  awk -F'\t' -v b="$b" '$1 == "serial" && $2 == b && $4 == "-" { print $3 "\t" $5 }' "$scratch/medians.tsv" |
    sort -n > "$scratch/sweep_$b.dat"
done
for build in serial pthread; do
  for k in keltra_fir keltra_lms keltra_fir_lms; do
    awk -F'\t' -v b="$build" -v k="${k}_threads" -v n="$taps" \
      '$1 == b && $2 == k && $3 == n { print $4 "\t" $5 }' "$scratch/medians.tsv" |
      sort -n > "$scratch/threads_${build}_$k.dat"
  done
done
for f in "$scratch"/sweep_*.dat "$scratch"/threads_*.dat; do
  [ -s "$f" ] || die "no results for $(basename "$f" .dat)"
done

# ---- text table ----------------------------------------------------------------
# The library kernels and their bare calls, label:benchmark, in table order;
# each table lists them once per OpenBLAS build.
library_rows="keltra_fir:keltra_fir;cblas_sdot:cblas_sdot;keltra_lms:keltra_lms;\
cblas_saxpy:cblas_saxpy;keltra_fir + keltra_lms:keltra_fir_lms;\
cblas_sdot + cblas_saxpy:cblas_sdot_saxpy"
context() {  # context <log> <key>: a value of the run context
  sed -n "s/^$2: //p" "$1" | head -n 1
}
{
  echo "keltra kernel benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -n)"
  echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1), $(nproc) processors"
  echo "medians of $repetitions repetitions of at least ${min_time}s each; one sample = one filter output"
  for build in serial pthread; do
    log="$scratch/keltra-$build.log"
    echo "OpenBLAS $build: $(context "$log" openblas_config); core $(context "$log" openblas_corename);" \
         "$(context "$log" openblas_num_threads) thread(s) unless swept"
  done
  echo

  awk -F'\t' -v library="$library_rows" '
    function row(label, build, bench,   i, v) {
      line = sprintf("%-38s", label)
      for (i = 1; i <= nn; i++) {
        v = ns[build, bench, ns_n[i]]
        line = line sprintf(" %10s", v == "" ? "-" : sprintf(v < 100 ? "%.1f" : "%.0f", v))
      }
      print line
    }
    $4 == "-" { ns[$1, $2, $3] = $5; if (!($3 in seen)) { seen[$3] = 1; ns_n[++nn] = $3 } }
    END {
      # lengths in ascending order (a handful: insertion sort)
      for (i = 2; i <= nn; i++) for (j = i; j > 1 && ns_n[j - 1] + 0 > ns_n[j] + 0; j--) {
        t = ns_n[j]; ns_n[j] = ns_n[j - 1]; ns_n[j - 1] = t
      }
      print "ns per sample against filter length n"
      head = sprintf("%-38s", "n =")
      for (i = 1; i <= nn; i++) head = head sprintf(" %10d", ns_n[i])
      print head
      row("in-program fir", "program", "fir")
      row("in-program adaptive (delay+fir+lms)", "program", "adaptive_iteration")
      row("  fir shift (block move) alone", "program", "fir_shift")
      row("  fir in-order sum alone", "program", "fir_sum")
      row("  lms alone", "program", "lms")
      row("float-add chain of n", "program", "add_chain")
      rows = split(library, lib, ";")
      for (b = 1; b <= 2; b++) {
        build = b == 1 ? "serial" : "pthread"
        for (r = 1; r <= rows; r++) {
          split(lib[r], f, ":")
          row(f[1] " (" build ")", build, f[2])
        }
      }
    }' "$scratch/medians.tsv"
  echo

  awk -F'\t' -v n="$taps" -v reps="$ratio_repetitions" -v library="$library_rows" '
    $1 ~ /@ratios$/ && $3 == n {
      b = $1; sub(/@ratios$/, "", b)
      ns[b, $2] = $5; items[b, $2] = $6; bytes[b, $2] = $7
    }
    function ratio(label, b1, k1, b2, k2, goal,   r) {
      if (ns[b1, k1] == "" || ns[b2, k2] == "") { printf "%-44s %8s\n", label, "-"; return }
      r = ns[b1, k1] / ns[b2, k2]
      printf "%-44s %8.3f   %s\n", label, r, goal == "" ? "" : (r <= goal ? "within " : "OVER ") goal
    }
    function rate(label, b, k) {
      if (ns[b, k] == "") return
      printf "%-38s %10.0f %12.0f %8.1f\n", label, ns[b, k], items[b, k], bytes[b, k] / 1e9
    }
    END {
      print "ratios at n = " n " (medians of " reps " repetitions)"
      ratio("fir / float-add chain", "program", "fir", "program", "add_chain", 1.15)
      ratio("adaptive iteration / float-add chain", "program", "adaptive_iteration", "program", "add_chain", 1.30)
      for (b = 1; b <= 2; b++) {
        build = b == 1 ? "serial" : "pthread"
        ratio("keltra_fir / cblas_sdot (" build ")", build, "keltra_fir", build, "cblas_sdot", 1.05)
        ratio("keltra_lms / cblas_saxpy (" build ")", build, "keltra_lms", build, "cblas_saxpy", 1.05)
        ratio("keltra_fir+lms / sdot+saxpy (" build ")", build, "keltra_fir_lms", build, "cblas_sdot_saxpy", 1.05)
      }
      print ""
      print "throughput at n = " n " (same runs)"
      printf "%-38s %10s %12s %8s\n", "", "ns/sample", "samples/s", "GB/s"
      rate("in-program fir", "program", "fir")
      rate("in-program adaptive iteration", "program", "adaptive_iteration")
      rate("float-add chain", "program", "add_chain")
      rows = split(library, lib, ";")
      for (b = 1; b <= 2; b++) {
        build = b == 1 ? "serial" : "pthread"
        for (r = 1; r <= rows; r++) {
          split(lib[r], f, ":")
          rate(f[1] " (" build ")", build, f[2])
        }
      }
    }' "$scratch/medians.tsv"
  echo

  awk -F'\t' -v n="$taps" '
    $3 == n && $4 != "-" && $2 ~ /_threads$/ {
      k = $2; sub(/_threads$/, "", k)
      ns[$1, k, $4] = $5; eff[$1, k, $4] = $8
      if ($4 + 0 > maxt) maxt = $4 + 0
    }
    END {
      print "thread sweep at n = " n ": ns per sample; in brackets the OpenBLAS threads in effect"
      split("keltra_fir keltra_lms keltra_fir_lms", ks, " ")
      for (b = 1; b <= 2; b++) {
        build = b == 1 ? "serial" : "pthread"
        line = sprintf("%-22s", build " OpenBLAS, threads")
        for (i = 1; i <= 3; i++) line = line sprintf(" %16s", ks[i])
        print line
        for (t = 1; t <= maxt; t++) {
          line = sprintf("%-22d", t)
          for (i = 1; i <= 3; i++) {
            v = ns[build, ks[i], t]
            line = line sprintf(" %16s", v == "" ? "-" : sprintf("%.0f (%d)", v, eff[build, ks[i], t]))
          }
          print line
        }
      }
    }' "$scratch/medians.tsv"
} > "$scratch/kernels.txt" || die "the tables could not be written"

# ---- plot ----------------------------------------------------------------------
if gnuplot -e 'set terminal' 2>&1 | grep -qw pngcairo; then term=pngcairo; else term=png; fi
subtitle="$(context "$scratch/keltra-serial.log" openblas_config | awk '{ print $1, $2 }'), core $(context "$scratch/keltra-serial.log" openblas_corename), $(nproc) processors; medians of $repetitions"
subtitle=$(printf '%s' "$subtitle" | tr -d "'\\\\")
if ! gnuplot -e "datadir='$scratch'; outfile='$scratch/kernels.png'; termname='$term'; taps=$taps; subtitle='$subtitle'" \
    "$repo/scripts/perf_plot.gp" 2>"$scratch/gnuplot.log"; then
  cat "$scratch/gnuplot.log" >&2
  die "gnuplot could not draw the plot"
fi
[ -s "$scratch/kernels.png" ] || die "gnuplot wrote no plot"
[ -s "$scratch/gnuplot.log" ] || rm -f "$scratch/gnuplot.log"

# ==== frequency-domain adaptive filter (keltra_fdaf) ===================== begin
# The whole adaptive workload (300000 samples, 100000 taps) through keltra_fdaf
# at three block sizes and through keltra_fir + keltra_lms in one run
# (fdaf_bench), and how each learns (fdaf_learning: mean squared error over
# the windows the goals name, and learning curves). Writes fdaf.txt (also
# appended to kernels.txt), fdaf.png, fdaf.csv/.json/.log, fdaf_curves.dat.
fdaf_blocks="256 1024 4096"
say "building fdaf_bench and fdaf_learning"
cmake --build "$repo/build-perf" -j "$jobs" --target fdaf_bench fdaf_learning \
    >>"$scratch/build-serial.log" 2>&1 || die "building the keltra_fdaf benchmarks failed (see $scratch/build-serial.log)"
run "$repo/build-perf/perf/fdaf_bench" fdaf "$repetitions" "$ratio_min_time"
say "running fdaf_learning (sample LMS takes a few seconds)"
# shellcheck disable=SC2086  # the block sizes are separate arguments
"$repo/build-perf/perf/fdaf_learning" --curves "$scratch/fdaf_curves.dat" $fdaf_blocks \
    >"$scratch/fdaf_mse.txt" || die "fdaf_learning failed"
{
  echo "keltra_fdaf: the whole adaptive workload, one thread (medians of $repetitions repetitions)"
  awk -v blocks="$fdaf_blocks" '
    BEGIN { FS = "," }
    /^name,/ { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
    !("name" in col) { next }
    {
      name = $(col["name"]); gsub(/"/, "", name); sub(/\/iterations:[0-9]+/, "", name)
      if (name !~ /_median$/ && name ~ /_(mean|median|stddev|cv)$/) next
      if (name ~ /_median$/ || !(name in seconds)) {
        sub(/(\/real_time)?(_median)?$/, "", name)
        u = $(col["time_unit"])
        seconds[name] = $(col["real_time"]) / ((u == "ns") ? 1e9 : (u == "us") ? 1e6 : (u == "ms") ? 1e3 : 1)
      }
    }
    END {
      lms = seconds["sample_lms_workload"]
      if (lms == "") { print "perf_report: error: no sample_lms_workload result" > "/dev/stderr"; exit 1 }
      printf "%-36s %10s %14s   %s\n", "", "seconds", "x faster", "goal at block 1024"
      printf "%-36s %10.3f\n", "keltra_fir + keltra_lms (sample LMS)", lms
      n = split(blocks, b, " ")
      for (i = 1; i <= n; i++) {
        s = seconds["fdaf_workload/block:" b[i]]
        if (s == "") { print "perf_report: error: no fdaf_workload result at block " b[i] > "/dev/stderr"; exit 1 }
        goal = ""
        if (b[i] == 1024) goal = sprintf("<= 0.05 s %s, >= 60x %s", s <= 0.05 ? "met" : "MISSED", lms / s >= 60 ? "met" : "MISSED")
        printf "%-36s %10.4f %14.0f   %s\n", "keltra_fdaf, block " b[i], s, lms / s, goal
      }
    }' "$scratch/fdaf.csv" || die "the keltra_fdaf timings could not be read"
  echo
  cat "$scratch/fdaf_mse.txt"
} >"$scratch/fdaf.txt"
if ! gnuplot -e "curves='$scratch/fdaf_curves.dat'; outfile='$scratch/fdaf.png'; termname='$term'; filters=$(( $(wc -w <<<"$fdaf_blocks") + 1 ))" \
    "$repo/scripts/fdaf_plot.gp" 2>"$scratch/gnuplot-fdaf.log"; then
  cat "$scratch/gnuplot-fdaf.log" >&2
  die "gnuplot could not draw the keltra_fdaf learning curves"
fi
[ -s "$scratch/fdaf.png" ] || die "gnuplot wrote no keltra_fdaf plot"
rm -f "$scratch/gnuplot-fdaf.log"
{ echo; cat "$scratch/fdaf.txt"; } >>"$scratch/kernels.txt"
# ==== frequency-domain adaptive filter (keltra_fdaf) ===================== end
# ==== Python package (perf/python_speed.py) ============================= begin
# The streaming convolver called from Python beside the same engine in C and
# beside SciPy: python/python_speed.txt and .png; the table is also appended
# to kernels.txt.
say "running perf/python_speed.py"
if ! /usr/bin/python3 "$repo/perf/python_speed.py" --library "$repo/build-perf/lib/libkeltra.so.1" \
    --out "$scratch/python" --repetitions "$repetitions" >"$scratch/python_speed.log" 2>&1; then
  cat "$scratch/python_speed.log" >&2
  die "perf/python_speed.py failed"
fi
{ echo; cat "$scratch/python/python_speed.txt"; } >>"$scratch/kernels.txt"
# ==== Python package (perf/python_speed.py) ============================= end

# ---- exact LMS engine (begin) ---------------------------------------------------
# keltra_elms against keltra_fir + keltra_lms on the adaptive workload:
# seconds against the thread count (1 .. the usable cores) and against the
# filter length. Writes elms.txt (also appended to kernels.txt), elms.png and
# elms.json. KELTRA_PERF_ELMS_REPETITIONS sets the repetitions (3); every
# repetition runs each benchmark once, the ring pair alone for several seconds.
elms_repetitions=${KELTRA_PERF_ELMS_REPETITIONS:-3}
[[ "$elms_repetitions" =~ ^[1-9][0-9]*$ ]] ||
  die "KELTRA_PERF_ELMS_REPETITIONS must be a positive integer (got '$elms_repetitions')"
say "building elms_bench"
cmake --build "$repo/build-perf" -j "$jobs" --target elms_bench >>"$scratch/build-serial.log" 2>&1 ||
  die "building elms_bench failed (see $scratch/build-serial.log)"
run "$repo/build-perf/perf/elms_bench" elms "$elms_repetitions" 0.01
/usr/bin/python3 "$repo/scripts/elms_report.py" "$scratch/elms.json" "$scratch" >/dev/null ||
  die "the exact LMS engine's table and plot could not be made"
{ echo; cat "$scratch/elms.txt"; } >> "$scratch/kernels.txt"
# ---- exact LMS engine (end) -----------------------------------------------------

# ==== convolution engine (keltra_conv) ================================== begin
# keltra_conv on the FIR workload beside zita-convolver and keltra_fir, its
# sweeps over block size and filter length (conv.json), and the first setup
# of each engine in fresh processes, where FFTW has planned nothing yet
# (conv_first_setup.tsv). scripts/conv_report.py makes conv.txt (also
# appended to kernels.txt) and conv.png.
say "building conv_bench"
cmake --build "$repo/build-perf" -j "$jobs" --target conv_bench \
    >>"$scratch/build-serial.log" 2>&1 || die "building conv_bench failed (see $scratch/build-serial.log)"
conv_exe="$repo/build-perf/perf/conv_bench"
# JSON only: its benchmarks carry different counters, which the CSV of run()
# cannot hold.
say "running conv ($repetitions x ${min_time}s per benchmark)"
"$conv_exe" \
    --benchmark_repetitions="$repetitions" \
    --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$scratch/conv.json" --benchmark_out_format=json \
    >"$scratch/conv.log" 2>&1 || { cat "$scratch/conv.log" >&2; die "conv_bench failed"; }
say "timing the first setup of keltra_conv and zita-convolver in fresh processes"
for _ in 1 2 3 4 5; do
  for engine in keltra zita; do
    seconds=$("$conv_exe" --first-setup="$engine") || die "conv_bench --first-setup=$engine failed"
    printf '%s\t%s\n' "$engine" "$seconds"
  done
done >"$scratch/conv_first_setup.tsv"
/usr/bin/python3 "$repo/scripts/conv_report.py" "$scratch/conv.json" \
    "$scratch/conv_first_setup.tsv" "$scratch/conv.txt" "$scratch/conv.png" >/dev/null ||
  die "the keltra_conv report could not be made"
{ echo; cat "$scratch/conv.txt"; } >>"$scratch/kernels.txt"
# ==== convolution engine (keltra_conv) ================================== end

# ==== real-time convolution ============================================= begin
# keltra_conv / keltra_convm beside zita-convolver per call, free-running and
# paced at 48 kHz, quiet and under a CPU hog (scripts/rt_bench.sh, its quick
# set; run it alone for the full set of 20 s runs): rt/rt.md, rt/rt_calls.png.
say "running the real-time bench (quick set)"
"$repo/scripts/rt_bench.sh" --quick --build "$repo/build-perf" --out "$scratch/rt" \
    >"$scratch/rt.log" 2>&1 || { cat "$scratch/rt.log" >&2; die "rt_bench failed"; }
{ echo; cat "$scratch/rt/rt.md"; } >>"$scratch/kernels.txt"
# ==== real-time convolution ============================================= end

# ---- into place ----------------------------------------------------------------
old=""
if [ -d "$results" ]; then
  old="$results_root/.perf.old.$$"
  mv "$results" "$old" || die "cannot replace $results"
fi
if ! mv "$scratch" "$results"; then
  [ -n "$old" ] && mv "$old" "$results"
  die "cannot move the results into $results"
fi
trap - EXIT
[ -n "$old" ] && rm -rf "$old"

cat "$results/kernels.txt"
echo
say "results in $results (kernels.txt, kernels.png, *.json)"
