#!/usr/bin/env bash
# Installs what is missing, builds keltra and its four benchmark programs,
# runs them one after another and writes a summary table, the adaptive dumps
# and a plot of the adaptive filter learning into a results folder.
# Run with --help for the options.
set -euo pipefail
export LC_ALL=C

me=run_benchmarks
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
programs=(fir_filter fir_filter_keltra adaptive_filter adaptive_filter_keltra)

usage() {
  cat <<EOF
Usage: scripts/run_benchmarks.sh [options]

Without options: installs missing Debian packages (scripts/install_deps.sh,
needs root), builds keltra in Release mode in <repo>/build, runs fir_filter,
fir_filter_keltra, adaptive_filter and adaptive_filter_keltra at full size one
after another (each shows its own progress; the whole run takes about a
minute), and writes into <repo>/results:
  summary.txt                 the table printed at the end (also timings.tsv)
  <program>.log               what each program printed on standard error
  adaptive_filter*.tsv        the dumps of the adaptive programs (d, y)
  adaptive_mse.tsv            block-wise mean squared error of d - y
  adaptive.png                d and y at the start and end, and the MSE

Options:
  --results DIR       write the results into DIR (default: <repo>/results)
  --build-dir DIR     build in DIR (default: <repo>/build)
  --no-build          do not configure or build; use the programs as they are
  --programs-dir DIR  run the programs found in DIR (default: <build-dir>/bin)
  --suffix SUFFIX     program file names end in SUFFIX, e.g. _fixture for the
                      small test builds (default: none)
  --skip-install      do not call scripts/install_deps.sh
  -h, --help          show this help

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
  value=
  case $opt in
    --*=*) value=${opt#*=}; opt=${opt%%=*}; set -- "$opt" "$value" "${@:2}" ;;
  esac
  case $opt in
    --results | --build-dir | --programs-dir | --suffix)
      if [ $# -lt 2 ]; then
        note "option $opt needs a value (see --help)"
        exit 2
      fi
      value=$2
      shift 2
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
    *) note "unknown argument '$opt' (see --help)"; exit 2 ;;
  esac
done

# ------------------------------------------------- results folder, cleanup

# Every output is written to a temporary file inside the results folder and
# moved into place once complete, so a file there is never half written.
tmp_prefix=.tmp-$$-
work=
cleanup() {
  rm -f -- "$results/$tmp_prefix"* 2>/dev/null || true
  [ -z "$work" ] || rm -rf -- "$work"
}
trap cleanup EXIT

trap 'interrupted=1' INT TERM

if ! mkdir -p -- "$results" 2>/dev/null || [ ! -d "$results" ]; then
  die "cannot create the results folder '$results'; choose another with --results DIR"
fi
if ! probe=$(mktemp "$results/${tmp_prefix}probe.XXXXXX" 2>/dev/null); then
  die "the results folder '$results' is not writable; choose another with --results DIR"
fi
rm -f -- "$probe"

tmpfile() { mktemp "$results/$tmp_prefix$1.XXXXXX"; }
# mktemp makes files private; results get the usual mode for new files.
file_mode=$(printf %o $((0666 & ~0$(umask))))
publish() { chmod "$file_mode" -- "$1"; mv -f -- "$1" "$results/$2"; }

# ----------------------------------------------------- dependencies, tools

if [ "$do_install" = 1 ]; then
  [ -x "$repo/scripts/install_deps.sh" ] || die "$repo/scripts/install_deps.sh is missing"
  if ! "$repo/scripts/install_deps.sh"; then
    die "the dependencies could not be installed (see the message above); install them, then run again (--skip-install skips this step)"
  fi
fi

need=(awk gnuplot date tee mktemp)
[ "$do_build" = 0 ] || need+=(cmake)
missing=()
for tool in "${need[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  die "missing tools: ${missing[*]}; scripts/install_deps.sh installs them (cmake, gnuplot-nox) on Debian"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/keltra-runner.XXXXXX")

# ------------------------------------------------------------------ build

if [ "$do_build" = 1 ]; then
  config=(-DCMAKE_BUILD_TYPE=Release)
  # A fresh build needs only the programs; an existing build keeps its own
  # choice about the tests.
  [ -f "$build_dir/CMakeCache.txt" ] || config+=(-DKELTRA_BUILD_TESTS=OFF)
  targets=()
  for p in "${programs[@]}"; do targets+=("$p$suffix"); done
  note "configuring and building in $build_dir"
  if ! cmake -S "$repo" -B "$build_dir" "${config[@]}" >&2 ||
     ! cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" >&2; then
    die "the build failed (see above)"
  fi
  [ "$interrupted" = 0 ] || die interrupted
fi

# The build tree has the installed layout: programs in bin/, library in lib/.
[ -n "$programs_dir" ] || programs_dir=$build_dir/bin

# ------------------------------------------------------ machine, OpenBLAS

cpu_model=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ { print $2; exit }' || true)
if [ -z "$cpu_model" ]; then
  cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
fi
cpu_model=${cpu_model:-unknown CPU}
cores=$(nproc 2>/dev/null || echo '?')

# Which OpenBLAS the library-backed programs really get: the loader's own
# resolution (ldd, in this environment), not what the build asked for.
blas_lines=()
describe_blas() {
  local exe=$1 deps keltra blas blas_real variant runpath threads=""
  if ! deps=$(ldd "$exe" 2>/dev/null); then
    blas_lines=("unknown ($exe is not a dynamic executable, or ldd is missing)")
    return
  fi
  keltra=$(awk '$1 ~ /^libkeltra\.so/ && $2 == "=>" { print $3; exit }' <<<"$deps")
  blas=$(awk '$1 ~ /^libopenblas/ && $2 == "=>" { print $3; exit }' <<<"$deps")
  if [ -z "$keltra" ] || [ -z "$blas" ] || [ "$blas" = "not" ] || [ "$keltra" = "not" ]; then
    blas_lines=("unknown (the loader does not resolve libkeltra / OpenBLAS for $exe)")
    return
  fi
  keltra=$(readlink -f -- "$keltra")
  blas_real=$(readlink -f -- "$blas")
  case $blas_real in
    */openblas64-serial/*) variant=serial ;;
    */openblas64-pthread/*) variant=pthread ;;
    */openblas64-openmp/*) variant=openmp ;;
    *) variant="unknown variant" ;;
  esac
  runpath=$(readelf -d "$keltra" 2>/dev/null |
    sed -n 's/.*(RUNPATH).*\[\(.*\)\].*/\1/p' || true)

  # Ask the library itself how many threads OpenBLAS will use here.
  local cc
  cc=$(command -v cc || command -v c++ || true)
  if [ -n "$cc" ]; then
    cat >"$work/threads.c" <<'EOF'
#include <stdint.h>
#include <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
int32_t keltra_get_num_threads(void);
#ifdef __cplusplus
}
#endif
int main(void) {
  printf("%d\n", (int)keltra_get_num_threads());
  return 0;
}
EOF
    if "$cc" -o "$work/threads" "$work/threads.c" "$keltra" \
         -Wl,-rpath,"$(dirname "$keltra")" 2>/dev/null; then
      read -r threads < <("$work/threads" 2>/dev/null || true) || true
    fi
  fi
  local tdesc
  if [ -n "$threads" ]; then
    tdesc="$threads thread$([ "$threads" = 1 ] || echo s) (as keltra_get_num_threads reports it)"
  elif [ "$variant" = serial ]; then
    tdesc="1 thread (serial build; not probed, no C compiler)"
  else
    tdesc="threads not probed (no C compiler); OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-unset}"
  fi
  blas_lines=("$variant variant, $tdesc" "$blas_real")
  local via="libkeltra: $keltra"
  case ":$runpath:" in
    *":$(dirname "$blas")":* | *":$(dirname "$blas")/:"*) via+=" (OpenBLAS pinned by its RUNPATH)" ;;
    *) via+=" (RUNPATH '${runpath:-none}' NOT used: OpenBLAS came from elsewhere)" ;;
  esac
  blas_lines+=("$via")
}
describe_blas "$programs_dir/fir_filter_keltra$suffix"

# ------------------------------------------------------------------- runs

declare -A status printed wall
run_program() {
  local p=$1 name=$1$suffix exe=$programs_dir/$1$suffix
  local log_tmp out_tmp=/dev/null adaptive=0 t0 t1 rc tee_rc
  [[ $p == adaptive_* ]] && adaptive=1
  printed[$p]=-
  wall[$p]=-
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    note "$exe is missing or not executable"
    status[$p]="failed (missing)"
    rm -f -- "$results/$name.log" "$results/$name.tsv"
    return
  fi
  log_tmp=$(tmpfile "$name.log")
  [ "$adaptive" = 0 ] || out_tmp=$(tmpfile "$name.tsv")

  note "running $name"
  t0=$(date +%s.%N)
  set +e
  # The key is a newline; standard error shows live and goes to the log.
  "$exe" <<<'' 2>&1 >"$out_tmp" | tee -i "$log_tmp" >&2
  local -a st=("${PIPESTATUS[@]}")
  set -e
  t1=$(date +%s.%N)
  printf '\n' >&2
  rc=${st[0]}
  tee_rc=${st[1]}

  local secs loop lines=""
  secs=$(awk '/^-?[0-9]+\[sec\]$/ { v = $0 } END { sub(/\[sec\]$/, "", v); print v }' "$log_tmp")
  loop=$(awk 'match($0, /^running [0-9]+loop/) { v = substr($0, 9, RLENGTH - 12) } END { print v }' "$log_tmp")
  [ "$adaptive" = 0 ] || lines=$(awk 'END { print NR }' "$out_tmp")

  if [ "$interrupted" = 1 ] || [ "$rc" = 130 ]; then
    interrupted=1
    status[$p]=interrupted
  elif [ "$rc" -gt 128 ]; then
    status[$p]="failed (signal $(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128))))"
  elif [ "$rc" != 0 ]; then
    status[$p]="failed (exit $rc)"
  elif [ "$tee_rc" != 0 ]; then
    status[$p]="failed (log not written)"
  elif [ -z "$secs" ]; then
    status[$p]="failed (no N[sec] line)"
  elif [ "$adaptive" = 1 ] && [ "$lines" != "$loop" ]; then
    status[$p]="failed (dump has $lines lines, banner says ${loop:-?})"
  else
    status[$p]=ok
  fi

  # The log is published even for a failed run: it tells what went wrong.
  if [ "$tee_rc" = 0 ]; then publish "$log_tmp" "$name.log"; fi
  if [ "${status[$p]}" = ok ]; then
    printed[$p]=$secs
    wall[$p]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    [ "$adaptive" = 0 ] || publish "$out_tmp" "$name.tsv"
  else
    note "$name: ${status[$p]}"
    # No stale dump from an earlier run may pass for this run's result.
    [ "$adaptive" = 0 ] || rm -f -- "$out_tmp" "$results/$name.tsv"
  fi
}

for p in "${programs[@]}"; do
  if [ "$interrupted" = 1 ]; then
    status[$p]="not run (interrupted)"
    printed[$p]=-
    wall[$p]=-
    rm -f -- "$results/$p$suffix.log"
    [[ $p != adaptive_* ]] || rm -f -- "$results/$p$suffix.tsv"
    continue
  fi
  run_program "$p"
done

# ------------------------------------------------------------------ table

ratio() {
  local plain=$1 lib=$2
  if [ "${status[$plain]}" != ok ] || [ "${status[$lib]}" != ok ]; then
    echo "n/a (${plain}: ${status[$plain]}, ${lib}: ${status[$lib]})"
  else
    awk -v a="${wall[$plain]}" -v b="${wall[$lib]}" \
      'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a (zero time)" }'
  fi
}

summary_tmp=$(tmpfile summary.txt)
{
  printf 'keltra benchmarks, %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  if command -v git >/dev/null 2>&1 &&
     rev=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null); then
    [ -z "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ] || rev+=" (modified)"
    printf 'source    %s\n' "$rev"
  fi
  printf 'CPU       %s, %s cores (nproc)\n' "$cpu_model" "$cores"
  printf 'OpenBLAS  %s\n' "${blas_lines[0]}"
  for line in "${blas_lines[@]:1}"; do printf '          %s\n' "$line"; done
  # OpenBLAS reads these at start-up (kernel choice, threads); a setting
  # inherited from the shell changes the library programs' times.
  blas_env=$(env | LC_ALL=C sort | awk '/^(OPENBLAS_|GOTO_|OMP_NUM_THREADS=)/' | paste -sd' ' -)
  printf '          environment: %s\n' "${blas_env:-no OPENBLAS_* variables set}"
  printf 'programs  %s\n' "$programs_dir"
  printf '\n'
  printf '%-32s %12s  %s\n' program "printed [s]" "wall time [s]"
  for p in "${programs[@]}"; do
    if [ "${status[$p]}" = ok ]; then
      printf '%-32s %12s  %13.1f\n' "$p$suffix" "${printed[$p]}" "${wall[$p]}"
    else
      printf '%-32s %12s  %13s\n' "$p$suffix" - "${status[$p]}"
    fi
  done
  printf '\n'
  printf 'plain / library, ratio of the wall times:\n'
  printf '  FIR       %s\n' "$(ratio fir_filter fir_filter_keltra)"
  printf '  adaptive  %s\n' "$(ratio adaptive_filter adaptive_filter_keltra)"
} >"$summary_tmp"

timings_tmp=$(tmpfile timings.tsv)
{
  printf 'program\tstatus\tprinted_sec\twall_sec\n'
  for p in "${programs[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "$p$suffix" "${status[$p]}" "${printed[$p]}" "${wall[$p]}"
  done
} >"$timings_tmp"

publish "$summary_tmp" summary.txt
publish "$timings_tmp" timings.tsv

# ------------------------------------------------------------------- plot

plot_ok=1
dumps=()
titles=()
for p in adaptive_filter adaptive_filter_keltra; do
  if [ "${status[$p]}" = ok ]; then
    dumps+=("$results/$p$suffix.tsv")
    titles+=("$p$suffix")
  fi
done

if [ ${#dumps[@]} -eq 0 ]; then
  rm -f -- "$results/adaptive.png" "$results/adaptive_mse.tsv"
else
  n=$(awk 'END { print NR }' "${dumps[0]}")
  window=$((n / 2 < 3000 ? n / 2 : 3000))
  # One block is one period (1499 iterations) of the sawtooth in d, so the
  # error of a block does not swing with the phase of the sawtooth; short
  # runs get 20 blocks. A partial last block is left out.
  block=1499
  [ "$n" -ge $((2 * block)) ] || block=$((n / 20 > 1 ? n / 20 : 1))
  mse_tmp=$(tmpfile adaptive_mse.tsv)
  awk -v block="$block" -v names="${titles[*]}" '
    FNR == 1 { f++ }
    { e = $1 - $2; b = int((FNR - 1) / block); s[f, b] += e * e; c[f, b]++
      if (b > last) last = b }
    END {
      if (c[1, last] < block && last > 0) last--
      printf "# first\tlast"
      k = split(names, t, " ")
      for (i = 1; i <= k; i++) printf "\tmse_%s", t[i]
      printf "\n"
      for (b = 0; b <= last; b++) {
        n = ((1, b) in c) ? c[1, b] : c[2, b]
        printf "%d\t%d", b * block, b * block + n - 1
        for (i = 1; i <= f; i++)
          if ((i, b) in c) printf "\t%.6e", s[i, b] / c[i, b]; else printf "\tNaN"
        printf "\n"
      }
    }' "${dumps[@]}" >"$mse_tmp"
  publish "$mse_tmp" adaptive_mse.tsv

  terminal=png
  if gnuplot -e 'set terminal pngcairo' >/dev/null 2>&1; then terminal=pngcairo; fi
  png_tmp=$(tmpfile adaptive.png)
  args=()
  for i in "${!dumps[@]}"; do args+=("${dumps[$i]}" "${titles[$i]}"); done
  if gnuplot -c "$repo/scripts/plot_adaptive.gp" "$png_tmp" "$terminal" \
       "$results/adaptive_mse.tsv" "$n" "$window" "${args[@]}" && [ -s "$png_tmp" ]; then
    publish "$png_tmp" adaptive.png
  else
    plot_ok=0
    rm -f -- "$results/adaptive.png"
    note "gnuplot could not draw $results/adaptive.png"
  fi
fi

# ----------------------------------------------------------------- report

cat "$results/summary.txt"
printf '\nresults in %s\n' "$results"

if [ "$interrupted" = 1 ]; then
  note "interrupted"
  exit 130
fi
for p in "${programs[@]}"; do
  if [ "${status[$p]}" != ok ]; then
    note "not every program ran successfully (see the table)"
    exit 1
  fi
done
[ "$plot_ok" = 1 ] || exit 1
exit 0
