"""keltra_fdaf and keltra_elms (NLMS) as echo cancellers beside the Speex DSP
echo canceller, on synthesised speech in synthetic rooms
(scripts/echo_bench.sh, which also writes results/echo/). Writes echo.txt
(its table) and echo.png (ERLE over time)."""

from common import BUILDS, Section


def make(run):
    return run.script("echo", [run.repo / "scripts" / "echo_bench.sh", run.repo / BUILDS["serial"]],
                      run.repo / "results" / "echo", "echo.md", "echo.png")


# scripts/echo_bench.sh installs the bench-only packages and builds echo_bench
# itself: the bench is not built before its packages are there.
SECTION = Section("echo", make)
