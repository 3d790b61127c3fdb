#!/usr/bin/env bash
# End-to-end tests of scripts/run_benchmarks.sh on the small fixture builds
# of the four programs, and on fake programs that fail in chosen ways.
#
#   runner_test.sh CASE RUNNER FIXTURE_DIR SUFFIX LOOP OPENBLAS_VARIANT
#
# CASE is one of: end_to_end failures interrupt unwritable_results usage.
# Exit status 0: passed, 1: failed, 77: skipped.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 6 ]; then
  echo "usage: $0 CASE RUNNER FIXTURE_DIR SUFFIX LOOP OPENBLAS_VARIANT" >&2
  exit 2
fi
case_name=$1 runner=$2 fixtures=$3 suffix=$4 loop=$5 variant=$6
programs=(fir_filter fir_filter_keltra adaptive_filter adaptive_filter_keltra)

for p in "${programs[@]}"; do
  if [ ! -x "$fixtures/$p$suffix" ]; then
    echo "FAIL: fixture program $fixtures/$p$suffix is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keltra-runner-test.XXXXXX")
failures=0
finish() {
  if [ "$failures" -eq 0 ]; then
    rm -rf -- "$work"
  else
    echo "$failures check(s) failed; files kept in $work" >&2
  fi
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run_runner NAME ARGS...: runs the runner from $work, its stdout, stderr and
# exit status into $work/NAME.{out,err,rc}; started through ${launcher[@]}.
launcher=()
run_runner() {
  local name=$1
  shift
  local rc=0
  (cd "$work" && "${launcher[@]}" "$runner" "$@") >"$work/$name.out" 2>"$work/$name.err" </dev/null || rc=$?
  echo "$rc" >"$work/$name.rc"
}
rc_of() { cat "$work/$1.rc"; }

# make_programs DIR KIND... : one program per KIND, in the order of
# ${programs[@]}. real: the fixture build; missing: none; exit3: exits 3;
# term: killed by SIGTERM; sec17: a FIR-like run reporting 17[sec];
# short_dump: an adaptive run whose dump is 10 lines long; sigint: sends
# SIGINT to its process group, as Ctrl-C on the terminal does; marker:
# records in DIR/ran that it was started.
make_programs() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local i=0 kind name
  for kind in "$@"; do
    name=${programs[$i]}$suffix
    i=$((i + 1))
    case $kind in
      real) ln -s "$fixtures/$name" "$dir/$name"; continue ;;
      missing) continue ;;
    esac
    case $kind in
      exit3) printf '#!/bin/sh\necho "fake failure" >&2\nexit 3\n' ;;
      term) printf '#!/bin/sh\nkill -TERM $$\nexit 0\n' ;;
      sec17)
        printf '#!/bin/sh\nprintf "running %sloop 64tap FIR filter\\nplease wait...\\n***\\n17[sec]\\nhit retun key to exit" >&2\nexit 0\n' "$loop" ;;
      short_dump)
        printf '#!/bin/sh\nprintf "running %sloop 64tap adaptive filter (FIR filter + LMS algorithm)\\nplease wait...\\n***\\n0[sec]\\nhit retun key to proceed or ctrl-C to exit" >&2\nfor i in 1 2 3 4 5 6 7 8 9 10; do printf " 0.100000000000\\t 0.000000000000\\n"; done\nexit 0\n' "$loop" ;;
      sigint) printf '#!/bin/sh\nkill -INT 0\nexit 0\n' ;;
      marker) printf '#!/bin/sh\necho "%s" >> "%s/ran"\nexit 0\n' "$name" "$dir" ;;
      *) echo "make_programs: unknown kind $kind" >&2; exit 2 ;;
    esac >"$dir/$name"
    chmod +x "$dir/$name"
  done
}

# The rows of the table: "name<TAB>printed<TAB>wall" for each program row.
table_rows() {
  awk '/^program  / { on = 1; next }
       on && /^$/ { exit }
       on { name = $1; printed = $2; $1 = ""; $2 = ""; sub(/^ +/, "");
            printf "%s\t%s\t%s\n", name, printed, $0 }' "$1"
}
row_of() { table_rows "$1" | awk -F'\t' -v n="$2" '$1 == n'; }
ratio_of() { awk -v w="$2" '$1 == w { $1 = ""; sub(/^ +/, ""); print; exit }' "$1"; }

common_args=(--no-build --skip-install --suffix "$suffix")

# ---------------------------------------------------------------- cases

case_end_to_end() {
  # From another folder, with a relative results folder.
  run_runner run "${common_args[@]}" --programs-dir "$fixtures" --results out
  local res=$work/out summary=$work/out/summary.txt
  [ "$(rc_of run)" = 0 ] || fail "exit status $(rc_of run), expected 0: $(cat "$work/run.err")"
  [ -f "$summary" ] || { fail "no summary.txt in $res"; return; }

  # The table on the terminal is the one in the results folder.
  head -c "$(wc -c <"$summary")" "$work/run.out" | cmp -s - "$summary" ||
    fail "stdout does not start with summary.txt"

  # Four rows in run order, each with whole printed seconds and a wall time
  # to a tenth of a second.
  local names
  names=$(table_rows "$summary" | cut -f1 | tr '\n' ' ')
  [ "$names" = "fir_filter$suffix fir_filter_keltra$suffix adaptive_filter$suffix adaptive_filter_keltra$suffix " ] ||
    fail "table rows are '$names'"
  table_rows "$summary" | awk -F'\t' '$2 !~ /^[0-9]+$/ || $3 !~ /^[0-9]+\.[0-9]$/ { bad = 1; print "bad row: " $0 }
    END { exit bad }' >&2 || fail "a row has no printed seconds or wall time"

  # The ratios are plain / library of the wall times in timings.tsv.
  local workload plain lib expected got
  for workload in FIR:fir_filter adaptive:adaptive_filter; do
    plain=${workload#*:}$suffix
    lib=${workload#*:}_keltra$suffix
    expected=$(awk -F'\t' -v a="$plain" -v b="$lib" '$1 == a { x = $4 } $1 == b { y = $4 }
      END { printf "%.2f", x / y }' "$res/timings.tsv")
    got=$(ratio_of "$summary" "${workload%%:*}")
    [ "$got" = "$expected" ] || fail "${workload%%:*} ratio is '$got', expected $expected (plain / library)"
  done

  grep -q "^OpenBLAS  $variant variant" "$summary" || fail "OpenBLAS variant '$variant' not stated"
  grep -q "/openblas64-$variant/" "$summary" || fail "the path of the OpenBLAS used is not stated"
  OPENBLAS_VERBOSE=0 "$runner" "${common_args[@]}" --programs-dir "$fixtures" --results "$work/env" >/dev/null 2>&1 ||
    fail "the runner failed with OPENBLAS_VERBOSE set"
  grep -q "environment: .*OPENBLAS_VERBOSE=0" "$work/env/summary.txt" ||
    fail "an inherited OPENBLAS_VERBOSE is not stated"
  if [ "$variant" = serial ]; then
    grep -q "^OpenBLAS  serial variant, 1 thread " "$summary" || fail "thread count 1 not stated"
  fi
  grep -q "^CPU .*, $(nproc) cores" "$summary" || fail "core count not stated"

  # Each program's standard error is shown live on the terminal as well.
  [ "$(grep -c "^please wait\.\.\.$" "$work/run.err")" = 4 ] &&
    [ "$(grep -c "^[0-9]*\[sec\]$" "$work/run.err")" = 4 ] ||
    fail "the programs' standard error is not shown on the terminal"

  # The dumps are the programs' standard output, unchanged; the logs are
  # their standard error (the seconds may differ from run to run).
  local p
  for p in adaptive_filter adaptive_filter_keltra; do
    [ "$(awk 'END { print NR }' "$res/$p$suffix.tsv" 2>/dev/null)" = "$loop" ] ||
      fail "$p$suffix.tsv does not have $loop lines"
    "$fixtures/$p$suffix" <<<'' >"$work/$p.ref" 2>/dev/null
    cmp -s "$work/$p.ref" "$res/$p$suffix.tsv" || fail "$p$suffix.tsv differs from the program's own output"
  done
  for p in "${programs[@]}"; do
    "$fixtures/$p$suffix" <<<'' 2>&1 >/dev/null | sed 's/^[0-9]*\[sec\]$/N[sec]/' >"$work/$p.err.ref"
    sed 's/^[0-9]*\[sec\]$/N[sec]/' "$res/$p$suffix.log" 2>/dev/null | cmp -s - "$work/$p.err.ref" ||
      fail "$p$suffix.log is not the program's standard error"
  done

  # A valid PNG of a sensible size, read from its IHDR chunk.
  local head
  head=$(od -An -tx1 -N24 "$res/adaptive.png" 2>/dev/null | tr -d ' \n')
  case $head in
    89504e470d0a1a0a0000000d49484452*) ;;
    *) fail "adaptive.png is not a PNG (starts with '$head')" ;;
  esac
  local width=$((16#${head:32:8})) height=$((16#${head:40:8}))
  { [ "$width" -ge 640 ] && [ "$width" -le 4000 ] && [ "$height" -ge 480 ] && [ "$height" -le 4000 ]; } ||
    fail "adaptive.png is ${width}x$height"

  # The MSE table has one value per dump and block, all finite.
  awk '!/^#/ { n++; if (NF != 4 || $3 !~ /^[0-9.e+-]+$/ || $4 !~ /^[0-9.e+-]+$/) bad = 1 }
       END { exit (bad || n == 0) }' "$res/adaptive_mse.tsv" 2>/dev/null ||
    fail "adaptive_mse.tsv is missing or malformed"

  local leftovers
  leftovers=$(find "$res" -mindepth 1 -name ".*")
  [ -z "$leftovers" ] || fail "temporary files left in the results folder: $leftovers"
}

# check_rows SUMMARY: each input line "name|regex" must match that program's
# table row "name<TAB>printed<TAB>wall or status".
check_rows() {
  local row name pattern
  while IFS='|' read -r name pattern; do
    row=$(row_of "$1" "$name$suffix")
    [[ $row =~ $pattern ]] || fail "row of $name$suffix is '$row', expected /$pattern/"
  done
}

case_failures() {
  # Each run: the kinds of the four programs, then the rows they must give.
  # Earlier results stay when a later program fails, and the other way round.
  local run=0 kinds rows res rc name
  while IFS=';' read -r kinds rows; do
    run=$((run + 1))
    res=$work/res$run
    # shellcheck disable=SC2086 # one word per program
    make_programs "$work/progs$run" $kinds
    # Results of an earlier run, which must not pass for this run's.
    mkdir -p "$res"
    echo stale >"$res/adaptive_filter$suffix.tsv"
    echo stale >"$res/adaptive.png"

    run_runner "run$run" "${common_args[@]}" --programs-dir "$work/progs$run" --results "$res"
    rc=$(rc_of "run$run")
    { [ "$rc" != 0 ] && [ "$rc" != 130 ]; } || fail "run $run: exit status $rc, expected a failure status"
    [ -f "$res/summary.txt" ] || { fail "run $run: no summary.txt"; continue; }
    check_rows "$res/summary.txt" < <(tr ',' '\n' <<<"$rows")
    grep -q "failed (" "$work/run$run.out" || fail "run $run: the table on the terminal shows no failure"
  done <<EOF
sec17 exit3 short_dump real;fir_filter|	17	[0-9]+\.[0-9]$,fir_filter_keltra|	-	failed \(exit 3\)$,adaptive_filter|	-	failed \(dump has 10 lines, banner says $loop\)$,adaptive_filter_keltra|	[0-9]+	[0-9]+\.[0-9]$
real term real missing;fir_filter|	[0-9]+	[0-9]+\.[0-9]$,fir_filter_keltra|	-	failed \(signal TERM\)$,adaptive_filter|	[0-9]+	[0-9]+\.[0-9]$,adaptive_filter_keltra|	-	failed \(missing\)$
EOF

  # Run 1: no ratio from a failed run; no stale dump; the plot is drawn anew
  # from the one good dump; the log of the failed program is kept.
  res=$work/res1
  for name in FIR adaptive; do
    [[ $(ratio_of "$res/summary.txt" $name) == n/a* ]] || fail "$name ratio is not n/a"
  done
  [ ! -e "$res/adaptive_filter$suffix.tsv" ] || fail "the dump from the earlier run is still there"
  [ "$(awk 'END { print NR }' "$res/adaptive_filter_keltra$suffix.tsv" 2>/dev/null)" = "$loop" ] ||
    fail "the dump of the program that ran is missing"
  [ "$(od -An -tx1 -N4 "$res/adaptive.png" | tr -d ' \n')" = 89504e47 ] ||
    fail "adaptive.png was not drawn from the one good dump"
  grep -q "fake failure" "$res/fir_filter_keltra$suffix.log" 2>/dev/null ||
    fail "the log of the failed program is not kept"
}

case_interrupt() {
  # Signals ignored when the shell starts cannot be trapped.
  local ign
  ign=$(awk '/^SigIgn:/ { print $2 }' /proc/self/status)
  if (((16#$ign & 2) != 0)); then
    echo "SKIP: SIGINT is ignored in this environment" >&2
    exit 77
  fi
  command -v setsid >/dev/null || { echo "SKIP: no setsid" >&2; exit 77; }

  local dir=$work/progs res=$work/res
  make_programs "$dir" real real sigint real
  # In a session of its own, so that the fake Ctrl-C reaches the runner and
  # its programs but not this test.
  launcher=(setsid --wait)
  run_runner run "${common_args[@]}" --programs-dir "$dir" --results "$res"
  [ "$(rc_of run)" = 130 ] || fail "exit status $(rc_of run), expected 130"
  [ -f "$res/summary.txt" ] || { fail "no summary.txt"; return; }
  check_rows "$res/summary.txt" <<EOF
fir_filter|	[0-9]+	[0-9]+\.[0-9]$
fir_filter_keltra|	[0-9]+	[0-9]+\.[0-9]$
adaptive_filter|	-	interrupted$
adaptive_filter_keltra|	-	not run \(interrupted\)$
EOF
  [[ $(ratio_of "$res/summary.txt" FIR) =~ ^[0-9]+\.[0-9][0-9]$ ]] ||
    fail "the FIR ratio from before the interrupt is gone"
  [ ! -e "$res/adaptive_filter_keltra$suffix.tsv" ] || fail "a program ran after the interrupt"
}

case_unwritable_results() {
  local dir=$work/progs
  make_programs "$dir" marker marker marker marker
  echo file >"$work/afile"
  # Under a regular file, a regular file, and a folder no one can create
  # files in (root included).
  local targets=("$work/afile/sub" "$work/afile")
  [ ! -d /proc/self ] || targets+=(/proc/self)
  if [ "$(id -u)" != 0 ]; then
    mkdir "$work/readonly" && chmod 555 "$work/readonly"
    targets+=("$work/readonly")
  fi
  local t i=0
  for t in "${targets[@]}"; do
    i=$((i + 1))
    run_runner "run$i" "${common_args[@]}" --programs-dir "$dir" --results "$t"
    [ "$(rc_of "run$i")" = 1 ] || fail "results $t: exit status $(rc_of "run$i"), expected 1"
    grep -q "results folder '$t'" "$work/run$i.err" || fail "results $t: no clear message: $(cat "$work/run$i.err")"
    [ ! -s "$work/run$i.out" ] || fail "results $t: printed a table"
  done
  [ ! -e "$dir/ran" ] || fail "programs ran despite an unusable results folder: $(cat "$dir/ran")"
}

case_usage() {
  run_runner help --help
  [ "$(rc_of help)" = 0 ] || fail "--help: exit status $(rc_of help)"
  local opt
  for opt in --results --build-dir --no-build --programs-dir --suffix --skip-install; do
    grep -q -- "$opt" "$work/help.out" || fail "--help does not mention $opt"
  done
  local args name=0
  while read -r args; do
    name=$((name + 1))
    # shellcheck disable=SC2086
    run_runner "bad$name" $args
    [ "$(rc_of "bad$name")" = 2 ] || fail "'$args': exit status $(rc_of "bad$name"), expected 2"
    [ -s "$work/bad$name.err" ] || fail "'$args': no message"
  done <<EOF
--bogus
--results
--skip-install --no-build extra
EOF
}

"case_$case_name"
[ "$failures" -eq 0 ]
