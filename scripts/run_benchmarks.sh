#!/usr/bin/env bash
# Installs what is missing, builds keltra and its benchmark programs, runs
# them one after another and publishes the run's table, logs, adaptive dumps
# and learning plot as one folder under results/. The programs are listed in
# scripts/benchmark_programs.txt; scripts/benchmark_report.py makes the table
# and the plot. Run with --help for the options.
set -euo pipefail
export LC_ALL=C

me=run_benchmarks
# The real location, also when started through a symbolic link.
repo=$(cd "$(dirname "$(readlink -f -- "${BASH_SOURCE[0]}")")/.." && pwd -P)
program_list=$repo/scripts/benchmark_programs.txt
python=/usr/bin/python3

usage() {
  cat <<EOF
Usage: scripts/run_benchmarks.sh [options]

Without options: installs missing Debian packages (scripts/install_deps.sh,
needs root), builds keltra in Release mode in <repo>/build, runs the programs
of scripts/benchmark_programs.txt at full size one after another (each shows
its own progress), and publishes the run as <repo>/results/<UTC time>-<commit>/:
  summary.txt                 the table printed at the end (also timings.tsv)
  <program>.log               what each program printed on standard error
  adaptive_filter*.tsv        the dumps of the adaptive programs (d, y)
  adaptive_mse.tsv            block-wise mean squared error of d - y
  adaptive.png                d and y at the start and end, and the MSE
<repo>/results/latest points at the newest complete run.

Time: on the development machine (AMD EPYC) the programs compute for about
50 s (fir_filter 19 s, adaptive_filter 22 to 27 s, the library programs
0.2 to 4 s each); with the dumps and the report a run took about a minute
there with the build up to date, and up to two minutes when the machine was
busy. The first build adds one to three minutes, installing packages more.

A run is written into a hidden folder results/.partial-<UTC time>-<commit>
and renamed into place only when every program ran and every file was
written, so earlier runs are never touched. After a failure or a Ctrl-C the
partial output stays in that hidden folder, and the script says so.

Options:
  --results DIR       put the run folders in DIR (default: <repo>/results)
  --build-dir DIR     build in DIR (default: <repo>/build)
  --no-build          do not configure or build; use the programs as they are
  --programs-dir DIR  run the programs found in DIR (default: <build-dir>/bin)
  --suffix SUFFIX     program file names end in SUFFIX, e.g. _fixture for the
                      small test builds (default: none)
  --skip-install      do not call scripts/install_deps.sh
  -h, --help          show this help

Environment:
  KELTRA_OPENBLAS_VARIANT   Debian OpenBLAS build to pin the library to when
                            building: serial (default), pthread or openmp

A run that builds holds a lock on the build folder (<build-dir>/.run_benchmarks.lock)
until it ends: a second run on the same build folder says that another run is
using it and waits, instead of building into it at the same time.

The first output that cannot be written (a full disk, say) stops the run: the
programs after it are not started, the table is printed all the same, and the
last line names the file and the reason.

Signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP are passed on to the command
running at the time (a program, the build, the report); the runner waits for
it to end, keeps the partial output as after a failure and exits with
128 + the signal's number.

Exit status: 0 when every program ran and every output was written, 1 when a
program failed or an output could not be written (the table says which),
2 for a usage error, 130, 143 or 129 when stopped by SIGINT, SIGTERM or SIGHUP.
EOF
}

note() { printf '%s: %s\n' "$me" "$*" >&2; }

# ---------------------------------------------------------------- signals

# The first signal that stopped the run (INT, TERM or HUP), and the command
# running in the background at the time, which the signal is passed on to.
caught=
child=
signal_status() {
  case $caught in
    INT) echo 130 ;;
    TERM) echo 143 ;;
    HUP) echo 129 ;;
  esac
}
# A process and everything it started, parents first.
process_tree() {
  local c
  printf '%s\n' "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do process_tree "$c"; done
}
signals=0 last_signal=
on_signal() {
  [ -n "$caught" ] || caught=$1
  signals=$((signals + 1)) last_signal=$1
  local pid
  if [ -n "$child" ]; then
    for pid in $(process_tree "$child"); do kill -s "$1" "$pid" 2>/dev/null || :; done
  fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

# wait_for PID: its exit status; a signal the runner catches meanwhile only
# wakes the wait, which goes on until PID has ended.
wait_for() {
  local rc
  while :; do
    if wait "$1"; then rc=0; else rc=$?; fi
    kill -0 "$1" 2>/dev/null || break
  done
  return "$rc"
}
# run_child COMMAND...: runs COMMAND as the runner's one child, with the
# runner's standard input and SIGINT and SIGQUIT at their defaults (a command
# started in the background would get neither), so that a signal passed on
# stops it; its exit status.
run_child() {
  local seen=$signals
  ( trap - INT QUIT; exec "$@" ) <&0 &
  child=$!
  # A signal caught between the fork and the line above found no child to
  # pass itself on to: pass it on now.
  [ "$signals" = "$seen" ] || on_signal "$last_signal"
  local rc=0
  wait_for "$child" || rc=$?
  child=
  return "$rc"
}

# After a signal, whatever failed failed because of it.
die() {
  if [ -n "$caught" ]; then note "stopped by SIG$caught"; exit "$(signal_status)"; fi
  note "$*"
  exit 1
}
usage_error() { note "$* (see --help)"; exit 2; }

abspath() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

# ---------------------------------------------------------------- options

results=$repo/results
build_dir=$repo/build
programs_dir=
suffix=
do_build=1
do_install=1

while [ $# -gt 0 ]; do
  opt=$1
  case $opt in
    --*=*) set -- "${opt%%=*}" "${opt#*=}" "${@:2}"; opt=$1 ;;
  esac
  case $opt in
    --results | --build-dir | --programs-dir | --suffix)
      [ $# -ge 2 ] || usage_error "option $opt needs a value"
      value=$2
      shift 2
      case $opt in
        --results | --build-dir | --programs-dir)
          [ -n "$value" ] || usage_error "option $opt needs a folder, not an empty value" ;;
      esac
      case $opt in
        --results) results=$(abspath "$value") ;;
        --build-dir) build_dir=$(abspath "$value") ;;
        --programs-dir) programs_dir=$(abspath "$value") ;;
        --suffix) suffix=$value ;;
      esac
      ;;
    --no-build) do_build=0; shift ;;
    --skip-install) do_install=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument '$opt'" ;;
  esac
done

variant=${KELTRA_OPENBLAS_VARIANT:-serial}
case $variant in
  serial | pthread | openmp) ;;
  *) usage_error "KELTRA_OPENBLAS_VARIANT is '$variant'; it must be serial, pthread or openmp" ;;
esac

# The programs, in run order, and the workload of each.
programs=()
declare -A workload
while read -r name kind _; do
  programs+=("$name")
  workload[$name]=$kind
done < <(sed 's/#.*//' "$program_list" | awk 'NF')
[ ${#programs[@]} -gt 0 ] || die "no programs listed in $program_list"

# ------------------------------------------------------ run folder, cleanup

work=
partial=
cleanup() { [ -z "$work" ] || rm -rf -- "$work"; }
trap cleanup EXIT

if ! mkdir -p -- "$results" 2>/dev/null || [ ! -d "$results" ]; then
  die "cannot create the results folder '$results'; choose another with --results DIR"
fi
# A source that is not a git checkout, or has local changes, says so in the
# run's name.
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
source_note=$commit
if [ "$commit" != unknown ] &&
   [ -n "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit+=-modified
  source_note+=" (modified)"
fi
run_name=$(date -u +%Y%m%dT%H%M%SZ)-$commit
if ! partial=$(mktemp -d "$results/.partial-$run_name.XXXXXX" 2>/dev/null) ||
   ! : >"$partial/.probe" 2>/dev/null; then
  [ -z "$partial" ] || rm -rf -- "$partial"
  die "the results folder '$results' is not writable; choose another with --results DIR"
fi
rm -f -- "$partial/.probe"
chmod "$(printf %o $((0777 & ~0$(umask))))" -- "$partial"

# Says where the output of a run that did not complete is, and ends.
stop_if_caught() { [ -z "$caught" ] || give_up "$(signal_status)" "stopped by SIG$caught"; }
give_up() {
  local status=$1
  shift
  note "$*"
  note "this run was not published; its partial output is in $partial"
  [ ! -e "$results/latest" ] || note "the newest complete run is still $(readlink -f -- "$results/latest")"
  exit "$status"
}

# ----------------------------------------------------- dependencies, tools

if [ "$do_install" = 1 ]; then
  [ -x "$repo/scripts/install_deps.sh" ] || give_up 1 "$repo/scripts/install_deps.sh is missing"
  if ! KELTRA_OPENBLAS_VARIANT=$variant run_child "$repo/scripts/install_deps.sh"; then
    stop_if_caught
    give_up 1 "the dependencies could not be installed (see the message above); install them, then run again (--skip-install skips this step)"
  fi
fi

need=(date tee mktemp mkfifo stat truncate "$python")
[ "$do_build" = 0 ] || need+=(cmake flock)
missing=()
for tool in "${need[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ! "$python" -c 'import numpy, matplotlib' 2>/dev/null; then
  missing+=("python3-numpy/python3-matplotlib")
fi
if [ ${#missing[@]} -gt 0 ]; then
  give_up 1 "missing tools: ${missing[*]}; scripts/install_deps.sh installs them on Debian"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/keltra-runner.XXXXXX") ||
  give_up 1 "cannot create a scratch folder in ${TMPDIR:-/tmp} (is the disk full?)"

# ------------------------------------------------------------------ build

if [ "$do_build" = 1 ]; then
  # One run at a time per build folder: two configures or builds in one
  # folder at once break each other in ways that look like missing packages.
  # The lock is held until this run ends, so that the programs are not
  # rebuilt under it and the two runs' timings do not disturb each other.
  lock=$build_dir/.run_benchmarks.lock
  if ! mkdir -p -- "$build_dir" 2>/dev/null || ! { exec {lock_fd}>>"$lock"; } 2>/dev/null; then
    give_up 1 "cannot create the build folder '$build_dir' or its lock file; choose another with --build-dir DIR"
  fi
  if ! flock -n "$lock_fd"; then
    note "another run of $me is building or running the programs in $build_dir; waiting for it to finish"
    run_child flock "$lock_fd" || { stop_if_caught; give_up 1 "could not lock $lock"; }
  fi
  config=(-DCMAKE_BUILD_TYPE=Release "-DKELTRA_OPENBLAS_VARIANT=$variant")
  # A fresh build needs only the programs; an existing build keeps its own
  # choice about the tests.
  [ -f "$build_dir/CMakeCache.txt" ] || config+=(-DKELTRA_BUILD_TESTS=OFF)
  targets=()
  for p in "${programs[@]}"; do targets+=("$p$suffix"); done
  note "configuring and building in $build_dir"
  if ! run_child cmake -S "$repo" -B "$build_dir" "${config[@]}" >&2 ||
     ! run_child cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" >&2; then
    stop_if_caught
    give_up 1 "the build failed (see above)"
  fi
  stop_if_caught
fi

# The build tree has the installed layout: programs in bin/, library in lib/.
[ -n "$programs_dir" ] || programs_dir=$build_dir/bin

# ------------------------------------------------------------------- runs

# One line per program for the report: name, exit status (or missing,
# not-run, skipped, interrupted), status of the log's tee, start and end
# time. Kept in memory: it must not depend on a disk that may be full.
runs=
record() {
  local IFS=$'\t'
  runs+="$*"$'\n'
}

# The first output that could not be written, and why; it stops the run.
unwritten=
unwritten_reason=
# why ERROR_FILE: the reason at the end of an error message "...: reason".
why() {
  local text
  text=$(tail -n 1 -- "$1" 2>/dev/null) || text=
  printf '%s\n' "${text##*: }"
}

run_program() {
  local name=$1$suffix exe=$programs_dir/$1$suffix out=/dev/null t0 t1 rc tee_rc=0
  local log=$partial/$1$suffix.log fifo=$work/stderr.fifo
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    note "$exe is missing or not executable"
    record "$name" missing
    return
  fi
  [ "${workload[$1]}" != adaptive ] || out=$partial/$name.tsv
  note "running $name"
  rm -f -- "$fifo"
  if ! mkfifo -- "$fifo" 2>"$work/fifo.err"; then
    unwritten=$fifo
    unwritten_reason=$(why "$work/fifo.err")
    record "$name" skipped
    return
  fi
  # Standard error shows live and goes to the log; tee's own complaint (a
  # full disk) is kept for the message at the end.
  tee -i -- "$log" <"$fifo" >&2 2>"$work/tee.err" &
  local tee_pid=$!
  t0=$(date +%s.%N)
  # The key is a newline.
  rc=0
  run_child "$exe" 2>"$fifo" >"$out" <<<'' || rc=$?
  t1=$(date +%s.%N)
  wait_for "$tee_pid" || tee_rc=$?
  printf '\n' >&2
  if [ -n "$caught" ]; then
    rc=interrupted
  elif [ "$rc" = 130 ]; then
    # Ctrl-C on the terminal reached the program before the runner.
    caught=INT
    rc=interrupted
  fi
  if [ "$tee_rc" != 0 ]; then
    unwritten=$log
    unwritten_reason=$(why "$work/tee.err")
  elif [ "$rc" != 0 ] && [ "$rc" != interrupted ] && [ "$out" != /dev/null ]; then
    # A failed adaptive program may have failed to write its dump: if one
    # more byte cannot go where its output went, that is why.
    local size
    size=$(stat -c %s -- "$out" 2>/dev/null) || size=0
    if ! { printf '\n' >>"$out"; } 2>"$work/probe.err"; then
      unwritten=$out
      unwritten_reason=$(why "$work/probe.err")
    else
      truncate -s "$size" -- "$out" 2>/dev/null || :
    fi
  fi
  record "$name" "$rc" "$tee_rc" "$t0" "$t1"
}

for p in "${programs[@]}"; do
  if [ -n "$caught" ]; then
    record "$p$suffix" not-run
  elif [ -n "$unwritten" ]; then
    record "$p$suffix" skipped
  else
    run_program "$p"
  fi
done

# ----------------------------------------------------------------- report

# The report prints the table, then writes its files; it stops at the first
# file it cannot write and says which.
report_rc=0
run_child "$python" "$repo/scripts/benchmark_report.py" \
  --programs-file "$program_list" --runs - --run-dir "$partial" \
  --programs-dir "$programs_dir" --suffix "$suffix" --source "$source_note" \
  <<<"$runs" || report_rc=$?

stop_if_caught
if [ -n "$unwritten" ]; then
  give_up 1 "could not write $unwritten: ${unwritten_reason:-reason unknown}; the programs after it were not run"
fi
case $report_rc in
  0) ;;
  3) give_up 1 "the report could not be written (see the message above)" ;;
  *) give_up 1 "not every program ran successfully, or an output could not be written (see the table)" ;;
esac

# Publish: one rename makes the complete run appear; then latest moves to it,
# also by a rename, so it never dangles or points at a partial run.
final=$results/$run_name
i=1
while [ -e "$final" ]; do
  i=$((i + 1))
  final=$results/$run_name-$i
done
mv -T -- "$partial" "$final" || give_up 1 "could not rename $partial to $final"
partial=$final
ln -sfn -- "$(basename "$final")" "$results/.latest.$$"
mv -T -- "$results/.latest.$$" "$results/latest" || die "could not point $results/latest at $final"

printf '\nresults in %s (also %s)\n' "$final" "$results/latest"
exit 0
