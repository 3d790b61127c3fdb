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

Exit status: 0 when every program ran and every output was written, 1 when a
program failed or an output could not be written (the table says which),
2 for a usage error, 130 when interrupted (Ctrl-C).
EOF
}

interrupted=0
note() { printf '%s: %s\n' "$me" "$*" >&2; }
# After a Ctrl-C, whatever failed failed because of it.
die() {
  if [ "$interrupted" = 1 ]; then note "interrupted"; exit 130; fi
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
trap 'interrupted=1' INT TERM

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
  if ! KELTRA_OPENBLAS_VARIANT=$variant "$repo/scripts/install_deps.sh"; then
    [ "$interrupted" = 0 ] || give_up 130 "interrupted"
    give_up 1 "the dependencies could not be installed (see the message above); install them, then run again (--skip-install skips this step)"
  fi
fi

need=(date tee mktemp "$python")
[ "$do_build" = 0 ] || need+=(cmake)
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
work=$(mktemp -d "${TMPDIR:-/tmp}/keltra-runner.XXXXXX")

# ------------------------------------------------------------------ build

if [ "$do_build" = 1 ]; then
  config=(-DCMAKE_BUILD_TYPE=Release "-DKELTRA_OPENBLAS_VARIANT=$variant")
  # A fresh build needs only the programs; an existing build keeps its own
  # choice about the tests.
  [ -f "$build_dir/CMakeCache.txt" ] || config+=(-DKELTRA_BUILD_TESTS=OFF)
  targets=()
  for p in "${programs[@]}"; do targets+=("$p$suffix"); done
  note "configuring and building in $build_dir"
  if ! cmake -S "$repo" -B "$build_dir" "${config[@]}" >&2 ||
     ! cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" >&2; then
    [ "$interrupted" = 0 ] || give_up 130 "interrupted"
    give_up 1 "the build failed (see above)"
  fi
  [ "$interrupted" = 0 ] || give_up 130 "interrupted"
fi

# The build tree has the installed layout: programs in bin/, library in lib/.
[ -n "$programs_dir" ] || programs_dir=$build_dir/bin

# ------------------------------------------------------------------- runs

# One line per program for the report: name, exit status (or missing,
# not-run, interrupted), status of the log's tee, start and end time.
runs=$work/runs.tsv
: >"$runs"

run_program() {
  local name=$1$suffix exe=$programs_dir/$1$suffix out=/dev/null t0 t1
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    note "$exe is missing or not executable"
    printf '%s\tmissing\n' "$name" >>"$runs"
    return
  fi
  [ "${workload[$1]}" != adaptive ] || out=$partial/$name.tsv
  note "running $name"
  t0=$(date +%s.%N)
  set +e
  # The key is a newline; standard error shows live and goes to the log.
  "$exe" <<<'' 2>&1 >"$out" | tee -i "$partial/$name.log" >&2
  local -a st=("${PIPESTATUS[@]}")
  set -e
  t1=$(date +%s.%N)
  printf '\n' >&2
  local rc=${st[0]}
  [ "$interrupted" = 0 ] || { rc=interrupted; }
  [ "$rc" != 130 ] || interrupted=1
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$rc" "${st[1]}" "$t0" "$t1" >>"$runs"
}

for p in "${programs[@]}"; do
  if [ "$interrupted" = 1 ]; then
    printf '%s\tnot-run\n' "$p$suffix" >>"$runs"
  else
    run_program "$p"
  fi
done

# ----------------------------------------------------------------- report

report_rc=0
"$python" "$repo/scripts/benchmark_report.py" \
  --programs-file "$program_list" --runs "$runs" --run-dir "$partial" \
  --programs-dir "$programs_dir" --suffix "$suffix" --source "$source_note" || report_rc=$?

[ ! -f "$partial/summary.txt" ] || cat "$partial/summary.txt"

if [ "$interrupted" = 1 ]; then
  give_up 130 "interrupted"
fi
if [ "$report_rc" != 0 ]; then
  give_up 1 "not every program ran successfully, or an output could not be written (see the table)"
fi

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
