#!/usr/bin/env bash
# Builds and runs the kernel and engine benchmarks (perf/) and writes their
# tables and plots to results/perf/. The report itself is the Python package
# scripts/perf_report/ (Debian's python3-numpy and python3-matplotlib); this
# script installs what is missing and starts it.
#
# Usage: scripts/perf_report.sh [--quick] [SECTION...]   (--help for more)
set -euo pipefail

repo=$(cd "$(dirname "$(readlink -f -- "${BASH_SOURCE[0]}")")/.." && pwd -P)
case " $* " in
  *" -h "* | *" --help "*) ;;
  *) "$repo/scripts/install_deps.sh" ||
       { echo "perf_report: error: the packages the benchmarks need are missing (see above)" >&2; exit 1; } ;;
esac
exec /usr/bin/python3 "$repo/scripts/perf_report" "$@"
