#!/usr/bin/env bash
# End-to-end tests of scripts/run_benchmarks.sh on the small fixture builds
# of the programs, and on fake programs that fail in chosen ways.
#
#   runner_test.sh CASE RUNNER FIXTURE_DIR SUFFIX LOOP OPENBLAS_VARIANT
#
# CASE is one of: end_to_end failures interrupt_rerun unwritable_results usage
# full_disk signals report_signal build_lock.
# Exit status 0: passed, 1: failed, 77: skipped.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 6 ]; then
  echo "usage: $0 CASE RUNNER FIXTURE_DIR SUFFIX LOOP OPENBLAS_VARIANT" >&2
  exit 2
fi
case_name=$1 runner=$2 fixtures=$3 suffix=$4 loop=$5 variant=$6
# The runner's own list of programs: name, then workload.
programs=()
declare -A workload
while read -r name kind _; do
  programs+=("$name")
  workload[$name]=$kind
done < <(sed 's/#.*//' "$(dirname "$runner")/benchmark_programs.txt" | awk 'NF')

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

# make_programs DIR [PROGRAM=KIND...] : one program in DIR for each of
# ${programs[@]}, of the KIND given for it, else real; all=KIND applies to
# every program not named. real: the fixture build;
# missing: none; exit3: exits 3;
# term: killed by SIGTERM; sec17: a FIR-like run reporting 17[sec];
# short_dump: an adaptive run whose dump is 10 lines long; sigint: sends
# SIGINT to its process group, as Ctrl-C on the terminal does; marker:
# records in DIR/ran that it was started; fill_dumps, fill_logs: a FIR run
# that points the dumps (and the logs) of the other programs and the report's
# files in the run folder under $KELTRA_TEST_RESULTS at /dev/full, as a disk
# that fills up during the run; stop_TERM, stop_INT, stop_HUP: sends that
# signal to the runner, records its PID in DIR/pid, sleeps, then records in
# DIR/finished that it ran to its end;
# report_TERM, report_INT: an adaptive run whose dump becomes a FIFO that,
# once the report opens it, sends SIGTERM to the runner or SIGINT to the
# process group (Ctrl-C); the sender's PID goes to DIR/sender, then "opened"
# once the report has opened the dump.
make_programs() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local -A kinds=()
  local arg p kind name
  for arg in "$@"; do kinds[${arg%%=*}]=${arg#*=}; done
  for p in "${programs[@]}"; do
    kind=${kinds[$p]:-${kinds[all]:-real}}
    name=$p$suffix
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
      fill_dumps | fill_logs)
        local extensions=tsv
        [ "$kind" = fill_dumps ] || extensions="tsv log"
        printf '#!/bin/sh\nfor d in "$KELTRA_TEST_RESULTS"/.partial-*; do\n  for p in %s; do for e in %s; do ln -s /dev/full "$d/${p}%s.$e" 2>/dev/null; done; done\n  for f in summary.txt timings.tsv adaptive_mse.tsv adaptive.png; do ln -s /dev/full "$d/$f"; done\ndone\nprintf "running %sloop 64tap FIR filter\\nplease wait...\\n***\\n17[sec]\\nhit retun key to exit" >&2\nexit 0\n' \
          "${programs[*]}" "$extensions" "$suffix" "$loop" ;;
      stop_*) printf '#!/bin/sh\necho $$ > "%s/pid"\nkill -%s $PPID\nsleep 30\necho finished > "%s/finished"\n' "$dir" "${kind#stop_}" "$dir" ;;
      report_TERM | report_INT)
        local target='$2' signal=${kind#report_}
        [ "$signal" = TERM ] || target=0
        printf '#!/bin/sh\nprintf "running %sloop 64tap adaptive filter (FIR filter + LMS algorithm)\\nplease wait...\\n***\\n0[sec]\\nhit retun key to proceed or ctrl-C to exit" >&2\ndump=$(readlink /proc/$$/fd/1)\nrm -f "$dump" && mkfifo "$dump" || exit 1\nsh -c '"'"'echo $$ > "$0"; exec 3>"$1"; echo opened >> "$0"; kill -%s %s'"'"' "%s/sender" "$dump" $PPID </dev/null >/dev/null 2>&1 &\nexit 0\n' \
          "$loop" "$signal" "$target" "$dir" ;;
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
# ratio_of SUMMARY REFERENCE PROGRAM: the value of the ratio line
# "REFERENCE / PROGRAM".
ratio_of() {
  awk -v a="$2$suffix" -v b="$3$suffix" '$1 == a && $2 == "/" && $3 == b {
    $1 = $2 = $3 = ""; sub(/^ +/, ""); print; exit }' "$1"
}
# The ratio pairs of the program list: "reference program" per line.
ratio_pairs() {
  sed 's/#.*//' "$(dirname "$runner")/benchmark_programs.txt" |
    awk 'NF == 3 && $3 != "-" { n = split($3, r, ","); for (i = 1; i <= n; i++) print r[i], $1 }'
}
# The one complete run under a results root, through latest.
latest_of() { readlink -f -- "$1/latest"; }
# A listing with checksums of every file under a folder.
fingerprint() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

common_args=(--no-build --skip-install --suffix "$suffix")


# ---------------------------------------------------------------- cases

case_end_to_end() {
  # Through a symbolic link, from another folder, with a relative results
  # folder: the runner must still find its own tree.
  mkdir -p "$work/bin"
  ln -s "$runner" "$work/bin/run"
  local saved=$runner
  runner=$work/bin/run
  run_runner run "${common_args[@]}" --programs-dir "$fixtures" --results out
  runner=$saved
  [ "$(rc_of run)" = 0 ] || fail "exit status $(rc_of run), expected 0: $(cat "$work/run.err")"
  local res
  res=$(latest_of "$work/out")
  local summary=$res/summary.txt
  [ -f "$summary" ] || { fail "no summary.txt in the run folder '$res'"; return; }

  # One run folder named <UTC time>-<commit>, latest pointing at it, nothing
  # else (no partial folders, no temporary files).
  local entries
  entries=$(cd "$work/out" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  [[ $entries =~ ^[0-9]{8}T[0-9]{6}Z-[0-9a-f]+(-modified)?\ latest\ $ ]] ||
    fail "results folder holds '$entries'"
  [ "$(readlink "$work/out/latest")" = "$(basename "$res")" ] || fail "latest is not a relative link to the run"
  grep -q "results in $res " "$work/run.out" || fail "the runner does not say where the run is"

  # The table on the terminal is the one in the run folder.
  head -c "$(wc -c <"$summary")" "$work/run.out" | cmp -s - "$summary" ||
    fail "stdout does not start with summary.txt"

  # One row per program in run order, each with whole printed seconds and a
  # wall time to a hundredth of a second.
  local names expected_names=""
  names=$(table_rows "$summary" | cut -f1 | tr '\n' ' ')
  for p in "${programs[@]}"; do expected_names+="$p$suffix "; done
  [ "$names" = "$expected_names" ] || fail "table rows are '$names', expected '$expected_names'"
  table_rows "$summary" | awk -F'\t' '$2 !~ /^[0-9]+$/ || $3 !~ /^[0-9]+\.[0-9][0-9]$/ { bad = 1; print "bad row: " $0 }
    END { exit bad }' >&2 || fail "a row has no printed seconds or wall time"

  # Every ratio of the list is reference / program of the wall times in
  # timings.tsv.
  local ref prog expected got pairs=0
  while read -r ref prog; do
    pairs=$((pairs + 1))
    expected=$(awk -F'\t' -v a="$ref$suffix" -v b="$prog$suffix" '$1 == a { x = $4 } $1 == b { y = $4 }
      END { printf "%.2f", x / y }' "$res/timings.tsv")
    got=$(ratio_of "$summary" "$ref" "$prog")
    # The table divides the unrounded times: allow one unit in the last place.
    awk -v a="$got" -v b="$expected" 'BEGIN { d = a - b; exit !(a != "" && d <= 0.011 && d >= -0.011) }' ||
      fail "ratio $ref / $prog is '$got', expected $expected"
  done < <(ratio_pairs)
  [ "$pairs" -gt 0 ] || fail "the program list has no ratio pairs"

  grep -q "^OpenBLAS  $variant variant" "$summary" || fail "OpenBLAS variant '$variant' not stated"
  grep -q "/openblas64-$variant/" "$summary" || fail "the path of the OpenBLAS used is not stated"
  OPENBLAS_VERBOSE=0 "$runner" "${common_args[@]}" --programs-dir "$fixtures" --results "$work/env" >/dev/null 2>&1 ||
    fail "the runner failed with OPENBLAS_VERBOSE set"
  grep -q "environment: .*OPENBLAS_VERBOSE=0" "$work/env/latest/summary.txt" ||
    fail "an inherited OPENBLAS_VERBOSE is not stated"
  if [ "$variant" = serial ]; then
    grep -q "^OpenBLAS  serial variant, 1 thread " "$summary" || fail "thread count 1 not stated"
  fi
  grep -q "^CPU .*, $(nproc) cores" "$summary" || fail "core count not stated"

  # Each program's standard error is shown live on the terminal as well.
  [ "$(grep -c "^please wait\.\.\.$" "$work/run.err")" = "${#programs[@]}" ] &&
    [ "$(grep -c "^[0-9]*\[sec\]$" "$work/run.err")" = "${#programs[@]}" ] ||
    fail "the programs' standard error is not shown on the terminal"

  # The dumps are the programs' standard output, unchanged; the logs are
  # their standard error (the seconds may differ from run to run).
  local p adaptive=()
  for p in "${programs[@]}"; do
    if [ "${workload[$p]}" = adaptive ]; then
      adaptive+=("$p")
      "$fixtures/$p$suffix" <<<'' >"$work/$p.ref" 2>/dev/null
      cmp -s "$work/$p.ref" "$res/$p$suffix.tsv" || fail "$p$suffix.tsv differs from the program's own output"
    else
      [ ! -e "$res/$p$suffix.tsv" ] || fail "$p$suffix.tsv written for a FIR program"
    fi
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

  # A second complete run gets a folder of its own (a distinct name even
  # within the same second) and latest moves to it; the first stays as it was.
  local before second
  before=$(fingerprint "$res")
  run_runner again "${common_args[@]}" --programs-dir "$fixtures" --results "$work/out"
  [ "$(rc_of again)" = 0 ] || fail "second run: exit status $(rc_of again)"
  second=$(latest_of "$work/out")
  [ "$second" != "$res" ] && [ -f "$second/summary.txt" ] || fail "latest does not point at the second run"
  [ "$(fingerprint "$res")" = "$before" ] || fail "the second run changed the first run's folder"

  # The MSE table: one column per adaptive dump, whole blocks of one sawtooth
  # period (1499 iterations), each value the mean of (d - y)^2 over its block,
  # recomputed here from the dumps in double precision.
  local columns=$((2 + ${#adaptive[@]})) blocks=$((loop / 1499))
  awk -v c="$columns" '!/^#/ { n++; if (NF != c) bad = 1 } END { exit (bad || n == 0) }' \
    "$res/adaptive_mse.tsv" 2>/dev/null || fail "adaptive_mse.tsv is missing or has not $columns columns"
  [ "$(grep -vc '^#' "$res/adaptive_mse.tsv")" = "$blocks" ] || fail "adaptive_mse.tsv has not $blocks blocks"
  local col=3
  for p in "${adaptive[@]}"; do
    awk -v col="$col" -F'\t' 'FNR == NR { if (!/^#/) want[$1] = $col; next }
      { e = $1 - $2; b = int((FNR - 1) / 1499); s[b] += e * e }
      END { for (b in want) { m = s[b] / 1499; if (m - want[b * 1499] > 1e-6 * m || want[b * 1499] - m > 1e-6 * m) { print b, m, want[b * 1499]; bad = 1 } }
            exit bad }' "$res/adaptive_mse.tsv" "$res/$p$suffix.tsv" >&2 ||
      fail "the MSE of $p$suffix does not match its dump"
    col=$((col + 1))
  done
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

# The partial folder a run's message names.
partial_of() { sed -n 's/.*its partial output is in //p' "$work/$1.err"; }

case_failures() {
  # A good run first, then runs with programs that fail. Each line: the
  # kinds of some programs (the rest are real), then the rows they must give.
  # A failed run is not published: it stays in the hidden partial folder the
  # runner names, and latest keeps the good run.
  local run=0 kinds rows root=$work/res rc partial before
  run_runner good "${common_args[@]}" --programs-dir "$fixtures" --results "$root"
  [ "$(rc_of good)" = 0 ] || { fail "the first, good run failed: $(cat "$work/good.err")"; return; }
  before=$(latest_of "$root")
  while IFS=';' read -r kinds rows; do
    run=$((run + 1))
    # shellcheck disable=SC2086 # one word per program
    make_programs "$work/progs$run" $kinds
    run_runner "run$run" "${common_args[@]}" --programs-dir "$work/progs$run" --results "$root"
    rc=$(rc_of "run$run")
    [ "$rc" = 1 ] || fail "run $run: exit status $rc, expected 1"
    partial=$(partial_of "run$run")
    { [[ $partial == "$root"/.partial-* ]] && [ -d "$partial" ]; } ||
      { fail "run $run: no partial folder named: $(cat "$work/run$run.err")"; continue; }
    [ "$(latest_of "$root")" = "$before" ] || fail "run $run: latest moved to a failed run"
    [ -f "$partial/summary.txt" ] || { fail "run $run: no summary.txt in $partial"; continue; }
    check_rows "$partial/summary.txt" < <(tr ',' '\n' <<<"$rows")
    grep -q "failed (" "$work/run$run.out" || fail "run $run: the table on the terminal shows no failure"
  done <<ROWS
fir_filter=sec17 fir_filter_keltra=exit3 adaptive_filter=short_dump;fir_filter|	17	[0-9]+\.[0-9][0-9]$,fir_filter_keltra|	-	failed \(exit 3\)$,adaptive_filter|	-	failed \(dump has 10 lines, banner says $loop\)$,adaptive_filter_keltra|	[0-9]+	[0-9]+\.[0-9][0-9]$
fir_filter_keltra=term adaptive_filter_keltra=missing;fir_filter|	[0-9]+	[0-9]+\.[0-9][0-9]$,fir_filter_keltra|	-	failed \(signal TERM\)$,adaptive_filter|	[0-9]+	[0-9]+\.[0-9][0-9]$,adaptive_filter_keltra|	-	failed \(missing\)$
ROWS

  # Run 1: no ratio from a failed program; the plot is drawn from the one
  # good dump; the log of the failed program is kept.
  partial=$(partial_of run1)
  [[ $(ratio_of "$partial/summary.txt" fir_filter fir_filter_keltra) == n/a* ]] || fail "FIR ratio is not n/a"
  [[ $(ratio_of "$partial/summary.txt" adaptive_filter adaptive_filter_keltra) == n/a* ]] ||
    fail "adaptive ratio is not n/a"
  [ "$(od -An -tx1 -N4 "$partial/adaptive.png" | tr -d ' \n')" = 89504e47 ] ||
    fail "adaptive.png was not drawn from the one good dump"
  grep -q "fake failure" "$partial/fir_filter_keltra$suffix.log" 2>/dev/null ||
    fail "the log of the failed program is not kept"
}

case_interrupt_rerun() {
  # Signals ignored when the shell starts cannot be trapped.
  local ign
  ign=$(awk '/^SigIgn:/ { print $2 }' /proc/self/status)
  if (((16#$ign & 2) != 0)); then
    echo "SKIP: SIGINT is ignored in this environment" >&2
    exit 77
  fi
  command -v setsid >/dev/null || { echo "SKIP: no setsid" >&2; exit 77; }

  # A complete run, then a rerun into the same results folder that gets a
  # Ctrl-C in its third program.
  local root=$work/res first before
  run_runner first "${common_args[@]}" --programs-dir "$fixtures" --results "$root"
  [ "$(rc_of first)" = 0 ] || { fail "the first run failed: $(cat "$work/first.err")"; return; }
  first=$(latest_of "$root")
  before=$(fingerprint "$first")

  local dir=$work/progs
  make_programs "$dir" adaptive_filter=sigint
  # In a session of its own, so that the fake Ctrl-C reaches the runner and
  # its programs but not this test.
  launcher=(setsid --wait)
  run_runner rerun "${common_args[@]}" --programs-dir "$dir" --results "$root"
  launcher=()
  [ "$(rc_of rerun)" = 130 ] || fail "exit status $(rc_of rerun), expected 130"

  # The earlier run is complete and still the latest.
  [ "$(latest_of "$root")" = "$first" ] || fail "latest no longer points at the complete run"
  [ "$(fingerprint "$first")" = "$before" ] || fail "the complete run's folder changed"

  # The partial output is kept where the runner says, with what ran.
  local partial
  partial=$(partial_of rerun)
  { [[ $partial == "$root"/.partial-* ]] && [ -d "$partial" ]; } ||
    { fail "no partial folder named: $(cat "$work/rerun.err")"; return; }
  [ -f "$partial/summary.txt" ] || { fail "no summary.txt in $partial"; return; }
  check_rows "$partial/summary.txt" <<ROWS
fir_filter|	[0-9]+	[0-9]+\.[0-9][0-9]$
fir_filter_keltra|	[0-9]+	[0-9]+\.[0-9][0-9]$
adaptive_filter|	-	interrupted$
adaptive_filter_keltra|	-	not run \(interrupted\)$
ROWS
  [[ $(ratio_of "$partial/summary.txt" fir_filter fir_filter_keltra) =~ ^[0-9]+\.[0-9][0-9]$ ]] ||
    fail "the FIR ratio from before the interrupt is gone"
  [ ! -e "$partial/adaptive_filter_keltra$suffix.log" ] || fail "a program ran after the interrupt"
}

case_unwritable_results() {
  local dir=$work/progs
  make_programs "$dir" all=marker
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
  for opt in --results --build-dir --no-build --programs-dir --suffix --skip-install KELTRA_OPENBLAS_VARIANT; do
    grep -q -- "$opt" "$work/help.out" || fail "--help does not mention $opt"
  done
  # Each bad call: the arguments, then a word its message must contain.
  # They come after arguments that keep a runner which wrongly accepts them
  # from building or running anything.
  local args word name=0 safe=(--skip-install --no-build --programs-dir "$work/no-programs")
  while IFS='|' read -r args word; do
    name=$((name + 1))
    # shellcheck disable=SC2086
    run_runner "bad$name" "${safe[@]}" $args
    [ "$(rc_of "bad$name")" = 2 ] || fail "'$args': exit status $(rc_of "bad$name"), expected 2"
    grep -q -- "$word" "$work/bad$name.err" || fail "'$args': message '$(cat "$work/bad$name.err")' lacks '$word'"
  done <<ARGS
--bogus|--bogus
--results|--results
--results=|empty
--results= --suffix x|empty
extra|extra
ARGS
  # Nothing was written where an empty value would have pointed.
  [ -z "$(find "$work" -maxdepth 1 -name '.partial-*')" ] || fail "an empty --results wrote into the current folder"

  KELTRA_OPENBLAS_VARIANT=foo run_runner variant "${common_args[@]}" --programs-dir "$fixtures" --results "$work/v"
  [ "$(rc_of variant)" = 2 ] || fail "unknown variant: exit status $(rc_of variant), expected 2"
  grep -q "must be serial, pthread or openmp" "$work/variant.err" ||
    fail "unknown variant: unclear message: $(cat "$work/variant.err")"
  ! grep -q "libopenblas64-foo" "$work/variant.err" || fail "unknown variant: advises a package that does not exist"
  [ ! -e "$work/v" ] || fail "unknown variant: a results folder was made"
}

case_full_disk() {
  # Each line: the fake that fills the disk, the program whose output fails
  # first and that output's extension. The run must stop there, say which
  # file and why, and still print the table; the programs after it must not
  # start.
  local kind first ext run=0 root dir rc p after
  while read -r kind first ext; do
    run=$((run + 1))
    root=$work/res$run dir=$work/progs$run
    local -a kinds=(fir_filter="$kind")
    after=0
    for p in "${programs[@]}"; do
      [ "$after" = 0 ] || kinds+=("$p=marker")
      [ "$p" != "$first" ] || after=1
    done
    make_programs "$dir" "${kinds[@]}"
    KELTRA_TEST_RESULTS=$root run_runner "full$run" "${common_args[@]}" --programs-dir "$dir" --results "$root"
    rc=$(rc_of "full$run")
    local err=$work/full$run.err out=$work/full$run.out partial
    [ "$rc" = 1 ] || fail "$kind: exit status $rc, expected 1"
    partial=$(partial_of "full$run")
    grep -q "could not write $partial/$first$suffix.$ext: No space left on device" "$err" ||
      fail "$kind: the message does not name $first$suffix.$ext and the reason: $(cat "$err")"
    grep -q "could not write $partial/summary.txt: No space left on device" "$err" ||
      fail "$kind: the report does not say that summary.txt could not be written"
    ! grep -q "Traceback\|see the table" "$err" || fail "$kind: a traceback or a false pointer: $(cat "$err")"
    grep -q "^fir_filter$suffix  *17 " "$out" || fail "$kind: no table on the terminal: $(cat "$out")"
    grep -q "not run (an output could not be written)" "$out" ||
      fail "$kind: the programs after the failure are not shown as not run"
    [ ! -e "$dir/ran" ] || fail "$kind: programs ran after the failure: $(cat "$dir/ran")"
  done <<CASES
fill_dumps adaptive_filter tsv
fill_logs fir_filter_keltra log
CASES
}

case_signals() {
  # A signal to the runner's PID while a program runs reaches the program,
  # which must not run on to its end; the runner cleans up and ends with
  # 128 + the signal's number.
  local signal status dir pid root=$work/res
  while read -r signal status; do
    dir=$work/progs-$signal
    make_programs "$dir" adaptive_filter="stop_$signal"
    run_runner "sig$signal" "${common_args[@]}" --programs-dir "$dir" --results "$root"
    pid=$(cat "$dir/pid" 2>/dev/null) || { fail "SIG$signal: the program did not start"; continue; }
    if kill -0 "$pid" 2>/dev/null; then
      fail "SIG$signal: the program still runs after the runner ended"
      kill "$pid" 2>/dev/null || :
    fi
    [ ! -e "$dir/finished" ] || fail "SIG$signal: the program ran to its end"
    [ "$(rc_of "sig$signal")" = "$status" ] || fail "SIG$signal: exit status $(rc_of "sig$signal"), expected $status"
    local partial
    partial=$(partial_of "sig$signal")
    [ -f "$partial/summary.txt" ] || { fail "SIG$signal: no summary.txt in the partial folder '$partial'"; continue; }
    check_rows "$partial/summary.txt" <<ROWS
adaptive_filter|	-	interrupted$
adaptive_filter_keltra|	-	not run \(interrupted\)$
ROWS
  done <<SIGNALS
TERM 143
INT 130
HUP 129
SIGNALS
}

case_report_signal() {
  # SIGTERM to the runner's PID, or Ctrl-C, while the report runs: one line
  # saying so, no traceback, 128 + the signal's number.
  command -v setsid >/dev/null || { echo "SKIP: no setsid" >&2; exit 77; }
  local ign
  ign=$(awk '/^SigIgn:/ { print $2 }' /proc/self/status)
  local signal status dir sender
  while read -r signal status; do
    if [ "$signal" = INT ] && (((16#$ign & 2) != 0)); then continue; fi
    dir=$work/progs-$signal
    make_programs "$dir" adaptive_filter_keltra="report_$signal"
    # In a session of its own, so that Ctrl-C reaches the runner's group only.
    launcher=(setsid --wait)
    run_runner "rep$signal" "${common_args[@]}" --programs-dir "$dir" --results "$work/res"
    launcher=()
    if ! grep -q opened "$dir/sender" 2>/dev/null; then
      fail "SIG$signal: the report never opened the dump"
      sender=$(head -n 1 "$dir/sender" 2>/dev/null) && kill "$sender" 2>/dev/null || :
      continue
    fi
    [ "$(rc_of "rep$signal")" = "$status" ] || fail "SIG$signal: exit status $(rc_of "rep$signal"), expected $status"
    ! grep -q Traceback "$work/rep$signal.err" || fail "SIG$signal: a traceback: $(cat "$work/rep$signal.err")"
    grep -q "report was stopped by SIG$signal" "$work/rep$signal.err" ||
      fail "SIG$signal: the report does not say it was stopped: $(cat "$work/rep$signal.err")"
  done <<SIGNALS
TERM 143
INT 130
SIGNALS
}

case_build_lock() {
  # While another run holds the build folder, a run that builds says so and
  # waits; it builds (here with a stand-in cmake) once the folder is free.
  command -v flock >/dev/null || { echo "SKIP: no flock" >&2; exit 77; }
  local fake=$work/fakebin build=$work/build
  mkdir -p "$fake" "$build"
  cat >"$fake/cmake" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/cmake.log"
if [ "\$1" = --build ]; then
  dir=\$2
  mkdir -p "\$dir/bin"
  shift 2
  while [ \$# -gt 0 ] && [ "\$1" != --target ]; do shift; done
  [ \$# -gt 0 ] && shift
  for t in "\$@"; do ln -sf "$fixtures/\$t" "\$dir/bin/\$t"; done
else
  touch "\$4/CMakeCache.txt"
fi
FAKE
  chmod +x "$fake/cmake"
  exec 9>>"$build/.run_benchmarks.lock"
  flock 9
  (cd "$work" && PATH=$fake:$PATH "$runner" --skip-install --suffix "$suffix" --build-dir "$build" --results "$work/res") \
    >"$work/lock.out" 2>"$work/lock.err" </dev/null 9>&- &
  local pid=$!
  # Until the runner says it waits, or ends without saying so.
  while kill -0 "$pid" 2>/dev/null && ! grep -q "another run" "$work/lock.err"; do sleep 0.05; done
  grep -q "another run of run_benchmarks is building or running the programs in $build" "$work/lock.err" ||
    fail "no word of the other run: $(cat "$work/lock.err")"
  [ ! -e "$work/cmake.log" ] || fail "cmake ran while another run held the build folder"
  exec 9>&-
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "exit status $rc after the folder was free: $(cat "$work/lock.err")"
  grep -q -- "--build $build" "$work/cmake.log" 2>/dev/null || fail "no build after the folder was free"
  [ -f "$work/res/latest/summary.txt" ] || fail "no complete run after the folder was free"
}

"case_$case_name"
[ "$failures" -eq 0 ]
